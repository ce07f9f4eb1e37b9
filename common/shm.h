// Named, owner-only shared memory blocks that exist while some process holds them.
//
// A block is a file of the runtime directory: $QVT_RUNTIME_DIR, else /run/qvt for
// root, else $XDG_RUNTIME_DIR/qvt (the user's state directory + "/run" without one).
// The directory is made owner-only and must stay so: in a directory others can write
// (such as /dev/shm), another local user could take a block's well-known name first.
//
// A holder keeps an open file description lock on the block for as long as it uses
// it; the lock dies with the descriptor, so a crashed process holds nothing. Whoever
// gets the write lock knows that nobody else holds the block: it is new (again), and
// the holder fills it before changing to a read lock, atomically. Everybody else
// holds a read lock, which waits while the block is being filled.
#pragma once

#include <cstddef>
#include <string>

namespace qvt {

struct SharedBlock {
  int fd = -1;
  void* view = nullptr;
  std::size_t size = 0;
  bool created = false;  // this process holds the write lock of a new block
  // On failure: the call that failed and its errno; null when already reported.
  const char* failedCall = nullptr;
  int error = 0;
};

// The directory of the blocks, and the file of the block called name (any '/' in
// name made '_').
std::string RuntimeDirectory();
std::string SharedPath(const std::string& name);

// Opens or creates the block and tries for the write lock without waiting. Returns
// false on failure; a block owned by another user or open to others is refused
// (reported here).
bool OpenSharedBlock(const std::string& name, std::size_t size, SharedBlock* block);

// Takes the read lock, waiting while another process fills the block; a holder of
// the write lock changes it to a read lock.
bool ShareBlock(SharedBlock* block);

bool MapBlock(SharedBlock* block);
void CloseBlock(SharedBlock* block);

// Opens and maps a block that must be filled before it is shared, and locks it.
//   kFill:   this process holds the write lock and nobody else holds the block: it is
//            new, or every earlier holder has let go. Fill it, then ShareBlock().
//   kShared: a read lock, beside other holders, on a block that complete() accepts.
// A block without the mark of a complete filling that others hold too (its filler
// died part-way while they waited) is let go and tried again after a short pause,
// until one of the processes finds itself alone with it and fills it.
enum class Joined { kFailed, kFill, kShared };
Joined JoinBlock(const std::string& name, std::size_t size, bool (*complete)(const void* view),
                 SharedBlock* block);

}  // namespace qvt
