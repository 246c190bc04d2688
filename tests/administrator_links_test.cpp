// The built tool and links named like its own files: run by root, it follows
// a link named QIRAUSERS.DB or REDIZOVOD only when root owns the link (the
// program's directory may belong to the server's account); run by anyone
// else, it follows any link.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Entries;
using testing::Exists;
using testing::QuotaFileBytes;
using testing::ReadFile;
using testing::RunQiractlIn;
using testing::TempDir;
using testing::WriteFile;

using Lines = std::vector<std::string>;

constexpr unsigned kNobody = 65534;
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kErrorOpeningUserFile[] = "Error opening QIRA user file\a\r\n";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Makes `link` a link to `target` owned by `owner`.
void MakeLinkOwnedBy(const std::string& target, const std::string& link, unsigned owner) {
  ASSERT_TRUE(testing::MakeSymlink(target, link));
  ASSERT_TRUE(testing::ChangeOwner(link, owner, owner, false));
}

class AdministratorLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT(kSymbolicLinks);
    SKIP_WITHOUT(kUsers);
    if (!testing::IsAdministrator()) GTEST_SKIP() << "the rule is for the administrator";
  }
  std::string Refusal(const std::string& link) const {
    return link + ": cannot use: a link owned by nobody\r\n";
  }

  TempDir dir_;        // the program's directory
  TempDir elsewhere_;  // where the links lead
};

