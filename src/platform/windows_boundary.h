// What crosses the boundary between the tool and the wide Windows calls:
// the tool's UTF-8 text and paths become UTF-16 and back, a path too long
// for the classic calls takes the extended-length "\\?\" form, and Windows
// error codes become the errno values that LastError() reports. For the
// Windows files of the platform layer only.
#ifndef QIRA_PLATFORM_WINDOWS_BOUNDARY_H_
#define QIRA_PLATFORM_WINDOWS_BOUNDARY_H_

#include <cstddef>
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

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_WINDOWS_BOUNDARY_H_
