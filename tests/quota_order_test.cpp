// Counter files matched to users in the store's key order: the report and
// the deletes over a quota directory built so that the byte order of the
// file names is not the order of the phone numbers (a phone that holds "-",
// "+" before "-", letters of both cases, "_" between the capitals and the
// small letters), with names that look like counter files and are not.
// Each is held to what the tool did before it listed the directory: the
// report to one that tries every year of every user by name, the deletes to
// deleting every year's name and the error file's.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "reports/quota_report.h"
#include "store_engines.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::CollectedDiagnostics;
using testing::Engine;
using testing::FakeEnvironment;
using testing::QuotaFileBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

constexpr int kYear = 2026;

// The store's users: each trap, and users without files between them.
const char* const kPhones[] = {
    "555",   "555-1", "555-1-2", "555-2004", "555+1", "555A",     "555b", "555_",
    "555~",  "-555",  "555-",    "5551",     "55",    "555.1",    "ABC",  "abd",
    "Abe",   "554",   "556",     "555-0",    "5550",  "555\xC3\xA9", "a/b", "5551-2"};

// Counter files and things that look like them; each file counts its own
// number on 1 January, so the report shows which file it read.
const char* const kNames[] = {
    "555-2000.QTA",    "555-2004.QTA",      "555-2026.QTA",      "555-2027.QTA",
    "555-1999.QTA",    "555-02004.QTA",     "555-2004.qta",      "555-1-2004.QTA",
    "555-1-2-2005.QTA", "555-2004-2005.QTA", "555-2004-2004.QTA", "555+1-2004.QTA",
    "555A-2004.QTA",   "555a-2005.QTA",     "555b-2004.QTA",     "555B-2006.QTA",
    "555_-2004.QTA",   "555~-2010.QTA",     "-555-2004.QTA",     "555--2004.QTA",
    "5551-2004.QTA",   "55-2004.QTA",       "555.1-2004.QTA",    "555\xC3\xA9-2004.QTA",
    "ABC-2004.QTA",    "abc-2005.QTA",      "abd-2004.QTA",      "ABE-2004.QTA",
    "-2004.QTA",       "555-.QTA",          "555-abcd.QTA",      "5552004.QTA",
    "555-2004.QTA.bak", "555-20O4.QTA",     "nouser-2004.QTA",   "5551-2-2001.QTA",
    "555-QUOTA.ERR",   "555-1-QUOTA.ERR",   "555a-QUOTA.ERR",    "555-2004-QUOTA.ERR"};

class QuotaOrderTest : public ::testing::TestWithParam<Engine> {
 protected:
  QuotaOrderTest() : environment_(dir_.File("qiractl"), kYear) {}
  ~QuotaOrderTest() override { platform::ClearFaults(); }

  void SetUp() override {
    store_ = GetParam().open(dir_);
    ASSERT_NE(store_, nullptr);
    std::vector<store::Change> changes;
    for (const char* phone : kPhones) {
      changes.push_back({store::ChangeKind::kAdd, testing::MakeRecord(phone, "")});
    }
    std::vector<store::ChangeOutcome> outcomes;
    ASSERT_TRUE(store_->Apply(changes, store::ApplyLimits(), &outcomes).ok());
    ASSERT_TRUE(platform::MakeDirectory(dir_.File("REDIZOVOD").c_str()));
    std::uint32_t number = 1;
    for (const char* name : kNames) {
      WriteFile(Quota(name), QuotaFileBytes({{0, number++}}));
    }
    WriteFile(Quota("555-2001.QTA"), QuotaFileBytes({{0, number++}}, 100));  // short
    // A directory where a counter file would be counts as none.
    ASSERT_TRUE(platform::MakeDirectory(Quota("555-2008.QTA").c_str()));
  }

  // The deletes' fixture: no directory where a counter file would be (its
  // delete fails, and says so, either way).
  void RemoveTheDirectory() {
    std::filesystem::remove(testing::FsPath(Quota("555-2008.QTA")));
  }

  std::string Quota(const std::string& name) const {
    return dir_.File("REDIZOVOD/" + name);
  }

  // The users as the store walks them.
  std::vector<UserRecord> Users() {
    std::unique_ptr<store::UserWalk> walk;
    EXPECT_TRUE(store_->NewWalk(&walk).ok());
    std::vector<UserRecord> users;
    for (; walk->Valid(); walk->Next()) users.push_back(walk->record());
    EXPECT_TRUE(walk->status().ok());
    return users;
  }

