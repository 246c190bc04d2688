// Where an import's results go: one writer of the result lines and the fatal
// lines on the output, which counts the outcomes and remembers a failed
// write, and the diagnostics for standard error. Applying a line and
// reporting it are apart: nothing else in the import prints.
#ifndef QIRA_IMPORT_RESULT_SINK_H_
#define QIRA_IMPORT_RESULT_SINK_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file.h"

#include "run/diagnostics.h"

namespace qira {

// What the results of one run added up to.
struct ImportCounts {
  std::uint64_t lines = 0;     // result lines written or due
  std::uint64_t added = 0;     // OK results by command
  std::uint64_t modified = 0;
  std::uint64_t deleted = 0;
  std::uint64_t failed = 0;    // every other result
};

// An input line exactly as it is in the import file, its line end included,
// and the file offset just after it.
struct RawLine {
  std::string_view bytes;
  std::uint64_t end_offset = 0;
};

class ResultSink {
 public:
  ResultSink(std::FILE* out, Diagnostics& diagnostics)
      : out_(out), diagnostics_(diagnostics) {}

  // From now on, the input line of every failed result is appended to
  // `rejects` byte for byte. The file must outlive the sink.
  void SetRejects(platform::File* rejects) { rejects_ = rejects; }

  // Writes a final result line. `command` is the line's command character;
  // `ok` tells an OK result from a failure; `raw` is the input line.
  void WriteResult(const char* line, char command, bool ok, RawLine raw = {});

  // Appends bytes to the rejects file, if there is one. A line's bytes may
  // come in several pieces, as long as nothing else comes between them.
  void Reject(std::string_view bytes);

  // The file offset after the last input line that got its result: where
  // the lines still to do begin.
  std::uint64_t done_offset() const { return done_offset_; }
  // 0 while every write to the rejects file went well; the error (an errno
  // value) of the first one that failed.
  int rejects_error() const { return rejects_error_; }

  // Sends what was written on to the output: the caller does so as soon as
  // the results written are final, before more lines are applied.
  void Flush();

  // Writes a fatal line on the output, and flushes it (see WriteFatalLine).
  void WriteFatal(const char* line);
  // Writes the fatal line `format` with `file_name`, and why the file could
  // not be used on standard error (see WriteFileFatalLine).
  void WriteFileFatal(const char* format, const char* file_name, const char* reason);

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
  platform::File* rejects_ = nullptr;
  int rejects_error_ = 0;
  std::uint64_t done_offset_ = 0;
  ImportCounts counts_;
  bool write_failed_ = false;
  std::string write_error_;
};

}  // namespace qira

#endif  // QIRA_IMPORT_RESULT_SINK_H_
