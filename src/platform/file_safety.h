// File services that guard the tool's own files against the paths it is
// given: an output file that is never one of the files it must not touch,
// whatever spelling, relative path or link names it; files read and deleted
// only where they are, never through a link; data made durable before the
// tool says it is written; and new files handed to the owner of the
// directory that holds them. This header is the same on every OS; each OS
// has its own implementation file, and the matching of outputs with the
// files a run reads, built on the identities each OS gives, is shared
// (file_safety.cpp).
#ifndef QIRA_PLATFORM_FILE_SAFETY_H_
#define QIRA_PLATFORM_FILE_SAFETY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// Who a file is: the same under every name and link of it. On POSIX its
// device and inode; on Windows its volume's serial number and file index.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// What the guards need to know of one file.
struct FileInfo {
  FileId id;
  bool regular = false;     // a regular file (a disk file on Windows)
  bool directory = false;
  std::uint64_t links = 1;  // how many directory entries name it
};

// The file that `path` names; with `follow_links` false, a link itself. False
// when there is none or the OS cannot tell (LastError() says why); on
// Windows also for a device or a pipe, which has no identity.
bool IdentifyPath(const char* path, bool follow_links, FileInfo* out);

// The open file's identity; false when the OS cannot tell.
bool IdentifyFile(const File& file, FileInfo* out);

// The identity of the file behind a C stream (standard output); false when
// the stream has no file or the OS cannot tell. A pipe or a terminal has
// an identity on POSIX, which is never that of a file with a name.
bool IdentifyStream(std::FILE* stream, FileInfo* out);

// A full path of the file behind a C stream, as the OS keeps it; false when
// the OS does not tell (no /proc, a deleted file, a pipe).
bool PathOfStream(std::FILE* stream, std::string* out);

// The directory part of `path` (for a bare name the current directory, for
// a name in the root the root) and its last part, split at the OS's
// separators.
void SplitPath(const std::string& path, std::string* directory, std::string* name);

// True when the existing directory `path` is the directory `directory` or
// lies inside it at any depth, whatever links the path takes. False when it
// does not, or when the OS cannot tell.
bool IsWithinDirectory(const char* path, const FileId& directory);

// The files that a run reads and so must never write: files named by path,
// files open now, and directories with everything in them. Each comes with
// the caller's words for what it is, which a match gives back. An output is
// compared with them by identity, whatever spelling, relative path or link
// names it. A look-up the OS cannot answer counts as no match; the open
// that follows meets the same trouble.
class ProtectedFiles {
 public:
  // The file at `path`: while it exists by identity, and while it does not
  // by the entry a new file would take, its resolved directory and its
  // name as the file system compares names (so that a journal is refused
  // before it exists).
  void AddPath(std::string path, const char* what);
  // The file open as `file`, by identity: taken now, kept while `file`
  // is gone. Nothing is added when the OS cannot tell.
  void AddFile(const File& file, const char* what);
  // The directory at `path` (`what_itself`, by path as AddPath) and every
  // file in it or in a directory below it (`what_inside`): an output whose
  // entry is in there, and a file that is also named in there.
  void AddDirectory(std::string path, const char* what_itself,
                    const char* what_inside);

  // What the existing file `target`, reached by `path` (nullptr when the
  // path is not known), is among these files; nullptr when it is none.
  const char* MatchExisting(const char* path, const FileInfo& target) const;
  // What a new directory entry `path` would be among these, or, when `path`
  // is a link to a missing file, the entry it leads to; nullptr when none.
  const char* MatchNewEntry(const char* path) const;
  // What the file that `path` names now is, or the new entry it would
  // make; nullptr when none. Opens nothing.
  const char* Match(const char* path) const;
  // What the file behind the C stream is; nullptr when none or when the
  // stream has no file.
  const char* MatchStream(std::FILE* stream) const;

 private:
  enum class Kind { kPath, kFile, kDirectory };
  struct Entry {
    Kind kind;
    std::string path;           // kPath, kDirectory
    FileId id;                  // kFile
    const char* what;           // the file itself
    const char* what_inside;    // kDirectory: a file inside it
  };

  bool IsInsideDirectory(const Entry& directory, const char* path,
                         const FileInfo& target) const;

  std::vector<Entry> entries_;
};

enum class OutputOpen {
  kOpened,     // `out` holds the output file, emptied when it is a regular file
  kProtected,  // the path names one of the protected files: nothing was touched
  kRefused,    // run as root, a link of another user's leads on: nothing was touched
  kFailed,     // the file cannot be opened or created (LastError() says why)
};

// Opens `path` for writing as a run's output, never touching one of the
// `inputs`: an existing file is matched by ProtectedFiles::MatchExisting, a
// new one by MatchNewEntry, before it is opened or created; on kProtected
// `what` (when not null) receives the words of the file it would be. Only
// then is an existing regular file emptied; other outputs (a device, a
// FIFO) are opened as they are. A new file is created only as a new entry:
// a dangling link is never followed into creating its target, and is
// kFailed. `created` tells whether this call created the file.
// Run as root, the links at the end of `path` are followed only as
// FollowAllowedLinks (directory_handle.h) allows; kRefused, with the line
// of kLinkOwnerRefusal in `refusal` (when not null), otherwise.
OutputOpen OpenOutputFile(const char* path, const ProtectedFiles& inputs,
                          File* out, bool* created, const char** what = nullptr,
                          std::string* refusal = nullptr);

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

// True when the directory `directory` belongs to the group named `group`.
// False when it belongs to another, when there is no such group, or when
// the OS cannot tell. Windows files have no group: false there.
bool DirectoryBelongsToGroup(const char* directory, const char* group);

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

// The rule for a file that chooses what the tool does, as ssh keeps it for
// its own files: it may do so when root (user 0) or `runner`, the effective
// user running the tool, owns it. Any other owner may have made it only
// because a directory lets a group create files, and would steer root.
bool IsTrustedOwner(std::uint32_t owner, std::uint32_t runner);

// Whether IsTrustedOwner holds for the open `file` and this run: `trusted`
// says; when it does not, `owner_name` receives the owner's name (its
// number when the user has none). False (LastError() set) when the OS
// cannot tell. Windows files carry access lists, not such owners: every
// file there is trusted.
bool QueryTrustedOwner(File& file, bool* trusted, std::string* owner_name);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_FILE_SAFETY_H_
