// Windows implementation of the file services of file_safety.h. A file's
// identity is its volume's serial number and its file index; a reparse
// point (a symbolic link or a junction) plays the part of a POSIX symbolic
// link; names in a directory compare as NTFS compares them, without regard
// to case (FileNameKey).
#include "platform/file_safety.h"

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file_handle.h"
#include "platform/windows_boundary.h"

namespace qira::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How many times an output open starts over when the file changes between
// the look-up and the open.
constexpr int kOutputOpenAttempts = 3;

// The longest path GetFinalPathNameByHandleW gives, in UTF-16 units.
constexpr DWORD kWidePathCapacity = 32768;

HANDLE Handle(const File& file) {
  return reinterpret_cast<HANDLE>(FileHandleAccess::Handle(file));
}

File Adopt(WindowsHandle handle) {
  return FileHandleAccess::Adopt(reinterpret_cast<std::intptr_t>(handle.release()));
}

// True for the errors that say a path names no entry.
bool NamesNoEntry(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG ||
         error == EILSEQ;
}

// What file_safety.h tells of a file, from its Windows identity.
FileInfo InfoOf(const FileIdentity& identity) {
  FileInfo out;
  out.id.volume = identity.volume;
  out.id.index = identity.index;
  out.directory = (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory && (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  out.links = identity.links;
  return out;
}

// The full path of the open `handle` as Windows keeps it, links resolved,
// without an extended-length prefix.
bool FinalPathOf(HANDLE handle, std::string* out) {
  std::wstring final_path(kWidePathCapacity, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(
      handle, final_path.data(), kWidePathCapacity,
      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= kWidePathCapacity) {
    RecordWindowsError();
    return false;
  }
  final_path.resize(length);
  if (!WideToUtf8(WithoutExtendedPrefix(final_path), out)) {
    SetLastError(EILSEQ);
    return false;
  }
  return true;
}

// The handle behind a C stream; nullptr when it has none.
HANDLE StreamHandle(std::FILE* stream) {
  int descriptor = stream == nullptr ? -1 : ::_fileno(stream);
  if (descriptor < 0) return nullptr;
  intptr_t handle = ::_get_osfhandle(descriptor);
  return handle == -1 || handle == -2 ? nullptr : reinterpret_cast<HANDLE>(handle);
}

// Opens the existing `wide` for writing. Pipes and devices are opened as
// they are; a disk file only when it is `expected` (not replaced since it
// was looked up), and is then emptied. False with `retry` set when the
// file went or changed meanwhile.
bool OpenExistingOutput(const std::wstring& wide, const FileIdentity* expected,
                        File* out, bool* retry) {
  *retry = false;
  HANDLE raw = ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    RecordWindowsError();
    *retry = LastError() == ENOENT;  // deleted meanwhile
    return false;
  }
  WindowsHandle handle(raw);
  if (expected != nullptr) {
    FileIdentity opened;
    if (!IdentityOf(handle.get(), &opened)) return false;
    if (!(opened == *expected)) {
      *retry = true;  // replaced meanwhile
      return false;
    }
    if (!::SetEndOfFile(handle.get())) {
      RecordWindowsError();
      return false;
    }
  }
  *out = Adopt(std::move(handle));
  return true;
}

}  // namespace

PathResult OpenRegularFileNoFollow(const char* path, File* out) {
  *out = File();
  if (FailsByFault(FaultPoint::kFileStat)) return PathResult::kFailed;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) {
    return NamesNoEntry(LastError()) ? PathResult::kMissing : PathResult::kFailed;
  }
  if (wide.empty() || IsDevicePath(wide)) return PathResult::kMissing;
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    RecordWindowsError();
    return NamesNoEntry(LastError()) ? PathResult::kMissing : PathResult::kFailed;
  }
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return PathResult::kMissing;
  }
  if (FailsByFault(FaultPoint::kFileOpen)) return PathResult::kFailed;
  // FILE_FLAG_OPEN_REPARSE_POINT: an entry swapped for a link after the
  // look-up is opened itself, never followed, and refused below.
  HANDLE raw = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                             OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    RecordWindowsError();
    return NamesNoEntry(LastError()) ? PathResult::kMissing : PathResult::kFailed;
  }
  WindowsHandle handle(raw);
  // The handle itself must be a plain disk file: not a device (NUL), a
  // pipe, a directory or a link.
  FileIdentity identity;
  if (!IdentityOf(handle.get(), &identity)) {
    return identity.disk ? PathResult::kFailed : PathResult::kMissing;
  }
  if (identity.attributes &
      (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return PathResult::kMissing;
  }
  *out = Adopt(std::move(handle));
  return PathResult::kDone;
}

