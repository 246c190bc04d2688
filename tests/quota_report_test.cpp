/*
 * Tests of the quota report's output. WriteQuotaYear's day lines and month totals are checked on
 * worked cases and on every day of leap and common years. The line builders (DayLines,
 * AppendMonthTotal, AppendUserHeading) must match, byte for byte, what printf writes from the
 * shared formats. WriteQuotaReport is run over a scoped user store and a REDIZOVOD directory of
 * counter files, with the clock year set through FakeEnvironment and read or list faults injected;
 * file problems go to a collected diagnostics list, and fatal ones to the captured console. The
 * built qiractl is also run under another user id to check file permissions and who owns the quota
 * directory.
 */
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "reports/quota_report.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Exists;
using testing::FakeEnvironment;
using testing::MakeRecord;
using testing::Printed;
using testing::QuotaFileBytes;
using testing::ReadFile;
using testing::ScopedStore;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

// The lines that one year's counters give.
std::string YearLines(const std::vector<std::pair<int, std::uint32_t>>& counts,
                      int year) {
  // Each call writes into a fresh TempDir, so one case's report file never carries over into the
  // next.
  TempDir dir;
  std::string path = dir.File("report.txt");
  QuotaCounters counters{};
  // An index is the day of the year counted from 0, so 0 is January 1 and 59 is March 1 in a
  // common year but February 29 in a leap year; every day left out stays 0 because the counters
  // are value-initialized.
  for (const auto& [index, count] : counts) counters[static_cast<std::size_t>(index)] = count;
  OutputFile output(platform::CreateOrReplaceFile(path.c_str()));
  WriteQuotaYear(counters, year, output);
  EXPECT_EQ(output.Finish(), 0);
  return ReadFile(path);
}

// The 2004 case is a leap year: 30 is January 31, 31 is February 1, 59 is February 29 and 60 is
// March 1. In 2005 the counter at 365 is past the last day and prints nothing, while in 2004 it is
// December 31; 2100 is treated as a leap year here.
TEST(WriteQuotaYearTest, WritesDaysAndMonthTotals) {
  struct Case {
    std::vector<std::pair<int, std::uint32_t>> counts;
    int year;
    std::string lines;
  } cases[] = {
      {{{0, 5}, {30, 1}, {31, 2}, {59, 3}, {60, 4}},
       2004,
       "January 1, 2004 -- 5 messages\r\n"
       "January 31, 2004 -- 1 messages\r\n"
       "   TOTAL - January 2004 -- 6 messages\r\n"
       "February 1, 2004 -- 2 messages\r\n"
       "February 29, 2004 -- 3 messages\r\n"
       "   TOTAL - February 2004 -- 5 messages\r\n"
       "March 1, 2004 -- 4 messages\r\n"
       "   TOTAL - March 2004 -- 4 messages\r\n"},
      {{{59, 4}, {365, 7}},
       2005,
       "March 1, 2005 -- 4 messages\r\n"
       "   TOTAL - March 2005 -- 4 messages\r\n"},
      {{{364, 1}}, 2005,
       "December 31, 2005 -- 1 messages\r\n"
       "   TOTAL - December 2005 -- 1 messages\r\n"},
      {{{365, 9}}, 2004,
       "December 31, 2004 -- 9 messages\r\n"
       "   TOTAL - December 2004 -- 9 messages\r\n"},
      {{{59, 2}}, 2100, "February 29, 2100 -- 2 messages\r\n"
                        "   TOTAL - February 2100 -- 2 messages\r\n"},
      {{}, 2004, ""},
      // A month's total is not cut to 32 bits.
      {{{0, 4294967295u}, {1, 1}},
       2006,
       "January 1, 2006 -- 4294967295 messages\r\n"
       "January 2, 2006 -- 1 messages\r\n"
       "   TOTAL - January 2006 -- 4294967296 messages\r\n"},
  };
  // The year is streamed on failure because several cases share the same counters.
  for (const Case& c : cases) {
    EXPECT_EQ(YearLines(c.counts, c.year), c.lines) << "year " << c.year;
  }
}

