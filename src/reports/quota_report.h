// The quota report: for every user, a heading, one line per day with
// messages and one total per month with messages, from the user's quota files
// of every year from 2000 through the current year.
#ifndef QIRA_REPORTS_QUOTA_REPORT_H_
#define QIRA_REPORTS_QUOTA_REPORT_H_

#include <cstdio>

#include "reports/output_file.h"
#include "store/quota_files.h"

namespace qira {

// Writes the day lines and month totals of one year's counters. In a common
// year counter 365 is not used; a month without messages writes nothing.
void WriteQuotaYear(const QuotaCounters& counters, int year, OutputFile& output);

// Writes the report of every user of `users` to `file_name`, created or replaced. The
// quota directory is listed once and only the counter files found there are
// opened. Returns kSuccessStatus; or kFatalStatus after a message on
// `console` and the store's reason on `diagnostics` (see WriteUserReport);
// or kFatalStatus without a message on `console` when the report went to its
// end without the counters of a file or of the quota directory that could
// not be read (QuotaFiles has reported each).
int WriteQuotaReport(const char* file_name, const QuotaFiles& quota_files,
                     store::UserStore& users, Diagnostics& diagnostics,
                     std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_QUOTA_REPORT_H_