PathResult DeleteEntry(const char* path) {
  if (FailsByFault(FaultPoint::kFileRemove)) return PathResult::kFailed;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) {
    return NamesNoEntry(LastError()) ? PathResult::kMissing : PathResult::kFailed;
  }
  // DeleteFileW deletes a link itself, never what it points to.
  if (::DeleteFileW(wide.c_str())) return PathResult::kDone;
  RecordWindowsError();
  if (NamesNoEntry(LastError())) return PathResult::kMissing;
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // Windows says "access denied" for a directory; POSIX says what it is.
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(EISDIR);
  }
  return PathResult::kFailed;
}

OutputOpen OpenOutputFile(const char* path, const ProtectedFiles& inputs,
                          File* out, bool* created, const char** what,
                          std::string*) {
  *out = File();
  *created = false;
  const char* match = nullptr;
  if (FailsByFault(FaultPoint::kFileOpen)) return OutputOpen::kFailed;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return OutputOpen::kFailed;
  if (wide.empty()) {
    SetLastError(ENOENT);
    return OutputOpen::kFailed;
  }
  if (IsDevicePath(wide)) {  // a pipe or a device: never protected
    bool retry = false;
    return OpenExistingOutput(wide, nullptr, out, &retry) ? OutputOpen::kOpened
                                                          : OutputOpen::kFailed;
  }
  for (int attempt = 0; attempt < kOutputOpenAttempts; ++attempt) {
    WindowsHandle look = OpenForQuery(wide, true);
    if (look.IsOpen()) {
      FileIdentity target;
      bool disk = IdentityOf(look.get(), &target);
      look = WindowsHandle();
      // Refused before it is opened for writing.
      if (disk) match = inputs.MatchExisting(path, InfoOf(target));
      if (match != nullptr) break;
      if (disk && (target.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SetLastError(EISDIR);
        return OutputOpen::kFailed;
      }
      bool retry = false;
      if (OpenExistingOutput(wide, disk ? &target : nullptr, out, &retry)) {
        return OutputOpen::kOpened;
      }
      if (retry) continue;
      return OutputOpen::kFailed;
    }
    if (LastError() != ENOENT) return OutputOpen::kFailed;
    match = inputs.MatchNewEntry(path);
    if (match != nullptr) break;
    // CREATE_NEW creates a new entry only: never the target of a link
    // whose target is gone.
    HANDLE raw = ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                               CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
    if (raw != INVALID_HANDLE_VALUE) {
      *out = Adopt(WindowsHandle(raw));
      *created = true;
      return OutputOpen::kOpened;
    }
    RecordWindowsError();
    if (LastError() != EEXIST) return OutputOpen::kFailed;
  }
  if (match == nullptr) return OutputOpen::kFailed;
  if (what != nullptr) *what = match;
  return OutputOpen::kProtected;
}

bool IdentifyPath(const char* path, bool follow_links, FileInfo* out) {
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return false;
  if (wide.empty() || IsDevicePath(wide)) {
    SetLastError(ENOENT);
    return false;
  }
  WindowsHandle handle = OpenForQuery(wide, follow_links);
  FileIdentity identity;
  if (!handle.IsOpen() || !IdentityOf(handle.get(), &identity)) return false;
  *out = InfoOf(identity);
  return true;
}

bool IdentifyFile(const File& file, FileInfo* out) {
  FileIdentity identity;
  if (!file.IsOpen() || !IdentityOf(Handle(file), &identity)) return false;
  *out = InfoOf(identity);
  return true;
}

bool IdentifyStream(std::FILE* stream, FileInfo* out) {
  HANDLE handle = StreamHandle(stream);
  FileIdentity identity;
  if (handle == nullptr || !IdentityOf(handle, &identity)) return false;
  *out = InfoOf(identity);
  return true;
}

bool PathOfStream(std::FILE* stream, std::string* out) {
  HANDLE handle = StreamHandle(stream);
  return handle != nullptr && ::GetFileType(handle) == FILE_TYPE_DISK &&
         FinalPathOf(handle, out);
}

void SplitPath(const std::string& path, std::string* directory,
               std::string* name) {
  std::string::size_type separator = path.find_last_of("\\/");
  if (separator == std::string::npos) {
    // One character, not assign("."): GCC 12 at -O3 warns wrongly on that.
    directory->assign(1, '.');
    name->assign(path);
    return;
  }
  // A root ("C:\", "\") keeps its separator.
  bool root = separator == 0 || (separator == 2 && path[1] == ':');
  directory->assign(path, 0, root ? separator + 1 : separator);
  name->assign(path, separator + 1, std::string::npos);
}

bool IsWithinDirectory(const char* path, const FileId& directory) {
  std::wstring wide;
  if (!ToWindowsPath(path, &wide) || wide.empty() || IsDevicePath(wide)) return false;
  WindowsHandle handle = OpenForQuery(wide, true);
  std::string current;
  if (!handle.IsOpen() || !FinalPathOf(handle.get(), &current)) return false;
  // The final path holds no link: its parents are the directory's own.
  for (;;) {
    FileInfo info;
    if (IdentifyPath(current.c_str(), true, &info) && info.id == directory) return true;
    std::string parent;
    std::string name;
    SplitPath(current, &parent, &name);
    if (parent == current || name.empty()) return false;
    current = std::move(parent);
  }
}

bool FollowLinks(const char* path, std::string* out) {
  std::wstring wide;
  if (!ToWindowsPath(path, &wide) || wide.empty() || IsDevicePath(wide)) {
    *out = path;
    return true;
  }
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *out = path;  // no link, or nothing there
    return true;
  }
  // Windows follows the whole chain of links itself; a chain that does not
  // end at an existing file cannot be resolved.
  WindowsHandle handle = OpenForQuery(wide, true);
  return handle.IsOpen() && FinalPathOf(handle.get(), out);
}

