// Where the tool's modules send what is not a result: the lines that explain
// a failure (a store that cannot be read, a quota file that cannot be
// deleted), and, for a person at a terminal, the progress of a long run and
// an import's summary. The command line writes them on standard error
// (cli/console_diagnostics.h); tests collect them. Results and fatal lines
// never go here; a fatal line goes to the output first, then here (Fatal).
#ifndef QIRA_RUN_DIAGNOSTICS_H_
#define QIRA_RUN_DIAGNOSTICS_H_

#include <cstdint>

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
  // A line for a person at a terminal while the run goes on (why it
  // waits); dropped elsewhere.
  virtual void Notice(const char*) {}
  // The fatal line just written on the output, line end included, for a
  // person who watches this stream but not the output; dropped elsewhere.
  virtual void Fatal(const char*) {}
};

}  // namespace qira

#endif  // QIRA_RUN_DIAGNOSTICS_H_