// The calendar, kept here apart from the report's own table.
const char* const kMonthNames[] = {"January", "February", "March",     "April",
                                   "May",     "June",     "July",      "August",
                                   "September", "October", "November", "December"};
// Months are counted from 0, and the leap test is only year % 4 == 0, so 2100 gets 29 February
// days, as the report does. A negative year such as -1 is common, while INT_MIN is leap because
// C++ remainders keep the sign of the dividend.
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
}

// The test crosses 12 months, 12 years, 8 days and 9 counts, 10368 lines in all. Days far past 31,
// up to 4294967295, check that Append handles the full unsigned width and not just real dates.
TEST(ReportLinesTest, DayLinesAreWhatPrintfWrites) {
  const int years[] = {INT_MIN, -1, 0, 9, 10, 1999, 2000, 2004, 2005, 2100, 99999, INT_MAX};
  const unsigned days[] = {0, 1, 9, 10, 28, 29, 31, 4294967295u};
  const std::uint32_t counts[] = {0, 1, 9, 10, 99, 100, 4999, 65536, 4294967295u};
  for (const char* month : kMonthNames) {
    for (int year : years) {
      // One DayLines is built per month and year and reused for every day and count, as the writer
      // reuses it across a month.
      const DayLines lines(month, year);
      for (unsigned day : days) {
        for (std::uint32_t count : counts) {
          // Exactly the room the writer asks for: a write past it is caught
          // by the sanitizers.
          auto out = std::make_unique<char[]>(kDayLineCapacity + DayLines::kSlack);
          // Append returns one past the last byte it wrote and nothing is read beyond that, so no
          // terminator is expected.
          char* end = lines.Append(out.get(), day, count);
          ASSERT_EQ(std::string(out.get(), end), Printed(kDayLine, month, day, year, count))
              << month << " " << day << " " << year << " " << count;
        }
      }
    }
  }
}

// 31 * 4294967295 is the largest total a 31-day month of full counters reaches; UINT64_MAX checks
// the widest sum the format takes.
TEST(ReportLinesTest, MonthTotalsAreWhatPrintfWrites) {
  const int years[] = {INT_MIN, 0, 2000, 2004, 2005, INT_MAX};
  const std::uint64_t sums[] = {0, 1, 9, 10, 4294967295u, 4294967296u,
                                std::uint64_t{31} * 4294967295u, UINT64_MAX};
  for (const char* month : kMonthNames) {
    for (int year : years) {
      for (std::uint64_t sum : sums) {
        auto out = std::make_unique<char[]>(kMonthTotalCapacity);
        char* end = AppendMonthTotal(out.get(), month, year, sum);
        ASSERT_EQ(std::string(out.get(), end), Printed(kMonthTotal, month, year, sum))
            << month << " " << year << " " << sum;
      }
    }
  }
}

TEST(ReportLinesTest, HeadingsAreWhatPrintfWrites) {
  const std::string fifty(50, '9');
  // "100%" and "%s %d" must come out as written, not be read as directives; the raw bytes check
  // that nothing outside printable ASCII is changed.
  const std::string texts[] = {"", "5551234", "bob", "100%", "%s %d", "a,b \"c\"",
                               "\x01\x7f\x80\xff", fifty, std::string(50, '%')};
  for (const std::string& phone : texts) {
    for (const std::string& alias : texts) {
      auto out = std::make_unique<char[]>(kUserHeadingCapacity);
      char* end = AppendUserHeading(out.get(), phone, alias);
      ASSERT_NE(end, nullptr) << phone << " " << alias;
      EXPECT_EQ(std::string(out.get(), end), Printed(kUserHeading, phone.c_str(), alias.c_str()))
          << phone << " " << alias;
    }
  }
  // Longer than the store holds: left to printf.
  char out[kUserHeadingCapacity];
  // Fifty-one characters in either field alone is enough to make AppendUserHeading decline.
  EXPECT_EQ(AppendUserHeading(out, std::string(51, '1'), ""), nullptr);
  EXPECT_EQ(AppendUserHeading(out, "", std::string(51, 'a')), nullptr);
}

