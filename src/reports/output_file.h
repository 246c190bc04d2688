// What the export and the quota report share: the output file, opened before
// the user file and never one of the run's inputs (the store's own files,
// the quota directory), written through a buffer and made durable before
// the run says it is written, and the walk over every user with the fatal
// messages of both modes.
#ifndef QIRA_REPORTS_OUTPUT_FILE_H_
#define QIRA_REPORTS_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/file.h"
#include "platform/file_safety.h"
#include "run/diagnostics.h"
#include "run/store_fatal_lines.h"
#include "store/store.h"
#include "store/user_record.h"

namespace qira {

// A file written through a fixed buffer. A write error is remembered: later
// writes do nothing and Finish() returns it.
class OutputFile {
 public:
  explicit OutputFile(platform::File file) : file_(std::move(file)) {}

  // Appends bytes to the file.
  void Write(const char* data, std::size_t size);
  // Appends a line formatted with printf conventions.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // False once a write has failed.
  bool ok() const { return error_ == 0; }
  // Writes what is buffered, with `durable` also to the disk (a file that is
  // not a regular file has nothing to sync), and closes the file. Returns 0,
  // or the error (an errno value) of the first write, the sync or the close
  // that failed.
  int Finish(bool durable = false);

 private:
  bool Flush();

  platform::File file_;
  int error_ = 0;
  std::size_t used_ = 0;
  char buffer_[1 << 16];
};

// Ends a run that a stop signal cut short before its output was whole:
// removes the output `file_name` (the file it names, links followed as
// platform::FollowAllowedLinks allows) when
// it is a regular file, so that no part of an output is left to pass for
// the whole, and says so on `diagnostics` as one line: "<activity> stopped:
// <file> removed", or "... incomplete" for an output that is not a regular
// file (a FIFO, a device), could not be removed, or leads to one of the
// run's `inputs` (a link changed since the output was opened): an input is
// never removed. REQUIRES: the output is closed.
void DiscardStoppedOutput(const char* activity, const char* file_name,
                          const platform::ProtectedFiles& inputs,
                          Diagnostics& diagnostics);
// Writes one user's lines. Returns false to stop the walk (a write failed).
using UserWriter = bool (*)(const UserRecord& user, OutputFile& output,
                            void* state);

// Opens `file_name` for writing (see platform::OpenOutputFile), opens a
// walk over the users of `users`, calls `write_user` for every user in
// phone-number order, closes both and
// makes the output durable (the file, and its directory when this run
// created it). Returns kSuccessStatus, or kFatalStatus after one fatal line
// on `console`:
// - the output cannot be opened, or it is one of the run's inputs
//   (RunInputs: the store file or one of its companion files, by any
//   spelling; the quota directory `quota_directory` or a file in it, when
//   not null), or, run as root, it is reached through a link that root
//   does not own (the refusal line then goes to `diagnostics` as it is):
//   nothing is created or emptied;
// - the walk cannot be opened: the output file is left empty;
// - the walk failed part-way: the output keeps the users written so far;
// - a write or the sync failed.
// - a stop signal arrived before the output was durable: the walk stops
//   before its next user and the output is discarded (DiscardStoppedOutput).
// A fatal line that names the output is followed on `diagnostics` by
// `<file_name>: <reason>`; when the user file cannot be opened or the walk
// failed, the store's reason goes to `diagnostics` as one line. When
// `console` itself is one of the run's inputs, nothing is written on it and
// `standard output: <what it is>` goes to `diagnostics`.
// A person at a terminal sees the progress of the walk as `activity`.
int WriteUserReport(const char* file_name, const char* quota_directory,
                    store::UserStore& users, UserWriter write_user, void* state,
                    Diagnostics& diagnostics, std::FILE* console,
                    const char* activity = "export");

}  // namespace qira

#endif  // QIRA_REPORTS_OUTPUT_FILE_H_