  // The report as the tool wrote it before it listed the quota directory:
  // every user's every year tried by name.
  std::string ReportByName(CollectedDiagnostics& diagnostics) {
    QuotaFiles quota_files(environment_, diagnostics);
    const std::string path = dir_.File("by_name.txt");
    OutputFile output(platform::CreateOrReplaceFile(path.c_str()));
    for (const UserRecord& user : Users()) {
      output.Print(kUserHeading, user.phone, user.alias);
      for (int year = kFirstQuotaYear; year <= kYear; ++year) {
        QuotaCounters counters;
        if (quota_files.ReadQuotaFile(user.phone, year, &counters) == QuotaFileRead::kRead) {
          WriteQuotaYear(counters, year, output);
        }
      }
    }
    EXPECT_EQ(output.Finish(), 0);
    return ReadFile(path);
  }

  std::string Report(CollectedDiagnostics& diagnostics) {
    QuotaFiles quota_files(environment_, diagnostics);
    const std::string path = dir_.File("report.txt");
    const std::string quota_directory = dir_.File("REDIZOVOD");
    int status = -1;
    std::string printed = testing::CaptureOutput([&](std::FILE* console) {
      status = WriteQuotaReport(path.c_str(), quota_directory.c_str(), quota_files,
                                *store_, diagnostics, console);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, "");
    return ReadFile(path);
  }

  TempDir dir_;
  FakeEnvironment environment_;
  std::unique_ptr<store::UserStore> store_;
};

TEST_P(QuotaOrderTest, TheReportIsTheOneThatTriesEveryYearByName) {
  CollectedDiagnostics by_name_lines;
  const std::string by_name = ReportByName(by_name_lines);
  CollectedDiagnostics lines;
  platform::ClearFaults();
  const std::string report = Report(lines);
  EXPECT_EQ(report, by_name);
  EXPECT_EQ(lines.lines, by_name_lines.lines);  // the short file, told once
  EXPECT_EQ(lines.lines.size(), 1u);
  // Only files that exist are opened: none for the years without one.
  const int opened = platform::FaultCalls(platform::FaultPoint::kFileOpen);
  EXPECT_LE(opened, 40);
  // The traps were met: the files of phones that hold "-" and of the
  // phone that looks like a year's file were read for their own users.
  for (const char* line : {"--- User 555-1 () ---\r\nJanuary 1, 2004 -- 8 messages\r\n",
                           "--- User 555-1-2 () ---\r\nJanuary 1, 2005 -- 9 messages\r\n",
                           "--- User 555-2004 () ---\r\nJanuary 1, 2004 -- 11 messages\r\n",
                           "--- User 555+1 () ---\r\nJanuary 1, 2004 -- 12 messages\r\n",
                           "--- User 555_ () ---\r\nJanuary 1, 2004 -- 17 messages\r\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line;
  }
}

// However small the window of names, the index gives every user the same
// years, in the store's order and out of it (asked out of order, it starts
// its listing over).
TEST_P(QuotaOrderTest, EveryWindowGivesEachUserTheYearsOfItsFiles) {
  QuotaFiles quota_files(environment_, testing::NullDiagnostics());
  std::vector<UserRecord> users = Users();
  std::vector<std::vector<int>> expected;
  for (const UserRecord& user : users) {
    std::vector<int> years;
    for (int year = kFirstQuotaYear; year <= kYear; ++year) {
      QuotaCounters counters;
      if (quota_files.ReadQuotaFile(user.phone, year, &counters) == QuotaFileRead::kRead) {
        years.push_back(year);
      }
    }
    expected.push_back(years);
  }
  for (std::size_t window : {std::size_t{1}, std::size_t{40}, std::size_t{100},
                             CounterFileIndex::kDefaultWindowBytes}) {
    for (bool reversed : {false, true}) {
      CounterFileIndex index(quota_files, kYear, window);
      for (std::size_t n = 0; n < users.size(); ++n) {
        const std::size_t i = reversed ? users.size() - 1 - n : n;
        std::vector<int> years;
        ASSERT_TRUE(index.YearsOf(users[i].phone, &years));
        // The directory "555-2008.QTA" is listed but holds no counters.
        std::erase_if(years, [&](int year) {
          return std::string(users[i].phone) == "555" && year == 2008;
        });
        EXPECT_EQ(years, expected[i]) << users[i].phone << ", window " << window
                                      << (reversed ? ", reversed" : "");
      }
    }
  }
}

// The names that the deletes of `phones` removed before they listed the
// directory: every year's name and the error file's, as the file system
// finds them.
Lines DeletedByName(const Lines& entries, const std::vector<std::string>& phones) {
  Lines kept;
  for (const std::string& entry : entries) {
    bool deleted = false;
    for (const std::string& phone : phones) {
      if (!PhoneNamesQuotaFiles(phone.c_str())) continue;
      std::vector<std::string> names = {testing::Printed(kQuotaErrorFileNameFormat,
                                                         phone.c_str())};
      for (int year = kFirstQuotaYear; year <= kYear; ++year) {
        names.push_back(testing::Printed(kQuotaFileNameFormat, phone.c_str(), year));
      }
      for (const std::string& name : names) {
        deleted = deleted || platform::FileNameKey(name.c_str()) ==
                                 platform::FileNameKey(entry.c_str());
      }
    }
    if (!deleted) kept.push_back(entry);
  }
  return kept;
}

// After its first deletes, a run lists the quota directory once and deletes
// only the files it found: exactly those it deleted by name before, and a
// user without files costs no call at all.
TEST_P(QuotaOrderTest, DeletesRemoveWhatDeletingEveryNameRemoved) {
  RemoveTheDirectory();
  CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment_, diagnostics);
  // The first deletes go by name; these users have no files.
  for (int i = 0; i < QuotaFiles::kDeletesBeforeListing; ++i) {
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(("900" + std::to_string(i)).c_str()));
  }
  const Lines before = testing::Entries(dir_.File("REDIZOVOD"));
  std::vector<std::string> phones(std::begin(kPhones), std::end(kPhones));
  phones.push_back("555a");  // another spelling of a user's phone, as a line may give
  platform::ClearFaults();
  EXPECT_TRUE(quota_files.DeleteQuotaFiles("5559999"));  // lists the directory
  EXPECT_EQ(platform::FaultCalls(platform::FaultPoint::kFileRemove), 0);
  // A file made after the listing is left, as one made after a delete is.
  WriteFile(Quota("555-2010.QTA"), QuotaFileBytes({{0, 1}}));
  for (const std::string& phone : phones) {
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(phone.c_str())) << phone;
  }
  Lines expected = DeletedByName(before, phones);
  expected.push_back("555-2010.QTA");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::Entries(dir_.File("REDIZOVOD")), expected);
  EXPECT_EQ(diagnostics.lines, Lines());
  // One call a file deleted; where names ignore case, "555a" asks again
  // for the three files that "555A" deleted (555A-2004.QTA, 555a-2005.QTA,
  // 555a-QUOTA.ERR), as deleting by name did.
  const std::size_t asked_again = testing::FileNamesIgnoreCase() ? 3 : 0;
  EXPECT_EQ(static_cast<std::size_t>(platform::FaultCalls(platform::FaultPoint::kFileRemove)),
            before.size() - (expected.size() - 1) + asked_again);
}

