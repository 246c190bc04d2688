// Whether the standard streams are terminals, so that progress and
// summaries are shown to a person and never to scripts or files.
#ifndef QIRA_PLATFORM_TERMINAL_H_
#define QIRA_PLATFORM_TERMINAL_H_

namespace qira::platform {

// True when standard output is a terminal.
bool StandardOutputIsTerminal();

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_TERMINAL_H_
