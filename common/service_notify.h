// Telling the service manager how a service stands (its notification protocol): one
// datagram with "NAME=VALUE" lines to the socket that $NOTIFY_SOCKET names, a path or,
// with a leading '@', an abstract name. Without the variable nobody asked, and
// nothing is sent.
#pragma once

#include <string>

namespace qvt {

// Sends state (such as "READY=1") when $NOTIFY_SOCKET is set. True when it was sent
// or nobody asked; false with the reason in *error when it could not be sent.
bool NotifyServiceManager(const std::string& state, std::string* error);

}  // namespace qvt
