#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "store/quota_files.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::CollectedDiagnostics;
using testing::Exists;
using testing::FakeEnvironment;
using testing::QuotaFileBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

class QuotaFilesTest : public ::testing::Test {
 protected:
  QuotaFilesTest() : environment_(dir_.File("qiractl"), 2026) {}
  ~QuotaFilesTest() override { platform::ClearFaults(); }

  std::string Quota(const std::string& name) const {
    return dir_.File("REDIZOVOD/" + name);
  }
  void MakeQuotaDirectory() {
    ASSERT_TRUE(platform::MakeDirectory(dir_.File("REDIZOVOD").c_str()));
  }

  TempDir dir_;
  FakeEnvironment environment_;
  CollectedDiagnostics diagnostics_;
};

TEST_F(QuotaFilesTest, EnsureCreatesTheDirectoryBesideTheProgram) {
  QuotaFiles quota_files(environment_, diagnostics_);
  quota_files.EnsureQuotaDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(testing::FsPath(dir_.File("REDIZOVOD"))));
  quota_files.EnsureQuotaDirectory();  // already there: nothing happens
  EXPECT_EQ(diagnostics_.lines, Lines());
}

TEST_F(QuotaFilesTest, ReadsCountersFillingShortFilesWithZeros) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 5}, {59, 3}, {365, 9}}));
  WriteFile(Quota("5551234-2005.QTA"), QuotaFileBytes({{0, 1}, {24, 0xFFFFFFFF}}, 100));
  WriteFile(Quota("5551234-2006.QTA"), QuotaFileBytes({{1, 2}}) + std::string(40, '\xff'));
  QuotaFiles quota_files(environment_, diagnostics_);
  QuotaCounters counters;
  counters.fill(77);

  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[0], 5u);
  EXPECT_EQ(counters[59], 3u);
  EXPECT_EQ(counters[365], 9u);
  EXPECT_EQ(counters[1], 0u);

  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2005, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[0], 1u);
  EXPECT_EQ(counters[24], 0xFFFFFFFFu);
  for (std::size_t i = 25; i < kQuotaCounterCount; ++i) EXPECT_EQ(counters[i], 0u) << i;

  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2006, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[1], 2u);
  EXPECT_EQ(counters[365], 0u);  // bytes after the 1464th are ignored

  EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2007, &counters),
            QuotaFileRead::kMissing);
  EXPECT_EQ(diagnostics_.lines, Lines());  // a missing file is normal
}

TEST_F(QuotaFilesTest, OnlyRegularFilesAreReadAnythingElseIsMissingAndSilent) {
  MakeQuotaDirectory();
  TempDir outside;
  WriteFile(outside.File("secret.QTA"), QuotaFileBytes({{0, 42}}));
  ASSERT_TRUE(platform::MakeDirectory(Quota("5551234-2001.QTA").c_str()));
  ASSERT_EQ(::mkfifo(Quota("5551234-2002.QTA").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.File("secret.QTA").c_str(), Quota("5551234-2003.QTA").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", Quota("5551234-2004.QTA").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), Quota("5551234-2005.QTA").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("gone").c_str(), Quota("5551234-2006.QTA").c_str()), 0);
  ASSERT_EQ(::symlink("5551234-2003.QTA", Quota("5551234-2007.QTA").c_str()), 0);
  const struct {
    int year;
    const char* what;
  } cases[] = {
      {2001, "a directory"},
      {2002, "a FIFO (no hang)"},
      {2003, "a link to a file outside"},
      {2004, "a link to a device"},
      {2005, "a link to a directory"},
      {2006, "a dangling link"},
      {2007, "a link to a link"},
  };
  QuotaFiles quota_files(environment_, diagnostics_);
  for (const auto& c : cases) {
    QuotaCounters counters{};
    EXPECT_EQ(quota_files.ReadQuotaFile("5551234", c.year, &counters),
              QuotaFileRead::kMissing)
        << c.what;
    EXPECT_EQ(counters[0], 0u) << c.what;
  }
  EXPECT_EQ(diagnostics_.lines, Lines());
}

TEST_F(QuotaFilesTest, TheQuotaDirectoryMayBeALink) {
  TempDir other_disk;
  WriteFile(other_disk.File("5551234-2004.QTA"), QuotaFileBytes({{3, 7}}));
  ASSERT_EQ(::symlink(other_disk.path().c_str(), dir_.File("REDIZOVOD").c_str()), 0);
  QuotaFiles quota_files(environment_, diagnostics_);
  QuotaFileNames names;
  ASSERT_TRUE(quota_files.ListCounterFiles(&names));
  QuotaCounters counters{};
  ASSERT_EQ(quota_files.ReadQuotaFile(names, "5551234", 2004, &counters),
            QuotaFileRead::kRead);
  EXPECT_EQ(counters[3], 7u);
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5551234"));
  EXPECT_FALSE(Exists(other_disk.File("5551234-2004.QTA")));
}

TEST_F(QuotaFilesTest, FilesThatCannotBeReadAreReportedOneLineEach) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  const std::string path = Quota("5551234-2004.QTA");
  const struct {
    platform::FaultPoint point;
    int error;
    const char* reason;
  } cases[] = {
      {platform::FaultPoint::kFileStat, EACCES, "Permission denied"},
      {platform::FaultPoint::kFileOpen, EACCES, "Permission denied"},
      {platform::FaultPoint::kFileRead, EIO, "Input/output error"},
  };
  for (const auto& c : cases) {
    CollectedDiagnostics diagnostics;
    QuotaFiles quota_files(environment_, diagnostics);
    platform::InjectFault(c.point, 1, c.error);
    QuotaCounters counters;
    EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters),
              QuotaFileRead::kFailed)
        << c.reason;
    EXPECT_EQ(diagnostics.lines,
              Lines{"quota file " + path + ": cannot read: " + c.reason});
    platform::ClearFaults();
  }
  if (::geteuid() != 0) {  // the administrator reads any file
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    QuotaFiles quota_files(environment_, diagnostics_);
    QuotaCounters counters;
    EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters),
              QuotaFileRead::kFailed);
    EXPECT_EQ(diagnostics_.lines,
              Lines{"quota file " + path + ": cannot read: Permission denied"});
  }
}

