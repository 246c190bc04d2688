// UTF-8 and UTF-16, and the extended-length form of long paths.
#include "platform/windows_boundary.h"

#include <windows.h>

#include <cerrno>
#include <climits>

#include "platform/error.h"

namespace qira::platform {
namespace {

// ExtendedLengthPath and WithoutExtendedPrefix test these prefixes. Every "\\?\UNC\" path also
// starts with kExtendedPrefix, and kUncPrefix is two characters long.
constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kUncPrefix = L"\\\\";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::wstring WithBackslashes(std::wstring_view path) {
  std::wstring result(path);
  for (wchar_t& c : result) {
    if (c == L'/') c = L'\\';
  }
  return result;
}

}  // namespace

// Converts in two calls: the first, with no buffer, asks how many UTF-16 units the result needs,
// and the second fills a buffer of that size. The size is given explicitly, so no terminating NUL
// is counted or written. MB_ERR_INVALID_CHARS makes invalid UTF-8 fail instead of becoming U+FFFD.
bool Utf8ToWide(std::string_view text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  // The Windows calls take an int length, so a longer text fails here instead of being cut short.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  int size = static_cast<int>(text.size());
  int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                     size, nullptr, 0);
  if (length <= 0) return false;
  out->resize(static_cast<std::size_t>(length));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                            out->data(), length) != length) {
    out->clear();
    return false;
  }
  return true;
}

bool WideToUtf8(std::wstring_view text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  int size = static_cast<int>(text.size());
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0,
                                     nullptr, nullptr);
  if (length <= 0) return false;
  out->resize(static_cast<std::size_t>(length));
  if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out->data(), length,
                            nullptr, nullptr) != length) {
    out->clear();
    return false;
  }
  return true;
}

// The order matters: a path already in the "\\?\" or "\\.\" form returns first, so "\\?\UNC\x" is
// never prefixed twice. A drive path keeps all of its characters, so "C:/a" becomes "\\?\C:\a".
// Relative paths such as "C:a" or "a\b" fall through unchanged.
std::wstring ExtendedLengthPath(std::wstring_view full_path) {
  if (StartsWith(full_path, kExtendedPrefix) ||
      StartsWith(full_path, kDevicePrefix)) {
    return std::wstring(full_path);
  }
  if (full_path.size() >= 3 && IsDriveLetter(full_path[0]) &&
      full_path[1] == L':' && IsSeparator(full_path[2])) {
    return std::wstring(kExtendedPrefix) + WithBackslashes(full_path);
  }
  // A UNC path drops its two leading separators, so "//server/share" becomes
  // "\\?\UNC\server\share". A third separator ("\\\x") is not taken as UNC.
  if (full_path.size() > 2 && IsSeparator(full_path[0]) &&
      IsSeparator(full_path[1]) && !IsSeparator(full_path[2])) {
    return std::wstring(kExtendedUncPrefix) +
           WithBackslashes(full_path.substr(kUncPrefix.size()));
  }
  return std::wstring(full_path);
}

bool ToWindowsPath(const char* path, std::wstring* out) {
  if (!Utf8ToWide(path, out)) {
    SetLastError(EILSEQ);
    return false;
  }
  if (out->empty()) return true;  // Windows itself refuses the empty path
  // With no buffer, GetFullPathNameW returns the size the full path needs, counting its
  // terminating NUL, so `length - 1` is its length in characters. A full path of 248 characters is
  // kept as it is; one of 249 takes the extended form.
  DWORD length = ::GetFullPathNameW(out->c_str(), 0, nullptr, nullptr);
  if (length == 0) {
    RecordWindowsError();
    return false;
  }
  // While the full path is short, the path goes as it is: a name such as
  // "NUL" or "CON" keeps its meaning, which the extended form would drop.
  if (length - 1 <= kClassicPathLimit) return true;
  std::wstring full(length, L'\0');
  DWORD written = ::GetFullPathNameW(out->c_str(), length, full.data(), nullptr);
  // Once the full path is written, the count excludes the NUL. A count not below `length` is the
  // larger size Windows would need, so the buffer did not hold the path.
  if (written == 0 || written >= length) {
    RecordWindowsError();
    return false;
  }
  full.resize(written);
  *out = ExtendedLengthPath(full);
  return true;
}

std::wstring WithoutExtendedPrefix(std::wstring_view path) {
  // The UNC prefix is tried first: it also starts with kExtendedPrefix, and stripping only that
  // would leave "UNC\server\share".
  if (StartsWith(path, kExtendedUncPrefix)) {
    return std::wstring(kUncPrefix) +
           std::wstring(path.substr(kExtendedUncPrefix.size()));
  }
  if (StartsWith(path, kExtendedPrefix)) {
    return std::wstring(path.substr(kExtendedPrefix.size()));
  }
  return std::wstring(path);
}

bool IsDevicePath(const std::wstring& path) {
  // The "//./" spelling is matched as well, since it reaches the device namespace just as "\\.\"
  // does. Any failure to get the full path answers false.
  if (StartsWith(path, kDevicePrefix) || StartsWith(path, L"//./")) return true;
  if (StartsWith(path, kExtendedPrefix)) return false;  // taken as it is
  DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return false;
  std::wstring full(length, L'\0');
  DWORD written = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return false;
  full.resize(written);
  return StartsWith(full, kDevicePrefix);
}

WindowsHandle::WindowsHandle(void* handle) : handle_(handle) {}

// A moved-from or default handle holds INVALID_HANDLE_VALUE. IsOpen also counts null as closed, so
// the destructor closes neither.
WindowsHandle::~WindowsHandle() {
  if (IsOpen()) ::CloseHandle(handle_);
}

WindowsHandle::WindowsHandle(WindowsHandle&& other) noexcept
    : handle_(other.release()) {}

WindowsHandle& WindowsHandle::operator=(WindowsHandle&& other) noexcept {
  // Without this check, a self-move would close the handle and then take back its closed value.
  if (this != &other) {
    if (IsOpen()) ::CloseHandle(handle_);
    handle_ = other.release();
  }
  return *this;
}

bool WindowsHandle::IsOpen() const {
  return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
}

void* WindowsHandle::release() {
  void* handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  return handle;
}

// The error is recorded before the failed handle is wrapped, so the caller gets a closed
// WindowsHandle with LastError() already set.
WindowsHandle OpenForQuery(const std::wstring& path, bool follow_links) {
  // FILE_FLAG_BACKUP_SEMANTICS opens directories as well; no access right
  // is asked for, so a file locked or opened without sharing still answers.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS |
                (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = ::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) RecordWindowsError();
  return WindowsHandle(handle);
}

// Only a disk file is asked for its information; a pipe or device fails with EINVAL. On failure
// `out` is left default except for `disk`.
bool IdentityOf(void* handle, FileIdentity* out) {
  *out = FileIdentity();
  out->disk = ::GetFileType(handle) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info {};
  if (!out->disk || !::GetFileInformationByHandle(handle, &info)) {
    if (out->disk) RecordWindowsError();
    else SetLastError(EINVAL);
    return false;
  }
  out->volume = info.dwVolumeSerialNumber;
  // The two 32-bit halves make one 64-bit index: a high of 1 and a low of 2 give 0x100000002.
  out->index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
               info.nFileIndexLow;
  out->attributes = info.dwFileAttributes;
  out->links = info.nNumberOfLinks;
  return true;
}

}  // namespace qira::platform
