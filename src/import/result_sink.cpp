// The import's result sink.
#include "import/result_sink.h"

#include <cerrno>

#include "import/import_format.h"
#include "platform/error.h"
#include "run/fatal_line.h"

namespace qira {
namespace {

// Finish appends the text of the first output error to this prefix, giving the one line that
// reports lost results.
constexpr char kResultsNotWritten[] = "standard output: results not written: ";

}  // namespace

void ResultSink::Put(const char* line) {
  if (write_failed_) return;  // the rest is lost too: keep the first cause
  // errno is cleared first so that the error read after a failed fputs belongs to this write.
  errno = 0;
  if (std::fputs(line, out_) < 0) {
    write_failed_ = true;
    write_error_ = platform::ErrorText(platform::StreamError());
  }
}

void ResultSink::Flush() {
  if (write_failed_) return;
  errno = 0;
  if (std::fflush(out_) != 0) {
    write_failed_ = true;
    write_error_ = platform::ErrorText(platform::StreamError());
  }
}

void ResultSink::Reject(std::string_view bytes) {
  // After the first failed write, its errno stays in rejects_error_ and every later piece is
  // dropped; FinishRejects then returns that error.
  if (rejects_ == nullptr || rejects_error_ != 0 || bytes.empty()) return;
  if (!rejects_->WriteAll(bytes.data(), bytes.size())) {
    rejects_error_ = platform::LastError();
  }
}

void ResultSink::WriteResult(const char* line, char command, bool ok, RawLine raw) {
  if (!ok) Reject(raw.bytes);
  // done_offset_ only grows, so RejectRest resumes after the furthest line that got a result.
  if (raw.end_offset > done_offset_) done_offset_ = raw.end_offset;
  ++counts_.lines;
  if (!ok) {
    ++counts_.failed;
  } else if (command == kAddCommand) {
    ++counts_.added;
  } else if (command == kModifyCommand) {
    ++counts_.modified;
  } else {
    ++counts_.deleted;
  }
  Put(line);
}

void ResultSink::WriteFatal(const char* line) {
  // Progress output is ended first so the fatal line is not mixed into it.
  if (write_failed_) {  // the output is lost: only a person may still see it
    diagnostics_.EndProgress();
    diagnostics_.Fatal(line);
    return;
  }
  if (int error = WriteFatalLine(out_, diagnostics_, line)) {
    write_failed_ = true;
    write_error_ = platform::ErrorText(error);
  }
}

void ResultSink::WriteFileFatal(const char* format, const char* file_name,
                                const char* reason) {
  WriteFatal(FileFatalLine(format, file_name).c_str());
  diagnostics_.Report(FileReasonLine(file_name, reason).c_str());
}

bool ResultSink::Finish() {
  if (!write_failed_) {
    errno = 0;
    // ferror catches a failure from an earlier buffered write that fputs did not report.
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
      write_failed_ = true;
      write_error_ = platform::ErrorText(platform::StreamError());
    }
  }
  if (!write_failed_) return true;
  diagnostics_.Report((kResultsNotWritten + write_error_).c_str());
  return false;
}

}  // namespace qira
