// The built executable never writes its output over one of its inputs:
// every spelling of the store file or of one of its companion files, of the
// import file, of the quota directory or of a file in it, and standard
// output that is one of them, is refused before anything is created,
// emptied or applied, with the reason on standard error.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::AllUsers;
using testing::Exists;
using testing::MakeRecord;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::TempDir;
using testing::WriteFile;

constexpr char kStore[] = "is the store";
constexpr char kStoreFile[] = "is one of the store's files";
constexpr const char* kCompanions[] = {"QIRAUSERS.DB-wal", "QIRAUSERS.DB-shm",
                                       "QIRAUSERS.DB-journal"};

class OutputProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.File("QIRAUSERS.DB");
    ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
    for (const UserRecord& user : {MakeRecord("5551234", "bob", "x", "y", 10, 20),
                                   MakeRecord("5559999", "eve")}) {
      ASSERT_TRUE(QIRAAddUser(&user));
    }
    QIRAUseStoreFile(nullptr);  // closed
    ASSERT_TRUE(testing::MakeDirectoryWithMode(dir_.File("sub").c_str(), 0755));
    links_ = testing::UnsupportedReason(testing::OsFeature::kSymbolicLinks) == nullptr;
    if (links_) {
      ASSERT_TRUE(testing::MakeSymlink("QIRAUSERS.DB", dir_.File("link")));
      ASSERT_TRUE(testing::MakeSymlink(dir_.path(), dir_.File("here")));
    }
  }
  void TearDown() override { QIRAUseStoreFile(nullptr); }

  // A spelling of the store or of a companion, as operands, and what the
  // refusal says it is.
  struct Spelling {
    std::vector<std::string> operand;
    const char* what;
  };
  std::vector<Spelling> Spellings() const {
    std::vector<Spelling> spellings = {
        {{"QIRAUSERS.DB"}, kStore},
        {{"./QIRAUSERS.DB"}, kStore},
        {{"sub/../QIRAUSERS.DB"}, kStore},
        {{"--", store_}, kStore},
    };
    if (links_) {
      spellings.push_back({{"link"}, kStore});
      spellings.push_back({{"here/QIRAUSERS.DB"}, kStore});
    }
    if (testing::FileNamesIgnoreCase()) {  // the same file on Windows
      spellings.push_back({{"qirausers.db"}, kStore});
      spellings.push_back({{"sub/../qirausers.db-WAL"}, kStoreFile});
    }
    for (const char* companion : kCompanions) {
      spellings.push_back({{companion}, kStoreFile});
      spellings.push_back({{"sub/../" + std::string(companion)}, kStoreFile});
      spellings.push_back({{"--", dir_.File(companion)}, kStoreFile});
    }
    return spellings;
  }

  // Runs every mode that writes a file onto every spelling; each is refused
  // with the fatal line, and the store and its companions are as they were.
  void ExpectEveryOutputRefused() {
    const std::string store_bytes = ReadFile(store_);
    std::vector<bool> companions_existed;
    for (const char* companion : kCompanions) {
      companions_existed.push_back(Exists(dir_.File(companion)));
    }
    for (const char* mode : {"-export", "-quotareport"}) {
      for (const Spelling& spelling : Spellings()) {
        std::vector<std::string> args = {mode};
        args.insert(args.end(), spelling.operand.begin(), spelling.operand.end());
        testing::RunResult result = RunQiractlIn(dir_, args);
        const std::string& operand = spelling.operand.back();
        std::string name = std::string(mode) + " " + operand;
        EXPECT_EQ(result.status, 255) << name;
        EXPECT_EQ(result.out, "Unable to open export file:  " + operand + "\a\r\n") << name;
        EXPECT_EQ(result.err, operand + ": " + spelling.what + "\r\n") << name;
      }
    }
    EXPECT_EQ(ReadFile(store_), store_bytes);
    for (std::size_t i = 0; i < std::size(kCompanions); ++i) {
      EXPECT_EQ(Exists(dir_.File(kCompanions[i])), companions_existed[i]) << kCompanions[i];
    }
    EXPECT_FALSE(Exists(dir_.File("REDIZOVOD")));  // no report got as far as the users
    ExpectUsersAsTheyWere();
  }

  // The store holds the two users of SetUp and nothing else.
  void ExpectUsersAsTheyWere() {
    ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
    std::vector<UserRecord> users = AllUsers();
    QIRAUseStoreFile(nullptr);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_STREQ(users[0].phone, "5551234");
    EXPECT_STREQ(users[1].alias, "eve");
  }

  // Expects a run refused before any line: status -1, `out` on standard
  // output and `err` on standard error.
  static void ExpectRefused(const testing::RunResult& result, const std::string& out,
                            const std::string& err, const std::string& name) {
    EXPECT_EQ(result.status, 255) << name;
    EXPECT_EQ(result.out, out) << name;
    EXPECT_EQ(result.err, err) << name;
  }

  TempDir dir_;
  std::string store_;
  bool links_ = false;  // symbolic links made
};

