// The store backup.
#include "reports/store_backup.h"

#include <string>

#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "reports/output_file.h"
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

// Why `file_name` may not receive a copy; nullptr when it may: a regular
// file or a new one, with no journal, log or shared-memory file of its own
// beside the file it names. `target` receives that file's path, links
// followed.
const char* RefuseBackupTarget(const char* file_name, std::string* target) {
  switch (platform::QueryPathKind(file_name, true)) {
    case platform::PathKind::kMissing:
    case platform::PathKind::kRegular:
      break;
    case platform::PathKind::kFailed:
      return platform::LastErrorText();
    default:
      return kIsNotARegularFile;
  }
  if (!platform::FollowLinks(file_name, target)) return platform::LastErrorText();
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
  platform::ProtectedFiles inputs = RunInputs(store_path, quota_directory);
  // Nothing is written into an input, not even a fatal line.
  if (!CheckStandardOutput(console, inputs, diagnostics)) return kFatalStatus;
  // No store: nothing to copy, so no file is made.
  if (store_path[0] == '\0' ||
      platform::QueryPathKind(store_path, true) == platform::PathKind::kMissing) {
    WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);
    return kFatalStatus;
  }
  std::string target;
  platform::File file;
  bool created = false;
  {
    std::string refusal;
    if (const char* what = inputs.Match(file_name)) {
      refusal = what;
    } else if (const char* reason = RefuseBackupTarget(file_name, &target)) {
      refusal = reason;
    } else {
      const char* what = nullptr;
      switch (platform::OpenOutputFile(file_name, inputs, &file, &created, &what)) {
        case platform::OutputOpen::kOpened:
          break;
        case platform::OutputOpen::kProtected:
          refusal = what;
          break;
        case platform::OutputOpen::kFailed:
          refusal = platform::LastErrorText();
          break;
      }
    }
    if (!file.IsOpen()) {
      WriteFileFatalLine(console, diagnostics, kUnableToOpenExportFile, file_name,
                         refusal.c_str());
      return kFatalStatus;
    }
  }
  bool copied = QIRABackupStore(file_name) != 0;
  int status = QIRALastStatus();
  if (!copied) ReportStoreError(diagnostics);
  int error = 0;  // why the copy made is not durable
  if (copied && !platform::SyncFile(file)) error = platform::LastError();
  if (!file.Close() && error == 0) error = platform::LastError();
  if (copied && error == 0 && created && !platform::SyncDirectoryOf(file_name)) {
    error = platform::LastError();
  }
  const bool durable = copied && error == 0;
  // The copy is one step: a stop signal during it is honoured after it.
  if (durable && platform::StopRequested()) {
    DiscardStoppedOutput(kBackupActivity, file_name, inputs, diagnostics);
    return kFatalStatus;
  }
  if (durable) return kSuccessStatus;
  // A part of a copy must never pass for a backup.
  platform::RemoveFile(target.c_str());
  if (copied) {
    WriteFileFatalLine(console, diagnostics, kErrorWritingExportFile, file_name,
                       platform::ErrorText(error));
  } else if (status == QIRA_REFUSED) {
    // The store gave its reason above.
    WriteFatalLine(console, diagnostics,
                   FileFatalLine(kErrorWritingExportFile, file_name).c_str());
  } else {
    WriteFatalLine(console, diagnostics, kErrorOpeningUserFile);  // no store, or unreadable
  }
  return kFatalStatus;
}

}  // namespace qira
