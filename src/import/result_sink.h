// Where an import's results go: one writer of the result lines and the fatal
// lines on the output, which counts the outcomes and remembers a failed
// write, and the diagnostics for standard error. Applying a line and
// reporting it are apart: nothing else in the import prints.
#ifndef QIRA_IMPORT_RESULT_SINK_H_
#define QIRA_IMPORT_RESULT_SINK_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "store/diagnostics.h"

namespace qira {

// What the results of one run added up to.
struct ImportCounts {
  std::uint64_t lines = 0;     // result lines written or due
  std::uint64_t added = 0;     // OK results by command
  std::uint64_t modified = 0;
  std::uint64_t deleted = 0;
  std::uint64_t failed = 0;    // every other result
};

class ResultSink {
 public:
  ResultSink(std::FILE* out, Diagnostics& diagnostics)
      : out_(out), diagnostics_(diagnostics) {}

  // Writes a final result line. `command` is the line's command character;
  // `ok` tells an OK result from a failure.
  void WriteResult(const char* line, char command, bool ok);

  // Sends what was written on to the output: the caller does so as soon as
  // the results written are final, before more lines are applied.
  void Flush();

  // Writes a fatal line on the output, and flushes it.
  void WriteFatal(const char* line);

  // Passes one line (without its line end) to standard error.
  void Report(const char* line) { diagnostics_.Report(line); }

  // Ends the output: true when every line reached it. Otherwise reports
  // once on standard error that the results were lost, and why.
  bool Finish();

  const ImportCounts& counts() const { return counts_; }
  bool write_failed() const { return write_failed_; }

 private:
  void Put(const char* line);

  std::FILE* out_;
  Diagnostics& diagnostics_;
  ImportCounts counts_;
  bool write_failed_ = false;
  std::string write_error_;
};

}  // namespace qira

#endif  // QIRA_IMPORT_RESULT_SINK_H_
