// The store backup.
#include "reports/store_backup.h"

#include <string>

#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "reports/output_file.h"
#include "store/store_files.h"
#include "store/user_store.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

constexpr char kBackupActivity[] = "backup";

// True when `file_name` may receive a copy: a regular file or a new one,
// with no journal, log or shared-memory file of its own beside the file it
// names. `target` receives that file's path, links followed.
bool IsBackupTarget(const char* file_name, std::string* target) {
  switch (platform::QueryPathKind(file_name, true)) {
    case platform::PathKind::kMissing:
    case platform::PathKind::kRegular:
      break;
    default:
      return false;
  }
  if (!platform::FollowLinks(file_name, target)) return false;
  for (const char* suffix : kStoreCompanionSuffixes) {
    std::string companion = *target + suffix;
    if (platform::QueryPathKind(companion.c_str(), false) !=
        platform::PathKind::kMissing) {
      return false;
    }
  }
  return true;
}

void ReportStoreError(Diagnostics& diagnostics) {
  const char* error = QIRALastError();
  if (error != nullptr && error[0] != '\0') diagnostics.Report(error);
}

}  // namespace

int BackUpStore(const char* file_name, Diagnostics& diagnostics,
                std::FILE* console) {
  const char* store_path = QIRAStoreFilePath();
  // No store: nothing to copy, so no file is made.
  if (store_path[0] == '\0' ||
      platform::QueryPathKind(store_path, true) == platform::PathKind::kMissing) {
    std::fputs(kErrorOpeningUserFile, console);
    return kFatalStatus;
  }
  std::string target;
  platform::File file;
  bool created = false;
  {
    StoreFilePaths protected_paths(store_path);
    if (!IsBackupTarget(file_name, &target) ||
        platform::OpenOutputFile(file_name, protected_paths.paths(), &file,
                                 &created) != platform::OutputOpen::kOpened) {
      std::fprintf(console, kUnableToOpenExportFile, file_name);
      return kFatalStatus;
    }
  }
  bool copied = QIRABackupStore(file_name) != 0;
  int status = QIRALastStatus();
  if (!copied) ReportStoreError(diagnostics);
  bool durable = copied && platform::SyncFile(file);
  bool closed = file.Close();
  durable = durable && closed &&
            (!created || platform::SyncDirectoryOf(file_name));
  // The copy is one step: a stop signal during it is honoured after it.
  if (durable && platform::StopRequested()) {
    DiscardStoppedOutput(kBackupActivity, file_name, diagnostics);
    return kFatalStatus;
  }
  if (durable) return kSuccessStatus;
  // A part of a copy must never pass for a backup.
  platform::RemoveFile(target.c_str());
  if (copied || status == QIRA_REFUSED) {
    std::fprintf(console, kErrorWritingExportFile, file_name);
  } else {
    std::fputs(kErrorOpeningUserFile, console);  // no store, or unreadable
  }
  return kFatalStatus;
}

}  // namespace qira