TEST_F(QuotaFilesTest, ListedNamesDecideWhichFilesAreOpened) {
  QuotaFiles quota_files(environment_, diagnostics_);
  QuotaFileNames names;
  EXPECT_TRUE(quota_files.ListCounterFiles(&names));  // no directory: no files
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  WriteFile(Quota("5551234-QUOTA.ERR"), "x");
  ASSERT_TRUE(quota_files.ListCounterFiles(&names));
  WriteFile(Quota("5551234-2005.QTA"), QuotaFileBytes({{0, 1}}));  // after the listing

  QuotaCounters counters;
  EXPECT_EQ(quota_files.ReadQuotaFile(names, "5551234", 2004, &counters),
            QuotaFileRead::kRead);
  EXPECT_EQ(quota_files.ReadQuotaFile(names, "5551234", 2005, &counters),
            QuotaFileRead::kMissing);
  // Names are matched as the file system matches them: exactly here.
  EXPECT_EQ(quota_files.ReadQuotaFile(names, "5551234", 2004, &counters),
            QuotaFileRead::kRead);
  WriteFile(Quota("abc-2004.QTA"), QuotaFileBytes({{0, 1}}));
  ASSERT_TRUE(quota_files.ListCounterFiles(&names));
  EXPECT_EQ(quota_files.ReadQuotaFile(names, "ABC", 2004, &counters),
            QuotaFileRead::kMissing);
  EXPECT_EQ(quota_files.ReadQuotaFile(names, "abc", 2004, &counters),
            QuotaFileRead::kRead);
  EXPECT_EQ(diagnostics_.lines, Lines());
}

TEST_F(QuotaFilesTest, ADirectoryThatCannotBeListedIsReportedAndHoldsNoNames) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  QuotaFiles quota_files(environment_, diagnostics_);
  QuotaFileNames names;
  ASSERT_TRUE(quota_files.ListCounterFiles(&names));
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EACCES);
  EXPECT_FALSE(quota_files.ListCounterFiles(&names));
  EXPECT_EQ(diagnostics_.lines,
            Lines{"quota file " + dir_.File("REDIZOVOD") + ": cannot read: Permission denied"});
  QuotaCounters counters;
  EXPECT_EQ(quota_files.ReadQuotaFile(names, "5551234", 2004, &counters),
            QuotaFileRead::kMissing);
}

TEST_F(QuotaFilesTest, PhoneNumbersNeverLeaveTheQuotaDirectory) {
  MakeQuotaDirectory();
  WriteFile(dir_.File("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  WriteFile(dir_.File("5551234-QUOTA.ERR"), "x");
  QuotaFiles quota_files(environment_, diagnostics_);
  QuotaCounters counters;
  for (const char* phone : {"../5551234", "..\\5551234", "c:5551234"}) {
    EXPECT_EQ(quota_files.ReadQuotaFile(phone, 2004, &counters),
              QuotaFileRead::kMissing)
        << phone;
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(phone)) << phone;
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
    EXPECT_TRUE(QuotaFiles(environment, diagnostics_).DeleteQuotaFiles("5551234"));

    for (int year : file_years) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), year) != c.kept.end();
      EXPECT_EQ(Exists(dir.File("REDIZOVOD/5551234-" + std::to_string(year) + ".QTA")),
                kept)
          << "clock " << c.clock_year << ", file of " << year;
    }
    EXPECT_FALSE(Exists(dir.File("REDIZOVOD/5551234-QUOTA.ERR"))) << c.clock_year;
    EXPECT_TRUE(Exists(dir.File("REDIZOVOD/5559999-2004.QTA")));
  }
  EXPECT_EQ(diagnostics_.lines, Lines());  // missing years are passed over
}

