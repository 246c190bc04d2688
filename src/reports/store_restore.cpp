// The restore mode.
#include "reports/store_restore.h"

#include <array>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "store/store_files.h"
#include "store/user_store.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

// Reasons a backup file is refused, after "<file>: ".
constexpr char kIsTheStore[] = "is the store";
constexpr char kIsAStoreFile[] = "is one of the store's files";
constexpr char kNotRegular[] = "not a regular file";
constexpr char kOwnLogBeside[] = ": a log of its own is beside it, which may hold part of it";
constexpr char kReasonSeparator[] = ": ";
// The files beside a database that may hold part of its content.
constexpr const char* kContentSuffixes[] = {"-wal", "-journal"};

constexpr char kRestoredSummary[] = "restored %lu users";

// Why `file_name` cannot be a backup to restore, or empty when it can be:
// it is none of the store's files, it opens for reading as a regular file,
// and nothing beside the file it names holds part of its content.
std::string RefusalOf(const char* file_name, const char* store_path) {
  const std::array<const char*, 1> store_itself = {store_path};
  if (store_path[0] != '\0' && platform::IsOneOfFiles(file_name, store_itself)) {
    return kIsTheStore;
  }
  if (platform::IsOneOfFiles(file_name, StoreFilePaths(store_path).paths())) {
    return kIsAStoreFile;
  }
  if (!platform::OpenExistingFile(file_name).IsOpen()) return platform::LastErrorText();
  if (platform::QueryPathKind(file_name, true) != platform::PathKind::kRegular) {
    return kNotRegular;
  }
  std::string target;
  if (!platform::FollowLinks(file_name, &target)) return platform::LastErrorText();
  for (const char* suffix : kContentSuffixes) {
    std::string companion = target + suffix;
    if (platform::QueryPathKind(companion.c_str(), false) != platform::PathKind::kMissing) {
      return companion + kOwnLogBeside;
    }
  }
  return std::string();
}

void Refuse(const char* file_name, const std::string& reason, Diagnostics& diagnostics,
            std::FILE* console) {
  std::fprintf(console, kUnableToOpenImportFile, file_name);
  if (!reason.empty()) diagnostics.Report(reason.c_str());
}

}  // namespace

int RestoreStore(const char* file_name, Diagnostics& diagnostics, std::FILE* console) {
  std::string refusal = RefusalOf(file_name, QIRAStoreFilePath());
  if (!refusal.empty()) {
    Refuse(file_name, file_name + std::string(kReasonSeparator) + refusal, diagnostics,
           console);
    return kFatalStatus;
  }
  std::uint32_t users = 0;
  if (QIRARestoreStore(file_name, &users) != 0) {
    char summary[64];
    std::snprintf(summary, sizeof(summary), kRestoredSummary,
                  static_cast<unsigned long>(users));
    diagnostics.Summary(summary);
    return kSuccessStatus;
  }
  int status = QIRALastStatus();
  if (status == QIRA_REFUSED) {
    Refuse(file_name, QIRALastError(), diagnostics, console);
  } else {
    std::fputs(StoreFatalLine(status), console);
    if (QIRALastError()[0] != '\0') diagnostics.Report(QIRALastError());
  }
  return kFatalStatus;
}

}  // namespace qira
