// The choice of the store from the files beside the program.
#include "store/choice/store_choice.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/shared_library.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A user id that the tool is expected to show by name, as "nobody", in the refusals below.
constexpr unsigned kNobody = 65534;
// A user id that no user of the test machine has.
constexpr unsigned kNoSuchUser = 4000123;

// The program's directory as the tool names it: ending in the separator.
std::string ProgramDirectory(const TempDir& dir) {
  // ChooseStore receives this string in every test, so the directory always ends in the separator
  // and file names can be appended to it directly.
  return dir.path() + platform::kPathSeparator;
}

// The expected start of a refusal reason. The tests compare a reason with it either whole or as a
// prefix.
std::string CannotUse(const std::string& path, const std::string& why) {
  return "user store " + path + ": cannot use: " + why;
}

// Only the embedded store's file is present and there is no store file. The embedded store is then
// chosen with no reason and no notice.
TEST(StoreChoiceTest, WithoutTheFileTheEmbeddedStoreIsUsed) {
  TempDir dir;
  WriteFile(dir.File(kEmbeddedStoreFileName), "");
  StoreChoice choice = ChooseStore(ProgramDirectory(dir));
  EXPECT_EQ(choice.engine, StoreEngine::kEmbedded);
  EXPECT_EQ(choice.reason, "");
  EXPECT_EQ(choice.notice, "");
}

#if QIRA_HAS_POSTGRESQL

// One content of the store file and its expected outcome. For kPostgres the third field is the
// exact trimmed connection string. For kUnusable the reason must start with CannotUse(path, third
// field).
struct ContentCase {
  const char* content;
  StoreEngine engine;
  const char* conninfo_or_reason;  // the trimmed string, or the reason's end
};

TEST(StoreChoiceTest, TheFileNamesAPostgresStoreOrSaysWhyNot) {
  // One byte over kStoreConfigCapacity, which makes it the shortest content that must be refused
  // as too long.
  const std::string too_long(kStoreConfigCapacity + 1, 'x');
  const ContentCase cases[] = {
      {"dbname=qira host=/run/postgresql\n", StoreEngine::kPostgres,
       "dbname=qira host=/run/postgresql"},
      {"\r\n  postgresql://qira@db.example.net/qira \r\n", StoreEngine::kPostgres,
       "postgresql://qira@db.example.net/qira"},
      {"host=db1\nport=5433\ndbname=qira\n", StoreEngine::kPostgres,
       "host=db1\nport=5433\ndbname=qira"},
      {"", StoreEngine::kUnusable, kConfigEmpty},
      {" \r\n\t", StoreEngine::kUnusable, kConfigEmpty},
      {"host='db", StoreEngine::kUnusable, "not a connection string: "},
      {"dbname=qira colour=blue", StoreEngine::kUnusable, "not a connection string: "},
      {too_long.c_str(), StoreEngine::kUnusable, kConfigTooLong},
  };
  // Each case gets a fresh TempDir, so no file left by an earlier case can affect the choice.
  for (const ContentCase& c : cases) {
    // The trace is cut to 60 characters so the too_long case does not flood the failure output.
    SCOPED_TRACE(std::string(c.content).substr(0, 60));
    TempDir dir;
    const std::string path = dir.File(kStoreConfigFileName);
    WriteFile(path, c.content);
    // Mode 0600 keeps the owner and permission rules tested below from refusing these contents.
    testing::ChangeMode(path, 0600);
    StoreChoice choice = ChooseStore(ProgramDirectory(dir));
    EXPECT_EQ(choice.engine, c.engine);
    EXPECT_EQ(choice.config_path, path);
    if (c.engine == StoreEngine::kPostgres) {
      EXPECT_EQ(choice.conninfo, c.conninfo_or_reason);
      EXPECT_EQ(choice.reason, "");
    } else {
      // rfind(prefix, 0) == 0 is a prefix test. After "not a connection string: " comes a parser
      // message that the test does not fix.
      EXPECT_EQ(choice.reason.rfind(CannotUse(path, c.conninfo_or_reason), 0), 0u)
          << choice.reason;
      // The reason must be a single line, even when the file's content spans several lines.
      EXPECT_EQ(choice.reason.find('\n'), std::string::npos) << choice.reason;
      EXPECT_EQ(choice.conninfo, "");
    }
  }
}

// When both files are present, the store file wins. The notice then names the embedded store as
// not used and says which file chose PostgreSQL.
TEST(StoreChoiceTest, AnEmbeddedStoreBesideItIsNamedAsNotUsed) {
  TempDir dir;
  const std::string path = dir.File(kStoreConfigFileName);
  WriteFile(path, "dbname=qira");
  WriteFile(dir.File(kEmbeddedStoreFileName), "");
  StoreChoice choice = ChooseStore(ProgramDirectory(dir));
  EXPECT_EQ(choice.engine, StoreEngine::kPostgres);
  EXPECT_EQ(choice.notice, "user store " + dir.File(kEmbeddedStoreFileName) +
                               ": not used: " + path + " names a PostgreSQL store");
}

