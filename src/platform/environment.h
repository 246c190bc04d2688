// What the tool asks of the machine it runs on besides files: where its own
// program file is and what year the local clock says. Code that needs either
// takes an Environment, so tests can put a fake program directory or a fake
// clock (the year 1999, the year 2100) in place of the real ones.
#ifndef QIRA_PLATFORM_ENVIRONMENT_H_
#define QIRA_PLATFORM_ENVIRONMENT_H_

#include <cstddef>

namespace qira::platform {

class Environment {
 public:
  virtual ~Environment() = default;

  // Copies the full path of the running program file, NUL-terminated, into
  // `out`. Returns false (and leaves `out` empty) when the path cannot be
  // found or does not fit in `capacity` bytes; the path is never truncated.
  virtual bool ProgramPath(char* out, std::size_t capacity) const = 0;

  // The current year of the local clock, for example 2026.
  virtual int LocalYear() const = 0;
};

// The real machine: the program path and clock of the running process.
const Environment& SystemEnvironment();

// Fills `out` with the directory of the program file: its full path cut
// right after the last directory separator, which stays ("/" on POSIX; "\"
// or "/" on Windows). A path without a separator gives the empty text
// (files are then found relative to the current directory). Returns false, with `out` empty, when the program path
// is unknown or the result does not fit in `capacity` bytes.
bool ProgramDirectory(const Environment& environment, char* out,
                      std::size_t capacity);

// The OS services behind SystemEnvironment(); each OS implements them in a
// file of its own.
bool QueryProgramPath(char* out, std::size_t capacity);
int QueryLocalYear();

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_ENVIRONMENT_H_
