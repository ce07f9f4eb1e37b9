// Where the product's reports go besides the log: the event log (the system log,
// diag/eventlog.h), and for errors the user as well when the driver's "Options"
// registry value asks for it.
#pragma once

namespace qvt {
inline constexpr char kDriverParametersKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters";
}  // namespace qvt

// Sends a message of types 3 to 6 to the event log, and shows an error to the user
// when the driver's "Options" value has bit 2 (4) set. A final line end is not part of
// the entry. Never called under the trace lock (it reads the registry file and may
// start the message program).
void QVT_ReportEvent(int type, const char* text);
