// User messages through the product's message display program, qvtmsg.
#pragma once

// Starts "qvtmsg TYPE TEXT" and does not wait for it. The program is the one beside
// the running program, else the first on PATH; its working directory is MarlinPath
// (the current directory without a common vector). It gets an argument vector, never
// a shell, so no text can become a command. The text is cut so that the whole
// command line stays within 351 characters. Returns whether the program started;
// callers may ignore it, the message is in the log already.
bool QVT_ShowMessage(int type, const char* text);