TEST_F(OutputProtectionTest, StoreAndCompanionsThatDoNotExistAreNeverOutputs) {
  // A store whose writer left no log files (a writer of an older version).
  for (const char* companion : kCompanions) {
    std::error_code ignored;
    std::filesystem::remove(testing::FsPath(dir_.File(companion)), ignored);
  }
  ExpectEveryOutputRefused();
}

TEST_F(OutputProtectionTest, StoreAndCompanionsInUseAreNeverOutputs) {
  // A reader holds the store open: its log and shared-memory files exist.
  ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
  UserRecord user;
  ASSERT_TRUE(QIRAFindUserRecord("5551234", &user));
  ASSERT_TRUE(Exists(dir_.File("QIRAUSERS.DB-wal")));
  ExpectEveryOutputRefused();
}

TEST_F(OutputProtectionTest, TheImportFileIsNeverAnOutput) {
  const std::string import_bytes = "A,5550001\r\nbad line\r\n";
  WriteFile(dir_.File("in.csv"), import_bytes);
  // FILE.rej as a second name of FILE: a hard link, and a symbolic one.
  std::vector<std::string> imports = {"in.csv"};
  ASSERT_TRUE(testing::MakeHardLink(dir_.File("in.csv"), dir_.File("in.csv.rej")));
  if (links_) {
    WriteFile(dir_.File("linked.csv"), import_bytes);
    ASSERT_TRUE(testing::MakeSymlink("linked.csv", dir_.File("linked.csv.rej")));
    imports.push_back("linked.csv");
  }
  for (const std::string& import : imports) {
    ExpectRefused(RunQiractlIn(dir_, {"-importrejects", import}),
                  "Unable to open export file:  " + import + ".rej\a\r\n",
                  import + ".rej: is the import file\r\n", import);
    EXPECT_EQ(ReadFile(dir_.File(import)), import_bytes) << import;
  }

  // Standard output appended to the import file: nothing is written, not
  // even a fatal line, and no line is applied.
  for (const char* mode : {"-import", "-importrejects", "-checkimport"}) {
    testing::RunResult result =
        testing::RunQiractlAppendingTo(dir_, {mode, "in.csv"}, dir_.File("in.csv"));
    ExpectRefused(result, "", "standard output: is the import file\r\n", mode);
    EXPECT_EQ(ReadFile(dir_.File("in.csv")), import_bytes) << mode;
  }
  ExpectUsersAsTheyWere();
}

TEST_F(OutputProtectionTest, StandardOutputIsNeverTheStore) {
  const std::string store_bytes = ReadFile(store_);
  WriteFile(dir_.File("in.csv"), "A,5550001\r\n");
  const std::vector<std::vector<std::string>> runs = {
      {"-import", "in.csv"},      {"-importrejects", "in.csv"}, {"-export", "out.csv"},
      {"-quotareport", "out.txt"}, {"-backup", "out.db"}};
  for (const auto& run : runs) {
    ExpectRefused(testing::RunQiractlAppendingTo(dir_, run, store_), "",
                  "standard output: is the store\r\n", run[0]);
  }
  EXPECT_EQ(ReadFile(store_), store_bytes);
  for (const char* output : {"in.csv.rej", "out.csv", "out.txt", "out.db"}) {
    EXPECT_FALSE(Exists(dir_.File(output))) << output;
  }
  ExpectUsersAsTheyWere();
}

