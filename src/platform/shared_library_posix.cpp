// POSIX shared libraries: dlopen by soname, dlsym.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/shared_library.h"

namespace qira::platform {
namespace {

constexpr char kHiddenSeparator = ':';

// The functions below are [[gnu::hot]]: -version runs them, and their code
// then sits beside main's instead of on pages of its own.

// True when the hiding variable names `soname` among its entries.
[[gnu::hot]] bool Hidden(const char* soname) {
  const char* hidden = std::getenv(kHiddenLibrariesVariable);
  if (hidden == nullptr) return false;
  std::string_view rest(hidden);
  while (!rest.empty()) {
    std::string_view::size_type end = rest.find(kHiddenSeparator);
    if (rest.substr(0, end) == soname) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

[[gnu::hot]] void* OpenSystemLibrary(const char* soname) {
  // A name with a '/' would be opened as a path, not searched for.
  if (soname == nullptr || soname[0] == '\0' || std::strchr(soname, '/') != nullptr) {
    return nullptr;
  }
  if (Hidden(soname)) return nullptr;
  return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

[[gnu::hot]] void* LibraryFunction(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return ::dlsym(library, name);
}

}  // namespace qira::platform
