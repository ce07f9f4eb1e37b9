// The product's event log on this platform: the system log, reached the way
// syslog(3) reaches it (a datagram on the log socket, "/dev/log"), under the ident
// "Cloaker-Compacta". Errors go out as LOG_ERR, warnings as LOG_WARNING,
// information as LOG_INFO and security messages as LOG_NOTICE on LOG_AUTH.
//
// An entry is never waited for: when the log daemon's queue is full the entry is
// dropped and the send reports EAGAIN, so tracing cannot stall a server.
#pragma once

#include <string_view>

namespace qvt {

// Makes the system log the process's event log, once: while it is registered, a
// second call keeps the socket it has, so no send of another thread ever meets a
// closed (or reused) descriptor. Returns false, with errno set, when the log socket
// cannot be reached; the event log is then not used.
bool RegisterEventSource();
bool EventSourceRegistered();
int EventSourceDescriptor();  // -1 while not registered
void DeregisterEventSource();

// Sends one entry of trace type 3 to 6. Returns false, with errno set, when it was
// not delivered.
bool SendEventEntry(int type, std::string_view text);

// Where the system log listens; "/dev/log" unless changed (tests run their own).
void SetSystemLogPath(const char* path);

}  // namespace qvt
