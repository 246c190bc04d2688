// Mode dispatch.
#include "cli/run.h"

#include <string>

#include "cli/queries.h"
#include "import/dry_run_store.h"
#include "import/import_commands.h"
#include "platform/error.h"
#include "platform/exit_status.h"
#include "reports/quota_report.h"
#include "reports/user_export.h"
#include "store/diagnostics.h"
#include "store/quota_files.h"
#include "store/user_store.h"

namespace qira {
namespace {

constexpr char kProgramPathNotFound[] = "program path: cannot find: ";

}  // namespace

int RunMode(const CommandLine& command_line,
            const platform::Environment& environment, std::FILE* out,
            Diagnostics& diagnostics) {
  if (command_line.mode == Mode::kNone) {
    PrintUsage(out);
    return kFatalStatus;
  }
  char program_directory[kPathCapacity];
  if (!GetProgramDirectory(environment, program_directory,
                           sizeof(program_directory))) {
    std::string line = kProgramPathNotFound;
    line += platform::LastErrorText();
    diagnostics.Report(line.c_str());
    std::fputs(kErrorOpeningUserFile, out);
    return kFatalStatus;
  }
  const char* operand = command_line.operand;
  switch (command_line.mode) {
    case Mode::kExport:
      return ExportUsers(operand, diagnostics, out);
    case Mode::kQuotaReport: {
      QuotaFiles quota_files(environment, diagnostics);
      return WriteQuotaReport(operand, quota_files, diagnostics, out);
    }
    case Mode::kImport: {
      QuotaFiles quota_files(environment, diagnostics);
      return ImportUsers(operand, LibraryUserStore(), quota_files, out,
                         diagnostics);
    }
    case Mode::kExist:
      return QueryPhoneNumber(operand, LibraryUserStore(), out, diagnostics);
    case Mode::kExistAlias:
      return QueryAlias(operand, LibraryUserStore(), out, diagnostics);
    case Mode::kCheckImport: {
      // The import's results, with every write kept in memory.
      QuotaFiles quota_files(environment, diagnostics);
      DryRunStore store(LibraryUserStore());
      BatchLimits limits;
      limits.delete_quota_files = false;
      return ImportUsers(operand, store, quota_files, out, diagnostics, limits);
    }
    case Mode::kNone:
      break;
  }
  return kFatalStatus;
}

int RunQiractl(int argc, const char* const* argv) {
  return RunMode(ScanCommandLine(argc, argv), platform::SystemEnvironment(),
                 stdout, StandardErrorDiagnostics());
}

}  // namespace qira
