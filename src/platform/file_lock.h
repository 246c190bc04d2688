// Exclusive locks on byte ranges of a file, as other processes' locks on
// the same file meet them (POSIX record locks; Windows byte-range locks),
// and moving a file to a name that is free, never replacing one. For a
// caller that must know that no other process has a file open before it
// moves the file away. This header is the same on every OS; each OS has its
// own implementation file.
#ifndef QIRA_PLATFORM_FILE_LOCK_H_
#define QIRA_PLATFORM_FILE_LOCK_H_

#include <cstdint>

#include "platform/file.h"

namespace qira::platform {

// Opens the existing file `path` for reading and writing, so that locks of
// every kind can be taken on it; nothing is created. Others may go on
// reading, writing, renaming and deleting it (this process too: the open
// never stands in the way of moving the file). Returns a closed File on
// failure, with LastError().
File OpenFileForLocking(const char* path);

enum class RangeLock {
  kLocked,  // this process holds the range now
  kHeld,    // another holder has a lock on some of it
  kFailed,  // the OS refused the call: LastError()
};

// Takes an exclusive lock on `length` bytes of `file` from `offset` (past
// the end of the file included), without waiting. It lasts until `file` is
// closed. On POSIX the lock is the process's: a lock of this process on the
// same file never counts as held, and closing any other descriptor of the
// file in this process releases it; on Windows it is the handle's, so
// another handle's lock counts as held, in this process too.
RangeLock LockRangeExclusively(File& file, std::uint64_t offset, std::uint64_t length);

enum class MoveResult {
  kMoved,      // `to` names the file now, and `from` nothing
  kNameTaken,  // something is called `to` already: nothing moved
  kInUse,      // another process has the file open so that it cannot be
               // moved (Windows): nothing moved
  kFailed,     // LastError(): nothing moved
};

// Gives the file `from` the name `to` in the same directory, only when
// `to` is free: an existing `to` is never replaced. A link at `from` is
// moved itself, not followed.
MoveResult MoveToFreeName(const char* from, const char* to);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_FILE_LOCK_H_
