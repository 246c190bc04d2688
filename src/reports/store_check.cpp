// The store check mode.
#include "reports/store_check.h"

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/exit_status.h"
#include "store/fatal_line.h"
#include "store/run_inputs.h"
#include "store/user_store.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

// Each problem line ends in CR LF, like the tool's fatal lines.
constexpr char kLineEnd[] = "\r\n";
constexpr char kNoStore[] = ": no store";
constexpr char kLinesNotWritten[] = "standard output: problems not written: ";

// The context that QIRACheckStore passes back to WriteProblem. `problems` counts the lines
// written, and the exit status depends on it.
struct CheckOutput {
  std::FILE* out;
  unsigned long problems = 0;
};

// A failed fputs is not checked here. The stream's error flag keeps the failure, and CheckStore
// tests it after the flush.
void WriteProblem(void* context, const char* line) {
  auto* output = static_cast<CheckOutput*>(context);
  std::fputs(line, output->out);
  std::fputs(kLineEnd, output->out);
  ++output->problems;
}

}  // namespace

int CheckStore(std::FILE* out, Diagnostics& diagnostics) {
  // The problems are never written into the store they are about.
  if (!CheckStandardOutput(out, RunInputs(QIRAStoreFilePath(), nullptr), diagnostics)) {
    return kFatalStatus;
  }
  CheckOutput output{out};
  // errno is cleared so that a write failure reports the errno it set. If no errno was set, EIO
  // stands in as the reason.
  errno = 0;
  if (QIRACheckStore(WriteProblem, &output) == 0) {
    WriteFatalLine(out, diagnostics, kErrorOpeningUserFile);
    std::string reason = QIRALastError();
    // With no reason from the store, the line names the store's path, e.g. "users.db: no store".
    if (reason.empty()) reason = std::string(QIRAStoreFilePath()) + kNoStore;
    diagnostics.Report(reason.c_str());
    return kFatalStatus;
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::string line = kLinesNotWritten;
    line += platform::ErrorText(errno != 0 ? errno : EIO);
    diagnostics.Report(line.c_str());
    return kFatalStatus;
  }
  // Zero problems gives kSuccessStatus; one or more gives kProblemsFoundStatus.
  return output.problems == 0 ? kSuccessStatus : kProblemsFoundStatus;
}

}  // namespace qira
