// The output file of the export and the quota report.
#include "reports/output_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "run/fatal_line.h"
#include "run/run_inputs.h"

namespace qira {
namespace {

constexpr std::size_t kPrintCapacity = 1024;
constexpr char kUsersUnit[] = "users";
// After the activity's name: a stopped run's output, removed or left as it is.
constexpr char kOutputRemoved[] = " stopped: %s removed";
constexpr char kOutputIncomplete[] = " stopped: %s incomplete";
// Sends the store's reason for a failure to `diagnostics`, when it gave one.
void ReportStoreError(const store::Status& status, Diagnostics& diagnostics) {
  if (!status.reason().empty()) diagnostics.Report(status.reason().c_str());
}

}  // namespace

void OutputFile::Write(const char* data, std::size_t size) {
  if (!ok()) return;
  if (used_ + size > sizeof(buffer_)) {
    if (!Flush()) return;
    if (size > sizeof(buffer_)) {
      if (!file_.WriteAll(data, size)) error_ = platform::LastError();
      return;
    }
  }
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void OutputFile::Print(const char* format, ...) {
  char line[kPrintCapacity];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (length < 0) {
    error_ = EINVAL;  // a format the runtime cannot print
    return;
  }
  std::size_t size = static_cast<std::size_t>(length);
  Write(line, size < sizeof(line) ? size : sizeof(line) - 1);
}

bool OutputFile::Flush() {
  if (ok() && used_ > 0 && !file_.WriteAll(buffer_, used_)) {
    error_ = platform::LastError();
  }
  used_ = 0;
  return ok();
}

int OutputFile::Finish(bool durable) {
  Flush();
  if (ok() && durable && !platform::SyncFile(file_)) error_ = platform::LastError();
  if (!file_.Close() && ok()) error_ = platform::LastError();
  return error_;
}

void DiscardStoppedOutput(const char* activity, const char* file_name,
                          const platform::ProtectedFiles& inputs,
                          Diagnostics& diagnostics) {
  std::string target;
  std::string refusal;
  bool removed = platform::FollowAllowedLinks(file_name, &target, &refusal) ==
                     platform::LinkFollow::kFollowed &&
                 inputs.Match(target.c_str()) == nullptr &&
                 platform::QueryPathKind(target.c_str(), false) ==
                     platform::PathKind::kRegular &&
                 platform::RemoveFile(target.c_str());
  diagnostics.Report(
      (activity + FileFatalLine(removed ? kOutputRemoved : kOutputIncomplete, file_name))
          .c_str());
}

int WriteUserReport(const char* file_name, const char* quota_directory,
                    store::UserStore& users, UserWriter write_user, void* state,
                    Diagnostics& diagnostics, std::FILE* console,
                    const char* activity) {
  platform::File file;
  bool created = false;
  // Kept for the run: a stopped run removes its output only when it is none
  // of them.
  const platform::ProtectedFiles inputs = RunInputs(users.LocalFiles(), quota_directory);
  {
    // Nothing is written into an input, not even a fatal line.
    if (!CheckStandardOutput(console, inputs, diagnostics)) return kFatalStatus;
    const char* what = nullptr;
    std::string refusal;
    switch (platform::OpenOutputFile(file_name, inputs, &file, &created, &what, &refusal)) {
      case platform::OutputOpen::kOpened:
        break;
      case platform::OutputOpen::kProtected:
        WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name, what);
        return kFatalStatus;
      case platform::OutputOpen::kRefused:
        WriteFatalLine(console, diagnostics,
                       FileFatalLine(kUnableToOpenExportFile, file_name).c_str());
        diagnostics.Report(refusal.c_str());
        return kFatalStatus;
      case platform::OutputOpen::kFailed: {
        std::string reason = platform::LastErrorText();
        WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name,
                           reason.c_str());
        return kFatalStatus;
      }
    }
  }
  // The write buffer is large: it lives for the run, not on the stack.
  auto output = std::make_unique<OutputFile>(std::move(file));

  std::unique_ptr<store::UserWalk> walk;
  store::Status opened = users.NewWalk(&walk);
  if (!opened.ok()) {
    output->Finish();
    ReportStoreError(opened, diagnostics);
    WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);
    return kFatalStatus;
  }
  bool written = true;
  const bool shows_progress = diagnostics.ShowsProgress();
  std::uint64_t total = 0;
  if (shows_progress && !walk->Count(&total).ok()) total = 0;
  std::uint64_t done = 0;
  for (; written && walk->Valid(); walk->Next()) {
    written = write_user(walk->record(), *output, state) && output->ok();
    ++done;
    if (shows_progress) diagnostics.Progress({activity, kUsersUnit, done, done, total});
    // A stop signal takes effect between two users.
    if (platform::StopRequested()) break;
  }
  diagnostics.EndProgress();
  // A walk stopped by a write is judged by the write; any other stop is
  // the end of the users only when the store says so.
  store::Status walked = walk->status();
  bool walk_failed = written && !walked.ok();
  if (walk_failed) ReportStoreError(walked, diagnostics);
  walk.reset();
  if (walk_failed) {
    output->Finish();  // keeps the users written so far
    WriteFatalLine(console, diagnostics, kErrorReadingUserFile);
    return kFatalStatus;
  }
  // A stopped run's output is discarded: syncing it would be wasted.
  const bool stopped = platform::StopRequested();
  int error = output->Finish(written && !stopped);
  if (error == 0 && !written) error = EIO;  // a writer that stopped without saying why
  if (error == 0 && created && !stopped && !platform::SyncDirectoryOf(file_name)) {
    error = platform::LastError();
  }
  if (error != 0) {
    WriteFileFatalLine(console, diagnostics, kErrorWritingExportFile, file_name,
                       platform::ErrorText(error));
    return kFatalStatus;
  }
  // Until the output is durable, a stop signal means it is not claimed.
  if (stopped || platform::StopRequested()) {
    DiscardStoppedOutput(activity, file_name, inputs, diagnostics);
    return kFatalStatus;
  }
  return kSuccessStatus;
}

}  // namespace qira
