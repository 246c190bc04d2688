// The quota report.
#include "reports/quota_report.h"

#include <iterator>
#include <vector>

#include "platform/exit_status.h"

namespace qira {
namespace {

constexpr char kQuotaReportActivity[] = "quota report";
constexpr int kLongestMonthDays = 31;

struct Month {
  std::string_view name;
  int last_day;  // day of a common year on which the month ends
};

constexpr Month kMonthTable[] = {
    {"January", 31},  {"February", 59},  {"March", 90},     {"April", 120},
    {"May", 151},     {"June", 181},     {"July", 212},     {"August", 243},
    {"September", 273}, {"October", 304}, {"November", 334}, {"December", 365},
};

constexpr bool NamesFit() {
  for (const Month& month : kMonthTable) {
    if (month.name.size() > kMonthNameMax) return false;
  }
  return true;
}
static_assert(NamesFit(), "kMonthNameMax is the longest month name");

// One month's lines are gathered before they go to the output file.
constexpr std::size_t kMonthTextCapacity =
    kLongestMonthDays * kDayLineCapacity + kMonthTotalCapacity + DayLines::kSlack;

struct ReportState {
  ReportState(const QuotaFiles& files, int year)
      : quota_files(&files), current_year(year), index(files, year) {}

  const QuotaFiles* quota_files;
  int current_year;
  bool directory_made = false;
  bool incomplete = false;  // some counters could not be read
  CounterFileIndex index;   // the counter files that exist, in the store's order
  std::vector<int> years;   // the years of one user's files
};

bool WriteUserQuota(const UserRecord& user, OutputFile& output, void* opaque) {
  auto* state = static_cast<ReportState*>(opaque);
  char heading[kUserHeadingCapacity];
  const char* end = AppendUserHeading(heading, user.phone, user.alias);
  if (end != nullptr) {
    output.Write(heading, static_cast<std::size_t>(end - heading));
  } else {
    output.Print(kUserHeading, user.phone, user.alias);  // longer than a record holds
  }
  if (state->current_year < kFirstQuotaYear) return output.ok();
  // The directory is made (and listed) at the first user: a store without
  // users leaves the disk as it was.
  if (!state->directory_made) {
    state->quota_files->EnsureQuotaDirectory();
    state->directory_made = true;
  }
  if (!state->index.YearsOf(user.phone, &state->years)) {
    state->incomplete = true;
    return output.ok();
  }
  QuotaCounters counters;
  for (int year : state->years) {
    switch (state->quota_files->ReadQuotaFile(user.phone, year, &counters)) {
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

char* AppendUserHeading(char* out, std::string_view phone, std::string_view alias) {
  constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;
  if (phone.size() > kTextMax || alias.size() > kTextMax) return nullptr;
  return AppendLine<kUserHeadingFormat>(out, phone, alias);
}

DayLines::DayLines(std::string_view month, int year) {
  char* end = AppendText(head_.bytes, kDayLineFormat.Literal(0));
  end = AppendText(end, month);
  end = AppendText(end, kDayLineFormat.Literal(1));
  head_.size = static_cast<std::size_t>(end - head_.bytes);
  end = AppendText(middle_.bytes, kDayLineFormat.Literal(2));
  end = AppendDecimal(end, year);
  end = AppendText(end, kDayLineFormat.Literal(3));
  middle_.size = static_cast<std::size_t>(end - middle_.bytes);
}

char* AppendMonthTotal(char* out, std::string_view month, int year,
                       std::uint64_t sum) {
  return AppendLine<kMonthTotalFormat>(out, month, year, sum);
}

void WriteQuotaYear(const QuotaCounters& counters, int year, OutputFile& output) {
  const int leap_day = IsLeapYear(year) ? 1 : 0;
  char text[kMonthTextCapacity];
  int first_day = 0;  // the counter of the month's first day
  for (std::size_t month = 0; month < std::size(kMonthTable); ++month) {
    const std::string_view name = kMonthTable[month].name;
    const int month_end = kMonthTable[month].last_day + (month >= 1 ? leap_day : 0);
    const DayLines lines(name, year);
    char* end = text;
    std::uint64_t sum = 0;
    for (int i = first_day; i < month_end; ++i) {
      std::uint32_t count = counters[static_cast<std::size_t>(i)];
      if (count == 0) continue;
      sum += count;
      end = lines.Append(end, static_cast<unsigned>(i - first_day + 1), count);
    }
    if (sum != 0) {
      end = AppendMonthTotal(end, name, year, sum);
      output.Write(text, static_cast<std::size_t>(end - text));
    }
    first_day = month_end;
  }
}

int WriteQuotaReport(const char* file_name, const char* quota_directory,
                     const QuotaFiles& quota_files, store::UserStore& users,
                     Diagnostics& diagnostics, std::FILE* console) {
  // The year is taken once: a report that runs past midnight on 31 December
  // still covers the same years for every user.
  ReportState state(quota_files, quota_files.LocalYear());
  int status = WriteUserReport(file_name, quota_directory, users, WriteUserQuota, &state,
                               diagnostics, console, kQuotaReportActivity);
  if (status == kSuccessStatus && state.incomplete) return kFatalStatus;
  return status;
}

}  // namespace qira
