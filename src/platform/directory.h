// Reading a directory's names at once, and the form under which the file
// system finds a name, so that code outside the platform layer can look a
// name up in a listing the way the OS would. This header is the same on
// every OS; each OS has its own implementation file.
#ifndef QIRA_PLATFORM_DIRECTORY_H_
#define QIRA_PLATFORM_DIRECTORY_H_

#include <functional>
#include <string>

namespace qira::platform {

enum class ListResult {
  kListed,   // `visit` saw every name
  kMissing,  // the path does not exist or is not a directory: no names
  kFailed,   // it exists but cannot be read (LastError() says why); `visit`
             // may have seen some names
};

// Calls `visit` with the name of every entry of the directory `path` (links
// followed on the way, the directory itself included), "." and ".." left
// out, in no particular order.
ListResult ListDirectory(const char* path,
                         const std::function<void(const char* name)>& visit);

// The key under which the file system finds `name` in a directory: two
// names that reach the same entry have the same key. POSIX file systems
// compare names byte for byte, so there the key is the name itself.
std::string FileNameKey(const char* name);

// True when no name that differs from `name` in more than the case of ASCII
// letters reaches the same entry, and `name` can name an entry at all. On
// POSIX, which compares names byte for byte, always true. On Windows only
// for printable ASCII names without the characters Windows refuses in a
// name: NTFS folds the case of letters outside ASCII too, and a name that
// is not UTF-8 names no file there.
bool NameIsDistinctBeyondAsciiCase(const char* name);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_DIRECTORY_H_
