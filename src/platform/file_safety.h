// File services that guard the tool's own files against the paths it is
// given: an output file that is never one of the files it must not touch,
// whatever spelling, relative path or link names it; files read and deleted
// only where they are, never through a link; data made durable before the
// tool says it is written; and new files handed to the owner of the
// directory that holds them. This header is the same on every OS; each OS
// has its own implementation file.
#ifndef QIRA_PLATFORM_FILE_SAFETY_H_
#define QIRA_PLATFORM_FILE_SAFETY_H_

#include <span>
#include <string>

#include "platform/file.h"

namespace qira::platform {

// How an open or a delete of a path went. On kFailed, LastError() says why.
enum class PathResult {
  kDone,     // opened, or deleted
  kMissing,  // nothing of the kind asked for is there
  kFailed,   // it is there, but the OS refused (permission, I/O error)
};

// Opens `path` for reading only when its own directory entry is a regular
// file: a symbolic link (wherever it points), a directory, a device or a
// FIFO is kMissing and is never opened, so opening never blocks. The
// directories on the way may be links. kDone fills `out`; a file swapped
// for another between the look-up and the open is kMissing.
PathResult OpenRegularFileNoFollow(const char* path, File* out);

// Deletes the directory entry `path` itself (a link is deleted, not what it
// points to). kMissing when there is no such entry; kFailed when it exists
// but cannot be deleted (for example a directory, or no permission).
PathResult DeleteEntry(const char* path);

enum class OutputOpen {
  kOpened,     // `out` holds the output file, emptied when it is a regular file
  kProtected,  // the path names one of the protected files: nothing was touched
  kFailed,     // the file cannot be opened or created (LastError() says why)
};

// Opens `path` for writing as a run's output, never touching a file of
// `protected_paths`. An existing file is compared with each protected file
// that exists by identity (the same file under any name or link); a new
// file is compared by its resolved directory and its name with each
// protected path, so that it is refused before it is created as, for
// example, a journal that does not exist yet. Only then is an existing
// regular file emptied; other outputs (a device, a FIFO) are opened as they
// are. A new file is created only as a new entry: a dangling link is never
// followed into creating its target, and is kFailed. `created` tells
// whether this call created the file.
OutputOpen OpenOutputFile(const char* path,
                          std::span<const char* const> protected_paths,
                          File* out, bool* created);

// True when `path` names an existing file that is, by identity, one of the
// existing files of `paths` (under any name or link). Opens nothing.
bool IsOneOfFiles(const char* path, std::span<const char* const> paths);

// The path that `path` ends up at when its final entry and the entries it
// points to are followed while they are links; `path` itself when it is no
// link. The result need not exist. False when the links do not resolve
// within the OS's limit or a link cannot be read.
bool FollowLinks(const char* path, std::string* out);

// Writes the file's data to the disk before returning. A file that is not a
// regular file (a device, a FIFO) has nothing to write: true at once.
bool SyncFile(File& file);

// Writes the directory that holds `path` to the disk, so that a new entry
// of `path` survives a crash.
bool SyncDirectoryOf(const char* path);

// Opens the directory `path` itself, not a link to one, as a File for
// GiveToDirectoryOwner. Returns a closed File on failure.
File OpenDirectoryNoFollow(const char* path);

// When the tool runs with the administrator's rights and `directory` belongs
// to another user, gives `file` (just created inside it) to that user and
// the directory's group, so that the programs of that user can use it.
// True when that was done or there was nothing to do; false when it failed.
bool GiveToDirectoryOwner(File& file, const char* directory);

// Who besides its owner may use a file: a file that chooses what the tool
// does may be written by its owner alone, and one that holds a secret may
// be used by nobody else.
struct OthersAccess {
  bool may_write = false;  // a user other than the owner may write it
  bool may_use = false;    // a user other than the owner may read, write or run it
};

// Tells who besides its owner may use the open `file` (the group's and
// everyone's permission bits). False (LastError() set) when the OS cannot
// tell. Windows files carry access lists, which are not read here: every
// file there tells no access by others.
bool QueryOthersAccess(File& file, OthersAccess* out);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_FILE_SAFETY_H_
