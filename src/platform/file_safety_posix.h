// The POSIX file checks of file_safety.h relative to an open directory, for
// the platform layer's own POSIX files: a path is the case where the
// directory is AT_FDCWD. Code outside src/platform never includes this header.
#ifndef QIRA_PLATFORM_FILE_SAFETY_POSIX_H_
#define QIRA_PLATFORM_FILE_SAFETY_POSIX_H_

#include <sys/types.h>

#include <string>

#include "platform/file.h"
#include "platform/file_safety.h"

namespace qira::platform {

// True for the errors that say a path names no entry: none there, a file
// where a directory should be, or a name longer than any entry can have.
bool NamesNoEntry(int error);

// OpenRegularFileNoFollow for `name` relative to the directory descriptor
// `directory` (AT_FDCWD: relative to the working directory). Same results.
// REQUIRES: *out is closed.
PathResult OpenRegularFileNoFollowAt(int directory, const char* name, File* out);

// Opens the entry `name` of the directory descriptor `directory` for
// reading when it is a regular file, in two calls: an open that follows no
// link and waits for no FIFO, then fstat of what was opened. A link, a
// directory, a FIFO or a device is kMissing and closed again at once. Only
// for directories whose entries only their owners and root can make
// devices in (see docs/quota-directory-and-links.md).
// REQUIRES: *out is closed.
PathResult OpenRegularEntryAt(int directory, const char* name, File* out);

// DeleteEntry for `name` relative to the directory descriptor `directory`
// (AT_FDCWD: relative to the working directory). Same results.
PathResult DeleteEntryAt(int directory, const char* name);

// The name of the user `user` in the user database, or its number when it
// has none there.
std::string UserName(uid_t user);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_FILE_SAFETY_POSIX_H_
