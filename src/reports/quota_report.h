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

// Writes the report of every user to `file_name`, created or replaced.
// Returns kSuccessStatus, or kFatalStatus after a message on `console` (see
// WriteUserReport).
int WriteQuotaReport(const char* file_name, const QuotaFiles& quota_files,
                     std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_QUOTA_REPORT_H_
