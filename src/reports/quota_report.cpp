// The quota report.
#include "reports/quota_report.h"

#include <cinttypes>

#include "platform/exit_status.h"

namespace qira {
namespace {

constexpr char kQuotaReportActivity[] = "quota report";
constexpr char kUserHeading[] = "--- User %s (%s) ---\r\n";
constexpr char kDayLine[] = "%s %u, %d -- %u messages\r\n";
// The month's sum is 64 bits wide: 31 days of counts may pass 2^32.
constexpr char kMonthTotal[] = "   TOTAL - %s %d -- %" PRIu64 " messages\r\n";
constexpr int kCommonYearDays = 365;

struct Month {
  const char* name;
  int last_day;  // day of a common year on which the month ends
};

constexpr Month kMonthTable[] = {
    {"January", 31},  {"February", 59},  {"March", 90},     {"April", 120},
    {"May", 151},     {"June", 181},     {"July", 212},     {"August", 243},
    {"September", 273}, {"October", 304}, {"November", 334}, {"December", 365},
};

struct ReportState {
  const QuotaFiles* quota_files;
  int current_year;
  bool directory_listed = false;
  bool incomplete = false;  // some counters could not be read
  QuotaFileNames names;     // the counter files that exist
};

bool WriteUserQuota(const UserRecord& user, OutputFile& output, void* opaque) {
  auto* state = static_cast<ReportState*>(opaque);
  output.Print(kUserHeading, user.phone, user.alias);
  // The directory is made and listed at the first user: a store without
  // users leaves the disk as it was.
  if (state->current_year >= kFirstQuotaYear && !state->directory_listed) {
    state->quota_files->EnsureQuotaDirectory();
    if (!state->quota_files->ListCounterFiles(&state->names)) {
      state->incomplete = true;
    }
    state->directory_listed = true;
  }
  QuotaCounters counters;
  for (int year = kFirstQuotaYear; year <= state->current_year; ++year) {
    switch (state->quota_files->ReadQuotaFile(state->names, user.phone, year,
                                              &counters)) {
      case QuotaFileRead::kRead:
        WriteQuotaYear(counters, year, output);
        break;
      case QuotaFileRead::kMissing:
        break;
      case QuotaFileRead::kFailed:
        state->incomplete = true;
        break;
    }
  }
  return output.ok();
}

}  // namespace

void WriteQuotaYear(const QuotaCounters& counters, int year, OutputFile& output) {
  const int leap_day = IsLeapYear(year) ? 1 : 0;
  const int days = kCommonYearDays + leap_day;
  int month = 0;
  unsigned day = 0;
  std::uint64_t sum = 0;
  for (int i = 0; i < days; ++i) {
    ++day;
    std::uint32_t count = counters[static_cast<std::size_t>(i)];
    if (count != 0) {
      sum += count;
      output.Print(kDayLine, kMonthTable[month].name, day, year, count);
    }
    int month_end = kMonthTable[month].last_day + (month >= 1 ? leap_day : 0);
    if (i + 1 == month_end) {
      if (sum != 0) output.Print(kMonthTotal, kMonthTable[month].name, year, sum);
      ++month;
      day = 0;
      sum = 0;
    }
  }
}

int WriteQuotaReport(const char* file_name, const QuotaFiles& quota_files,
                     store::UserStore& users, Diagnostics& diagnostics,
                     std::FILE* console) {
  // The year is taken once: a report that runs past midnight on 31 December
  // still covers the same years for every user.
  ReportState state;
  state.quota_files = &quota_files;
  state.current_year = quota_files.LocalYear();
  int status = WriteUserReport(file_name, users, WriteUserQuota, &state,
                               diagnostics, console, kQuotaReportActivity);
  if (status == kSuccessStatus && state.incomplete) return kFatalStatus;
  return status;
}

}  // namespace qira
