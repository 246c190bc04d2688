/*
 * Tests for QuotaFiles and CounterFileIndex, which find a quota directory named REDIZOVOD beside
 * the program and read, list and delete per-phone yearly counter files ("<phone>-<year>.QTA") plus
 * a "<phone>-QUOTA.ERR" file. Each test builds files in a temporary directory and then drives the
 * quota code through a FakeEnvironment that supplies the program path and the clock year. It
 * checks return values, counter contents and the exact lines sent to CollectedDiagnostics. Fault
 * injection and platform-dependent helpers (links, FIFOs, permissions, case folding, the
 * administrator) steer error paths, and cases the platform cannot support are skipped.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "quota/quota_files.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::CollectedDiagnostics;
using testing::Entries;
using testing::Exists;
using testing::FakeEnvironment;
using testing::QuotaFileBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

class QuotaFilesTest : public ::testing::Test {
 protected:
  // The program path is dir_/qiractl, so the quota directory the code looks for is dir_/REDIZOVOD,
  // and 2026 is the clock year that bounds the years CounterFileIndex and deletion consider.
  QuotaFilesTest() : environment_(dir_.File("qiractl"), 2026) {}
  // Faults are cleared here as well as inside the tests, so a fault a failing test left armed
  // cannot fire in the next test.
  ~QuotaFilesTest() override { platform::ClearFaults(); }

  // Path of a file inside the fixture's quota directory; it does not create the directory.
  std::string Quota(const std::string& name) const {
    return dir_.File("REDIZOVOD/" + name);
  }
  // ASSERT_TRUE works here only because the helper returns void; a failure returns from this
  // helper, not from the calling test.
  void MakeQuotaDirectory() {
    ASSERT_TRUE(platform::MakeDirectory(dir_.File("REDIZOVOD").c_str()));
  }

  // Declared before environment_ so it is constructed first; the constructor's initializer reads
  // dir_.File before environment_ exists.
  TempDir dir_;
  FakeEnvironment environment_;
  CollectedDiagnostics diagnostics_;
};

TEST_F(QuotaFilesTest, EnsureCreatesTheDirectoryBesideTheProgram) {
  QuotaFiles quota_files(environment_, diagnostics_);
  quota_files.EnsureQuotaDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(testing::FsPath(dir_.File("REDIZOVOD"))));
  // A second call on an existing directory must stay silent, which the empty diagnostics check
  // below confirms.
  quota_files.EnsureQuotaDirectory();  // already there: nothing happens
  EXPECT_EQ(diagnostics_.lines, Lines());
}

TEST_F(QuotaFilesTest, ReadsCountersFillingShortFilesWithZeros) {
  MakeQuotaDirectory();
  // Year 2004 gets a full-size file; 2005 is cut to 100 bytes; 2006 is a full file followed by 40
  // extra 0xff bytes, 1504 bytes in all.
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 5}, {59, 3}, {365, 9}}));
  WriteFile(Quota("5551234-2005.QTA"), QuotaFileBytes({{0, 1}, {24, 0xFFFFFFFF}}, 100));
  WriteFile(Quota("5551234-2006.QTA"), QuotaFileBytes({{1, 2}}) + std::string(40, '\xff'));
  QuotaFiles quota_files(environment_, diagnostics_);
  QuotaCounters counters;
  // Prefilling with 77 shows that every counter not in the file is overwritten with 0, not left
  // over from before.
  counters.fill(77);

  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[0], 5u);
  EXPECT_EQ(counters[59], 3u);
  EXPECT_EQ(counters[365], 9u);
  EXPECT_EQ(counters[1], 0u);

  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2005, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[0], 1u);
  EXPECT_EQ(counters[24], 0xFFFFFFFFu);
  // The 100-byte file ends just after counter 24, so every later counter must read 0 instead of
  // the 77 fill or the previous year's values.
  for (std::size_t i = 25; i < kQuotaCounterCount; ++i) EXPECT_EQ(counters[i], 0u) << i;

  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2006, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[1], 2u);
  // Had the trailing 0xff bytes been read as counters, some would be nonzero; counter 365 reading
  // 0 shows reading stopped at the year's size.
  EXPECT_EQ(counters[365], 0u);  // bytes after the 1464th are ignored

  // A year with no file gives kMissing and adds no diagnostic line.
  EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2007, &counters),
            QuotaFileRead::kMissing);
  // A missing file is normal; one of another size than a year's is told.
  const std::string in_directory = std::string("REDIZOVOD") + platform::kPathSeparator;
  // Size messages name the file as REDIZOVOD plus the platform separator plus the name, not by the
  // full path that read failures use.
  EXPECT_EQ(diagnostics_.lines,
            (Lines{in_directory + "5551234-2005.QTA: 100 bytes, not 1464; the missing days "
                                  "count as 0",
                   in_directory + "5551234-2006.QTA: 1504 bytes, not 1464; the bytes past "
                                  "1464 are ignored"}));
}

// Every size but the full year's is told, once per file read, on the
// diagnostics only; the counters are read as ever.
TEST_F(QuotaFilesTest, ACounterFileOfAnotherSizeThanAYearsIsToldOnce) {
  // Each case uses a new year, so the files of earlier cases stay on disk but are never read
  // again.
  MakeQuotaDirectory();
  const std::string in_directory = std::string("REDIZOVOD") + platform::kPathSeparator;
  struct Case {
    std::size_t size;
    // Expected diagnostic text for this size, or nullptr when the size is exactly a full year and
    // nothing is reported.
    const char* told;  // after "REDIZOVOD/<name>: "; nullptr: nothing
  };
  const Case cases[] = {
      {0, "0 bytes, not 1464; the missing days count as 0"},
      {1, "1 bytes, not 1464; the missing days count as 0"},
      {1463, "1463 bytes, not 1464; the missing days count as 0"},
      {1464, nullptr},
      {1465, "1465 bytes, not 1464; the bytes past 1464 are ignored"},
      {100000, "100000 bytes, not 1464; the bytes past 1464 are ignored"},
  };
  int year = 2001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "5551234-" + std::to_string(year) + ".QTA";
    std::string bytes = QuotaFileBytes({{0, 7}});
    // Shrinks or pads the one-counter file with 0x01 bytes. Even 1 byte must still give 7 for
    // counter 0, so a counter cut short is read from the bytes that remain. Only the 0-byte file
    // gives 0.
    bytes.resize(c.size, '\x01');
    WriteFile(Quota(name), bytes);
    // A fresh QuotaFiles and cleared diagnostics per case check that each read reports once, with
    // nothing carried from the case before.
    diagnostics_.lines.clear();
    QuotaFiles quota_files(environment_, diagnostics_);
    QuotaCounters counters;
    ASSERT_EQ(quota_files.ReadQuotaFile("5551234", year, &counters), QuotaFileRead::kRead);
    EXPECT_EQ(counters[0], c.size == 0 ? 0u : 7u);
    EXPECT_EQ(diagnostics_.lines,
              c.told == nullptr ? Lines() : Lines{in_directory + name + ": " + c.told});
    ++year;
  }
}

TEST_F(QuotaFilesTest, OnlyRegularFilesAreReadAnythingElseIsMissingAndSilent) {
  MakeQuotaDirectory();
  TempDir outside;
  // A readable counter file outside the quota directory; links at 2003 and 2007 point at it, and
  // its 42 must never show up.
  WriteFile(outside.File("secret.QTA"), QuotaFileBytes({{0, 42}}));
  ASSERT_TRUE(platform::MakeDirectory(Quota("5551234-2001.QTA").c_str()));
  struct Case {
    int year;
    const char* what;
  };
  std::vector<Case> cases = {{2001, "a directory"}};
  // A FIFO is added only where one can be made. Opening it for reading would block with no writer,
  // so a hang here means the code opened it.
  if (testing::MakeFifoAt(Quota("5551234-2002.QTA"))) {
    cases.push_back({2002, "a FIFO (no hang)"});
  }
  if (testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr) {
    ASSERT_TRUE(testing::MakeSymlink(outside.File("secret.QTA"), Quota("5551234-2003.QTA")));
    // Links to a device, a directory, a missing target and, at 142, a relative link to another
    // link must all count as no file.
    ASSERT_TRUE(testing::MakeSymlink("/dev/zero", Quota("5551234-2004.QTA")));
    ASSERT_TRUE(testing::MakeSymlink(outside.path(), Quota("5551234-2005.QTA")));
    ASSERT_TRUE(testing::MakeSymlink(outside.File("gone"), Quota("5551234-2006.QTA")));
    ASSERT_TRUE(testing::MakeSymlink("5551234-2003.QTA", Quota("5551234-2007.QTA")));
    cases.insert(cases.end(), {{2003, "a link to a file outside"},
                               {2004, "a link to a device"},
                               {2005, "a link to a directory"},
                               {2006, "a dangling link"},
                               {2007, "a link to a link"}});
  }
  QuotaFiles quota_files(environment_, diagnostics_);
  for (const auto& c : cases) {
    // Zero-initialized, so a refused file must leave counter 0 at 0. Refusals also stay silent, as
    // the final diagnostics check shows.
    QuotaCounters counters{};
    EXPECT_EQ(quota_files.ReadQuotaFile("5551234", c.year, &counters),
              QuotaFileRead::kMissing)
        << c.what;
    EXPECT_EQ(counters[0], 0u) << c.what;
  }
  EXPECT_EQ(diagnostics_.lines, Lines());
}

TEST_F(QuotaFilesTest, TheQuotaDirectoryMayBeALink) {
  SKIP_WITHOUT(kSymbolicLinks);
  TempDir other_disk;
  WriteFile(other_disk.File("5551234-2004.QTA"), QuotaFileBytes({{3, 7}}));
  // The quota directory is itself a link to another directory. Listing, reading and deleting must
  // all work through it, and deletion removes the file in the target.
  ASSERT_TRUE(testing::MakeSymlink(other_disk.path().c_str(), dir_.File("REDIZOVOD").c_str()));
  QuotaFiles quota_files(environment_, diagnostics_);
  // The index takes the clock year (2026) as its upper bound; YearsOf returns the years that have
  // a file for the phone.
  CounterFileIndex index(quota_files, 2026);
  std::vector<int> years;
  ASSERT_TRUE(index.YearsOf("5551234", &years));
  EXPECT_EQ(years, std::vector<int>{2004});
  QuotaCounters counters{};
  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[3], 7u);
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5551234"));
  EXPECT_FALSE(Exists(other_disk.File("5551234-2004.QTA")));
}

TEST_F(QuotaFilesTest, FilesThatCannotBeReadAreReportedOneLineEach) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  const std::string path = Quota("5551234-2004.QTA");
  // Each case arms one fault at a stat, open or read point with an errno, and expects kFailed plus
  // one line ending in that errno's standard message.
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
    // The armed fault is cleared at 200 after each case, so a fault the code did not trigger
    // cannot spill into the next case.
    platform::InjectFault(c.point, 1, c.error);
    QuotaCounters counters;
    EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters),
              QuotaFileRead::kFailed)
        << c.reason;
    EXPECT_EQ(diagnostics.lines,
              Lines{"quota file " + path + ": cannot read: " + c.reason});
    platform::ClearFaults();
  }
  // Mode 0 blocks a real open only where permission bits are enforced and the user is not the
  // administrator, so this part is conditional.
  if (testing::PermissionsApply()) {  // not for the administrator, nor on Windows
    ASSERT_TRUE(testing::ChangeMode(path.c_str(), 0));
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
  // Prefilled with a bogus year so the check below shows YearsOf replaces the vector's contents
  // instead of appending.
  std::vector<int> years = {1};
  EXPECT_TRUE(CounterFileIndex(quota_files, 2026).YearsOf("5551234", &years));
  // A missing quota directory is not an error: YearsOf returns true with no years and reports
  // nothing.
  EXPECT_EQ(years, std::vector<int>());  // no directory: no files
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  // Files not named "-<year>.QTA" must not be listed as years.
  WriteFile(Quota("5551234-QUOTA.ERR"), "x");
  CounterFileIndex index(quota_files, 2026);
  // The first YearsOf call, for an unrelated phone, takes the directory listing; later calls on
  // the same index reuse it.
  ASSERT_TRUE(index.YearsOf("5550000", &years));  // the listing
  WriteFile(Quota("5551234-2005.QTA"), QuotaFileBytes({{0, 1}}));  // after the listing
  // The 2005 file was written after the listing, so only 2004 appears. The listing decides which
  // years are later opened.
  ASSERT_TRUE(index.YearsOf("5551234", &years));
  EXPECT_EQ(years, std::vector<int>{2004});

  // Names are matched as the file system matches them: exactly on POSIX,
  // without regard to case on Windows.
  WriteFile(Quota("abc-2004.QTA"), QuotaFileBytes({{0, 1}}));
  // A fresh index per phone forces a new listing, so the abc-2004 file written above is seen.
  for (const char* phone : {"ABC", "abc"}) {
    CounterFileIndex again(quota_files, 2026);
    ASSERT_TRUE(again.YearsOf(phone, &years));
    EXPECT_EQ(years, std::string(phone) == "abc" || testing::FileNamesIgnoreCase()
                         ? std::vector<int>{2004}
                         : std::vector<int>())
        << phone;
  }
  EXPECT_EQ(diagnostics_.lines, Lines());
}

TEST_F(QuotaFilesTest, ADirectoryThatCannotBeListedIsReportedAndHoldsNoNames) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  QuotaFiles quota_files(environment_, diagnostics_);
  std::vector<int> years;
  // A first, fault-free index shows the file is listable, so the failure below comes from the
  // injected fault alone.
  ASSERT_TRUE(CounterFileIndex(quota_files, 2026).YearsOf("5551234", &years));
  EXPECT_EQ(years, std::vector<int>{2004});
  CounterFileIndex index(quota_files, 2026);
  // The directory listing reads through the kFileRead fault point, so this makes the listing fail
  // with EACCES.
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EACCES);
  EXPECT_FALSE(index.YearsOf("5551234", &years));
  EXPECT_EQ(years, std::vector<int>());
  // The failed listing is remembered: a second phone also gets false, and no second diagnostic is
  // emitted.
  EXPECT_FALSE(index.YearsOf("5551235", &years));  // not listed again
  EXPECT_EQ(diagnostics_.lines,
            Lines{"quota file " + dir_.File("REDIZOVOD") + ": cannot read: Permission denied"});
}

TEST_F(QuotaFilesTest, PhoneNumbersNeverLeaveTheQuotaDirectory) {
  MakeQuotaDirectory();
  // These files sit in dir_, the quota directory's parent, which "../5551234" would reach if a
  // phone number could carry a path.
  WriteFile(dir_.File("5551234-2004.QTA"), QuotaFileBytes({{0, 1}}));
  WriteFile(dir_.File("5551234-QUOTA.ERR"), "x");
  QuotaFiles quota_files(environment_, diagnostics_);
  QuotaCounters counters;
  // A POSIX parent step, a Windows parent step and a drive prefix must each read as kMissing.
  // Deletion returns true and touches nothing outside.
  for (const char* phone : {"../5551234", "..\\5551234", "c:5551234"}) {
    EXPECT_EQ(quota_files.ReadQuotaFile(phone, 2004, &counters),
              QuotaFileRead::kMissing)
        << phone;
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(phone)) << phone;
  }
  EXPECT_TRUE(Exists(dir_.File("5551234-2004.QTA")));
  EXPECT_TRUE(Exists(dir_.File("5551234-QUOTA.ERR")));
}

// Phone numbers that differ only in a letter outside ASCII are two users of
// the store. Where the file system folds the case of such letters too
// (Windows), their quota files would be one file: neither has any, so no
// user ever reads or deletes another's counters. A phone number that is not
// UTF-8 names no file there either.
TEST_F(QuotaFilesTest, UsersTheFileSystemCannotTellApartHaveNoQuotaFiles) {
  const std::string lower = "555\xC3\xA9";  // e acute
  const std::string upper = "555\xC3\x89";  // E acute
  MakeQuotaDirectory();
  WriteFile(Quota(lower + "-2004.QTA"), QuotaFileBytes({{0, 7}}));
  QuotaFiles quota_files(environment_, diagnostics_);
  // The years the listing gives the user `phone`.
  auto listed_years = [&](const std::string& phone) {
    std::vector<int> years;
    EXPECT_TRUE(CounterFileIndex(quota_files, 2026).YearsOf(phone.c_str(), &years));
    return years;
  };
  QuotaCounters counters{};
  if (testing::FileNamesIgnoreCase()) {
    // On a case-ignoring file system, both accented forms and the invalid UTF-8 byte 0xFF name no
    // quota files. Listing, reading and deleting find nothing, and the existing file survives.
    for (const std::string& phone : {lower, upper, std::string("555\xFF")}) {
      EXPECT_FALSE(PhoneNamesQuotaFiles(phone.c_str())) << phone;
      EXPECT_EQ(listed_years(phone), std::vector<int>()) << phone;
      EXPECT_EQ(quota_files.ReadQuotaFile(phone.c_str(), 2004, &counters),
                QuotaFileRead::kMissing)
          << phone;
      EXPECT_TRUE(quota_files.DeleteQuotaFiles(phone.c_str())) << phone;
    }
    EXPECT_TRUE(Exists(Quota(lower + "-2004.QTA")));  // left alone
  } else {
    // Where names are case-sensitive, the two phones are distinct users: only the lowercase one
    // sees, reads and deletes the 2004 file.
    EXPECT_TRUE(PhoneNamesQuotaFiles(lower.c_str()));
    EXPECT_TRUE(PhoneNamesQuotaFiles(upper.c_str()));
    EXPECT_EQ(listed_years(upper), std::vector<int>());
    EXPECT_EQ(listed_years(lower), std::vector<int>{2004});
    EXPECT_EQ(quota_files.ReadQuotaFile(upper.c_str(), 2004, &counters),
              QuotaFileRead::kMissing);
    ASSERT_EQ(quota_files.ReadQuotaFile(lower.c_str(), 2004, &counters),
              QuotaFileRead::kRead);
    EXPECT_EQ(counters[0], 7u);
    // Deleting the uppercase user must leave the lowercase user's file in place.
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(upper.c_str()));
    EXPECT_TRUE(Exists(Quota(lower + "-2004.QTA")));
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(lower.c_str()));
    EXPECT_FALSE(Exists(Quota(lower + "-2004.QTA")));
  }
  EXPECT_EQ(diagnostics_.lines, Lines());
}

TEST_F(QuotaFilesTest, DeletesEveryYearFrom2000ThroughTheLocalYear) {
  // 1999 lies below the fixed lower bound of 2000, and 2100 lies above every clock year but the
  // last case.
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
    // A fresh directory per case, since each deletion changes what is on disk.
    TempDir dir;
    ASSERT_TRUE(platform::MakeDirectory(dir.File("REDIZOVOD").c_str()));
    for (int year : file_years) {
      WriteFile(dir.File("REDIZOVOD/5551234-" + std::to_string(year) + ".QTA"), "x");
    }
    WriteFile(dir.File("REDIZOVOD/5551234-QUOTA.ERR"), "x");
    // Another phone's file for a deleted year, which must survive.
    WriteFile(dir.File("REDIZOVOD/5559999-2004.QTA"), "x");
    FakeEnvironment environment(dir.File("qiractl"), c.clock_year);
    EXPECT_TRUE(QuotaFiles(environment, diagnostics_).DeleteQuotaFiles("5551234"));

    for (int year : file_years) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), year) != c.kept.end();
      EXPECT_EQ(Exists(dir.File("REDIZOVOD/5551234-" + std::to_string(year) + ".QTA")),
                kept)
          << "clock " << c.clock_year << ", file of " << year;
    }
    // The QUOTA.ERR file is deleted whatever the clock year, even when no year is.
    EXPECT_FALSE(Exists(dir.File("REDIZOVOD/5551234-QUOTA.ERR"))) << c.clock_year;
    EXPECT_TRUE(Exists(dir.File("REDIZOVOD/5559999-2004.QTA")));
  }
  // Years with no file are skipped without a diagnostic and without making deletion return false.
  EXPECT_EQ(diagnostics_.lines, Lines());  // missing years are passed over
}

TEST_F(QuotaFilesTest, DeleteRemovesALinkNotWhatItPointsTo) {
  SKIP_WITHOUT(kSymbolicLinks);
  MakeQuotaDirectory();
  TempDir outside;
  WriteFile(outside.File("keep.QTA"), "x");
  // The year file is a link to a file outside the quota directory; deleting must remove only the
  // link.
  ASSERT_TRUE(testing::MakeSymlink(outside.File("keep.QTA").c_str(), Quota("5551234-2004.QTA").c_str()));
  QuotaFiles quota_files(environment_, diagnostics_);
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5551234"));
  EXPECT_FALSE(Exists(Quota("5551234-2004.QTA")));
  EXPECT_TRUE(Exists(outside.File("keep.QTA")));
}

TEST_F(QuotaFilesTest, FilesThatCannotBeDeletedAreReportedAndTheRestDeleted) {
  MakeQuotaDirectory();
  WriteFile(Quota("5551234-2000.QTA"), "x");
  // A directory under a year-file name cannot be removed as a file, which gives the "Is a
  // directory" line.
  ASSERT_TRUE(platform::MakeDirectory(Quota("5551234-2004.QTA").c_str()));
  WriteFile(Quota("5551234-2005.QTA"), "x");
  WriteFile(Quota("5551234-QUOTA.ERR"), "x");
  QuotaFiles quota_files(environment_, diagnostics_);
  // One armed remove fault fails the first removal, the 2000 file. Deletion goes on past both
  // failures, removes 2005 and QUOTA.ERR, and returns false.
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

  // The administrator deletes from any directory; Windows has no such bits.
  if (!testing::PermissionsApply()) return;
  WriteFile(Quota("5551234-2006.QTA"), "x");
  // A read-only quota directory makes every removal in it fail with Permission denied.
  ASSERT_TRUE(testing::ChangeMode(dir_.File("REDIZOVOD").c_str(), 0555));
  CollectedDiagnostics diagnostics;
  EXPECT_FALSE(QuotaFiles(environment_, diagnostics).DeleteQuotaFiles("5551234"));
  // Write permission is restored before the checks so the directory is writable again whatever
  // they find.
  testing::ChangeMode(dir_.File("REDIZOVOD"), 0755);
  EXPECT_TRUE(Exists(Quota("5551234-2006.QTA")));
  // Other lines may also appear for the remaining files, so this only checks that the 2006 line is
  // among them.
  EXPECT_NE(std::find(diagnostics.lines.begin(), diagnostics.lines.end(),
                      "quota file " + Quota("5551234-2006.QTA") +
                          ": cannot delete: Permission denied"),
            diagnostics.lines.end());
}

TEST_F(QuotaFilesTest, ADirectoryMadeByTheAdministratorBelongsToTheDirectorysOwner) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs the administrator's rights";
  // The program's directory is given to user and group 65534, so the directory the administrator
  // creates should take that owner and group.
  ASSERT_TRUE(testing::ChangeOwner(dir_.path().c_str(), 65534, 65534));
  QuotaFiles(environment_, diagnostics_).EnsureQuotaDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(testing::FsPath(dir_.File("REDIZOVOD"))));
  EXPECT_EQ(testing::OwnerOf(dir_.File("REDIZOVOD")), 65534);
  EXPECT_EQ(testing::GroupOf(dir_.File("REDIZOVOD")), 65534);

  // An existing directory is left as it is.
  TempDir own;
  FakeEnvironment environment(own.File("qiractl"), 2026);
  ASSERT_TRUE(platform::MakeDirectory(own.File("REDIZOVOD").c_str()));
  ASSERT_TRUE(testing::ChangeOwner(own.path().c_str(), 65534, 65534));
  QuotaFiles(environment, diagnostics_).EnsureQuotaDirectory();
  // An existing quota directory keeps the administrator as owner (0); only a newly made one is
  // handed over.
  EXPECT_EQ(testing::OwnerOf(own.File("REDIZOVOD")), 0);
}

// The quota directory is found once in a run: renamed and replaced by a link
// to another directory while the run goes on, it is still the directory
// whose files are read, listed and deleted.
TEST_F(QuotaFilesTest, TheRunKeepsTheQuotaDirectoryItFoundFirst) {
  SKIP_WITHOUT(kSymbolicLinks);
  MakeQuotaDirectory();
  TempDir elsewhere;
  for (const char* name : {"5551234-2004.QTA", "5551234-2005.QTA", "5551234-QUOTA.ERR"}) {
    WriteFile(Quota(name), QuotaFileBytes({{0, 5}}));
    WriteFile(elsewhere.File(name), QuotaFileBytes({{0, 99}}));
  }
  WriteFile(elsewhere.File("5550000-2004.QTA"), QuotaFileBytes({{0, 99}}));
  QuotaFiles quota_files(environment_, diagnostics_);
  std::vector<int> years;
  // This listing makes the QuotaFiles find its directory before the swap below.
  ASSERT_TRUE(CounterFileIndex(quota_files, 2026).YearsOf("5551234", &years));
  // The original directory is renamed and a link to elsewhere takes its name. The reads, listings
  // and deletes that follow must still go to the renamed directory.
  std::filesystem::rename(testing::FsPath(dir_.File("REDIZOVOD")),
                          testing::FsPath(dir_.File("REDIZOVOD.old")));
  ASSERT_TRUE(testing::MakeSymlink(elsewhere.path(), dir_.File("REDIZOVOD")));

  QuotaCounters counters{};
  ASSERT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[0], 5u);
  // elsewhere has a 5550000 file, so an empty result shows the listing used the first directory.
  ASSERT_TRUE(CounterFileIndex(quota_files, 2026).YearsOf("5550000", &years));
  EXPECT_EQ(years, std::vector<int>());
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5551234"));
  // Deletion emptied the renamed directory, and elsewhere still holds all four of its files.
  EXPECT_EQ(Entries(dir_.File("REDIZOVOD.old")), Lines());
  EXPECT_EQ(Entries(elsewhere.path()),
            (Lines{"5550000-2004.QTA", "5551234-2004.QTA", "5551234-2005.QTA",
                   "5551234-QUOTA.ERR"}));
  EXPECT_EQ(diagnostics_.lines, Lines());
}

// Run by root, the tool follows a quota directory that is a link only when
// root owns the link: the program's directory may belong to the server's
// account, whose link would aim root's reads and deletions anywhere. A
// refused directory cannot be read, and says so once.
TEST_F(QuotaFilesTest, TheAdministratorFollowsNoQuotaDirectoryLinkOfAnotherUser) {
  SKIP_WITHOUT(kSymbolicLinks);
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "the rule is for the administrator";
  TempDir elsewhere;
  WriteFile(elsewhere.File("5551234-2004.QTA"), QuotaFileBytes({{0, 99}}));
  WriteFile(elsewhere.File("5551234-QUOTA.ERR"), "x");
  const std::string link = dir_.File("REDIZOVOD");
  ASSERT_TRUE(testing::MakeSymlink(elsewhere.path(), link));
  // The link itself is given to user 65534. As administrator the code must refuse to follow it for
  // listing, reading and deleting.
  ASSERT_TRUE(testing::ChangeOwner(link, 65534, 65534, false));

  QuotaFiles quota_files(environment_, diagnostics_);
  std::vector<int> years;
  EXPECT_FALSE(CounterFileIndex(quota_files, 2026).YearsOf("5551234", &years));
  QuotaCounters counters{};
  EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kFailed);
  EXPECT_EQ(counters[0], 0u);
  EXPECT_FALSE(quota_files.DeleteQuotaFiles("5551234"));
  // The refusal yields one line for the whole run, though three operations hit it.
  EXPECT_EQ(diagnostics_.lines, Lines{link + ": cannot use: a link owned by nobody"});
  EXPECT_EQ(Entries(elsewhere.path()),
            (Lines{"5551234-2004.QTA", "5551234-QUOTA.ERR"}));

  // The same link made root's is followed.
  ASSERT_TRUE(testing::ChangeOwner(link, 0, 0, false));
  CollectedDiagnostics diagnostics;
  QuotaFiles followed(environment_, diagnostics);
  ASSERT_EQ(followed.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kRead);
  EXPECT_EQ(counters[0], 99u);
  EXPECT_TRUE(followed.DeleteQuotaFiles("5551234"));
  EXPECT_EQ(Entries(elsewhere.path()), Lines());
  EXPECT_EQ(diagnostics.lines, Lines());
}

// A quota directory that cannot be opened is reported once in the run, not
// once per file or per user.
TEST_F(QuotaFilesTest, AQuotaDirectoryThatCannotBeOpenedIsReportedOnce) {
  SKIP_WITHOUT(kSymbolicLinks);
  // A link that points to itself, so opening the quota directory fails with too many levels of
  // links.
  ASSERT_TRUE(testing::MakeSymlink(dir_.File("REDIZOVOD"), dir_.File("REDIZOVOD")));
  QuotaFiles quota_files(environment_, diagnostics_);
  std::vector<int> years;
  EXPECT_FALSE(CounterFileIndex(quota_files, 2026).YearsOf("5551234", &years));
  QuotaCounters counters{};
  // Repeated reads and deletes for two phones each fail, yet the checks below expect only the one
  // line from the first attempt.
  for (const char* phone : {"5551234", "5550000"}) {
    EXPECT_EQ(quota_files.ReadQuotaFile(phone, 2004, &counters), QuotaFileRead::kFailed);
    EXPECT_FALSE(quota_files.DeleteQuotaFiles(phone));
  }
  EXPECT_EQ(diagnostics_.lines,
            Lines{"quota file " + dir_.File("REDIZOVOD") +
                  ": cannot read: Too many levels of symbolic links"});
}

TEST(QuotaFilesPathTest, PathsThatDoNotFitNameNoFile) {
  // With 4080 'd' characters, the path of the 2004 quota file is 1 + 4080 + 1 + 9 + 1 + 16 = 4108
  // characters.
  std::string deep = "/" + std::string(4080, 'd') + "/qiractl";
  FakeEnvironment environment(deep, 2026);
  CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment, diagnostics);
  QuotaCounters counters;
  // A quota file path that does not fit is treated as no file. Reading gives kMissing, deletion
  // returns true, and EnsureQuotaDirectory just returns.
  EXPECT_EQ(quota_files.ReadQuotaFile("5551234", 2004, &counters), QuotaFileRead::kMissing);
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5551234"));
  quota_files.EnsureQuotaDirectory();

  // Here the program path itself is past 5000 characters; reading must still give kMissing.
  FakeEnvironment too_deep("/" + std::string(5000, 'd') + "/qiractl", 2026);
  EXPECT_EQ(QuotaFiles(too_deep, diagnostics).ReadQuotaFile("5551234", 2004, &counters),
            QuotaFileRead::kMissing);
}

TEST(LeapYearTest, EveryFourthYear) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2004));
  // 2100 counts as a leap year: the rule tested is divisibility by four alone, with no century
  // case.
  EXPECT_TRUE(IsLeapYear(2100));
  EXPECT_FALSE(IsLeapYear(2005));
  EXPECT_FALSE(IsLeapYear(2026));
}

}  // namespace
}  // namespace qira
