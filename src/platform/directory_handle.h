// A directory held open for a whole run, so that every file the tool opens,
// lists or deletes in it is in that one directory, whatever is done to the
// directory's path meanwhile (renamed, replaced by a link). And the rule for
// links that name the tool's own files: run by the administrator, the tool
// follows such a link only when the administrator owns it, because the
// program's directory may be writable by the server's account, and a link
// that account makes would aim the administrator's reads and deletions
// anywhere. This header is the same on every OS; each OS has its own
// implementation file. Windows has neither that administrator nor such
// links: there the directory is reached through its path each time and every
// link is followed.
#ifndef QIRA_PLATFORM_DIRECTORY_HANDLE_H_
#define QIRA_PLATFORM_DIRECTORY_HANDLE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/directory.h"
#include "platform/file.h"
#include "platform/file_safety.h"

namespace qira::platform {

// The line that refuses a link: its path, then the name of the user who
// owns it (or the user's number when the user has no name).
inline constexpr char kLinkOwnerRefusal[] = "%s: cannot use: a link owned by %s";

// True when the tool may use what `path` names. It may unless it runs as
// the administrator (root) and the entry `path` is a symbolic link that
// another user owns, or leads through such a link at its end (a link to a
// link). Then false, with `refusal` set to the line of kLinkOwnerRefusal
// for that link. Links on the way to `path`'s own directory are not looked
// at. A path that cannot be looked up is allowed: opening it reports why.
bool MayFollowLink(const char* path, std::string* refusal);

enum class LinkFollow {
  kFollowed,  // `out` holds the path the links lead to
  kRefused,   // a link the administrator may not follow: `refusal` says which
  kFailed,    // the links do not resolve (a loop, one unreadable): LastError()
};

// The path that `path` ends up at when the links at its end are followed,
// as FollowLinks finds it, but run as the administrator only through links
// that MayFollowLink allows: each link of the chain is looked at through its
// own descriptor before it is read. The rule for the files a run writes
// where its user names them (an export, a report, a backup, a rejects
// file), which another user's link must not aim at a file of root's. The
// result need not exist; `path` itself when it is no link. On Windows,
// FollowLinks' answer: links keep that system's rules.
LinkFollow FollowAllowedLinks(const char* path, std::string* out, std::string* refusal);

enum class DirectoryOpen {
  kOpened,   // the handle holds the directory
  kMissing,  // no directory there (nothing, a file, a dangling link)
  kRefused,  // a link the administrator may not follow (see MayFollowLink)
  kFailed,   // there, but the OS refused it (LastError() says why)
};

// An open directory. Move-only; the destructor closes it. A
// default-constructed handle is not open. Entry names given to it are
// single names (no directory separator); others name nothing.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  ~DirectoryHandle();
  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // Opens the directory `path`, following links as MayFollowLink allows:
  // kRefused fills `refusal` and opens nothing. kOpened fills `out`.
  static DirectoryOpen Open(const char* path, DirectoryHandle* out,
                            std::string* refusal);

  bool IsOpen() const;

  // Opens the entry `name` for reading when the entry itself is a regular
  // file: a link, a directory, a device or a FIFO is kMissing. On POSIX in
  // two calls, an open that follows no link and waits for no FIFO, then
  // fstat of what it opened (anything but a regular file is closed again
  // unread); a device is only ever there when root made it (only root makes
  // device nodes, and the kernel's protected_hardlinks keeps others from
  // linking root's). REQUIRES: IsOpen().
  PathResult OpenRegularFile(const char* name, File* out) const;

  // Deletes the entry `name` itself (a link, not what it points to), as
  // DeleteEntry does with a path. REQUIRES: IsOpen().
  PathResult DeleteEntry(const char* name) const;

  // Calls `visit` with every entry's name as ListDirectory does; kMissing
  // only where the directory is reached by path and is gone (Windows).
  // REQUIRES: IsOpen().
  ListResult List(const std::function<void(const char* name)>& visit) const;

 private:
  void Close();

  std::intptr_t handle_ = -1;  // POSIX: the open directory's descriptor
  std::string path_;           // Windows: the directory's path
  bool open_ = false;
};

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_DIRECTORY_HANDLE_H_
