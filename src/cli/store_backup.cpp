// The store backup.
#include "cli/store_backup.h"

#include <string>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "run/fatal_line.h"
#include "run/run_inputs.h"
#include "run/store_fatal_lines.h"
#include "store/store_files.h"

namespace qira {
namespace {

constexpr char kBackupActivity[] = "backup";
constexpr char kHasDatabaseFilesBeside[] =
    "has a journal, log or shared-memory file of its own beside it";
constexpr char kIsALinkToAMissingFile[] = "is a link to a file that does not exist";
// The line of a backup that a stop signal ended before its copy was in
// place, after the activity.
constexpr char kBackupLeftAsItWas[] = " stopped: %s left as it was";

// Why `file_name` may not receive a copy; nullptr when it may: one of the
// run's `inputs` never does; otherwise a regular file, or a name where
// nothing is yet (not a link whose target is gone), with no journal, log or
// shared-memory file of its own beside the file it names. `target` is that
// file's path, the links at the end of `file_name` followed
// (ReachBackupTarget): the file the copy replaces.
const char* RefuseBackupTarget(const char* file_name, const platform::ProtectedFiles& inputs,
                               const std::string* target) {
  if (const char* what = inputs.Match(file_name)) return what;
  const platform::PathKind kind = platform::QueryPathKind(file_name, true);
  switch (kind) {
    case platform::PathKind::kMissing:
    case platform::PathKind::kRegular:
      break;
    case platform::PathKind::kFailed:
      return platform::LastErrorText();
    default:
      return kIsNotARegularFile;
  }
  // The copy is made beside the file the links lead to, and put in its place.
  if (const char* what = inputs.Match(target->c_str())) return what;
  if (kind == platform::PathKind::kMissing && *target != file_name) {
    return kIsALinkToAMissingFile;  // the copy would be made through a link
  }
  for (const char* suffix : DatabaseCompanionSuffixes()) {
    std::string companion = *target + suffix;
    if (platform::QueryPathKind(companion.c_str(), false) !=
        platform::PathKind::kMissing) {
      return kHasDatabaseFilesBeside;
    }
  }
  return nullptr;
}

// Follows the links at the end of `file_name` into `target` as root may
// (platform::FollowAllowedLinks): true when they lead somewhere. Otherwise
// the backup's fatal line has gone to `console`, and the refused link, or
// why the links lead nowhere, to `diagnostics`.
bool ReachBackupTarget(const char* file_name, std::string* target, Diagnostics& diagnostics,
                       std::FILE* console) {
  std::string refusal;
  switch (platform::FollowAllowedLinks(file_name, target, &refusal)) {
    case platform::LinkFollow::kFollowed:
      return true;
    case platform::LinkFollow::kRefused:
      WriteFatalLine(console, diagnostics,
                     FileFatalLine(kUnableToOpenExportFile, file_name).c_str());
      diagnostics.Report(refusal.c_str());
      return false;
    case platform::LinkFollow::kFailed:
      break;
  }
  const std::string reason = platform::LastErrorText();
  WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name, reason.c_str());
  return false;
}

void ReportStoreError(const store::Status& status, Diagnostics& diagnostics) {
  if (!status.reason().empty()) diagnostics.Report(status.reason().c_str());
}

}  // namespace

int BackUpStore(const char* file_name, const char* quota_directory,
                store::UserStore& users, Diagnostics& diagnostics, std::FILE* console) {
  const std::vector<std::string> store_files = users.LocalFiles();
  const platform::ProtectedFiles inputs = RunInputs(store_files, quota_directory);
  // Nothing is written into an input, not even a fatal line.
  if (!CheckStandardOutput(console, inputs, diagnostics)) return kFatalStatus;
  // No store file: nothing to copy, so no file is made. A store kept
  // elsewhere tells that it is missing itself (BackUp's `exists`).
  if (!store_files.empty() &&
      platform::QueryPathKind(store_files.front().c_str(), true) ==
          platform::PathKind::kMissing) {
    WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);
    return kFatalStatus;
  }
  std::string target;
  if (!ReachBackupTarget(file_name, &target, diagnostics, console)) return kFatalStatus;
  if (const char* refusal = RefuseBackupTarget(file_name, inputs, &target)) {
    const std::string reason = refusal;  // the OS's words are overwritten by the next call
    WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name,
                       reason.c_str());
    return kFatalStatus;
  }
  bool exists = false;
  const store::Status status = users.BackUp(target.c_str(), platform::StopRequested, &exists);
  if (status.ok()) {
    if (exists) return kSuccessStatus;
    // No store after all.
    WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);
    return kFatalStatus;
  }
  switch (status.code()) {
    case store::StatusCode::kNotCreated: {
      // The OS's reason, which the store's line also gives.
      const std::string reason = platform::LastErrorText();
      WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name,
                         reason.c_str());
      break;
    }
    case store::StatusCode::kRefused:
      // The copy was removed and `target` left as it was: by a stop signal,
      // or because the copy could not be made.
      if (platform::StopRequested()) {
        diagnostics.Report(
            (kBackupActivity + FileFatalLine(kBackupLeftAsItWas, file_name)).c_str());
        break;
      }
      [[fallthrough]];
    case store::StatusCode::kUnknown:
      // The store gave its reason.
      ReportStoreError(status, diagnostics);
      WriteFatalLine(console, diagnostics,
                     FileFatalLine(kErrorWritingExportFile, file_name).c_str());
      break;
    default:  // a store that cannot be read
      ReportStoreError(status, diagnostics);
      WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);
      break;
  }
  return kFatalStatus;
}

}  // namespace qira
