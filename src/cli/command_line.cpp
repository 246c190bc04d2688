// Option scanning and the usage text.
#include "cli/command_line.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/text.h"

namespace qira {
namespace {

struct OptionKeyword {
  const char* keyword;
  Mode mode;
};

// In order of precedence.
constexpr OptionKeyword kOptionKeywords[] = {
    {"export", Mode::kExport},
    {"quotareport", Mode::kQuotaReport},
    {"import", Mode::kImport},
    {"exist", Mode::kExist},
    {"existalias", Mode::kExistAlias},
    {"checkimport", Mode::kCheckImport},
    {"importrejects", Mode::kImportRejects},
    {"backup", Mode::kBackup},
    {"version", Mode::kVersion},
};
constexpr std::size_t kModeCount = std::size(kOptionKeywords);

// The build gives the version (the project's version in CMake).
constexpr char kVersionLine[] = "qiractl " QIRACTL_VERSION "\r\n";

constexpr char kOptionPrefixes[] = "-/";
constexpr char kEndOfOptions[] = "--";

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

bool IsOption(const char* argument) {
  return argument[0] != '\0' && std::strchr(kOptionPrefixes, argument[0]) != nullptr;
}

}  // namespace

CommandLine ScanCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  bool flags[kModeCount] = {};
  bool options_ended = false;
  bool operand_too_long = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!options_ended && std::strcmp(argument, kEndOfOptions) == 0) {
      options_ended = true;
      continue;
    }
    if (!options_ended && IsOption(argument)) {
      for (std::size_t k = 0; k < kModeCount; ++k) {
        if (platform::EqualNoCase(argument + 1, kOptionKeywords[k].keyword)) {
          flags[k] = true;
        }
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
    Mode mode = kOptionKeywords[k].mode;
    if (has_operand || mode == Mode::kVersion) result.mode = mode;
    break;
  }
  return result;
}

void PrintUsage(std::FILE* out) {
  for (const char* line : kUsageLines) std::fputs(line, out);
}

bool PrintVersion(std::FILE* out) {
  errno = 0;
  return std::fputs(kVersionLine, out) >= 0 && std::fflush(out) == 0;
}

}  // namespace qira
