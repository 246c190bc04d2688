// The export: every user of the store, one modify line each, in the import
// format, so that importing the file gives back the same users.
#ifndef QIRA_REPORTS_USER_EXPORT_H_
#define QIRA_REPORTS_USER_EXPORT_H_

#include <cstdio>

namespace qira {

// Writes every user to `file_name`, created or replaced. Returns
// kSuccessStatus, or kFatalStatus after a message on `console` (see
// WriteUserReport).
int ExportUsers(const char* file_name, std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_USER_EXPORT_H_