// Every day of every month, in leap and common years, with counts at the
// edges of their width: what WriteQuotaYear writes, against the same walk
// written through printf.
TEST(WriteQuotaYearTest, WritesWhatPrintfWritesForEveryDay) {
  // With nine edge values over the year's counters, the pattern shifts against month starts, and
  // the two zeros make some days print nothing.
  const std::uint32_t edges[] = {1, 9, 10, 0, 4294967295u, 99, 100, 0, 65535};
  std::vector<QuotaCounters> patterns(4);
  for (std::size_t i = 0; i < kQuotaCounterCount; ++i) {
    patterns[0][i] = edges[i % std::size(edges)];
    patterns[1][i] = 4294967295u;  // the longest lines; every sum past 2^32
    // Each day gets its own count, so a day that shifts to the wrong month or date changes the
    // lines.
    patterns[2][i] = static_cast<std::uint32_t>(i + 1);
  }
  // Only the first and the last day of each month of a common year, and
  // of a leap year.
  for (int day_of_year : {0, 30, 31, 58, 59, 60, 89, 90, 119, 120, 150, 151, 180, 181,
                          211, 212, 242, 243, 272, 273, 303, 304, 333, 334, 364, 365}) {
    // All other days of this pattern stay 0, because the vector value-initializes its four counter
    // sets.
    patterns[3][static_cast<std::size_t>(day_of_year)] = 7;
  }
  // 2000 and 2024 are leap and 2100 is leap by the %4 rule, while INT_MIN and INT_MAX check that
  // the year is printed at its full width.
  for (int year : {2000, 2001, 2004, 2005, 2023, 2024, 2100, INT_MIN, INT_MAX}) {
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      const QuotaCounters& counters = patterns[p];
      std::string expected;
      // i runs on across months without resetting. In a common year it stops at 365, so the last
      // counter is never printed there, matching the 2005 case above.
      std::size_t i = 0;
      for (int month = 0; month < 12; ++month) {
        std::uint64_t sum = 0;
        for (unsigned day = 1; day <= static_cast<unsigned>(DaysIn(month, year)); ++day, ++i) {
          // A zero day gives no line and adds nothing, so a month of zeros gets no total line
          // below.
          if (counters[i] == 0) continue;
          sum += counters[i];
          expected += Printed(kDayLine, kMonthNames[month], day, year, counters[i]);
        }
        if (sum != 0) expected += Printed(kMonthTotal, kMonthNames[month], year, sum);
      }
      // Every counter, zeros included, is passed in, so YearLines sees the whole pattern.
      std::vector<std::pair<int, std::uint32_t>> counts;
      for (std::size_t c = 0; c < kQuotaCounterCount; ++c) {
        counts.emplace_back(static_cast<int>(c), counters[c]);
      }
      ASSERT_EQ(YearLines(counts, year), expected) << "year " << year << ", pattern " << p;
    }
  }
}

// diagnostics_ collects the lines of every Report call in a test, so a test that reports twice
// gets both runs' lines.
class WriteQuotaReportTest : public ::testing::Test {
 protected:
  void AddUser(const char* phone, const char* alias) {
    UserRecord user = MakeRecord(phone, alias);
    ASSERT_TRUE(QIRAAddUser(&user));
  }
  void AddQuotaFile(const std::string& name, const std::string& bytes) {
    // The directory is made only when a test adds a file, so tests that add none can check whether
    // the report itself made it.
    std::filesystem::create_directories(store_.dir().File("REDIZOVOD"));
    WriteFile(store_.dir().File("REDIZOVOD/" + name), bytes);
  }
  // Runs the report with the clock at `year`; returns status and console.
  // The lines of diagnostics collect in diagnostics_.
  std::pair<int, std::string> Report(int year, const std::string& path) {
    // Each run has its own clock year, which ends the range of years the report tries.
    FakeEnvironment environment(store_.dir().File("qiractl"), year);
    QuotaFiles quota_files(environment, diagnostics_);
    const std::string quota_directory = store_.dir().File("REDIZOVOD");
    int status = 0;
    std::string printed = testing::CaptureOutput([&](std::FILE* console) {
      status = WriteQuotaReport(path.c_str(), quota_directory.c_str(), quota_files,
                                store_.store(), diagnostics_, console);
    });
    return {status, printed};
  }

