// What a person at a terminal sees on standard error: progress redrawn in
// place after the first second and erased before anything else; and that
// scripts see none of it. terminal_posix_test.cpp runs the tool on a
// pseudo-terminal.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console_diagnostics.h"
#include "test_support.h"

namespace qira {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A console on a memory stream with a clock the test moves.
class ConsoleFixture {
 public:
  explicit ConsoleFixture(bool progress, bool summaries = true)
      : console_(stream_.get(), progress, summaries, [this] { return now_; }) {}
  ConsoleDiagnostics& console() { return console_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }
  std::string Written() { return stream_.Written(); }

 private:
  testing::CapturedStream stream_;
  std::chrono::steady_clock::time_point now_{};
  ConsoleDiagnostics console_;
};

constexpr ProgressReport Import(std::uint64_t lines, std::uint64_t done) {
  return {"import", "lines", lines, done, 1000};
}

TEST(ConsoleDiagnosticsTest, ProgressShowsAfterASecondAndIsRedrawnInPlace) {
  ConsoleFixture fixture(true);
  ConsoleDiagnostics& console = fixture.console();
  console.Progress(Import(0, 0));
  fixture.Advance(900ms);
  console.Progress(Import(90, 90));
  EXPECT_EQ(fixture.Written(), "");  // quiet in the first second

  fixture.Advance(1100ms);  // 2 s in: 200 lines, 200 of 1000 bytes
  console.Progress(Import(200, 200));
  EXPECT_EQ(fixture.Written(), "\rimport: 200 lines (20%), 100 lines/s, 0:08 left\x1b[K");
  fixture.Advance(100ms);
  console.Progress(Import(210, 210));  // too soon to redraw
  fixture.Advance(200ms);
  console.Progress(Import(230, 230));
  EXPECT_EQ(fixture.Written(),
            "\rimport: 200 lines (20%), 100 lines/s, 0:08 left\x1b[K"
            "\rimport: 230 lines (23%), 100 lines/s, 0:08 left\x1b[K");
}

TEST(ConsoleDiagnosticsTest, ProgressIsErasedBeforeAnyOtherLine) {
  ConsoleFixture fixture(true);
  ConsoleDiagnostics& console = fixture.console();
  console.Progress({"export", "users", 0, 0, 0});
  fixture.Advance(2000ms);
  console.Progress({"export", "users", 500, 500, 0});  // no total: no percentage
  console.Report("user store x: cannot read: disk I/O error");
  console.Summary("import: 1 lines read");
  console.EndProgress();  // nothing left to erase
  EXPECT_EQ(fixture.Written(),
            "\rexport: 500 users, 250 users/s\x1b[K"
            "\r\x1b[K"
            "user store x: cannot read: disk I/O error\r\n"
            "import: 1 lines read\r\n");
}

// A person who watches standard error while the output goes to a file sees
// the fatal line there as it is; one who watches the output has seen it.
TEST(ConsoleDiagnosticsTest, FatalLinesShowWhereTheOutputIsNotSeen) {
  constexpr char kFatal[] = "Unable to open import file:  x\a\r\n";
  ConsoleFixture watched(true);
  watched.console().Progress(Import(0, 0));
  watched.Advance(2000ms);
  watched.console().Progress(Import(500, 500));
  watched.console().Fatal(kFatal);
  watched.console().Report("x: No such file or directory");
  EXPECT_EQ(watched.Written(),
            "\rimport: 500 lines (50%), 250 lines/s, 0:02 left\x1b[K"
            "\r\x1b[K"
            "Unable to open import file:  x\a\r\n"
            "x: No such file or directory\r\n");

  ConsoleFixture output_seen(false);
  output_seen.console().Fatal(kFatal);
  EXPECT_EQ(output_seen.Written(), "");
}

TEST(ConsoleDiagnosticsTest, ScriptsSeeOnlyTheReasons) {
  ConsoleFixture fixture(false, false);
  ConsoleDiagnostics& console = fixture.console();
  EXPECT_FALSE(console.ShowsProgress());
  console.Progress(Import(0, 0));
  fixture.Advance(5000ms);
  console.Progress(Import(500, 500));
  console.Summary("import: 500 lines read");
  console.Report("quota file q: cannot read: Permission denied");
  console.Report("quota file q: cannot read: Permission denied");  // a repeat
  EXPECT_EQ(fixture.Written(), "quota file q: cannot read: Permission denied\r\n");
}

}  // namespace
}  // namespace qira
