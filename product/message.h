// User messages through the product's message display program, qvtmsg.
#pragma once

// Starts "qvtmsg TYPE TEXT" and does not wait for it. The program is the one beside
// the running program, else the first on PATH; its working directory is MarlinPath
// (the current directory without a common vector). It gets an argument vector, never
// a shell, so no text can become a command; control characters of the text become
// placeholders. The text is cut so that the whole command line stays within 351
// characters.
//
// At most kMaxMessagePrograms run at once (a flood of messages must not become a
// flood of processes or boxes); while that many are open a message is not shown.
// One reaper thread of the process waits for those that end. Returns whether the
// program started; callers may ignore it, the message is in the log already.
bool QVT_ShowMessage(int type, const char* text);

inline constexpr int kMaxMessagePrograms = 4;

namespace qvt {
// For a program that prints at its console what it shows the user: from now on the
// message program is started only where it shows a message box, that is where a display
// server answers. Without one it would only print the text on the same console again,
// after the program's own line.
void ShowMessagesAsBoxesOnly();
}  // namespace qvt

// Message programs of this process that have not ended yet.
int QVT_LiveMessagePrograms();
