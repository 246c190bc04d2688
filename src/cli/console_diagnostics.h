// The owner of the terminal: diagnostics written on standard error, with
// the progress of a long run redrawn in place for a person watching, and
// nothing but the reasons for scripts.
#ifndef QIRA_CLI_CONSOLE_DIAGNOSTICS_H_
#define QIRA_CLI_CONSOLE_DIAGNOSTICS_H_

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "run/diagnostics.h"

namespace qira {

// Diagnostics on a stream of a console: each line with CR LF, a line equal
// to the one just before it dropped. With `progress` (a person watches the
// stream while the output goes elsewhere), a run that has gone on for more
// than a second shows one progress line, redrawn in place a few times a
// second and erased before any other line, and fatal lines are written as
// they are; with `summaries` (a person watches the stream), summaries and
// notices are written. `now` is the clock.
class ConsoleDiagnostics final : public Diagnostics {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ConsoleDiagnostics(std::FILE* stream, bool progress, bool summaries, Clock now);

  void Report(const char* line) override;
  bool ShowsProgress() const override { return progress_; }
  void Progress(const ProgressReport& report) override;
  void EndProgress() override;
  void Summary(const char* line) override;
  void Notice(const char* line) override;
  void Fatal(const char* line) override;

 private:
  void WriteLine(const char* line);

  std::FILE* stream_;
  bool progress_;
  bool summaries_;
  Clock now_;
  std::string last_line_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool drawn_ = false;
};

// Standard error: progress and fatal lines when it is a terminal and
// standard output is not (results would otherwise mix with it, and the
// fatal line is on the terminal already), summaries when it is a terminal.
Diagnostics& StandardErrorDiagnostics();

}  // namespace qira

#endif  // QIRA_CLI_CONSOLE_DIAGNOSTICS_H_
