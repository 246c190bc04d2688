// The version mode: chosen without an operand, last in precedence, printed
// without looking for the store.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/run.h"
#include "test_support.h"

namespace qira {
namespace {

// The build's version, given by CMake to this test as to the tool.
constexpr char kExpectedVersionLine[] = "qiractl " QIRA_EXPECTED_VERSION "\r\n";
// Then the engines this build has, all loadable on the test machine.
#if QIRA_HAS_POSTGRESQL
constexpr char kExpectedEnginesLine[] = "engines: sqlite, postgresql\r\n";
#else
constexpr char kExpectedEnginesLine[] = "engines: sqlite\r\n";
#endif
const std::string kExpectedVersion = std::string(kExpectedVersionLine) + kExpectedEnginesLine;

struct VersionScanCase {
  std::vector<std::string> args;  // after the program name
  Mode mode;
  const char* operand;  // checked for the modes that take one
};

TEST(VersionScanTest, NeedsNoOperandAndComesLast) {
  const std::string long_arg(264, 'x');
  const VersionScanCase cases[] = {
      {{"-version"}, Mode::kVersion, ""},
      {{"/VERSION"}, Mode::kVersion, ""},
      {{"-Version", "-verbose"}, Mode::kVersion, ""},
      // An operand given with the version alone is ignored, whatever it is.
      {{"-version", "users.csv"}, Mode::kVersion, ""},
      {{"-version", long_arg}, Mode::kVersion, ""},
      {{"-version", "--", "/etc/passwd"}, Mode::kVersion, ""},
      // Every other mode comes first, and still needs its operand.
      {{"-version", "-export", "x.csv"}, Mode::kExport, "x.csv"},
      {{"-existalias", "bob", "-version"}, Mode::kExistAlias, "bob"},
      {{"-version", "-import"}, Mode::kNone, ""},
      {{"-exist", "-version", long_arg}, Mode::kNone, ""},
      // Not the keyword.
      {{"--version"}, Mode::kNone, ""},
      {{"-versions"}, Mode::kNone, ""},
      {{"-v"}, Mode::kNone, ""},
      {{"--", "-version"}, Mode::kNone, ""},
  };
  for (const VersionScanCase& c : cases) {
    std::string joined;
    CommandLine result = testing::ScanArguments(c.args, &joined);
    EXPECT_EQ(result.mode, c.mode) << joined;
    if (c.mode != Mode::kNone && c.mode != Mode::kVersion) {
      EXPECT_STREQ(result.operand, c.operand) << joined;
    }
  }
}

// The version is printed even where no store could be looked for.
TEST(VersionRunTest, NeedsNoProgramDirectory) {
  testing::FakeEnvironment nowhere("", 2026);
  const char* argv[] = {"qiractl", "-version"};
  testing::CollectedDiagnostics diagnostics;
  int status = -1;
  std::string out = testing::CaptureOutput([&](std::FILE* stream) {
    status = RunMode(ScanCommandLine(2, argv), nowhere, stream, diagnostics);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, kExpectedVersion);
  EXPECT_TRUE(diagnostics.lines.empty());
}

std::vector<std::string> Entries(const testing::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(VersionEndToEndTest, PrintsItsLinesAndTouchesNothing) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"-version"}, {"/VERSION", "users.csv"}, {"-verbose", "-version"}};
  for (const auto& args : command_lines) {
    testing::TempDir dir;
    testing::RunResult result = testing::RunQiractlIn(dir, args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.out, kExpectedVersion) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
    EXPECT_EQ(Entries(dir), std::vector<std::string>{testing::kProgramName}) << args[0];
  }
}

TEST(VersionEndToEndTest, OtherModesKeepTheirPrecedence) {
  testing::TempDir dir;
  testing::RunResult result =
      testing::RunQiractlIn(dir, {"-version", "-exist", "5551234"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ERROR,5551234 does not exist\r\n");
  result = testing::RunQiractlIn(dir, {"-version", "-export"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, testing::kUsageText);
}

TEST(VersionEndToEndTest, UnwrittenVersionIsNotASuccess) {
  testing::TempDir dir;
  testing::RunResult result =
      testing::RunQiractlWithClosedOutput(dir, {"-version"});
  EXPECT_EQ(result.status, 255);
  // One line that names the cause in the OS's words ("Broken pipe").
  const std::string prefix = "standard output: version not written: ";
  ASSERT_GT(result.err.size(), prefix.size() + 2) << result.err;
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
  EXPECT_EQ(result.err.find("\r\n"), result.err.size() - 2) << result.err;
}

}  // namespace
}  // namespace qira