TEST_F(OutputProtectionTest, NothingInTheQuotaDirectoryIsAnOutput) {
  const std::string counters = testing::QuotaFileBytes({{0, 5}, {59, 3}});
  const std::string counter_file = dir_.File("REDIZOVOD/5551234-2026.QTA");
  ASSERT_TRUE(testing::MakeDirectoryWithMode(dir_.File("REDIZOVOD").c_str(), 0755));
  WriteFile(counter_file, counters);
  std::vector<std::string> outputs = {
      "REDIZOVOD/5551234-2026.QTA", "REDIZOVOD/new.csv",
      "sub/../REDIZOVOD/5551234-2026.QTA", dir_.File("REDIZOVOD/new.csv"),
  };
  if (links_) {
    ASSERT_TRUE(testing::MakeSymlink("REDIZOVOD", dir_.File("quota")));
    ASSERT_TRUE(testing::MakeSymlink("REDIZOVOD/5551234-2026.QTA", dir_.File("counter")));
    outputs.push_back("quota/new.csv");
    outputs.push_back("counter");
  }
  if (testing::FileNamesIgnoreCase()) outputs.push_back("redizovod/NEW.csv");
  for (const char* mode : {"-export", "-quotareport", "-backup"}) {
    for (const std::string& output : outputs) {
      std::string name = std::string(mode) + " " + output;
      ExpectRefused(RunQiractlIn(dir_, {mode, "--", output}),
                    "Unable to open export file:  " + output + "\a\r\n",
                    output + ": is in the quota directory\r\n", name);
    }
    ExpectRefused(RunQiractlIn(dir_, {mode, "REDIZOVOD"}),
                  "Unable to open export file:  REDIZOVOD\a\r\n",
                  "REDIZOVOD: is the quota directory\r\n", mode);
  }
  EXPECT_EQ(ReadFile(counter_file), counters);
  EXPECT_FALSE(Exists(dir_.File("REDIZOVOD/new.csv")));

  // The rejects file of an import file kept in the quota directory.
  WriteFile(dir_.File("REDIZOVOD/in.csv"), "A,5550001\r\n");
  ExpectRefused(RunQiractlIn(dir_, {"-importrejects", "REDIZOVOD/in.csv"}),
                "Unable to open export file:  REDIZOVOD/in.csv.rej\a\r\n",
                "REDIZOVOD/in.csv.rej: is in the quota directory\r\n", "-importrejects");
  // Standard output appended to a counter file.
  ExpectRefused(testing::RunQiractlAppendingTo(dir_, {"-import", "REDIZOVOD/in.csv"},
                                               counter_file),
                "", "standard output: is in the quota directory\r\n", "-import >>");
  EXPECT_EQ(ReadFile(counter_file), counters);
  ExpectUsersAsTheyWere();
}

TEST_F(OutputProtectionTest, OtherOutputsBesideTheStoreStillWork) {
  std::vector<std::string> outputs = {"QIRAUSERS.DB.csv", "sub/users.csv"};
  // Another file only where names differ by case.
  if (!testing::FileNamesIgnoreCase()) outputs.push_back("qirausers.db");
  for (const std::string& output : outputs) {
    testing::RunResult result = RunQiractlIn(dir_, {"-export", output});
    EXPECT_EQ(result.status, 0) << output;
    EXPECT_EQ(ReadFile(dir_.File(output)),
              "M,5551234,bob,x,y,10,20\r\nM,5559999,eve,,,0,0\r\n")
        << output;
  }
}

}  // namespace
}  // namespace qira
