// Where the tool's modules send what is not a result: the lines that explain
// a failure (a store that cannot be read, a quota file that cannot be
// deleted), and, for a person at a terminal, the progress of a long run, an
// import's summary and the fatal line that ended the run. The command line
// writes them on standard error; tests collect them. Results never go here,
// and fatal lines go to the output first.
#ifndef QIRA_STORE_DIAGNOSTICS_H_
#define QIRA_STORE_DIAGNOSTICS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace qira {

// How far a long run has come.
struct ProgressReport {
  const char* activity;  // "import", "export", "quota report"
  const char* unit;      // what `items` counts: "lines", "users"
  std::uint64_t items;   // items done
  std::uint64_t done;    // of `total`: bytes of a file, or items
  std::uint64_t total;   // 0 when unknown
};

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  // Takes one line of text without its line end.
  virtual void Report(const char* line) = 0;

  // True when progress is shown: a caller may then spend a little work to
  // know its total.
  virtual bool ShowsProgress() const { return false; }
  // Tells how far the run has come; cheap to call often.
  virtual void Progress(const ProgressReport&) {}
  // Erases the progress shown, before the run ends or a fatal line is
  // written.
  virtual void EndProgress() {}
  // A closing summary for a person at a terminal; dropped elsewhere.
  virtual void Summary(const char*) {}
  // The fatal line just written on the output, line end included, for a
  // person who watches this stream but not the output; dropped elsewhere.
  virtual void Fatal(const char*) {}
};

// Diagnostics on a stream of a console: each line with CR LF, a line equal
// to the one just before it dropped. With `progress` (a person watches the
// stream while the output goes elsewhere), a run that has gone on for more
// than a second shows one progress line, redrawn in place a few times a
// second and erased before any other line, and fatal lines are written
// as they are; with `summaries`, summaries are written. `now` is the clock.
class ConsoleDiagnostics final : public Diagnostics {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ConsoleDiagnostics(std::FILE* stream, bool progress, bool summaries, Clock now);

  void Report(const char* line) override;
  bool ShowsProgress() const override { return progress_; }
  void Progress(const ProgressReport& report) override;
  void EndProgress() override;
  void Summary(const char* line) override;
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

#endif  // QIRA_STORE_DIAGNOSTICS_H_
