// What a person at a terminal sees at the end of an import: the tool run
// with standard error on a pseudo-terminal (POSIX-only: Windows has no
// pseudo-terminals that a test can hand a program).
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qira {
namespace {

using testing::TempDir;

using testing::RunQiractlWithTerminalError;

TEST(TerminalTest, ImportEndsWithASummaryOnATerminalOnly) {
  TempDir dir;
  testing::WriteFile(dir.File("in.csv"), "A,1\nA,2\nM,1\nD,2\nQ,3\n");
  testing::RunResult result = RunQiractlWithTerminalError(dir, {"-import", "in.csv"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "A,1,OK\r\nA,2,OK\r\nM,1,OK\r\nD,2,OK\r\nQ,3,FAILED - Unknown command\r\n");
  // The terminal turns each LF into CR LF.
  EXPECT_EQ(result.err.find("import: 5 lines read, 2 added, 1 modified, 1 deleted, "
                            "1 failed, "),
            0u)
      << result.err;

  // Standard error not a terminal: nothing but the results.
  testing::RunResult plain = testing::RunQiractlIn(dir, {"-import", "in.csv"});
  EXPECT_EQ(plain.err, "");
}

// A restore says what it did only to a person at a terminal.
TEST(TerminalTest, RestoreSaysHowManyUsersOnATerminalOnly) {
  TempDir dir;
  testing::WriteFile(dir.File("in.csv"), "A,1,a\nA,2\nA,3\n");
  ASSERT_EQ(testing::RunQiractlIn(dir, {"-import", "in.csv"}).status, 0);
  ASSERT_EQ(testing::RunQiractlIn(dir, {"-backup", "b.db"}).status, 0);
  testing::RunResult result = RunQiractlWithTerminalError(dir, {"-restore", "b.db"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "restored 3 users\r\r\n");  // the terminal adds a CR to the LF
}

// A terminal turns each LF into CR LF: what the program wrote, back.
std::string AsWritten(std::string text) {
  for (std::size_t at = 0; (at = text.find("\r\r\n", at)) != std::string::npos; ++at) {
    text.erase(at, 1);
  }
  return text;
}

// With the results going to a file, the fatal line and its cause still
// reach the person at the terminal; the output stays as it always was.
TEST(TerminalTest, FatalLinesAndTheirCausesReachTheTerminal) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
    std::string cause;
  } cases[] = {
      {{"-import", "missing.csv"}, "Unable to open import file:  missing.csv\a\r\n",
       "missing.csv: No such file or directory\r\n"},
      {{"-export", "."}, "Unable to open export file:  .\a\r\n", ".: Is a directory\r\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult result = RunQiractlWithTerminalError(dir, c.args);
    EXPECT_EQ(result.status, 255) << c.args[1];
    EXPECT_EQ(result.out, c.fatal) << c.args[1];
    EXPECT_EQ(AsWritten(result.err), c.fatal + c.cause) << c.args[1];
  }
  // Without a terminal, the cause alone.
  testing::RunResult plain = testing::RunQiractlIn(dir, {"-import", "missing.csv"});
  EXPECT_EQ(plain.err, "missing.csv: No such file or directory\r\n");
}

// A store locked by another writer: after a second of waiting, the person
// at the terminal is told why nothing happens, once; the import then goes
// through when the lock is let go. Scripts are told nothing.
TEST(TerminalTest, ALongWaitForTheWriteLockIsToldOnATerminalOnly) {
  TempDir dir;
  testing::WriteFile(dir.File("in.csv"), "A,1\n");
  ASSERT_EQ(testing::RunQiractlIn(dir, {"-import", "in.csv"}).status, 0);
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "no terminal");
    testing::WriteFile(dir.File("in.csv"), terminal ? "A,2\n" : "A,3\n");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("QIRAUSERS.DB").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1800));
      sqlite3_close(other);
    });
    testing::RunResult result = terminal ? RunQiractlWithTerminalError(dir, {"-import", "in.csv"})
                                         : testing::RunQiractlIn(dir, {"-import", "in.csv"});
    release.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, terminal ? "A,2,OK\r\n" : "A,3,OK\r\n");
    if (terminal) {
      const std::string err = AsWritten(result.err);
      EXPECT_EQ(err.rfind("waiting for the store's write lock...\r\nimport: 1 lines read, ", 0),
                0u)
          << err;
    } else {
      EXPECT_EQ(result.err, "");
    }
  }
}

}  // namespace
}  // namespace qira
