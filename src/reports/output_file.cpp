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
constexpr char kOutputRemoved[] = "%s stopped: %s removed";
constexpr char kOutputIncomplete[] = "%s stopped: %s incomplete";
// Sends the store's reason for a failure to `diagnostics`, when it gave one.
void ReportStoreError(UserSource& users, Diagnostics& diagnostics) {
  const char* error = users.LastError();
  if (error != nullptr && error[0] != '\0') diagnostics.Report(error);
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

void DiscardStoppedOutput(const char* activity, const char* file_name,
                          Diagnostics& diagnostics) {
  std::string target;
  bool removed = platform::FollowLinks(file_name, &target) &&
                 platform::QueryPathKind(target.c_str(), false) ==
                     platform::PathKind::kRegular &&
                 platform::RemoveFile(target.c_str());
  char line[kPrintCapacity];  // an operand is at most 263 characters
  std::snprintf(line, sizeof(line), removed ? kOutputRemoved : kOutputIncomplete,
                activity, file_name);
  diagnostics.Report(line);
}

int WriteUserReport(const char* file_name, UserSource& users,
                    UserWriter write_user, void* state,
                    Diagnostics& diagnostics, std::FILE* console,
                    const char* activity) {
  platform::File file;
  bool created = false;
  {
    StoreFilePaths protected_paths(users.StorePath());
    if (platform::OpenOutputFile(file_name, protected_paths.paths(), &file,
                                 &created) != platform::OutputOpen::kOpened) {
      std::fprintf(console, kUnableToOpenExportFile, file_name);
      return kFatalStatus;
    }
  }
  // The write buffer is large: it lives for the run, not on the stack.
  auto output = std::make_unique<OutputFile>(std::move(file));

  if (!users.Open()) {
    output->Finish();
    ReportStoreError(users, diagnostics);
    std::fputs(kErrorOpeningUserFile, console);
    return kFatalStatus;
  }
  UserRecord user;
  bool written = true;
  const bool shows_progress = diagnostics.ShowsProgress();
  const std::uint64_t total = shows_progress ? users.Count() : 0;
  for (std::uint32_t index = 0; written && users.Get(index, &user); ++index) {
    written = write_user(user, *output, state) && output->ok();
    if (shows_progress) {
      diagnostics.Progress({activity, kUsersUnit, index + 1u, index + 1u, total});
    }
    // A stop signal takes effect between two users.
    if (platform::StopRequested()) break;
  }
  diagnostics.EndProgress();
  // A walk stopped by a write is judged by the write; any other stop is
  // the end of the users only when the store says so.
  bool walk_failed = written && users.status() != QIRA_OK;
  if (walk_failed) ReportStoreError(users, diagnostics);
  users.Close();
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
