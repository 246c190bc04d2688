// What the export and the quota report share: the output file, created or
// replaced before the user file is opened, written through a buffer, and the
// walk over every user with the fatal messages of both modes.
#ifndef QIRA_REPORTS_OUTPUT_FILE_H_
#define QIRA_REPORTS_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdio>
#include <utility>

#include "platform/file.h"
#include "vuraded/vuraded.h"

namespace qira {

// A file written through a fixed buffer. A write error is remembered: later
// writes do nothing and Finish() returns false.
class OutputFile {
 public:
  explicit OutputFile(platform::File file) : file_(std::move(file)) {}

  // Appends bytes to the file.
  void Write(const char* data, std::size_t size);
  // Appends a line formatted with printf conventions.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // False once a write has failed.
  bool ok() const { return ok_; }
  // Writes what is buffered and closes the file; false when any write or the
  // close failed.
  bool Finish();

 private:
  bool Flush();

  platform::File file_;
  bool ok_ = true;
  std::size_t used_ = 0;
  char buffer_[1 << 16];
};

// Writes one user's lines. Returns false to stop the walk (a write failed).
using UserWriter = bool (*)(const UserRecord& user, OutputFile& output,
                            void* state);

// Creates or replaces `file_name`, opens the user file, calls `write_user`
// for every user from index 0, and closes both. Returns kSuccessStatus, or
// kFatalStatus after one message on `console`: the output file cannot be
// created; the user file cannot be opened (the output file is left empty); a
// write failed.
int WriteUserReport(const char* file_name, UserWriter write_user, void* state,
                    std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_OUTPUT_FILE_H_
