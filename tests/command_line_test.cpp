#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/run.h"
#include "test_support.h"

namespace qira {
namespace {

struct ScanCase {
  std::vector<std::string> args;  // after the program name
  Mode mode;
  const char* operand;
};

TEST(ScanCommandLineTest, ChoosesModeAndOperand) {
  const std::string long_arg(264, 'x');
  const std::string longest_arg(263, 'x');
  const ScanCase cases[] = {
      {{"-export", "users.csv"}, Mode::kExport, "users.csv"},
      {{"/EXPORT", "users.csv"}, Mode::kExport, "users.csv"},
      {{"users.csv", "-Export"}, Mode::kExport, "users.csv"},
      {{"-quotareport", "q.txt"}, Mode::kQuotaReport, "q.txt"},
      {{"/Import", "a.csv", "b.csv"}, Mode::kImport, "a.csv"},
      {{"-exist", "5551234"}, Mode::kExist, "5551234"},
      {{"-existalias", "bob"}, Mode::kExistAlias, "bob"},
      // Precedence: export > quotareport > import > exist > existalias.
      {{"-export", "-import", "data.csv"}, Mode::kExport, "data.csv"},
      {{"-existalias", "-exist", "-import", "x"}, Mode::kImport, "x"},
      {{"-existalias", "-quotareport", "x"}, Mode::kQuotaReport, "x"},
      {{"-existalias", "-exist", "x"}, Mode::kExist, "x"},
      // Unknown options are ignored, and never become the operand.
      {{"-verbose", "-export", "x"}, Mode::kExport, "x"},
      {{"-export", "/tmp/users.csv"}, Mode::kNone, ""},
      {{"--export", "users.csv"}, Mode::kNone, "users.csv"},
      {{"-existalia", "bob"}, Mode::kNone, "bob"},
      {{"-", "/", "-exist", "5551234"}, Mode::kExist, "5551234"},
      // Missing operand or mode.
      {{"-exist"}, Mode::kNone, ""},
      {{}, Mode::kNone, ""},
      {{"users.csv"}, Mode::kNone, "users.csv"},
      // An empty argument leaves the operand empty.
      {{"-exist", "", "5551234"}, Mode::kExist, "5551234"},
      // "--" ends the options: an absolute path can be the operand.
      {{"-export", "--", "/var/backups/users.csv"}, Mode::kExport,
       "/var/backups/users.csv"},
      {{"--", "-import", "-export"}, Mode::kNone, "-import"},
      // The operand holds at most 263 characters; a longer one is refused.
      {{"-exist", longest_arg}, Mode::kExist, longest_arg.c_str()},
      {{"-exist", long_arg}, Mode::kNone, ""},
      {{"-exist", long_arg, "short"}, Mode::kNone, ""},
      {{"-exist", "short", long_arg}, Mode::kExist, "short"},
  };
  for (const ScanCase& c : cases) {
    std::string joined;
    CommandLine result = testing::ScanArguments(c.args, &joined);
    EXPECT_EQ(result.mode, c.mode) << joined;
    if (c.mode != Mode::kNone) {
      EXPECT_STREQ(result.operand, c.operand) << joined;
    }
  }
}

// The hint that an absolute path needs "--" comes with the usage text only
// when a mode lost its operand to an unknown option that starts with "/".
TEST(ScanCommandLineTest, PathTakenForAnOptionOnlyWhenItCostTheOperand) {
  const std::string long_arg(264, 'x');
  struct Case {
    std::vector<std::string> args;
    bool hint;
  };
  const Case cases[] = {
      {{"-export", "/tmp/users.csv"}, true},
      {{"/tmp/users.csv", "/EXPORT"}, true},
      {{"-help", "-exist", "/5551234"}, true},
      {{"-exist", "/"}, true},
      // The usage text for another reason, or no usage text at all.
      {{"-export", "-tmp/users.csv"}, false},
      {{"/tmp/users.csv"}, false},
      {{"/tmp/users.csv", "-verbose"}, false},
      {{"-exist", "/x", long_arg}, false},
      {{"-export", "/tmp/a.csv", "b.csv"}, false},
      {{"-export", "--", "/tmp/users.csv"}, false},
      {{"-version", "/tmp/users.csv"}, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    CommandLine result = testing::ScanArguments(c.args, &joined);
    EXPECT_EQ(result.path_taken_for_option, c.hint) << joined;
    if (c.hint) {
      EXPECT_EQ(result.mode, Mode::kNone) << joined;
    }
  }
}

// What standard error gets with the usage text: every unknown option in
// order, "/" ones included, the hint naming the mode that lacks its
// operand, then where the help is.
TEST(ScanCommandLineTest, UsageProblemLinesNameUnknownOptionsAndTheModeGiven) {
  const std::string hint = "an operand starting with / is read as an option; put -- before a path: ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {"see qiractl -help"}},
      {{"-", "/"}, {"qiractl: unknown option -", "qiractl: unknown option /", "see qiractl -help"}},
      {{"-backup", "/var/b.db"},
       {"qiractl: unknown option /var/b.db", hint + "qiractl -backup -- /path/file",
        "see qiractl -help"}},
      {{"/tmp/users.csv", "/EXPORT"},
       {"qiractl: unknown option /tmp/users.csv", hint + "qiractl -export -- /path/file",
        "see qiractl -help"}},
      {{"-help", "-checkimport", "/in.csv", "-v"},
       {"qiractl: unknown option /in.csv", "qiractl: unknown option -v",
        hint + "qiractl -checkimport -- /path/file", "see qiractl -help"}},
      // After "--" nothing is an option.
      {{"--export", "--", "-bogus"}, {"qiractl: unknown option --export", "see qiractl -help"}},
  };
  for (const Case& c : cases) {
    std::string joined;
    CommandLine result = testing::ScanArguments(c.args, &joined);
    EXPECT_EQ(result.mode, Mode::kNone) << joined;
    EXPECT_EQ(UsageProblemLines(result), c.lines) << joined;
  }
}

TEST(UsageTest, IsThirteenLinesByteForByte) {
  EXPECT_EQ(testing::CaptureOutput(PrintUsage), testing::kUsageText);
}

// Without the program's directory there is no store and no quota file to
// look for: nothing is looked for elsewhere.
TEST(RunModeTest, UnknownProgramPathEndsEveryModeAsAStoreNotOpened) {
  testing::FakeEnvironment nowhere("", 2026);
  for (const char* mode : {"-import", "-export", "-quotareport", "-exist", "-existalias"}) {
    const char* argv[] = {"qiractl", mode, "operand"};
    testing::CollectedDiagnostics diagnostics;
    int status = 0;
    std::string out = testing::CaptureOutput([&](std::FILE* stream) {
      status = RunMode(ScanCommandLine(3, argv), nowhere, stream, diagnostics);
    });
    EXPECT_EQ(status, -1) << mode;
    EXPECT_EQ(out, "Error opening QIRA user file\a\r\n") << mode;
    EXPECT_EQ(diagnostics.lines,
              std::vector<std::string>{"program path: cannot find: No such file or directory"})
        << mode;
  }
}

}  // namespace
}  // namespace qira
