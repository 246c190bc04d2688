// POSIX process services: the program's own path and ending the process.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/process.h"

namespace qira::platform {

bool QueryProgramPath(char* out, std::size_t capacity) {
  if (capacity == 0) return false;
  out[0] = '\0';
  ssize_t length = ::readlink("/proc/self/exe", out, capacity);
  if (length <= 0) {
    SetLastError(length < 0 ? errno : ENOENT);
    out[0] = '\0';
    return false;
  }
  // A result that fills the whole buffer may have been cut short.
  if (static_cast<std::size_t>(length) >= capacity) {
    SetLastError(ENAMETOOLONG);
    out[0] = '\0';
    return false;
  }
  out[length] = '\0';
  return true;
}

// [[gnu::hot]] on both: every run calls them, and their code then sits beside
// main's instead of on pages of its own (docs/performance.md, "Start-up").
[[gnu::hot]] void StartProcess(int*, char***) { ::signal(SIGPIPE, SIG_IGN); }

[[gnu::hot]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace qira::platform
