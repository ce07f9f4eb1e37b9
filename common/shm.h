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
//
// The name goes with the last holder. A holder that lets go tries for the write lock
// without waiting; when it gets it, nobody else holds the block, and it removes the
// name while it still has that lock. A process that opened the name just before then
// holds a file that no name leads to any more, and a process coming after would create
// a new one: the two would believe they share a block and each have their own. So
// every process, once it holds a lock, checks that the name still leads to the file it
// opened, and opens the name again when it does not. Nobody removes a name while
// somebody else holds a lock on its file, so all holders of a name hold one file. A
// crashed holder leaves the name behind; the next process to open it is alone with it
// and fills it anew.
#pragma once

#include <cstddef>
#include <string>

namespace qvt {

struct SharedBlock {
  int fd = -1;
  void* view = nullptr;
  std::size_t size = 0;
  bool created = false;  // this process holds the write lock of a new block
  bool held = false;     // this process holds a lock on the file its name leads to
  std::string path;      // the block's file
  int opener = 0;        // the process that opened it (a forked child shares its locks)
  // On failure: the call that failed and its errno; null when already reported.
  const char* failedCall = nullptr;
  int error = 0;
};

// The directory of the blocks, and the file of the block called name (any '/' in
// name made '_').
std::string RuntimeDirectory();
std::string SharedPath(const std::string& name);

// Opens or creates the block and tries for the write lock without waiting: created
// when it got it (nobody else holds the block), else no lock is held yet (JoinBlock
// waits for one). Returns false on failure; a block owned by another user or open to
// others is refused (reported here).
bool OpenSharedBlock(const std::string& name, std::size_t size, SharedBlock* block);

// Changes the write lock of the process that filled a new block into a read lock,
// without a moment between in which another process could take the block.
bool ShareBlock(SharedBlock* block);

bool MapBlock(SharedBlock* block);

// Lets go of the block: its name is removed when no other process holds the block.
void CloseBlock(SharedBlock* block);
// The part of CloseBlock that a process ending with threads still running takes: the
// name goes when this process is its last holder, the view and the lock stay until the
// process ends.
void RemoveNameIfLast(SharedBlock* block);

// Opens and maps a block that must be filled before it is shared, and locks it.
//   kFill:   this process holds the write lock and nobody else holds the block: it is
//            new, or every earlier holder has let go. Fill it, then ShareBlock().
//   kShared: a read lock, beside other holders, on a block that complete() accepts.
// Either way it is the file the name leads to.
// A block without the mark of a complete filling that others hold too (its filler
// died part-way while they waited) is let go and tried again after a short pause,
// until one of the processes finds itself alone with it and fills it.
enum class Joined { kFailed, kFill, kShared };
Joined JoinBlock(const std::string& name, std::size_t size, bool (*complete)(const void* view),
                 SharedBlock* block);

}  // namespace qvt