  ScopedStore store_;
  testing::CollectedDiagnostics diagnostics_;
};

// With the clock at 2026 every year from 2000 through 2026 is tried. Users come out in the store's
// order, 5550000 before 5551234 before a/b.
TEST_F(WriteQuotaReportTest, CoversEveryYearFrom2000ThroughTheClock) {
  AddUser("5551234", "bob");
  AddUser("5550000", "");
  AddUser("a/b", "slash");
  AddQuotaFile("5551234-2000.QTA", QuotaFileBytes({{0, 1}}));
  AddQuotaFile("5551234-2004.QTA", QuotaFileBytes({{0, 2}, {40, 3}}, 100));  // short
  // A whole file is 1464 bytes, and the 11 extra bytes give the 1475 reported below.
  AddQuotaFile("5551234-2026.QTA", QuotaFileBytes({{364, 4}}) + "extra bytes");
  // This file is never read, because a phone holding "/" does not name counter files directly.
  AddQuotaFile("a-2004.QTA", QuotaFileBytes({{0, 9}}));  // not a/b's
  std::string path = store_.dir().File("report.txt");

  EXPECT_EQ(Report(2026, path), std::make_pair(0, std::string()));
  EXPECT_EQ(ReadFile(path),
            "--- User 5550000 () ---\r\n"
            "--- User 5551234 (bob) ---\r\n"
            "January 1, 2000 -- 1 messages\r\n"
            "   TOTAL - January 2000 -- 1 messages\r\n"
            "January 1, 2004 -- 2 messages\r\n"
            "   TOTAL - January 2004 -- 2 messages\r\n"
            "December 31, 2026 -- 4 messages\r\n"
            "   TOTAL - December 2026 -- 4 messages\r\n"
            "--- User a/b (slash) ---\r\n");
  // The short and the long file are told once each, beside the report.
  const std::string in_directory = std::string("REDIZOVOD") + platform::kPathSeparator;
  EXPECT_EQ(diagnostics_.lines,
            (Lines{in_directory + "5551234-2004.QTA: 100 bytes, not 1464; the missing days "
                                  "count as 0",
                   in_directory + "5551234-2026.QTA: 1475 bytes, not 1464; the bytes past "
                                  "1464 are ignored"}));

  // This second run adds to diagnostics_, which is not checked again.
  EXPECT_EQ(Report(2025, path).first, 0);  // the 2026 file is not read
  EXPECT_EQ(ReadFile(path).find("2026"), std::string::npos);
}

// With the clock before 2000 no year is tried, so the report has only headings and no quota
// directory is made.
TEST_F(WriteQuotaReportTest, ClockBefore2000GivesHeadingsOnly) {
  AddUser("5551234", "bob");
  std::string path = store_.dir().File("report.txt");
  EXPECT_EQ(Report(1999, path).first, 0);
  EXPECT_EQ(ReadFile(path), "--- User 5551234 (bob) ---\r\n");
  EXPECT_FALSE(Exists(store_.dir().File("REDIZOVOD")));
}

// With no users the report is still written (status 0) but no directory is made; with one user it
// is.
TEST_F(WriteQuotaReportTest, CreatesTheQuotaDirectoryWhenThereAreUsers) {
  std::string path = store_.dir().File("report.txt");
  EXPECT_EQ(Report(2026, path).first, 0);
  EXPECT_FALSE(Exists(store_.dir().File("REDIZOVOD")));
  AddUser("5551234", "");
  EXPECT_EQ(Report(2026, path).first, 0);
  EXPECT_TRUE(Exists(store_.dir().File("REDIZOVOD")));
}

// Only opening or writing the export file gives a console message: the text, then a bell and CRLF,
// with two spaces after the colon.
TEST_F(WriteQuotaReportTest, FatalErrorsAreTheExportsOwn) {
  AddUser("5551234", "bob");
  std::string missing = store_.dir().File("no/dir/report.txt");
  EXPECT_EQ(Report(2026, missing),
            std::make_pair(-1, "Unable to open export file:  " + missing + "\a\r\n"));
  const char* full = testing::FullDevice();
  if (full == nullptr) GTEST_SKIP() << "the OS has no full device";
  EXPECT_EQ(Report(2026, full), std::make_pair(-1, "Error writing export file:  " +
                                                       std::string(full) + "\a\r\n"));
}

