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
    ASSERT_TRUE(QIRAUseStoreFile(store_.c_str()));
    std::vector<UserRecord> users = AllUsers();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_STREQ(users[0].phone, "5551234");
    EXPECT_STREQ(users[1].alias, "eve");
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
