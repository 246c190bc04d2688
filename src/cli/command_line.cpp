// Option scanning, the usage text and the help text.
#include "cli/command_line.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/text.h"
#include "quota/quota_files.h"
#include "store/choice/store_choice.h"
#include "store/user_record.h"

namespace qira {
namespace {

struct OptionKeyword {
  const char* keyword;
  Mode mode;
  const char* operand;  // its name in the help; nullptr: the mode takes none
  const char* summary;  // what the mode does, on its line of the help
};

// In order of precedence; the help lists the modes in this order.
constexpr OptionKeyword kOptionKeywords[] = {
    {"export", Mode::kExport, "FILE", "write every user to FILE (created or replaced)"},
    {"quotareport", Mode::kQuotaReport, "FILE",
     "write the quota report to FILE (created or replaced)"},
    {"import", Mode::kImport, "FILE", "apply FILE's add, modify and delete lines"},
    {"exist", Mode::kExist, "PHONE", "status 0 if the user PHONE exists, 1 if not"},
    {"existalias", Mode::kExistAlias, "ALIAS", "status 0 if the alias ALIAS exists, 1 if not"},
    {"checkimport", Mode::kCheckImport, "FILE",
     "print what -import FILE would print now; change nothing"},
    {"importrejects", Mode::kImportRejects, "FILE",
     "-import FILE, and write the failed lines to FILE.rej"},
    {"backup", Mode::kBackup, "FILE", "copy the whole store to FILE while the server runs"},
    {"restore", Mode::kRestore, "FILE", "replace the store's content with the backup FILE"},
    {"checkstore", Mode::kCheckStore, nullptr,
     "check the store: one line per problem, status 1 if any"},
    {"version", Mode::kVersion, nullptr, "print the version"},
    {"help", Mode::kHelp, nullptr, "print this help (also -h, --help)"},
};
constexpr std::size_t kModeCount = std::size(kOptionKeywords);

struct OptionSpelling {
  const char* spelling;
  Mode mode;
};

// Other spellings of a keyword, compared as the keywords are: "-h" and
// "--help" ask for the help, as they do of most tools.
constexpr OptionSpelling kOtherSpellings[] = {
    {"h", Mode::kHelp},
    {"-help", Mode::kHelp},
};

// The build gives the version (the project's version in CMake).
constexpr char kVersionLine[] = "qiractl " QIRACTL_VERSION "\r\n";
// The second line: the store engines this build has (BuildEngines), between
// its label and its end; written with fputs alone, so that -version runs no
// printf code.
constexpr char kEnginesLabel[] = "engines: ";
constexpr char kLineEnd[] = "\r\n";

constexpr char kOptionPrefixes[] = "-/";
constexpr char kEndOfOptions[] = "--";
// The prefix that also starts an absolute path on POSIX.
constexpr char kPathPrefix = '/';

// %s: the keyword of the mode given.
constexpr char kPathTakenForOptionHint[] =
    "an operand starting with / is read as an option; put -- before a path: "
    "qiractl -%s -- /path/file";
constexpr char kUnknownOption[] = "qiractl: unknown option %s";
constexpr char kSeeHelp[] = "see qiractl -help";

constexpr const char* kUsageLines[] = {
    "Usage:  QIRACTL -import filename\r\n",
    "         (Where filename contains a list of QIRA users to be added, modified or\r\n",
    "         deleted)\r\n",
    "        QIRACTL -export filename\r\n",
    "         (Where filename will contain a list of all QIRA users defined)\r\n",
    "        QIRACTL -quotareport filename\r\n",
    "         (Where filename will contain a quota report of messaging activity by\r\n",
    "          QIRA users)\r\n",
    "        QIRACTL -exist phonenumber\r\n",
    "         (Exits with error code 0 if phonenumber defined, error code 1 if not\r\n",
    "          defined)\r\n",
    "        QIRACTL -existalias alias\r\n",
    "         (Exits with error code 0 if alias defined, error code 1 if not defined)\r\n",
};

// The help text around its list of modes, one line per mode (kHelpMode:
// the option and its operand, padded, then the mode's summary).
constexpr char kHelpHead[] =
    "qiractl administers the user store of the QIRA messaging server.\r\n"
    "\r\n"
    "Usage: qiractl MODE [OPERAND]\r\n"
    "\r\n"
    "Modes (with several, the first in this list runs):\r\n";
constexpr char kHelpMode[] = "  %c%-19s %s\r\n";
constexpr char kHelpModeOperand[] = "%s %s";
// kEndOfOptions twice, then the store file, the file that chooses the
// PostgreSQL store and the quota directory.
constexpr char kHelpTail[] =
    "\r\n"
    "An option starts with - or / and is read without regard to case (/EXPORT\r\n"
    "is -export); an option that names no mode is ignored. The first argument\r\n"
    "that is not an option is the operand. %s ends the options, so that a path\r\n"
    "starting with / can be the operand: qiractl -export %s /var/backups/users.csv\r\n"
    "\r\n"
    "Files beside the program file (a link to it is followed):\r\n"
    "  %-20s the user store, with its log files beside it\r\n"
    "  %-20s if there, names the PostgreSQL store used instead\r\n"
    "  %-20s the server's message counters, read by -quotareport\r\n"
    "\r\n"
    "Exit status:\r\n"
    "  0                    done\r\n"
    "  1                    the answer no, as the mode's line above says\r\n"
    "  -1 (255 in a shell)  the usage text, or a failure\r\n"
    "\r\n"
    "The manual page tells more: man qiractl\r\n";

// Flushes `out`: true when everything written to it reached the OS. A
// write that failed inside a formatted print leaves only the stream's error
// indicator behind.
bool Flushed(std::FILE* out) { return std::fflush(out) == 0 && !std::ferror(out); }

bool IsOption(const char* argument) {
  return argument[0] != '\0' && std::strchr(kOptionPrefixes, argument[0]) != nullptr;
}

// printf of `format` with one text into a string.
std::string Formatted(const char* format, const char* text) {
  int length = std::snprintf(nullptr, 0, format, text);
  std::string line(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(line.data(), line.size() + 1, format, text);
  return line;
}

// The place in kOptionKeywords of the option's mode; kModeCount for none.
std::size_t KeywordIndex(const char* option) {
  Mode mode = Mode::kNone;
  for (const OptionSpelling& other : kOtherSpellings) {
    if (platform::EqualNoCase(option, other.spelling)) mode = other.mode;
  }
  for (std::size_t k = 0; k < kModeCount; ++k) {
    if (kOptionKeywords[k].mode == mode ||
        platform::EqualNoCase(option, kOptionKeywords[k].keyword)) {
      return k;
    }
  }
  return kModeCount;
}

}  // namespace

CommandLine ScanCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  bool flags[kModeCount] = {};
  bool options_ended = false;
  bool operand_too_long = false;
  bool path_ignored = false;  // an unknown option that starts like a path
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!options_ended && std::strcmp(argument, kEndOfOptions) == 0) {
      options_ended = true;
      continue;
    }
    if (!options_ended && IsOption(argument)) {
      std::size_t k = KeywordIndex(argument + 1);
      if (k < kModeCount) {
        flags[k] = true;
      } else {
        result.unknown_options.push_back(argument);
        if (argument[0] == kPathPrefix) path_ignored = true;
      }
      continue;
    }
    if (result.operand[0] != '\0' || operand_too_long) continue;
    std::size_t length = std::strlen(argument);
    if (length >= kOperandCapacity) {
      operand_too_long = true;  // rejected, never cut
      continue;
    }
    std::memcpy(result.operand, argument, length + 1);
  }
  const bool has_operand = !operand_too_long && result.operand[0] != '\0';
  for (std::size_t k = 0; k < kModeCount; ++k) {
    if (!flags[k]) continue;
    // The first mode given decides; without its operand it is the usage text.
    const OptionKeyword& chosen = kOptionKeywords[k];
    if (has_operand || chosen.operand == nullptr) {
      result.mode = chosen.mode;
    } else {
      result.mode_without_operand = chosen.mode;
      result.path_taken_for_option = path_ignored && !operand_too_long;
    }
    break;
  }
  return result;
}

