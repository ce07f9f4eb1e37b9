// The program's side of its relation to the installed product: the compatibility
// check of the common vector, one instance per program, and the small start-up
// helpers every program of the family uses.
#pragma once

#include <cstdint>

// 1 when the common vector may be used, else 0 after QVT_E_0064 (or QVT_E_0058) was
// reported and shown; a block that fails the eye-catcher checks is dropped
// (pCommonVector cleared). reserved is not used; noWin32s has no meaning here.
int QVT_CheckCompat(int reserved, int noWin32s);

// Runs QVT_CheckCompat, then keeps to one instance of the program called name unless
// allowSecond is non-zero. Returns 1 to go on, 0 to stop. The instance word lives in
// a 4-byte owner-only shared block for as long as an instance runs, named after the
// program and the common vector ("qvttask QVT Common Vector"), so that installations
// side by side, each with a common vector of its own, keep to one instance each.
int QVT_SingleInstance(const char* name, int reserved1, int reserved2, int allowSecond,
                       int noWin32s);

// Splits commandLine in place at runs of blanks and tabs: argv[0] = programName, the
// pieces after it, each list ended by a null entry. argv has room for 11 entries; a
// tenth piece is an error (reported) and the count is 10. Returns the count.
int QVT_Parse(char* programName, char* commandLine, char** argv);

// 1 when an argument (argv[0] included) is "/?", "/h", "/help" in any case, or
// "--help"; the usage lines (null-ended, may be null) are then reported and shown.
int QVT_HelpRequested(int argc, char** argv, const char* const* usageLines);

// This platform has no windows to find or raise.
using QvtWindow = void*;
QvtWindow QVT_FindThreadWindow(std::uint32_t threadId);
void QVT_ActivateWindow(QvtWindow window);