TEST_F(QuotaFilesTest, DeleteRemovesALinkNotWhatItPointsTo) {
  MakeQuotaDirectory();
  TempDir outside;
  WriteFile(outside.File("keep.QTA"), "x");
  ASSERT_EQ(::symlink(outside.File("keep.QTA").c_str(), Quota("5551234-2004.QTA").c_str()), 0);
  QuotaFiles quota_files(environment_, diagnostics_);
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5551234"));
  EXPECT_FALSE(Exists(Quota("5551234-2004.QTA")));
  EXPECT_TRUE(Exists(outside.File("keep.QTA")));
}

TEST_F(QuotaFilesTest, FilesThatCannotBeDeletedAreReportedAndTheRestDeleted) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2000.QTA"), "x");
  ASSERT_TRUE(platform::MakeDirectory(Quota("5551234-2004.QTA").c_str()));
  WriteFile(Quota("5551234-2005.QTA"), "x");
  WriteFile(Quota("5551234-QUOTA.ERR"), "x");
  QuotaFiles quota_files(environment_, diagnostics_);
  platform::InjectFault(platform::FaultPoint::kFileRemove, 1, EACCES);
  EXPECT_FALSE(quota_files.DeleteQuotaFiles("5551234"));
  EXPECT_EQ(diagnostics_.lines,
            (Lines{"quota file " + Quota("5551234-2000.QTA") +
                       ": cannot delete: Permission denied",
                   "quota file " + Quota("5551234-2004.QTA") +
                       ": cannot delete: Is a directory"}));
  EXPECT_TRUE(Exists(Quota("5551234-2000.QTA")));
  EXPECT_FALSE(Exists(Quota("5551234-2005.QTA")));
  EXPECT_FALSE(Exists(Quota("5551234-QUOTA.ERR")));

  if (::geteuid() == 0) return;  // the administrator deletes from any directory
  WriteFile(Quota("5551234-2006.QTA"), "x");
  ASSERT_EQ(::chmod(dir_.File("REDIZOVOD").c_str(), 0555), 0);
  CollectedDiagnostics diagnostics;
  EXPECT_FALSE(QuotaFiles(environment_, diagnostics).DeleteQuotaFiles("5551234"));
  ::chmod(dir_.File("REDIZOVOD").c_str(), 0755);
  EXPECT_TRUE(Exists(Quota("5551234-2006.QTA")));
  EXPECT_NE(std::find(diagnostics.lines.begin(), diagnostics.lines.end(),
                      "quota file " + Quota("5551234-2006.QTA") +
                          ": cannot delete: Permission denied"),
            diagnostics.lines.end());
}

TEST_F(QuotaFilesTest, ADirectoryMadeByTheAdministratorBelongsToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator's rights";
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  QuotaFiles(environment_, diagnostics_).EnsureQuotaDirectory();
  struct stat info {};
  ASSERT_EQ(::lstat(dir_.File("REDIZOVOD").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);

  // An existing directory is left as it is.
  TempDir own;
  FakeEnvironment environment(own.File("qiractl"), 2026);
  ASSERT_TRUE(platform::MakeDirectory(own.File("REDIZOVOD").c_str()));
  ASSERT_EQ(::chown(own.path().c_str(), 65534, 65534), 0);
  QuotaFiles(environment, diagnostics_).EnsureQuotaDirectory();
  ASSERT_EQ(::lstat(own.File("REDIZOVOD").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST(QuotaFilesPathTest, PathsThatDoNotFitNameNoFile) {
  std::string deep = "/" + std::string(4080, 'd') + "/qiractl";
  FakeEnvironment environment(deep, 2026);
  CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  QuotaCounters counters;
  EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kMissing);
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5551234"));
  quota_files.EnsureQuotaDirectory();

  FakeEnvironment too_deep("/" + std::string(5000, 'd') + "/qiractl", 2026);
  EXPECT_EQ(QuotaFiles(too_deep, diagnostics).ReadQuotaFile("5551234", 2004, &counters),
            QuotaFileRead::kMissing);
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
