// The restore mode.
#include "cli/store_restore.h"

#include <cstdint>
#include <string>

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

// Why a backup file is refused, after "<file>: " (or, for a log beside it,
// after the log's name and ": ").
constexpr char kOwnLogBeside[] = "a log of this backup, which may hold part of it";
// What standard output would be if it were the backup.
constexpr char kIsTheBackup[] = "is the backup to restore";

constexpr char kRestoredSummary[] = "restored %llu users";

// Why `file_name` cannot be a backup to restore, with the name the reason
// is about in `about`; nullptr when it can be: it is none of the store's
// files (`outputs`), it opens for reading as a regular file, and nothing
// beside the file it names holds part of its content.
const char* RefuseBackup(const char* file_name, const platform::ProtectedFiles& outputs,
                         std::string* about) {
  *about = file_name;
  if (const char* what = outputs.Match(file_name)) return what;
  if (!platform::OpenExistingFile(file_name).IsOpen()) return platform::LastErrorText();
  if (platform::QueryPathKind(file_name, true) != platform::PathKind::kRegular) {
    return kIsNotARegularFile;
  }
  std::string target;
  if (!platform::FollowLinks(file_name, &target)) return platform::LastErrorText();
  for (const char* suffix : DatabaseContentSuffixes()) {
    std::string companion = target + suffix;
    if (platform::QueryPathKind(companion.c_str(), false) != platform::PathKind::kMissing) {
      *about = companion;
      return kOwnLogBeside;
    }
  }
  return nullptr;
}

}  // namespace

int RestoreStore(const char* file_name, store::UserStore& users, Diagnostics& diagnostics,
                 std::FILE* console) {
  // The store is what this mode writes: the backup may be none of its files.
  platform::ProtectedFiles outputs = RunInputs(users.LocalFiles(), nullptr);
  platform::ProtectedFiles console_refused = outputs;
  console_refused.AddPath(file_name, kIsTheBackup);
  if (!CheckStandardOutput(console, console_refused, diagnostics)) return kFatalStatus;
  std::string about;
  if (const char* refusal = RefuseBackup(file_name, outputs, &about)) {
    WriteFatalLine(console, diagnostics, FileFatalLine(kUnableToOpenImportFile, file_name).c_str());
    diagnostics.Report(FileReasonLine(about.c_str(), refusal).c_str());
    return kFatalStatus;
  }
  std::uint64_t restored = 0;
  std::string repaired;
  const store::Status status =
      users.Restore(file_name, platform::StopRequested, &restored, &repaired);
  // What was done to a damaged store is said whatever followed.
  if (!repaired.empty()) diagnostics.Report(repaired.c_str());
  if (status.ok()) {
    char summary[64];
    std::snprintf(summary, sizeof(summary), kRestoredSummary,
                  static_cast<unsigned long long>(restored));
    diagnostics.Summary(summary);
    return kSuccessStatus;
  }
  // The store names the backup, or the store, in its reason.
  if (status.code() == store::StatusCode::kRefused) {
    WriteFatalLine(console, diagnostics, FileFatalLine(kUnableToOpenImportFile, file_name).c_str());
  } else {
    WriteFatalLine(console, diagnostics, StoreFatalLine(status.code()));
  }
  if (!status.reason().empty()) diagnostics.Report(status.reason().c_str());
  return kFatalStatus;
}

}  // namespace qira