// Of the five names below, only the regular file counts; the directory, the links and the FIFO add
// nothing and raise no diagnostic.
TEST_F(WriteQuotaReportTest, LinkedAndSpecialCounterFilesContributeNothing) {
  AddUser("5551234", "bob");
  AddQuotaFile("5551234-2004.QTA", QuotaFileBytes({{0, 2}}));
  TempDir outside;
  WriteFile(outside.File("other.QTA"), QuotaFileBytes({{0, 9}}));
  std::string quota = store_.dir().File("REDIZOVOD/5551234-");
  // A directory where a counter file would be: on every OS.
  ASSERT_TRUE(platform::MakeDirectory((quota + "2008.QTA").c_str()));
  // The links are made only where the OS supports them, so elsewhere only the directory and the
  // FIFO are tested.
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr) {
    ASSERT_TRUE(testing::MakeSymlink(outside.File("other.QTA"), quota + "2005.QTA"));
    ASSERT_TRUE(testing::MakeSymlink("/dev/zero", quota + "2006.QTA"));
  }
  testing::MakeFifoAt(quota + "2007.QTA");  // where FIFOs live in directories
  std::string path = store_.dir().File("report.txt");
  EXPECT_EQ(Report(2026, path), std::make_pair(0, std::string()));
  EXPECT_EQ(ReadFile(path),
            "--- User 5551234 (bob) ---\r\n"
            "January 1, 2004 -- 2 messages\r\n"
            "   TOTAL - January 2004 -- 2 messages\r\n");
  EXPECT_EQ(diagnostics_.lines, Lines());
}

// One failed read makes the status -1, yet the other files are still read and nothing goes to the
// console.
TEST_F(WriteQuotaReportTest, AnUnreadableCounterFileMakesTheReportIncomplete) {
  AddUser("5550000", "");
  AddUser("5551234", "bob");
  AddQuotaFile("5550000-2004.QTA", QuotaFileBytes({{0, 1}}));
  AddQuotaFile("5551234-2004.QTA", QuotaFileBytes({{0, 2}}));
  AddQuotaFile("5551234-2005.QTA", QuotaFileBytes({{0, 3}}));
  std::string path = store_.dir().File("report.txt");
  // Read 1 lists the quota directory; read 2 is the first counter file.
  platform::InjectFault(platform::FaultPoint::kFileRead, 2, EIO);
  auto result = Report(2026, path);
  platform::ClearFaults();
  EXPECT_EQ(result, std::make_pair(-1, std::string()));
  EXPECT_EQ(ReadFile(path),  // the report still goes to its end
            "--- User 5550000 () ---\r\n"
            "--- User 5551234 (bob) ---\r\n"
            "January 1, 2004 -- 2 messages\r\n"
            "   TOTAL - January 2004 -- 2 messages\r\n"
            "January 1, 2005 -- 3 messages\r\n"
            "   TOTAL - January 2005 -- 3 messages\r\n");
  EXPECT_EQ(diagnostics_.lines,
            Lines{"quota file " + store_.dir().File("REDIZOVOD/5550000-2004.QTA") +
                  ": cannot read: Input/output error"});
}

// Both users would need the listing, yet the failure is reported once, naming the directory. No
// counter file is read, so the report has headings only.
TEST_F(WriteQuotaReportTest, AQuotaDirectoryThatCannotBeListedIsReportedOnce) {
  AddUser("5550000", "");
  AddUser("5551234", "bob");
  AddQuotaFile("5551234-2004.QTA", QuotaFileBytes({{0, 2}}));
  std::string path = store_.dir().File("report.txt");
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EACCES);
  auto result = Report(2026, path);
  platform::ClearFaults();
  EXPECT_EQ(result, std::make_pair(-1, std::string()));
  EXPECT_EQ(ReadFile(path), "--- User 5550000 () ---\r\n--- User 5551234 (bob) ---\r\n");
  EXPECT_EQ(diagnostics_.lines,
            Lines{"quota file " + store_.dir().File("REDIZOVOD") +
                  ": cannot read: Permission denied"});
}

