// Text that comes from outside the process (a peer on the network, another program)
// made safe to put into one line of a log, a terminal or a message box: every
// control character becomes a placeholder, so that no such text can end a line,
// start a forged one, or move a terminal's cursor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvt {

// text with each control character replaced: a tab by a blank, every other C0
// control and DEL by '?', and a C1 control written in UTF-8 (C2 80 to C2 9F) by "??".
// Everything else, UTF-8 included, is kept as it is. The length never changes.
std::string Printable(std::string_view text);

// The same, in place, on the NUL-terminated text of a buffer of size bytes (at most
// size - 1 characters are looked at).
void MakePrintable(char* text, std::size_t size);

}  // namespace qvt