// A directory that cannot be listed for the deletes (no read permission) is
// one where every name is deleted as before, without a word.
TEST_P(QuotaOrderTest, DeletesInADirectoryThatCannotBeListedGoByName) {
  RemoveTheDirectory();
  CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment_, diagnostics);
  for (int i = 0; i < QuotaFiles::kDeletesBeforeListing; ++i) {
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(("900" + std::to_string(i)).c_str()));
  }
  const Lines before = testing::Entries(dir_.File("REDIZOVOD"));
  platform::InjectFault(platform::FaultPoint::kFileRead, 1, EACCES);
  for (const char* phone : {"555", "555-1", "555A"}) {
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(phone)) << phone;
  }
  EXPECT_EQ(testing::Entries(dir_.File("REDIZOVOD")),
            DeletedByName(before, {"555", "555-1", "555A"}));
  EXPECT_EQ(diagnostics.lines, Lines());
}

// A listed file that cannot be deleted is reported, and the others go.
TEST_P(QuotaOrderTest, AListedFileThatCannotBeDeletedIsReported) {
  RemoveTheDirectory();
  CollectedDiagnostics diagnostics;
  QuotaFiles quota_files(environment_, diagnostics);
  for (int i = 0; i <= QuotaFiles::kDeletesBeforeListing; ++i) {
    EXPECT_TRUE(quota_files.DeleteQuotaFiles(("900" + std::to_string(i)).c_str()));
  }
  platform::InjectFault(platform::FaultPoint::kFileRemove, 1, EACCES);
  EXPECT_FALSE(quota_files.DeleteQuotaFiles("555-1"));
  EXPECT_EQ(diagnostics.lines, Lines{"quota file " + Quota("555-1-2004.QTA") +
                                     ": cannot delete: Permission denied"});
  Lines left = testing::Entries(dir_.File("REDIZOVOD"));
  EXPECT_TRUE(std::count(left.begin(), left.end(), "555-1-2004.QTA"));
  EXPECT_FALSE(std::count(left.begin(), left.end(), "555-1-QUOTA.ERR"));
}

INSTANTIATE_TEST_SUITE_P(Engines, QuotaOrderTest, ::testing::ValuesIn(testing::StoreEngines()),
                         testing::EngineName);

}  // namespace
}  // namespace qira
