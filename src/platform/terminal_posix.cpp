// POSIX terminals.
#include "platform/terminal.h"

#include <unistd.h>

namespace qira::platform {

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// [[gnu::hot]]: every start runs it, and its code then sits beside main's
// instead of on pages of its own (docs/performance.md, "Start-up").
[[gnu::hot]] bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace qira::platform
