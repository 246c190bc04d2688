// The store backup.
#include "reports/store_backup.h"

#include <string>

#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "store/store_files.h"
#include "store/user_store.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

// True when `file_name` may receive a copy: a regular file, or a name
// where nothing is yet (not a link whose target is gone); never one of the
// store's files at `store_path`, existing or to come, and with no journal,
// log or shared-memory file of its own beside the file it names. `target`
// receives that file's path, links followed: the file the copy replaces.
bool IsBackupTarget(const char* file_name, const char* store_path,
                    std::string* target) {
  if (!platform::FollowLinks(file_name, target)) return false;
  switch (platform::QueryPathKind(target->c_str(), false)) {
    case platform::PathKind::kRegular:
      break;
    case platform::PathKind::kMissing:
      if (*target != file_name) return false;  // made through a link
      break;
    default:
      return false;
  }
  StoreFilePaths store_files(store_path);
  if (platform::IsOneOfFiles(target->c_str(), store_files.paths()) ||
      platform::IsEntryOfOneOf(target->c_str(), store_files.paths())) {
    return false;
  }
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
  if (!IsBackupTarget(file_name, store_path, &target)) {
    std::fprintf(console, kUnableToOpenExportFile, file_name);
    return kFatalStatus;
  }
  if (QIRABackupStore(target.c_str()) != 0) return kSuccessStatus;
  switch (QIRALastStatus()) {
    case QIRA_NOT_CREATED:
      std::fprintf(console, kUnableToOpenExportFile, file_name);
      break;
    case QIRA_REFUSED:
    case QIRA_UNKNOWN:
      ReportStoreError(diagnostics);
      std::fprintf(console, kErrorWritingExportFile, file_name);
      break;
    default:  // no store after all, or one that cannot be read
      ReportStoreError(diagnostics);
      std::fputs(kErrorOpeningUserFile, console);
      break;
  }
  return kFatalStatus;
}

}  // namespace qira
