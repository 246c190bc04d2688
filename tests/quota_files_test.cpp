#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "store/quota_files.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Exists;
using testing::FakeEnvironment;
using testing::QuotaFileBytes;
using testing::TempDir;
using testing::WriteFile;

class QuotaFilesTest : public ::testing::Test {
 protected:
  QuotaFilesTest() : environment_(dir_.File("qiractl"), 2026) {}

  std::string Quota(const std::string& name) const {
    return dir_.File("REDIZOVOD/" + name);
  }
  void MakeQuotaDirectory() {
    ASSERT_TRUE(platform::MakeDirectory(dir_.File("REDIZOVOD").c_str()));
  }

  TempDir dir_;
  FakeEnvironment environment_;
};

TEST_F(QuotaFilesTest, EnsureCreatesTheDirectoryBesideTheProgram) {
  QuotaFiles quota_files(environment_);
  quota_files.EnsureQuotaDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(testing::FsPath(dir_.File("REDIZOVOD"))));
  quota_files.EnsureQuotaDirectory();  // already there: nothing happens
}

TEST_F(QuotaFilesTest, ReadsCountersFillingShortFilesWithZeros) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 5}, {59, 3}, {365, 9}}));
  WriteFile(Quota("5551234-2005.QTA"), QuotaFileBytes({{0, 1}, {24, 0xFFFFFFFF}}, 100));
  WriteFile(Quota("5551234-2006.QTA"), QuotaFileBytes({{1, 2}}) + std::string(40, '\xff'));
  QuotaFiles quota_files(environment_);
  QuotaCounters counters;
  counters.fill(77);

  ASSERT_TRUE(quota_files.ReadQuotaFile("5551234", 2004, &counters));
  EXPECT_EQ(counters[0], 5u);
  EXPECT_EQ(counters[59], 3u);
  EXPECT_EQ(counters[365], 9u);
  EXPECT_EQ(counters[1], 0u);

  ASSERT_TRUE(quota_files.ReadQuotaFile("5551234", 2005, &counters));
  EXPECT_EQ(counters[0], 1u);
  EXPECT_EQ(counters[24], 0xFFFFFFFFu);
  for (std::size_t i = 25; i < kQuotaCounterCount; ++i) EXPECT_EQ(counters[i], 0u) << i;

  ASSERT_TRUE(quota_files.ReadQuotaFile("5551234", 2006, &counters));
  EXPECT_EQ(counters[1], 2u);
  EXPECT_EQ(counters[365], 0u);  // bytes after the 1464th are ignored

  EXPECT_FALSE(quota_files.ReadQuotaFile("5551234", 2007, &counters));
}

TEST_F(QuotaFilesTest, ADirectoryCannotBeOpened) {
  MakeQuotaDirectory();
  ASSERT_TRUE(platform::MakeDirectory(Quota("5551234-2004.QTA").c_str()));
  QuotaFiles quota_files(environment_);
  QuotaCounters counters;
  EXPECT_FALSE(quota_files.ReadQuotaFile("5551234", 2004, &counters));
}

TEST_F(QuotaFilesTest, AFifoCannotBeOpened) {
  MakeQuotaDirectory();
  if (!testing::MakeFifoAt(Quota("5551234-2005.QTA"))) {
    GTEST_SKIP() << "FIFOs cannot live in a directory on this OS";
  }
  QuotaFiles quota_files(environment_);
  QuotaCounters counters;
  EXPECT_FALSE(quota_files.ReadQuotaFile("5551234", 2005, &counters));  // no hang
}

TEST_F(QuotaFilesTest, PhoneNumbersNeverLeaveTheQuotaDirectory) {
  MakeQuotaDirectory();
  WriteFile(dir_.File("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  WriteFile(dir_.File("5551234-QUOTA.ERR"), "x");
  QuotaFiles quota_files(environment_);
  QuotaCounters counters;
  for (const char* phone : {"../5551234", "..\\5551234", "c:5551234"}) {
    EXPECT_FALSE(quota_files.ReadQuotaFile(phone, 2004, &counters)) << phone;
    quota_files.DeleteQuotaFiles(phone);
  }
  EXPECT_TRUE(Exists(dir_.File("5551234-2004.QTA")));
  EXPECT_TRUE(Exists(dir_.File("5551234-QUOTA.ERR")));
}

TEST_F(QuotaFilesTest, DeletesEveryYearFrom2000ThroughTheLocalYear) {
  const int file_years[] = {1999, 2000, 2004, 2026, 2100};
  struct Case {
    int clock_year;
    std::vector<int> kept;
  } cases[] = {
      {1999, {1999, 2000, 2004, 2026, 2100}},
      {2004, {1999, 2026, 2100}},
      {2026, {1999, 2100}},
      {2100, {1999}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(platform::MakeDirectory(dir.File("REDIZOVOD").c_str()));
    for (int year : file_years) {
      WriteFile(dir.File("REDIZOVOD/5551234-" + std::to_string(year) + ".QTA"), "x");
    }
    WriteFile(dir.File("REDIZOVOD/5551234-QUOTA.ERR"), "x");
    WriteFile(dir.File("REDIZOVOD/5559999-2004.QTA"), "x");
    FakeEnvironment environment(dir.File("qiractl"), c.clock_year);
    QuotaFiles(environment).DeleteQuotaFiles("5551234");

    for (int year : file_years) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), year) != c.kept.end();
      EXPECT_EQ(Exists(dir.File("REDIZOVOD/5551234-" + std::to_string(year) + ".QTA")),
                kept)
          << "clock " << c.clock_year << ", file of " << year;
    }
    EXPECT_FALSE(Exists(dir.File("REDIZOVOD/5551234-QUOTA.ERR"))) << c.clock_year;
    EXPECT_TRUE(Exists(dir.File("REDIZOVOD/5559999-2004.QTA")));
  }
}

TEST(QuotaFilesPathTest, PathsThatDoNotFitNameNoFile) {
  std::string deep = "/" + std::string(4080, 'd') + "/qiractl";
  FakeEnvironment environment(deep, 2026);
  QuotaFiles quota_files(environment);
  QuotaCounters counters;
  EXPECT_FALSE(quota_files.ReadQuotaFile("5551234", 2004, &counters));
  quota_files.DeleteQuotaFiles("5551234");
  quota_files.EnsureQuotaDirectory();

  FakeEnvironment too_deep("/" + std::string(5000, 'd') + "/qiractl", 2026);
  EXPECT_FALSE(QuotaFiles(too_deep).ReadQuotaFile("5551234", 2004, &counters));
}

TEST(LeapYearTest, EveryFourthYear) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2004));
  EXPECT_TRUE(IsLeapYear(2100));
  EXPECT_FALSE(IsLeapYear(2005));
  EXPECT_FALSE(IsLeapYear(2026));
}

}  // namespace
}  // namespace qira