// A directory with the store file's name gives "cannot read" rather than "cannot use".
TEST(StoreChoiceTest, ADirectoryOfThatNameIsNoConnectionString) {
  TempDir dir;
  const std::string path = dir.File(kStoreConfigFileName);
  ASSERT_TRUE(platform::MakeDirectory(path.c_str()));
  StoreChoice choice = ChooseStore(ProgramDirectory(dir));
  EXPECT_EQ(choice.engine, StoreEngine::kUnusable);
  EXPECT_EQ(choice.reason, "user store " + path + ": cannot read: " + kConfigNotRegular);
}

// Whoever may write the file chooses the store; a password in it is kept
// from every other user.
TEST(StoreChoiceTest, OnlyItsOwnerMayChooseTheStore) {
  // The case table needs owner and mode bits, so the test is skipped where users are not
  // available.
  SKIP_WITHOUT(kUsers);
  struct Case {
    const char* content;
    unsigned mode;
    const char* refusal;  // nullptr: chosen
  };
  // A group or other write bit is refused whatever the content. Without a password, read bits for
  // others are allowed. With a password, in key=value or URI form, any group or other bit is
  // refused, even execute alone as in 0610. With 0622 the write refusal is reported rather than
  // the password one.
  const Case cases[] = {
      {"dbname=qira", 0644, nullptr},
      {"dbname=qira", 0600, nullptr},
      {"dbname=qira", 0664, kConfigWritableByOthers},
      {"dbname=qira", 0602, kConfigWritableByOthers},
      {"dbname=qira password=secret", 0600, nullptr},
      {"dbname=qira password=secret", 0400, nullptr},
      {"dbname=qira password=secret", 0640, kConfigPasswordReadable},
      {"dbname=qira password=secret", 0604, kConfigPasswordReadable},
      {"postgresql://qira:secret@db/qira", 0610, kConfigPasswordReadable},
      {"dbname=qira password=secret", 0622, kConfigWritableByOthers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " " + std::to_string(c.mode));
    TempDir dir;
    const std::string path = dir.File(kStoreConfigFileName);
    WriteFile(path, c.content);
    // This one is asserted because each case depends on the mode actually being set.
    ASSERT_TRUE(testing::ChangeMode(path, c.mode));
    StoreChoice choice = ChooseStore(ProgramDirectory(dir));
    if (c.refusal == nullptr) {
      EXPECT_EQ(choice.engine, StoreEngine::kPostgres) << choice.reason;
    } else {
      EXPECT_EQ(choice.engine, StoreEngine::kUnusable);
      EXPECT_EQ(choice.reason, CannotUse(path, c.refusal));
    }
  }
}

