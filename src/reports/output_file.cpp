// The output file of the export and the quota report.
#include "reports/output_file.h"

#include <array>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/file_safety.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "store/store_files.h"

namespace qira {
namespace {

constexpr std::size_t kPrintCapacity = 1024;
constexpr char kUsersUnit[] = "users";
// Sends the store's reason for a failure to `diagnostics`, when it gave one.
void ReportStoreError(const store::Status& status, Diagnostics& diagnostics) {
  if (!status.reason().empty()) diagnostics.Report(status.reason().c_str());
}

}  // namespace

void OutputFile::Write(const char* data, std::size_t size) {
  if (!ok_) return;
  if (used_ + size > sizeof(buffer_)) {
    if (!Flush()) return;
    if (size > sizeof(buffer_)) {
      ok_ = file_.WriteAll(data, size);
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
    ok_ = false;
    return;
  }
  std::size_t size = static_cast<std::size_t>(length);
  Write(line, size < sizeof(line) ? size : sizeof(line) - 1);
}

bool OutputFile::Flush() {
  if (ok_ && used_ > 0) ok_ = file_.WriteAll(buffer_, used_);
  used_ = 0;
  return ok_;
}

bool OutputFile::Finish(bool durable) {
  Flush();
  if (ok_ && durable) ok_ = platform::SyncFile(file_);
  bool closed = file_.Close();
  return ok_ && closed;
}

int WriteUserReport(const char* file_name, store::UserStore& users,
                    UserWriter write_user, void* state,
                    Diagnostics& diagnostics, std::FILE* console,
                    const char* activity) {
  platform::File file;
  bool created = false;
  {
    StoreFilePaths protected_paths(users.LocalFiles());
    if (platform::OpenOutputFile(file_name, protected_paths.paths(), &file,
                                 &created) != platform::OutputOpen::kOpened) {
      std::fprintf(console, kUnableToOpenExportFile, file_name);
      return kFatalStatus;
    }
  }
  // The write buffer is large: it lives for the run, not on the stack.
  auto output = std::make_unique<OutputFile>(std::move(file));

  std::unique_ptr<store::UserWalk> walk;
  store::Status opened = users.NewWalk(&walk);
  if (!opened.ok()) {
    output->Finish();
    ReportStoreError(opened, diagnostics);
    std::fputs(kErrorOpeningUserFile, console);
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
    std::fputs(kErrorReadingUserFile, console);
    return kFatalStatus;
  }
  // A stopped run's output is discarded: syncing it would be wasted.
  const bool stopped = platform::StopRequested();
  if (!output->Finish(written && !stopped) || !written ||
      (created && !stopped && !platform::SyncDirectoryOf(file_name))) {
    std::fprintf(console, kErrorWritingExportFile, file_name);
    return kFatalStatus;
  }
  // Until the output is durable, a stop signal means it is not claimed.
  if (stopped || platform::StopRequested()) {
    DiscardStoppedOutput(activity, file_name, diagnostics);
    return kFatalStatus;
  }
  return kSuccessStatus;
}

}  // namespace qira