bool SyncFile(File& file) {
  if (!file.IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
  // A pipe or a device has nothing to write to a disk.
  if (::GetFileType(Handle(file)) != FILE_TYPE_DISK) return true;
  if (FailsByFault(FaultPoint::kFileSync)) return false;
  if (::FlushFileBuffers(Handle(file))) return true;
  if (::GetLastError() == ERROR_ACCESS_DENIED) {
    // A handle opened for reading cannot flush; one opened for writing on
    // the same file flushes its data, as fsync() does from any descriptor.
    WindowsHandle writer(::ReOpenFile(Handle(file), GENERIC_WRITE, kShareAll, 0));
    if (writer.IsOpen() && ::FlushFileBuffers(writer.get())) return true;
  }
  RecordWindowsError();
  return false;
}

bool SyncDirectoryOf(const char*) {
  // NTFS journals its directory entries: a new entry is durable once the
  // file's own data is flushed, and Windows cannot flush a directory.
  return !FailsByFault(FaultPoint::kFileSync);
}

File OpenDirectoryNoFollow(const char* path) {
  if (FailsByFault(FaultPoint::kFileOpen)) return File();
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return File();
  WindowsHandle handle = OpenForQuery(wide, false);
  if (!handle.IsOpen()) return File();
  FileIdentity identity;
  if (!IdentityOf(handle.get(), &identity)) return File();
  if ((identity.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ENOTDIR);
    return File();
  }
  return Adopt(std::move(handle));
}

bool GiveToDirectoryOwner(File&, const char*) {
  // Nothing to change on Windows: a new file inherits the access rules
  // (ACLs) of the directory that holds it, so the directory's users can use
  // it whoever made it.
  return true;
}

bool DirectoryBelongsToGroup(const char*, const char*) { return false; }

bool QueryOthersAccess(File&, OthersAccess* out) {
  *out = OthersAccess();
  return true;
}

bool QueryTrustedOwner(File&, bool* trusted, std::string* owner_name) {
  *trusted = true;
  owner_name->clear();
  return true;
}

}  // namespace qira::platform