// Every mode that opens the store refuses it as a store it cannot open, and
// the file the link leads to is neither made a store nor given companions.
TEST_F(AdministratorLinksTest, AStoreLinkOfAnotherUserIsRefusedInEveryMode) {
  const std::string store = elsewhere_.File("QIRAUSERS.DB");
  WriteFile(store, "");
  const std::string link = dir_.File("QIRAUSERS.DB");
  MakeLinkOwnedBy(store, link, kNobody);
  WriteFile(dir_.File("in.csv"), "A,5551234,bob\r\n");
  const std::vector<Lines> runs = {
      {"-import", "in.csv"},       {"-importrejects", "in.csv"},
      {"-checkimport", "in.csv"},  {"-exist", "5551234"},
      {"-existalias", "bob"},      {"-export", "out.csv"},
      {"-quotareport", "out.csv"}, {"-backup", "copy.db"},
  };
  for (const Lines& args : runs) {
    testing::RunResult result = RunQiractlIn(dir_, args);
    EXPECT_EQ(result.status, 255) << args[0];
    EXPECT_TRUE(EndsWith(result.out, kErrorOpeningUserFile)) << args[0] << ": " << result.out;
    EXPECT_EQ(result.err.substr(0, Refusal(link).size()), Refusal(link)) << args[0];
  }
  EXPECT_EQ(Entries(elsewhere_.path()), Lines{"QIRAUSERS.DB"});
  EXPECT_EQ(ReadFile(store), "");

  // Made root's, the same link leads to the store.
  ASSERT_TRUE(testing::ChangeOwner(link, 0, 0, false));
  testing::RunResult result = RunQiractlIn(dir_, {"-import", "in.csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "A,5551234,OK\r\n");
  EXPECT_EQ(RunQiractlIn(dir_, {"-exist", "5551234"}).status, 0);
  EXPECT_TRUE(Exists(elsewhere_.File("QIRAUSERS.DB-wal")));
}

// A quota directory behind such a link cannot be read: the report says so
// and fails; a deleted user's counter files there are left alone.
TEST_F(AdministratorLinksTest, AQuotaDirectoryLinkOfAnotherUserIsNotFollowed) {
  WriteFile(dir_.File("in.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(dir_, {"-import", "in.csv"}).status, 0);
  WriteFile(elsewhere_.File("5551234-2004.QTA"), QuotaFileBytes({{0, 7}}));
  WriteFile(elsewhere_.File("5551234-QUOTA.ERR"), "x");
  const std::string link = dir_.File("REDIZOVOD");
  MakeLinkOwnedBy(elsewhere_.path(), link, kNobody);

  testing::RunResult result = RunQiractlIn(dir_, {"-quotareport", "report.txt"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, Refusal(link));
  EXPECT_EQ(ReadFile(dir_.File("report.txt")), "--- User 5551234 (bob) ---\r\n");

  WriteFile(dir_.File("delete.csv"), "D,5551234\r\n");
  result = RunQiractlIn(dir_, {"-import", "delete.csv"});
  EXPECT_EQ(result.out, "D,5551234,OK\r\n");
  EXPECT_EQ(result.err, Refusal(link));
  EXPECT_EQ(Entries(elsewhere_.path()), (Lines{"5551234-2004.QTA", "5551234-QUOTA.ERR"}));
}

// An output the user names (an export, a report, a backup, a rejects file)
// reached through another user's link would let that user aim root's write
// at any file: such a link is refused, first in a chain or after root's
// own, in a plain directory and in a sticky one that everyone may write
// (whose kernel rule does not cover the backup, which follows links
// itself). Nothing is written anywhere; the import applies none of its
// lines.
TEST_F(AdministratorLinksTest, AnOutputLinkOfAnotherUserIsNotFollowed) {
  WriteFile(dir_.File("in.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(dir_, {"-import", "in.csv"}).status, 0);
  const std::string secret = elsewhere_.File("secret");
  WriteFile(secret, "root's only\n");
  ASSERT_TRUE(testing::ChangeMode(secret, 0600));
  ASSERT_TRUE(testing::MakeDirectoryWithMode(dir_.File("shared"), 01777));
  ASSERT_TRUE(testing::ChangeMode(dir_.File("shared"), 01777));
  for (const std::string place : {"", "shared/"}) {
    WriteFile(dir_.File(place + "more.csv"), "A,5559999,,\r\nA,5551234,bob\r\n");
    const struct {
      Lines args;
      std::string output;  // the file the run writes, as it names it
    } runs[] = {
        {{"-export", place + "out"}, place + "out"},
        {{"-quotareport", place + "out"}, place + "out"},
        {{"-backup", "--", place + "out"}, place + "out"},
        {{"-importrejects", place + "more.csv"}, place + "more.csv.rej"},
    };
    for (const auto& run : runs) {
      for (const bool after_roots : {false, true}) {
        SCOPED_TRACE(run.args[0] + " " + run.output + (after_roots ? " after root's" : ""));
        const std::string link = dir_.File(run.output);
        // The link refused, as the refusal names it.
        std::string refused = run.output;
        if (after_roots) {
          refused = link + ".other";
          MakeLinkOwnedBy(secret, refused, kNobody);
          ASSERT_TRUE(testing::MakeSymlink(refused, link));
        } else {
          MakeLinkOwnedBy(secret, link, kNobody);
        }
        testing::RunResult result = RunQiractlIn(dir_, run.args);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "Unable to open export file:  " + run.output + "\a\r\n");
        EXPECT_EQ(result.err, Refusal(refused));
        EXPECT_EQ(ReadFile(secret), "root's only\n");
        EXPECT_EQ(Entries(elsewhere_.path()), Lines{"secret"});
        std::filesystem::remove(testing::FsPath(link));
        std::filesystem::remove(testing::FsPath(link + ".other"));
      }
    }
  }
  EXPECT_EQ(RunQiractlIn(dir_, {"-exist", "5559999"}).status, 1);

  // Root's own link is followed: the export replaces what it leads to.
  ASSERT_TRUE(testing::MakeSymlink(secret, dir_.File("mine")));
  testing::RunResult result = RunQiractlIn(dir_, {"-export", "mine"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(secret), "M,5551234,bob,,,0,0\r\n");
}

// Run by an ordinary user, the tool follows links whoever owns them: the
// rule guards root's runs only.
TEST(OrdinaryUserLinksTest, AnOrdinaryUserFollowsLinksOfAnyOwner) {
  SKIP_WITHOUT(kSymbolicLinks);
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to run as another user";
  if (!Exists(kSetpriv)) GTEST_SKIP() << "no setpriv";
  TempDir dir;
  TempDir elsewhere;
  WriteFile(elsewhere.File("in.csv"), "A,5551234,bob\r\n");
  ASSERT_EQ(RunQiractlIn(elsewhere, {"-import", "in.csv"}).status, 0);
  ASSERT_TRUE(platform::MakeDirectory(elsewhere.File("quota").c_str()));
  WriteFile(elsewhere.File("quota/5551234-2004.QTA"), QuotaFileBytes({{0, 7}}));
  testing::RunQiractlIn(dir, {"-version"});  // puts the program in place
  ASSERT_TRUE(testing::MakeSymlink(elsewhere.File("QIRAUSERS.DB"), dir.File("QIRAUSERS.DB")));
  ASSERT_TRUE(testing::MakeSymlink(elsewhere.File("quota"), dir.File("REDIZOVOD")));
  for (const TempDir* tree : {&dir, &elsewhere}) {
    ASSERT_TRUE(testing::ChangeOwner(tree->path(), kNobody, kNobody));
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(testing::FsPath(tree->path()))) {
      ASSERT_TRUE(testing::ChangeOwner(entry.path().string(), kNobody, kNobody, false))
          << entry.path();
    }
  }

  const Lines as_nobody = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  testing::RunResult result = RunQiractlIn(dir, {"-exist", "5551234"}, as_nobody);
  EXPECT_EQ(result.status, 0) << result.err;
  result = RunQiractlIn(dir, {"-quotareport", "report.txt"}, as_nobody);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(dir.File("report.txt")),
            "--- User 5551234 (bob) ---\r\n"
            "January 1, 2004 -- 7 messages\r\n"
            "   TOTAL - January 2004 -- 7 messages\r\n");
}

}  // namespace
}  // namespace qira
