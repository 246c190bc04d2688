// The quota report: for every user, a heading, one line per day with
// messages and one total per month with messages, from the user's quota files
// of every year from 2000 through the current year.
#ifndef QIRA_REPORTS_QUOTA_REPORT_H_
#define QIRA_REPORTS_QUOTA_REPORT_H_

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "quota/quota_files.h"
#include "reports/output_file.h"
#include "reports/report_format.h"
#include "store/user_record.h"

namespace qira {

// The report's lines, as printf formats: what each line is. The report
// writes them through AppendLine (reports/report_format.h), which gives the
// same bytes without printf.
// A user's heading: phone number and alias.
inline constexpr char kUserHeading[] = "--- User %s (%s) ---\r\n";
// A day with messages: month name, day of the month, year, the day's count.
inline constexpr char kDayLine[] = "%s %u, %d -- %u messages\r\n";
// A month with messages: month name, year, the month's sum. The sum is 64
// bits wide: 31 days of counts may pass 2^32.
inline constexpr char kMonthTotal[] = "   TOTAL - %s %d -- %" PRIu64 " messages\r\n";

inline constexpr LineFormat kUserHeadingFormat(kUserHeading);
inline constexpr LineFormat kDayLineFormat(kDayLine);
inline constexpr LineFormat kMonthTotalFormat(kMonthTotal);

// The longest month name ("September").
inline constexpr std::size_t kMonthNameMax = 9;
// The longest heading written by AppendUserHeading: texts of up to 50 bytes,
// as the store holds them.
inline constexpr std::size_t kUserHeadingCapacity =
    kUserHeadingFormat.MaxSize(QIRA_TEXT_SIZE - 1);
inline constexpr std::size_t kDayLineCapacity = kDayLineFormat.MaxSize(kMonthNameMax);
inline constexpr std::size_t kMonthTotalCapacity =
    kMonthTotalFormat.MaxSize(kMonthNameMax);

// Each writes its line at `out` and returns the end: byte for byte what
// snprintf gives for its format and the same values. A heading is written
// only when both texts are at most 50 bytes long; otherwise nothing is
// written and the result is nullptr. REQUIRES: `out` has the line's
// capacity; no text holds a NUL; `month` is at most kMonthNameMax bytes.
char* AppendUserHeading(char* out, std::string_view phone, std::string_view alias);
char* AppendMonthTotal(char* out, std::string_view month, int year,
                       std::uint64_t sum);

namespace quota_report_internal {

// `size` rounded up to whole 16-byte blocks.
constexpr std::size_t RoundUpToBlocks(std::size_t size) { return (size + 15) / 16 * 16; }
// Before the day: the text before the month's name, the name, the text
// between the name and the day.
inline constexpr std::size_t kHeadBytes = RoundUpToBlocks(
    kDayLineFormat.Literal(0).size() + kMonthNameMax + kDayLineFormat.Literal(1).size());
// Between the day and the count: the text before the year, the year, the
// text after it.
inline constexpr std::size_t kMiddleBytes =
    RoundUpToBlocks(kDayLineFormat.Literal(2).size() + kMaxDecimalSize<int> +
                    kDayLineFormat.Literal(3).size());

}  // namespace quota_report_internal

// The day lines of one month of one year. What the month's lines share is
// assembled once (the text up to the day, with the month's name; the text
// between the day and the count, with the year): a line then costs two
// fixed-size copies and two decimal conversions.
class DayLines {
 public:
  // Bytes past a line's end that Append may overwrite.
  static constexpr std::size_t kSlack = quota_report_internal::kMiddleBytes;

  // REQUIRES: `month` is at most kMonthNameMax bytes and holds no NUL.
  DayLines(std::string_view month, int year);

  // Appends the line of `day` and `count` at `out` and returns its end:
  // byte for byte what snprintf(kDayLine, month, day, year, count) gives.
  // REQUIRES: `out` has kDayLineCapacity + kSlack bytes.
  char* Append(char* out, unsigned day, std::uint32_t count) const {
    static_assert(kDayLineFormat.Conversions() == "sudu", "month, day, year, count");
    // Whole pieces: copies of a size known here are a few moves, not calls.
    std::memcpy(out, head_.bytes, sizeof(head_.bytes));
    out = AppendDecimal(out + head_.size, day);
    std::memcpy(out, middle_.bytes, sizeof(middle_.bytes));
    out = AppendDecimal(out + middle_.size, count);
    return AppendText(out, kDayLineFormat.Literal(4));
  }

 private:
  // Text copied whole into every line; `size` bytes of it are the line's.
  template <std::size_t kBytes>
  struct Piece {
    char bytes[kBytes] = {};
    std::size_t size = 0;
  };

  Piece<quota_report_internal::kHeadBytes> head_;
  Piece<quota_report_internal::kMiddleBytes> middle_;
};

// Writes the day lines and month totals of one year's counters. In a common
// year counter 365 is not used; a month without messages writes nothing.
void WriteQuotaYear(const QuotaCounters& counters, int year, OutputFile& output);

// Writes the report of every user of `users` to `file_name`, created or
// replaced; it may not be in `quota_directory`, the directory of
// `quota_files` (when not null). The quota directory's counter files are
// matched to the users as the store walks them, in its key order
// (CounterFileIndex: listed once, or once a window when they are many), and
// only the files found there are opened. Returns kSuccessStatus; or
// kFatalStatus after a message on `console` and the reason on `diagnostics`
// (see WriteUserReport); or kFatalStatus without a message on `console`
// when the report went to its end without the counters of a file or of the
// quota directory that could not be read (QuotaFiles has reported each).
int WriteQuotaReport(const char* file_name, const char* quota_directory,
                     const QuotaFiles& quota_files, store::UserStore& users,
                     Diagnostics& diagnostics, std::FILE* console);

}  // namespace qira

#endif  // QIRA_REPORTS_QUOTA_REPORT_H_