void PrintUsage(std::FILE* out) {
  for (const char* line : kUsageLines) std::fputs(line, out);
}

std::string PathTakenForOptionHint(Mode mode) {
  for (const OptionKeyword& entry : kOptionKeywords) {
    if (entry.mode == mode) return Formatted(kPathTakenForOptionHint, entry.keyword);
  }
  return Formatted(kPathTakenForOptionHint, kOptionKeywords[0].keyword);
}

std::vector<std::string> UsageProblemLines(const CommandLine& command_line) {
  std::vector<std::string> lines;
  for (const char* option : command_line.unknown_options) {
    lines.push_back(Formatted(kUnknownOption, option));
  }
  if (command_line.path_taken_for_option) {
    lines.push_back(PathTakenForOptionHint(command_line.mode_without_operand));
  }
  lines.emplace_back(kSeeHelp);
  return lines;
}

bool PrintHelp(std::FILE* out) {
  errno = 0;
  bool written = std::fputs(kHelpHead, out) >= 0;
  for (const OptionKeyword& entry : kOptionKeywords) {
    char option[64];
    if (entry.operand != nullptr) {
      std::snprintf(option, sizeof(option), kHelpModeOperand, entry.keyword,
                    entry.operand);
    } else {
      std::snprintf(option, sizeof(option), "%s", entry.keyword);
    }
    written = written &&
              std::fprintf(out, kHelpMode, kOptionPrefixes[0], option, entry.summary) >= 0;
  }
  written = written && std::fprintf(out, kHelpTail, kEndOfOptions, kEndOfOptions,
                                    QIRA_STORE_FILE_NAME, kStoreConfigFileName,
                                    kQuotaDirectoryName) >= 0;
  return written && Flushed(out);
}

bool PrintVersion(std::FILE* out) {
  errno = 0;
  return std::fputs(kVersionLine, out) >= 0 &&
         std::fputs(kEnginesLabel, out) >= 0 && std::fputs(BuildEngines(), out) >= 0 &&
         std::fputs(kLineEnd, out) >= 0 && Flushed(out);
}

}  // namespace qira
