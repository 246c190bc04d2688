// The part of file_safety.h that is the same on every OS: matching an output
// with the files a run reads, built on the identities and paths that each
// OS's implementation file gives.
#include "platform/file_safety.h"

#include <cstring>
#include <utility>

#include "platform/directory.h"

namespace qira::platform {
namespace {

// How deep below a protected directory another name of a file is looked
// for: far deeper than the directories the tool protects ever go.
constexpr int kSearchDepth = 8;

// `directory` and `name` joined by the OS's separator.
std::string JoinPath(const std::string& directory, const char* name) {
  std::string path = directory;
  if (!path.empty() && std::strchr(kPathSeparators, path.back()) == nullptr) {
    path += kPathSeparator;
  }
  return path + name;
}

// True when `directory`, or a directory below it (links not followed),
// has an entry that is the file `target`.
bool HoldsFile(const std::string& directory, const FileId& target, int depth) {
  bool found = false;
  ListDirectory(directory.c_str(), [&](const char* name) {
    if (found) return;
    std::string path = JoinPath(directory, name);
    FileInfo entry;
    if (!IdentifyPath(path.c_str(), false, &entry)) return;
    if (entry.id == target) {
      found = true;
    } else if (entry.directory && depth > 0) {
      found = HoldsFile(path, target, depth - 1);
    }
  });
  return found;
}

// True when `protected_path` would be the new entry `name_key` in the
// directory `directory`: the same directory, reached by any spelling, and
// the same name as the file system compares names.
bool IsSameEntry(const std::string& protected_path, const FileId& directory,
                 const std::string& name_key) {
  std::string protected_directory;
  std::string protected_name;
  SplitPath(protected_path, &protected_directory, &protected_name);
  FileInfo info;
  return IdentifyPath(protected_directory.c_str(), true, &info) &&
         info.id == directory && FileNameKey(protected_name.c_str()) == name_key;
}

}  // namespace

void ProtectedFiles::AddPath(std::string path, const char* what) {
  entries_.push_back({Kind::kPath, std::move(path), FileId(), what, nullptr});
}

void ProtectedFiles::AddFile(const File& file, const char* what) {
  FileInfo info;
  if (IdentifyFile(file, &info)) {
    entries_.push_back({Kind::kFile, std::string(), info.id, what, nullptr});
  }
}

void ProtectedFiles::AddDirectory(std::string path, const char* what_itself,
                                  const char* what_inside) {
  entries_.push_back(
      {Kind::kDirectory, std::move(path), FileId(), what_itself, what_inside});
}

bool ProtectedFiles::IsInsideDirectory(const Entry& directory, const char* path,
                                       const FileInfo& target) const {
  FileInfo info;
  if (!IdentifyPath(directory.path.c_str(), true, &info) || !info.directory) {
    return false;  // no directory: nothing is in it
  }
  std::string resolved;
  if (path != nullptr && FollowLinks(path, &resolved)) {
    std::string parent;
    std::string name;
    SplitPath(resolved, &parent, &name);
    if (IsWithinDirectory(parent.c_str(), info.id)) return true;
    // A file with one name has no other entry in there.
    if (target.links <= 1) return false;
  }
  return target.regular && HoldsFile(directory.path, target.id, kSearchDepth);
}

const char* ProtectedFiles::MatchExisting(const char* path,
                                          const FileInfo& target) const {
  for (const Entry& entry : entries_) {
    FileInfo info;
    switch (entry.kind) {
      case Kind::kPath:
        if (IdentifyPath(entry.path.c_str(), true, &info) && info.id == target.id) {
          return entry.what;
        }
        break;
      case Kind::kFile:
        if (entry.id == target.id) return entry.what;
        break;
      case Kind::kDirectory:
        if (IdentifyPath(entry.path.c_str(), true, &info) && info.id == target.id) {
          return entry.what;
        }
        if (IsInsideDirectory(entry, path, target)) return entry.what_inside;
        break;
    }
  }
  return nullptr;
}

const char* ProtectedFiles::MatchNewEntry(const char* path) const {
  std::string directory;
  std::string name;
  SplitPath(path, &directory, &name);
  FileInfo directory_info;
  if (!IdentifyPath(directory.c_str(), true, &directory_info)) return nullptr;
  const std::string key = FileNameKey(name.c_str());
  for (const Entry& entry : entries_) {
    if (entry.kind == Kind::kFile) continue;  // it exists: never a new entry
    if (IsSameEntry(entry.path, directory_info.id, key)) return entry.what;
    FileInfo info;
    if (entry.kind == Kind::kDirectory &&
        IdentifyPath(entry.path.c_str(), true, &info) && info.directory &&
        IsWithinDirectory(directory.c_str(), info.id)) {
      return entry.what_inside;
    }
  }
  // A link whose target is missing is never followed, but says what it
  // would have made.
  std::string resolved;
  if (FollowLinks(path, &resolved) && resolved != path) {
    return MatchNewEntry(resolved.c_str());
  }
  return nullptr;
}

const char* ProtectedFiles::Match(const char* path) const {
  FileInfo target;
  if (IdentifyPath(path, true, &target)) return MatchExisting(path, target);
  return MatchNewEntry(path);
}

bool IsTrustedOwner(std::uint32_t owner, std::uint32_t runner) {
  return owner == 0 || owner == runner;
}

const char* ProtectedFiles::MatchStream(std::FILE* stream) const {
  FileInfo target;
  if (!IdentifyStream(stream, &target)) return nullptr;
  std::string path;
  return MatchExisting(PathOfStream(stream, &path) ? path.c_str() : nullptr, target);
}

}  // namespace qira::platform
