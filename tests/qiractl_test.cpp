// The built executable, run in a fresh directory: exit status, the exact
// bytes on standard output, and the files left behind.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using testing::Exists;
using testing::MakeRecord;
using testing::RunQiractlIn;
using testing::TempDir;
using testing::WriteFile;

constexpr char kUsage[] =
    "Usage:  QIRACTL -import filename\r\n"
    "         (Where filename contains a list of QIRA users to be added, modified or\r\n"
    "         deleted)\r\n"
    "        QIRACTL -export filename\r\n"
    "         (Where filename will contain a list of all QIRA users defined)\r\n"
    "        QIRACTL -quotareport filename\r\n"
    "         (Where filename will contain a quota report of messaging activity by\r\n"
    "          QIRA users)\r\n"
    "        QIRACTL -exist phonenumber\r\n"
    "         (Exits with error code 0 if phonenumber defined, error code 1 if not\r\n"
    "          defined)\r\n"
    "        QIRACTL -existalias alias\r\n"
    "         (Exits with error code 0 if alias defined, error code 1 if not defined)\r\n";

std::vector<std::string> DirectoryEntries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Fills the store beside the program in `dir` through the library.
void SeedStore(const TempDir& dir) {
  std::string path = dir.File("QIRAUSERS.DB");
  ASSERT_TRUE(QIRAUseStoreFile(path.c_str()));
  UserRecord user = MakeRecord("5551234", "bob", "x", "y", 10, 20);
  ASSERT_TRUE(QIRAAddUser(&user));
  QIRAAddAlias("bob", "5551234");
  QIRAUseStoreFile(nullptr);
}

TEST(QiractlTest, UsageTextTouchesNothing) {
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"-exist"}, {"users.csv"}, {"-export", "/tmp/users.csv"},
      {"--export", "users.csv"}, {"-import", std::string(264, 'a')}};
  for (const auto& args : command_lines) {
    TempDir dir;
    testing::RunResult result = RunQiractlIn(dir, args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(DirectoryEntries(dir), std::vector<std::string>{"qiractl"});
  }
}

TEST(QiractlTest, QueriesAnswerThroughStatusAndOneLine) {
  TempDir dir;
  SeedStore(dir);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"-exist", "5551234"}, 0, "OK,5551234 exists\r\n"},
      {{"/EXIST", "5551234"}, 0, "OK,5551234 exists\r\n"},
      {{"-exist", "5550000"}, 1, "ERROR,5550000 does not exist\r\n"},
      {{"-existalias", "bob"}, 0, "OK,bob=5551234\r\n"},
      {{"BOB", "-existalias"}, 0, "OK,BOB=5551234\r\n"},
      {{"-existalias", "alice"}, 1, "ERROR,alice does not exist\r\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult result = RunQiractlIn(dir, c.args);
    EXPECT_EQ(result.status, c.status) << c.out;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST(QiractlTest, QueryWithoutStoreCreatesNothing) {
  TempDir dir;
  testing::RunResult result = RunQiractlIn(dir, {"-exist", "5551234"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ERROR,5551234 does not exist\r\n");
  EXPECT_EQ(DirectoryEntries(dir), std::vector<std::string>{"qiractl"});
}

TEST(QiractlTest, BrokenStoreSaysWhyOnStandardError) {
  TempDir dir;
  WriteFile(dir.File("QIRAUSERS.DB"), std::string(4096, 'x'));
  testing::RunResult result = RunQiractlIn(dir, {"-existalias", "bob"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ERROR,bob does not exist\r\n");
  EXPECT_NE(result.err.find("QIRAUSERS.DB"), std::string::npos) << result.err;
  EXPECT_EQ(testing::ReadFile(dir.File("QIRAUSERS.DB")), std::string(4096, 'x'));
}

TEST(QiractlTest, DoubleDashLetsAnAbsolutePathBeTheOperand) {
  TempDir dir;
  SeedStore(dir);
  TempDir elsewhere;
  std::string target = elsewhere.File("users.csv");
  testing::RunResult result = RunQiractlIn(dir, {"-export", "--", target});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(testing::ReadFile(target), "M,5551234,bob,x,y,10,20\r\n");
}

}  // namespace
}  // namespace qira
