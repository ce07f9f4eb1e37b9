// Whole-buffer socket transfers.
#pragma once

#include <cstddef>

namespace qvt {

// Sends or receives all length bytes, retrying on EINTR; false on an error, a time-out
// or the end of the stream. Sends never raise SIGPIPE.
bool SendAll(int fd, const void* data, std::size_t length);
bool ReceiveAll(int fd, void* data, std::size_t length);

}  // namespace qvt
