// Opening the product's own files (logs/, config/ under the product directory) so that
// nothing another local user manages to put in their place changes what the open
// does: no symbolic link is followed, no pipe or device is waited on or written, and
// only a regular file of the product's user (this process's effective user) is used.
//
// A refusal sets errno to say why: ELOOP a symbolic link, EINVAL not a regular file,
// EPERM a file of another user. Callers report it as the failure of "open".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/io.h"

namespace qvt {

// Opens path with flags as open() takes them (O_RDONLY, O_WRONLY or O_RDWR, with
// O_CREAT, O_APPEND, O_TRUNC; mode for a file made new), never through a symbolic
// link and without blocking, and keeps the descriptor only for a regular file of this
// process's effective user. O_TRUNC empties the file only after that check. The
// descriptor blocks as usual. On failure it is empty and errno says why.
UniqueFd OpenProductFile(const std::string& path, int flags, mode_t mode = 0);

// 0 when st (from lstat or fstat) describes a file the product may use as one of its
// own, else the errno of the refusal.
int ProductFileRefusal(const struct stat& st);

// Why dir is no safe place for the product's files, in words that follow the
// directory's name in a message ("belongs to user 1000, ..."); "" when it belongs to
// this process's effective user and neither its group nor others may write to it, or
// when it does not exist.
std::string DirectoryRisk(const std::string& dir);

}  // namespace qvt
