// POSIX process services: the program's own path and ending the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/environment.h"
#include "platform/process.h"

namespace qira::platform {

bool QueryProgramPath(char* out, std::size_t capacity) {
  if (capacity == 0) return false;
  out[0] = '\0';
  ssize_t length = ::readlink("/proc/self/exe", out, capacity);
  // A result that fills the whole buffer may have been cut short.
  if (length <= 0 || static_cast<std::size_t>(length) >= capacity) {
    out[0] = '\0';
    return false;
  }
  out[length] = '\0';
  return true;
}

void StartProcess(int*, char***) { ::signal(SIGPIPE, SIG_IGN); }

void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace qira::platform
