// The store backup.
#include "reports/store_backup.h"

#include <string>

#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "store/fatal_line.h"
#include "store/run_inputs.h"
#include "store/store_files.h"
#include "store/user_store.h"
#include "vuraded/vuraded.h"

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
// shared-memory file of its own beside the file it names. `target`
// receives that file's path, links followed: the file the copy replaces.
const char* RefuseBackupTarget(const char* file_name, const platform::ProtectedFiles& inputs,
                               std::string* target) {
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
  if (!platform::FollowLinks(file_name, target)) return platform::LastErrorText();
  // The copy is made beside the file the links lead to, and put in its place.
  if (const char* what = inputs.Match(target->c_str())) return what;
  if (kind == platform::PathKind::kMissing && *target != file_name) {
    return kIsALinkToAMissingFile;  // the copy would be made through a link
  }
  for (const char* suffix : kStoreCompanionSuffixes) {
    std::string companion = *target + suffix;
    if (platform::QueryPathKind(companion.c_str(), false) !=
        platform::PathKind::kMissing) {
      return kHasDatabaseFilesBeside;
    }
  }
  return nullptr;
}

void ReportStoreError(Diagnostics& diagnostics) {
  const char* error = QIRALastError();
  if (error != nullptr && error[0] != '\0') diagnostics.Report(error);
}

}  // namespace

int BackUpStore(const char* file_name, const char* quota_directory,
                Diagnostics& diagnostics, std::FILE* console) {
  const char* store_path = QIRAStoreFilePath();
  const platform::ProtectedFiles inputs = RunInputs(store_path, quota_directory);
  // Nothing is written into an input, not even a fatal line.
  if (!CheckStandardOutput(console, inputs, diagnostics)) return kFatalStatus;
  // No store: nothing to copy, so no file is made.
  if (store_path[0] == '\0' ||
      platform::QueryPathKind(store_path, true) == platform::PathKind::kMissing) {
    WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);
    return kFatalStatus;
  }
  std::string target;
  if (const char* refusal = RefuseBackupTarget(file_name, inputs, &target)) {
    const std::string reason = refusal;  // the OS's words are overwritten by the next call
    WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name,
                       reason.c_str());
    return kFatalStatus;
  }
  if (QIRABackupStore(target.c_str()) != 0) return kSuccessStatus;
  switch (QIRALastStatus()) {
    case QIRA_NOT_CREATED: {
      // The OS's reason, which the store's line also gives.
      const std::string reason = platform::LastErrorText();
      WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name,
                         reason.c_str());
      break;
    }
    case QIRA_REFUSED:
      // The copy was removed and `target` left as it was: by a stop signal,
      // or because the copy could not be made.
      if (platform::StopRequested()) {
        diagnostics.Report(
            (kBackupActivity + FileFatalLine(kBackupLeftAsItWas, file_name)).c_str());
        break;
      }
      [[fallthrough]];
    case QIRA_UNKNOWN:
      // The store gave its reason.
      ReportStoreError(diagnostics);
      WriteFatalLine(console, diagnostics,
                     FileFatalLine(kErrorWritingExportFile, file_name).c_str());
      break;
    default:  // no store after all, or one that cannot be read
      ReportStoreError(diagnostics);
      WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);
      break;
  }
  return kFatalStatus;
}

}  // namespace qira
