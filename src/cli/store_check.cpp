// The store check mode.
#include "cli/store_check.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/exit_status.h"
#include "run/fatal_line.h"
#include "run/run_inputs.h"
#include "run/store_fatal_lines.h"

namespace qira {
namespace {

// Each problem line the store passes is followed by CR LF, so the lines end in CR LF whatever the
// store's text holds.
constexpr char kLineEnd[] = "\r\n";
constexpr char kNoStore[] = ": no store";
constexpr char kLinesNotWritten[] = "standard output: problems not written: ";

}  // namespace

int CheckStore(store::UserStore& users, std::FILE* out, Diagnostics& diagnostics) {
  // The problems are never written into the store they are about.
  const std::vector<std::string> store_files = users.LocalFiles();
  if (!CheckStandardOutput(out, RunInputs(store_files, nullptr), diagnostics)) {
    return kFatalStatus;
  }
  unsigned long problems = 0;
  // errno is cleared before the writes, so a nonzero errno at the flush check comes from them or
  // the flush; when none was set, EIO stands for the failure.
  errno = 0;
  bool exists = false;
  const store::Status status = users.Check(
      [&](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputs(kLineEnd, out);
        ++problems;
      },
      &exists);
  // A missing store can come back ok with `exists` false and no reason; the reason is then made
  // from the first store file, as "<store file>: no store", or just ": no store" when there are no
  // local files.
  if (!status.ok() || !exists) {
    WriteFatalLine(out, diagnostics, kErrorOpeningUserFile);
    std::string reason = status.reason();
    if (reason.empty()) {
      reason = (store_files.empty() ? std::string() : store_files.front()) + kNoStore;
    }
    diagnostics.Report(reason.c_str());
    return kFatalStatus;
  }
  // Both are checked: a failed fwrite sets the stream's error flag even when the later flush
  // succeeds.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::string line = kLinesNotWritten;
    line += platform::ErrorText(errno != 0 ? errno : EIO);
    diagnostics.Report(line.c_str());
    return kFatalStatus;
  }
  return problems == 0 ? kSuccessStatus : kProblemsFoundStatus;
}

}  // namespace qira
