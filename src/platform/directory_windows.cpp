// Windows implementation of the directory services of directory.h. Names
// come from FindFirstFileExW/FindNextFileW in UTF-16 and reach the tool in
// UTF-8; NTFS finds a name without regard to case, so a name's key is its
// upper-case form.
#include "platform/directory.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/windows_boundary.h"

namespace qira::platform {
namespace {

// Owns a search handle of FindFirstFileExW.
class Search {
 public:
  explicit Search(HANDLE handle) : handle_(handle) {}
  ~Search() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool IsDot(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') ||
         (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// True when `wide` names an existing directory (links followed).
bool IsDirectory(const std::wstring& wide) {
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

ListResult ListDirectory(const char* path,
                         const std::function<void(const char* name)>& visit) {
  if (int fault = FaultDue(FaultPoint::kFileRead)) {
    SetLastError(fault);
    return ListResult::kFailed;
  }
  std::wstring directory;
  if (!ToWindowsPath(path, &directory)) {
    return LastError() == EILSEQ ? ListResult::kMissing : ListResult::kFailed;
  }
  if (directory.empty()) {
    SetLastError(ENOENT);
    return ListResult::kMissing;
  }
  std::wstring pattern = directory;
  if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry {};
  Search search(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH));
  if (search.get() == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    RecordWindowsError();
    // A directory without a single entry (a drive's root) finds nothing.
    if (error == ERROR_FILE_NOT_FOUND && IsDirectory(directory)) {
      return ListResult::kListed;
    }
    int mapped = LastError();
    return mapped == ENOENT || mapped == ENOTDIR ? ListResult::kMissing
                                                 : ListResult::kFailed;
  }
  std::string name;
  do {
    if (IsDot(entry.cFileName)) continue;
    if (!WideToUtf8(entry.cFileName, &name)) {
      SetLastError(EILSEQ);
      return ListResult::kFailed;
    }
    visit(name.c_str());
  } while (::FindNextFileW(search.get(), &entry));
  if (::GetLastError() != ERROR_NO_MORE_FILES) {
    RecordWindowsError();
    return ListResult::kFailed;
  }
  return ListResult::kListed;
}

std::string FileNameKey(const char* name) {
  std::wstring wide;
  // A name that is not UTF-8 names no file on Windows: it keeps its bytes,
  // so it matches no name of a listing.
  if (!Utf8ToWide(name, &wide) || wide.empty() ||
      wide.size() > static_cast<std::size_t>(INT_MAX)) {
    return name;
  }
  // Upper case as the invariant locale has it, letter for letter, the way
  // NTFS compares names.
  std::wstring upper(wide.size(), L'\0');
  int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE,
                               wide.c_str(), static_cast<int>(wide.size()),
                               upper.data(), static_cast<int>(upper.size()),
                               nullptr, nullptr, 0);
  if (length <= 0) return name;
  upper.resize(static_cast<std::size_t>(length));
  std::string key;
  if (!WideToUtf8(upper, &key)) return name;
  return key;
}

bool NameIsDistinctBeyondAsciiCase(const char* name) {
  // NTFS folds the case of every letter, not only ASCII ones; a name that
  // is not UTF-8 names no file; and these characters are not allowed in a
  // name at all. Only names in printable ASCII without them are safe.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name);
       *c != '\0'; ++c) {
    if (*c >= 0x80 || *c < 0x20) return false;
    switch (*c) {
      case '<': case '>': case '"': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace qira::platform
