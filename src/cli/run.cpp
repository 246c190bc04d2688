// Mode dispatch.
#include "cli/run.h"

#include <cstdio>

#include "cli/command_line.h"
#include "cli/queries.h"
#include "import/import_commands.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "reports/quota_report.h"
#include "reports/user_export.h"
#include "store/diagnostics.h"
#include "store/quota_files.h"
#include "store/user_store.h"

namespace qira {

int RunQiractl(int argc, const char* const* argv) {
  CommandLine command_line = ScanCommandLine(argc, argv);
  const char* operand = command_line.operand;
  const platform::Environment& environment = platform::SystemEnvironment();
  switch (command_line.mode) {
    case Mode::kExport:
      return ExportUsers(operand, StandardErrorDiagnostics(), stdout);
    case Mode::kQuotaReport: {
      QuotaFiles quota_files(environment, StandardErrorDiagnostics());
      return WriteQuotaReport(operand, quota_files, StandardErrorDiagnostics(),
                              stdout);
    }
    case Mode::kImport: {
      QuotaFiles quota_files(environment, StandardErrorDiagnostics());
      return ImportUsers(operand, LibraryUserStore(), quota_files, stdout);
    }
    case Mode::kExist:
      return QueryPhoneNumber(operand, LibraryUserStore(), stdout);
    case Mode::kExistAlias:
      return QueryAlias(operand, LibraryUserStore(), stdout);
    case Mode::kNone:
      break;
  }
  PrintUsage(stdout);
  return kFatalStatus;
}

}  // namespace qira
