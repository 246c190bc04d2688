#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
using testing::QuotaFileBytes;
using testing::ReadFile;
using testing::ScopedStore;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

// The lines that one year's counters give.
std::string YearLines(const std::vector<std::pair<int, std::uint32_t>>& counts,
                      int year) {
  TempDir dir;
  std::string path = dir.File("report.txt");
  QuotaCounters counters{};
  for (const auto& [index, count] : counts) counters[static_cast<std::size_t>(index)] = count;
  OutputFile output(platform::CreateOrReplaceFile(path.c_str()));
  WriteQuotaYear(counters, year, output);
  EXPECT_TRUE(output.Finish());
  return ReadFile(path);
}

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
  for (const Case& c : cases) {
    EXPECT_EQ(YearLines(c.counts, c.year), c.lines) << "year " << c.year;
  }
}

class WriteQuotaReportTest : public ::testing::Test {
 protected:
  void AddUser(const char* phone, const char* alias) {
    UserRecord user = MakeRecord(phone, alias);
    ASSERT_TRUE(QIRAAddUser(&user));
  }
  void AddQuotaFile(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(store_.dir().File("REDIZOVOD"));
    WriteFile(store_.dir().File("REDIZOVOD/" + name), bytes);
  }
  // Runs the report with the clock at `year`; returns status and console.
  // The lines of diagnostics collect in diagnostics_.
  std::pair<int, std::string> Report(int year, const std::string& path) {
    FakeEnvironment environment(store_.dir().File("qiractl"), year);
    QuotaFiles quota_files(environment, diagnostics_);
    int status = 0;
    std::string printed = testing::CaptureOutput([&](std::FILE* console) {
      status = WriteQuotaReport(path.c_str(), quota_files, store_.store(), diagnostics_,
                                console);
    });
    return {status, printed};
  }

  ScopedStore store_;
  testing::CollectedDiagnostics diagnostics_;
};

TEST_F(WriteQuotaReportTest, CoversEveryYearFrom2000ThroughTheClock) {
  AddUser("5551234", "bob");
  AddUser("5550000", "");
  AddUser("a/b", "slash");
  AddQuotaFile("5551234-2000.QTA", QuotaFileBytes({{0, 1}}));
  AddQuotaFile("5551234-2004.QTA", QuotaFileBytes({{0, 2}, {40, 3}}, 100));  // short
  AddQuotaFile("5551234-2026.QTA", QuotaFileBytes({{364, 4}}) + "extra bytes");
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

  EXPECT_EQ(Report(2025, path).first, 0);  // the 2026 file is not read
  EXPECT_EQ(ReadFile(path).find("2026"), std::string::npos);
}

TEST_F(WriteQuotaReportTest, ClockBefore2000GivesHeadingsOnly) {
  AddUser("5551234", "bob");
  std::string path = store_.dir().File("report.txt");
  EXPECT_EQ(Report(1999, path).first, 0);
  EXPECT_EQ(ReadFile(path), "--- User 5551234 (bob) ---\r\n");
  EXPECT_FALSE(Exists(store_.dir().File("REDIZOVOD")));
}

TEST_F(WriteQuotaReportTest, CreatesTheQuotaDirectoryWhenThereAreUsers) {
  std::string path = store_.dir().File("report.txt");
  EXPECT_EQ(Report(2026, path).first, 0);
  EXPECT_FALSE(Exists(store_.dir().File("REDIZOVOD")));
  AddUser("5551234", "");
  EXPECT_EQ(Report(2026, path).first, 0);
  EXPECT_TRUE(Exists(store_.dir().File("REDIZOVOD")));
}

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

TEST_F(WriteQuotaReportTest, LinkedAndSpecialCounterFilesContributeNothing) {
  AddUser("5551234", "bob");
  AddQuotaFile("5551234-2004.QTA", QuotaFileBytes({{0, 2}}));
  TempDir outside;
  WriteFile(outside.File("other.QTA"), QuotaFileBytes({{0, 9}}));
  std::string quota = store_.dir().File("REDIZOVOD/5551234-");
  // A directory where a counter file would be: on every OS.
  ASSERT_TRUE(platform::MakeDirectory((quota + "2008.QTA").c_str()));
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
  ASSERT_TRUE(testing::ChangeOwner(dir_.path().c_str(), 65534, 65534));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_TRUE(testing::ChangeOwner(entry.path().string(), 65534, 65534, false))
        << entry.path();
  }
  // Left to the administrator alone.
  std::string secret = dir_.File("REDIZOVOD/5550000-2004.QTA");
  ASSERT_TRUE(testing::ChangeOwner(secret.c_str(), 0, 0));
  ASSERT_TRUE(testing::ChangeMode(secret.c_str(), 0600));

  testing::RunResult result = testing::RunQiractlIn(
      dir_, {"-quotareport", "report.txt"},
      {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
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
