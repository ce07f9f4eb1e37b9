// Whether a display server answers, asked before any windowing toolkit starts: a
// toolkit that cannot reach its display ends the process.
#pragma once

namespace qvt {

// A Wayland socket or an X display (local socket or TCP) that accepts a connection.
bool DisplayServerReachable();

}  // namespace qvt