// A file that another user made (the program's directory lets the server's
// group create files) chooses nothing, whatever it holds and its mode: it
// would send root's password to a server of that user's choice.
TEST(StoreChoiceTest, AFileOfAnotherOwnerIsRefused) {
  SKIP_WITHOUT(kUsers);
  // Only root can hand a file to another owner.
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to give a file away";
  const struct {
    unsigned owner;
    const char* shown;
  } cases[] = {{kNobody, "nobody"}, {kNoSuchUser, "4000123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    const std::string path = dir.File(kStoreConfigFileName);
    // The content is a valid connection string, so ownership is the only thing that can refuse it.
    WriteFile(path, "host=db.example.net hostaddr=127.0.0.2 dbname=qira");
    ASSERT_TRUE(testing::ChangeMode(path, 0600));
    ASSERT_TRUE(testing::ChangeOwner(path, c.owner, c.owner));
    StoreChoice choice = ChooseStore(ProgramDirectory(dir));
    EXPECT_EQ(choice.engine, StoreEngine::kUnusable);
    EXPECT_EQ(choice.reason, CannotUse(path, std::string("owned by ") + c.shown));
    // A refused file yields no connection string, so nothing from it reaches a connection.
    EXPECT_EQ(choice.conninfo, "");
    // Given to root, the same file chooses the store.
    ASSERT_TRUE(testing::ChangeOwner(path, 0, c.owner));
    EXPECT_EQ(ChooseStore(ProgramDirectory(dir)).engine, StoreEngine::kPostgres);
  }
}

// The built tool, run by root beside such a file: store trouble in every
// mode, and no connection to the server the file names.
TEST(StoreChoiceTest, RootRunsRefuseAFileOfAnotherOwnerInEveryMode) {
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  const std::string path = dir.File(kStoreConfigFileName);
  WriteFile(path, "host=db.example.net hostaddr=127.0.0.2 dbname=qira");
  ASSERT_TRUE(testing::ChangeMode(path, 0600));
  ASSERT_TRUE(testing::ChangeOwner(path, kNobody, kNobody));
  // The input for the -import and -checkimport runs.
  WriteFile(dir.File("in.csv"), "A,5551234,bob\r\n");
  // The tool ends its lines on stderr with "\r\n", so the expected text includes it.
  const std::string refusal = CannotUse(path, "owned by nobody") + "\r\n";
  const std::vector<std::vector<std::string>> runs = {
      {"-exist", "5551234"},   {"-existalias", "bob"},      {"-import", "in.csv"},
      {"-checkimport", "in.csv"}, {"-export", "out.csv"},   {"-quotareport", "out.csv"},
      {"-backup", "copy.db"},  {"-checkstore"},
  };
  // Every mode must fail the same way: status 255, the opening error with its bell on stdout, and
  // the refusal on stderr.
  for (const std::vector<std::string>& args : runs) {
    testing::RunResult result = testing::RunQiractlIn(dir, args);
    EXPECT_EQ(result.status, 255) << args[0];
    EXPECT_NE(result.out.find("Error opening QIRA user file\a\r\n"), std::string::npos)
        << args[0] << ": " << result.out;
    EXPECT_NE(result.err.find(refusal), std::string::npos) << args[0] << ": " << result.err;
  }
}

TEST(StoreChoiceTest, RootFollowsOnlyItsOwnLinks) {
  SKIP_WITHOUT(kSymbolicLinks);
  SKIP_WITHOUT(kUsers);
  if (!testing::IsAdministrator()) GTEST_SKIP() << "the rule is for the administrator";
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere.File("qira.conf");
  WriteFile(target, "dbname=qira");
  const std::string link = dir.File(kStoreConfigFileName);
  ASSERT_TRUE(testing::MakeSymlink(target, link));
  EXPECT_EQ(ChooseStore(ProgramDirectory(dir)).engine, StoreEngine::kPostgres);
  // The final false changes the owner of the link itself. The target stays with root.
  ASSERT_TRUE(testing::ChangeOwner(link, kNobody, kNobody, false));
  StoreChoice choice = ChooseStore(ProgramDirectory(dir));
  EXPECT_EQ(choice.engine, StoreEngine::kUnusable);
  // For a link, the reason starts with the link's path, not with "user store ".
  EXPECT_EQ(choice.reason, link + ": cannot use: a link owned by nobody");
}

// Hides libpq from the runs of the built tool while it lives, as on a
// machine where it is not installed.
class HiddenLibpq {
 public:
  // The variable is overwritten if it is already set. The destructor removes it, so runs after
  // this object is gone see libpq again.
  HiddenLibpq() { ::setenv(platform::kHiddenLibrariesVariable, "libpq.so.5", 1); }
  ~HiddenLibpq() { ::unsetenv(platform::kHiddenLibrariesVariable); }
  // Copying is forbidden so that only one object unsets the variable.
  HiddenLibpq(const HiddenLibpq&) = delete;
  HiddenLibpq& operator=(const HiddenLibpq&) = delete;
};

// Without libpq the store file serves every mode as before, a QIRAUSERS.CONF
// is store trouble that names the library and its package, and -version
// says that the engine cannot be loaded.
TEST(StoreChoiceTest, WithoutItsLibraryThePostgresStoreIsStoreTrouble) {
  TempDir dir;
  WriteFile(dir.File("in.csv"), "A,5551234,bob\r\n");
  {
    HiddenLibpq hidden;
    testing::RunResult result = testing::RunQiractlIn(dir, {"-import", "in.csv"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    result = testing::RunQiractlIn(dir, {"-exist", "5551234"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    result = testing::RunQiractlIn(dir, {"-version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\r\nengines: sqlite, postgresql (not loadable: libpq.so.5)\r\n"),
              std::string::npos)
        << result.out;
  }
  // Written after the block ends, while libpq is visible again. Mode 0600 keeps the permission
  // rules out of the way.
  const std::string path = dir.File(kStoreConfigFileName);
  WriteFile(path, "host=db.example.net hostaddr=127.0.0.2 dbname=qira");
  ASSERT_TRUE(testing::ChangeMode(path, 0600));
  // The trouble message names both the missing library and the package to install.
  const std::string trouble = CannotUse(path, "libpq.so.5 not found (install libpq5)") + "\r\n";
  const std::vector<std::vector<std::string>> runs = {
      {"-exist", "5551234"}, {"-import", "in.csv"}, {"-export", "out.csv"}, {"-checkstore"}};
  // This object lives to the end of the test, so libpq stays hidden for every run in the loop.
  HiddenLibpq hidden;
  for (const std::vector<std::string>& args : runs) {
    testing::RunResult result = testing::RunQiractlIn(dir, args);
    EXPECT_EQ(result.status, 255) << args[0];
    EXPECT_NE(result.out.find("Error opening QIRA user file\a\r\n"), std::string::npos)
        << args[0] << ": " << result.out;
    EXPECT_NE(result.err.find(trouble), std::string::npos) << args[0] << ": " << result.err;
  }
}

#else

// With the PostgreSQL engine built out, any store file is refused with kNoPostgresEngine. The file
// is left at its default mode here.
TEST(StoreChoiceTest, ABuildWithoutThePostgresEngineRefusesTheFile) {
  TempDir dir;
  const std::string path = dir.File(kStoreConfigFileName);
  WriteFile(path, "dbname=qira");
  StoreChoice choice = ChooseStore(ProgramDirectory(dir));
  EXPECT_EQ(choice.engine, StoreEngine::kUnusable);
  EXPECT_EQ(choice.reason, CannotUse(path, kNoPostgresEngine));
}

#endif

}  // namespace
}  // namespace qira
