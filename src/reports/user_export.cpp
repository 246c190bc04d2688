// The user export.
#include "reports/user_export.h"

#include "import/import_format.h"
#include "reports/output_file.h"

namespace qira {
namespace {

// Formats one user into a stack buffer and writes the length FormatExportLine returns. It returns
// false once the output has failed. The context pointer is unused; ExportUsers passes nullptr.
bool WriteExportLine(const UserRecord& user, OutputFile& output, void*) {
  char line[kExportLineCapacity];
  output.Write(line, FormatExportLine(user, line));
  return output.ok();
}

}  // namespace

int ExportUsers(const char* file_name, const char* quota_directory,
                store::UserStore& users, Diagnostics& diagnostics, std::FILE* console) {
  return WriteUserReport(file_name, quota_directory, users, WriteExportLine, nullptr,
                         diagnostics, console);
}

}  // namespace qira
