// The export: every user of the store, one modify line each, in the import
// format, so that importing the file gives back the same users.
#ifndef QIRA_REPORTS_USER_EXPORT_H_
#define QIRA_REPORTS_USER_EXPORT_H_

#include <cstdio>

#include "run/diagnostics.h"
#include "store/store.h"

namespace qira {

// Writes every user of the store to `file_name`, created or replaced; it
// may not be in the quota directory `quota_directory` (when not null).
// Returns kSuccessStatus, or kFatalStatus after a message on `console`, and
// the reason on `diagnostics` (see WriteUserReport).
int ExportUsers(const char* file_name, const char* quota_directory,
                store::UserStore& users,
                Diagnostics& diagnostics, std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_USER_EXPORT_H_
