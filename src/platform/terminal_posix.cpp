// POSIX terminals.
#include "platform/terminal.h"

#include <unistd.h>

namespace qira::platform {

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace qira::platform
