// What crosses the boundary between the tool and the wide Windows calls:
// the tool's UTF-8 text and paths become UTF-16 and back, a path too long
// for the classic calls takes the extended-length "\\?\" form, and Windows
// error codes become the errno values that LastError() reports. For the
// Windows files of the platform layer only.
#ifndef QIRA_PLATFORM_WINDOWS_BOUNDARY_H_
#define QIRA_PLATFORM_WINDOWS_BOUNDARY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qira::platform {

// The longest full path that every classic Windows call takes as it is:
// MAX_PATH (260) less the 12 characters that CreateDirectoryW keeps free for
// an 8.3 file name. Longer paths go to Windows in the extended-length form.
inline constexpr std::size_t kClassicPathLimit = 248;

// Converts UTF-8 text to UTF-16. Returns false, with `out` empty, when
// `text` is not valid UTF-8: such a name names no file on Windows.
bool Utf8ToWide(std::string_view text, std::wstring* out);

// Converts UTF-16 text to UTF-8 (an unpaired surrogate becomes U+FFFD).
// Returns false, with `out` empty, when Windows cannot convert it.
bool WideToUtf8(std::wstring_view text, std::string* out);

// The extended-length form of a full path: "C:\dir" becomes "\\?\C:\dir",
// "\\server\share" becomes "\\?\UNC\server\share", "/" becomes "\" (the
// form skips Windows' own normalisation). A path already in the "\\?\" or
// the device form "\\.\", and a path that is not a full path, comes back
// unchanged. REQUIRES: `full_path` is normalised ("." and ".." resolved).
std::wstring ExtendedLengthPath(std::wstring_view full_path);

// The path as the wide calls take it: the UTF-16 form of `path` while its
// full path fits kClassicPathLimit (so relative paths and device names such
// as "NUL" keep their meaning), else the extended-length form of its full
// path. Returns false when `path` is not valid UTF-8 or has no full path;
// LastError() then says why.
bool ToWindowsPath(const char* path, std::wstring* out);

// `path` without an extended-length prefix: "\\?\C:\dir" is "C:\dir" and
// "\\?\UNC\server\share" is "\\server\share"; other paths are unchanged.
std::wstring WithoutExtendedPrefix(std::wstring_view path);

// The errno value for a Windows error code (GetLastError()); EIO for codes
// without a closer match.
int ErrnoFromWindowsError(unsigned long code);

// Records the calling thread's GetLastError() as LastError(), mapped by
// ErrnoFromWindowsError.
void RecordWindowsError();

// True when `path` (a wide path) names a device or a pipe, never a disk
// file: a path in the device namespace ("\\.\pipe\x", "\\.\COM1") or a
// reserved device name ("NUL", "CON", "dir\\NUL"), which Windows' full path
// turns into one. Such a path must not be opened just to be looked at
// (opening a pipe connects to it, a console may not be there).
bool IsDevicePath(const std::wstring& path);

// An open Windows handle (a HANDLE as an integer, so that this header needs
// no Windows header). Move-only; the destructor closes it.
class WindowsHandle {
 public:
  WindowsHandle() = default;
  explicit WindowsHandle(void* handle);
  ~WindowsHandle();
  WindowsHandle(WindowsHandle&& other) noexcept;
  WindowsHandle& operator=(WindowsHandle&& other) noexcept;
  WindowsHandle(const WindowsHandle&) = delete;
  WindowsHandle& operator=(const WindowsHandle&) = delete;

  bool IsOpen() const;
  void* get() const { return handle_; }
  // Gives the handle up without closing it.
  void* release();

 private:
  void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
};

// Opens `path` (a wide path) for queries only: no read or write access, a
// directory too; with `follow_links` false a link (reparse point) is opened
// itself. A closed handle on failure, with LastError() set.
WindowsHandle OpenForQuery(const std::wstring& path, bool follow_links);

// Who a file is: its volume's serial number and its file index, the same
// for every name and link of one file.
struct FileIdentity {
  unsigned long volume = 0;
  unsigned long long index = 0;
  unsigned long attributes = 0;  // FILE_ATTRIBUTE_* of the file
  unsigned long links = 0;       // how many directory entries name it
  bool disk = false;             // a disk file or directory, not a pipe or device
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};

// The identity of the open `handle`. False when Windows cannot tell (a
// device or a pipe has none), with LastError() set.
bool IdentityOf(void* handle, FileIdentity* out);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_WINDOWS_BOUNDARY_H_
