// What a person at a terminal sees on standard error: progress redrawn in
// place after the first second and erased before anything else, and an
// import's summary; and that scripts see none of it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/diagnostics.h"
#include "test_support.h"

namespace qira {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A console on a memory stream with a clock the test moves.
class ConsoleFixture {
 public:
  explicit ConsoleFixture(bool progress, bool summaries = true)
      : stream_(open_memstream(&text_, &size_)),
        console_(stream_, progress, summaries, [this] { return now_; }) {}
  ~ConsoleFixture() {
    std::fclose(stream_);
    std::free(text_);
  }
  ConsoleDiagnostics& console() { return console_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }
  std::string Written() {
    std::fflush(stream_);
    return std::string(text_, size_);
  }

 private:
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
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

// Runs qiractl in `dir` with standard error on a pseudo-terminal and
// standard output on a pipe; returns what each received.
testing::RunResult RunWithTerminalError(const TempDir& dir,
                                        const std::vector<std::string>& args) {
  testing::RunQiractlIn(dir, {});  // puts the program in `dir`
  testing::RunResult result;
  int controller = -1;
  int terminal = -1;
  int out_pipe[2];
  if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0 ||
      ::pipe(out_pipe) != 0) {
    return result;
  }
  std::string program = dir.File("qiractl");
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(controller);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{program.data()};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(terminal);
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(out_pipe[0], buffer, sizeof(buffer))) > 0) {
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child is gone: read what it left on the terminal.
  pollfd fd{controller, POLLIN, 0};
  while (::poll(&fd, 1, 0) > 0 && (got = ::read(controller, buffer, sizeof(buffer))) > 0) {
    result.err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  ::close(controller);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(TerminalTest, ImportEndsWithASummaryOnATerminalOnly) {
  TempDir dir;
  testing::WriteFile(dir.File("in.csv"), "A,1\nA,2\nM,1\nD,2\nQ,3\n");
  testing::RunResult result = RunWithTerminalError(dir, {"-import", "in.csv"});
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

}  // namespace
}  // namespace qira
