// The help mode: spelled -help, -h or --help, chosen without an operand,
// last in precedence, and printed without looking for the store; its text
// names every mode the command line knows, in order of precedence, with the
// operand each one needs.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/run.h"
#include "quota/quota_files.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

std::string HelpText() {
  return testing::CaptureOutput([](std::FILE* out) { ASSERT_TRUE(PrintHelp(out)); });
}

Mode ScanMode(const std::vector<std::string>& args) {
  std::string shown;
  return testing::ScanArguments(args, &shown).mode;
}

TEST(HelpScanTest, IsSpelledThreeWaysNeedsNoOperandAndComesLast) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{"-help"}, Mode::kHelp},
      {{"/HELP"}, Mode::kHelp},
      {{"-h"}, Mode::kHelp},
      {{"/H"}, Mode::kHelp},
      {{"--help"}, Mode::kHelp},
      {{"--Help", "users.csv"}, Mode::kHelp},
      {{"-help", std::string(264, 'x')}, Mode::kHelp},
      // Every other mode comes first, and still needs its operand.
      {{"-help", "-version"}, Mode::kVersion},
      {{"-h", "-exist", "5551234"}, Mode::kExist},
      {{"--help", "-export"}, Mode::kNone},
      // Not the keyword.
      {{"-helps"}, Mode::kNone},
      {{"---help"}, Mode::kNone},
      {{"--h"}, Mode::kNone},
      {{"-hh"}, Mode::kNone},
      {{"--", "-help"}, Mode::kNone},
  };
  for (const Case& c : cases) {
    std::string joined;
    EXPECT_EQ(testing::ScanArguments(c.args, &joined).mode, c.mode) << joined;
  }
}

// The lines of `text`, each without its CR LF; a line without one fails.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "no CR LF after: " << text.substr(at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(lines.back().find('\n'), std::string::npos) << lines.back();
    at = end + 2;
  }
  return lines;
}

// A mode's line: "  -keyword OPERAND   what it does".
struct ListedMode {
  std::string keyword;  // with its "-"
  bool has_operand;
  Mode mode;
};

TEST(HelpTextTest, ListsEveryModeInOrderOfPrecedenceWithItsOperand) {
  std::vector<ListedMode> listed;
  bool in_list = false;
  for (const std::string& line : Lines(HelpText())) {
    EXPECT_LE(line.size(), 79u) << line;
    // The modes are the first lines that start with an option.
    if (line.rfind("  -", 0) != 0) {
      if (in_list) break;
      continue;
    }
    in_list = true;
    std::string option = line.substr(2, line.find("  ", 2) - 2);
    std::size_t blank = option.find(' ');
    ListedMode entry{option.substr(0, blank), blank != std::string::npos, Mode::kNone};
    entry.mode = ScanMode({entry.keyword, "operand"});
    EXPECT_NE(entry.mode, Mode::kNone) << line;
    // A mode listed without operand runs without one; the others need it.
    EXPECT_EQ(ScanMode({entry.keyword}), entry.has_operand ? Mode::kNone : entry.mode)
        << line;
    listed.push_back(entry);
  }
  // Every mode of the command line, once.
  std::vector<int> modes;
  for (const ListedMode& entry : listed) modes.push_back(static_cast<int>(entry.mode));
  std::vector<int> every_mode;
  for (int m = static_cast<int>(Mode::kExport); m <= static_cast<int>(Mode::kHelp); ++m) {
    every_mode.push_back(m);
  }
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, every_mode);
  // Given together, the one listed first runs.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    for (std::size_t j = i + 1; j < listed.size(); ++j) {
      EXPECT_EQ(ScanMode({listed[j].keyword, listed[i].keyword, "operand"}), listed[i].mode)
          << listed[i].keyword << " before " << listed[j].keyword;
    }
  }
}

TEST(HelpTextTest, NamesTheEndOfOptionsTheFilesTheStatusesAndTheManualPage) {
  const std::string help = HelpText();
  for (const std::string& part :
       {std::string(" -- "), std::string("\r\n  ") + QIRA_STORE_FILE_NAME + " ",
        std::string("\r\n  ") + kQuotaDirectoryName + " ", std::string("\r\n  0 "),
        std::string("\r\n  1 "), std::string("\r\n  -1 "),
        std::string("man qiractl\r\n")}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

// The help is printed even where no store could be looked for.
TEST(HelpRunTest, NeedsNoProgramDirectory) {
  testing::FakeEnvironment nowhere("", 2026);
  const char* argv[] = {"qiractl", "-help"};
  testing::CollectedDiagnostics diagnostics;
  int status = -1;
  std::string out = testing::CaptureOutput([&](std::FILE* stream) {
    status = RunMode(ScanCommandLine(2, argv), nowhere, stream, diagnostics);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, HelpText());
  EXPECT_TRUE(diagnostics.lines.empty());
}

TEST(HelpEndToEndTest, PrintsTheHelpAndTouchesNothing) {
  const std::string help = HelpText();
  const std::vector<std::vector<std::string>> command_lines = {
      {"-help"}, {"-h"}, {"--help"}, {"/HELP", "users.csv"}};
  for (const auto& args : command_lines) {
    testing::TempDir dir;
    testing::RunResult result = testing::RunQiractlIn(dir, args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.out, help) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{testing::kProgramName}) << args[0];
  }
}

TEST(HelpEndToEndTest, UnwrittenHelpIsNotASuccess) {
  testing::TempDir dir;
  testing::RunResult result = testing::RunQiractlWithClosedOutput(dir, {"--help"});
  EXPECT_EQ(result.status, 255);
  // One line that names the cause in the OS's words ("Broken pipe").
  const std::string prefix = "standard output: help not written: ";
  ASSERT_GT(result.err.size(), prefix.size() + 2) << result.err;
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
  EXPECT_EQ(result.err.find("\r\n"), result.err.size() - 2) << result.err;
}

}  // namespace
}  // namespace qira
