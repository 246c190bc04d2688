// POSIX implementation of the process and rename services of
// temporary_file.h.
#include "platform/temporary_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "platform/error.h"

namespace qira::platform {

std::uint64_t CurrentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

bool ProcessHasEnded(std::uint64_t process) {
  // 0 and what no pid_t holds name no process (kill() would take them for
  // a whole group).
  if (process == 0 || process > static_cast<std::uint64_t>(INT_MAX)) return true;
  // Signal 0 only asks: EPERM says a process of another user runs.
  return ::kill(static_cast<pid_t>(process), 0) != 0 && errno == ESRCH;
}

bool PutFileInPlace(const char* from, const char* to) {
  if (std::rename(from, to) == 0) return true;
  SetLastError(errno);
  return false;
}

}  // namespace qira::platform
