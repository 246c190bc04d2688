// Windows process services: the start of the process (binary standard
// streams, UTF-8 arguments), the program's own path and ending the process.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/windows_boundary.h"

namespace qira::platform {
namespace {

// The longest path the wide calls know, in UTF-16 units.
constexpr DWORD kWidePathCapacity = 32768;

// The path of the file that `path` names, with links resolved; false when
// Windows cannot say.
bool ResolveLinks(const std::wstring& path, std::wstring* out) {
  // FILE_FLAG_BACKUP_SEMANTICS: the query must not depend on access rights.
  HANDLE handle = ::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::wstring final_path(kWidePathCapacity, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(
      handle, final_path.data(), kWidePathCapacity,
      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ::CloseHandle(handle);
  if (length == 0 || length >= kWidePathCapacity) return false;
  final_path.resize(length);
  *out = std::move(final_path);
  return true;
}

}  // namespace

bool QueryProgramPath(char* out, std::size_t capacity) {
  if (capacity == 0) return false;
  out[0] = '\0';
  std::wstring module(kWidePathCapacity, L'\0');
  DWORD length = ::GetModuleFileNameW(nullptr, module.data(), kWidePathCapacity);
  if (length == 0) {
    RecordWindowsError();
    return false;
  }
  // A result that fills the whole buffer may have been cut short.
  if (length >= kWidePathCapacity) {
    SetLastError(ENAMETOOLONG);
    return false;
  }
  module.resize(length);
  std::wstring real_path;
  if (!ResolveLinks(module, &real_path)) real_path = module;
  std::string path;
  if (!WideToUtf8(WithoutExtendedPrefix(real_path), &path)) {
    SetLastError(EILSEQ);
    return false;
  }
  if (path.size() >= capacity) {
    SetLastError(ENAMETOOLONG);
    return false;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

void StartProcess(int* argc, char*** argv) {
  // In text mode the C runtime would turn each "\n" of a "\r\n" into
  // "\r\n" again; the tool writes its line ends itself.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);

  // The C runtime's argv is in the ANSI code page, which cannot hold every
  // name; the wide command line can. Kept for the life of the process.
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return;  // the C runtime's argv stays
  std::vector<std::string> converted(static_cast<std::size_t>(count));
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    ok = WideToUtf8(wide[i], &converted[static_cast<std::size_t>(i)]);
  }
  ::LocalFree(wide);
  if (!ok) return;
  arguments = std::move(converted);
  pointers.clear();
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  *argc = count;
  *argv = pointers.data();
}

void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace qira::platform