// The built tool, run by an ordinary user over a store that user owns.
class QiractlQuotaReportAsUserTest : public ::testing::Test {
 protected:
  // The store is made by the administrator, then let go with QIRAUseStoreFile(nullptr), so the
  // tool opens it itself.
  void SetUp() override {
    SKIP_WITHOUT(kUsers);
    if (!testing::IsAdministrator()) GTEST_SKIP() << "needs the administrator's rights";
    if (!Exists(kSetpriv)) GTEST_SKIP() << "no setpriv";
    ASSERT_TRUE(QIRAUseStoreFile(dir_.File("QIRAUSERS.DB").c_str()));
    for (const UserRecord& user : {MakeRecord("5550000"), MakeRecord("5551234", "bob")}) {
      ASSERT_TRUE(QIRAAddUser(&user));
    }
    QIRAUseStoreFile(nullptr);
  }
  void TearDown() override { QIRAUseStoreFile(nullptr); }

  static constexpr char kSetpriv[] = "/usr/bin/setpriv";
  TempDir dir_;
};

TEST_F(QiractlQuotaReportAsUserTest, ACounterFileTheUserCannotReadIsReported) {
  ASSERT_TRUE(testing::MakeDirectoryWithMode(dir_.File("REDIZOVOD").c_str(), 0755));
  WriteFile(dir_.File("REDIZOVOD/5550000-2004.QTA"), QuotaFileBytes({{0, 1}}));
  WriteFile(dir_.File("REDIZOVOD/5551234-2004.QTA"), QuotaFileBytes({{0, 2}}));
  testing::RunQiractlIn(dir_, {"-exist", "5550000"});  // puts the program in place
  std::filesystem::path root(dir_.path());
  // The whole tree goes to uid and gid 65534, so the only file that user cannot read is the one
  // taken back below.
  ASSERT_TRUE(testing::ChangeOwner(dir_.path().c_str(), 65534, 65534));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_TRUE(testing::ChangeOwner(entry.path().string(), 65534, 65534, false))
        << entry.path();
  }
  // Left to the administrator alone.
  std::string secret = dir_.File("REDIZOVOD/5550000-2004.QTA");
  ASSERT_TRUE(testing::ChangeOwner(secret.c_str(), 0, 0));
  ASSERT_TRUE(testing::ChangeMode(secret.c_str(), 0600));

  // setpriv runs the tool as 65534 with no extra groups, so no group membership can grant access
  // to the 0600 file.
  testing::RunResult result = testing::RunQiractlIn(
      dir_, {"-quotareport", "report.txt"},
      {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The unreadable file makes the run fail, yet the report is still written in full for what could
  // be read.
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "quota file " + dir_.File("REDIZOVOD/5550000-2004.QTA") +
                            ": cannot read: Permission denied\r\n");
  EXPECT_EQ(ReadFile(dir_.File("report.txt")),
            "--- User 5550000 () ---\r\n"
            "--- User 5551234 (bob) ---\r\n"
            "January 1, 2004 -- 2 messages\r\n"
            "   TOTAL - January 2004 -- 2 messages\r\n");
}

// Run as the administrator in a directory owned by 65534, the tool makes REDIZOVOD and gives it to
// that owner, not to the administrator.
TEST_F(QiractlQuotaReportAsUserTest, TheAdministratorMakesTheQuotaDirectoryForTheOwner) {
  testing::RunQiractlIn(dir_, {"-exist", "5550000"});  // puts the program in place
  ASSERT_TRUE(testing::ChangeOwner(dir_.path().c_str(), 65534, 65534));
  testing::RunResult result = testing::RunQiractlIn(dir_, {"-quotareport", "report.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(testing::FsPath(dir_.File("REDIZOVOD"))));
  EXPECT_EQ(testing::OwnerOf(dir_.File("REDIZOVOD")), 65534);
  EXPECT_EQ(testing::GroupOf(dir_.File("REDIZOVOD")), 65534);
}

}  // namespace
}  // namespace qira
