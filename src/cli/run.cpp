// Mode dispatch.
#include "cli/run.h"

#include <cerrno>
#include <memory>
#include <string>

#include "cli/console_diagnostics.h"
#include "cli/queries.h"
#include "cli/store_backup.h"
#include "cli/store_check.h"
#include "cli/store_restore.h"
#include "import/dry_run_store.h"
#include "import/import_users.h"
#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/stop_signals.h"
#include "quota/quota_files.h"
#include "reports/quota_report.h"
#include "reports/user_export.h"
#include "run/fatal_line.h"
#include "run/store_fatal_lines.h"
#include "store/choice/open_store.h"

namespace qira {
namespace {

constexpr char kProgramPathNotFound[] = "program path: cannot find: ";
// The rejects file of -importrejects FILE is FILE with this ending.
constexpr char kRejectsSuffix[] = ".rej";
constexpr char kVersionNotWritten[] = "standard output: version not written: ";
constexpr char kHelpNotWritten[] = "standard output: help not written: ";
// Told on a terminal when a wait for another writer passes a second.
constexpr char kWaitingForWriteLock[] = "waiting for the store's write lock...";

// The version and the help need no store and no program directory.
// `written`: the text was written; otherwise errno says why not.
int EndOfText(bool written, const char* not_written, Diagnostics& diagnostics) {
  if (written) return kSuccessStatus;
  std::string line = not_written;
  line += platform::ErrorText(errno != 0 ? errno : EIO);
  diagnostics.Report(line.c_str());
  return kFatalStatus;
}

// The modes that stop cleanly on a stop signal: their runs are long and
// leave files or store changes. Every other mode ends at once, as by
// default.
bool StopsCleanly(Mode mode) {
  switch (mode) {
    case Mode::kExport:
    case Mode::kQuotaReport:
    case Mode::kImport:
    case Mode::kImportRejects:
    case Mode::kCheckImport:
    case Mode::kBackup:
      return true;
    default:
      return false;
  }
}

}  // namespace

int RunMode(const CommandLine& command_line,
            const platform::Environment& environment, std::FILE* out,
            Diagnostics& diagnostics) {
  if (command_line.mode == Mode::kNone) {
    PrintUsage(out);
    for (const std::string& line : UsageProblemLines(command_line)) {
      diagnostics.Report(line.c_str());
    }
    return kFatalStatus;
  }
  if (command_line.mode == Mode::kVersion) {
    return EndOfText(PrintVersion(out), kVersionNotWritten, diagnostics);
  }
  if (command_line.mode == Mode::kHelp) {
    return EndOfText(PrintHelp(out), kHelpNotWritten, diagnostics);
  }
  char program_directory[kPathCapacity];
  if (!GetProgramDirectory(environment, program_directory,
                           sizeof(program_directory))) {
    std::string line = kProgramPathNotFound;
    line += platform::LastErrorText();
    WriteFatalLine(out, diagnostics, kErrorOpeningUserFile);
    diagnostics.Report(line.c_str());
    return kFatalStatus;
  }
  // The store beside the program, on the engine chosen once, here.
  std::unique_ptr<store::UserStore> user_store;
  store::StoreOptions store_options;
  store_options.file = std::string(program_directory) + store::kStoreFileName;
  store_options.program_directory = program_directory;
  store_options.long_lock_wait = [&diagnostics] { diagnostics.Notice(kWaitingForWriteLock); };
  std::string store_notice;
  store::Status opened = store::OpenUserStore(store_options, &user_store, &store_notice);
  if (!opened.ok()) {
    WriteFatalLine(out, diagnostics, kErrorOpeningUserFile);
    diagnostics.Report(opened.reason().c_str());
    return kFatalStatus;
  }
  // For a person at a terminal only: every run says it, and scripts' and
  // cron's mail would fill with it.
  if (!store_notice.empty()) diagnostics.Notice(store_notice.c_str());
  store::UserStore& users = *user_store;
  const char* operand = command_line.operand;
  // No output of the run may be in it (RunInputs).
  const std::string quota_directory = std::string(program_directory) + kQuotaDirectoryName;
  ImportOptions import_options;
  import_options.quota_directory = quota_directory.c_str();
  switch (command_line.mode) {
    case Mode::kExport:
      return ExportUsers(operand, quota_directory.c_str(), users, diagnostics, out);
    case Mode::kQuotaReport: {
      QuotaFiles quota_files(environment, diagnostics);
      return WriteQuotaReport(operand, quota_directory.c_str(), quota_files, users,
                              diagnostics, out);
    }
    case Mode::kImport: {
      QuotaFiles quota_files(environment, diagnostics);
      return ImportUsers(operand, users, quota_files, out, diagnostics, import_options);
    }
    case Mode::kImportRejects: {
      QuotaFiles quota_files(environment, diagnostics);
      std::string rejects_path = std::string(operand) + kRejectsSuffix;
      import_options.rejects_path = rejects_path.c_str();
      return ImportUsers(operand, users, quota_files, out, diagnostics, import_options);
    }
    case Mode::kExist:
      return QueryPhoneNumber(operand, users, out, diagnostics);
    case Mode::kExistAlias:
      return QueryAlias(operand, users, out, diagnostics);
    case Mode::kCheckImport: {
      // The import's results, with every write kept in memory.
      QuotaFiles quota_files(environment, diagnostics);
      DryRunStore store(users);
      import_options.delete_quota_files = false;
      return ImportUsers(operand, store, quota_files, out, diagnostics, import_options);
    }
    case Mode::kBackup:
      return BackUpStore(operand, quota_directory.c_str(), users, diagnostics, out);
    case Mode::kRestore:
      return RestoreStore(operand, users, diagnostics, out);
    case Mode::kCheckStore:
      return CheckStore(users, out, diagnostics);
    case Mode::kNone:
    case Mode::kVersion:
    case Mode::kHelp:
      break;
  }
  return kFatalStatus;
}

int RunQiractl(int argc, const char* const* argv) {
  Diagnostics& diagnostics = StandardErrorDiagnostics();
  const CommandLine command_line = ScanCommandLine(argc, argv);
  if (StopsCleanly(command_line.mode)) platform::CatchStopSignals();
  int status = RunMode(command_line, platform::SystemEnvironment(), stdout, diagnostics);
  diagnostics.EndProgress();
  return status;
}

}  // namespace qira
