// Diagnostics on standard error.
#include "store/diagnostics.h"

#include <cstdio>
#include <string>

namespace qira {
namespace {

constexpr char kLineEnd[] = "\r\n";

class StandardError final : public Diagnostics {
 public:
  void Report(const char* line) override {
    // A line equal to the previous one is dropped; only the last line is compared.
    if (last_line_ == line) return;
    last_line_ = line;
    std::fputs(line, stderr);
    std::fputs(kLineEnd, stderr);
    // Flushed after each line so it shows at once.
    std::fflush(stderr);
  }

 private:
  std::string last_line_;
};

}  // namespace

Diagnostics& StandardErrorDiagnostics() {
  // One instance, created at the first call and shared, along with its last line, by every caller.
  static StandardError diagnostics;
  return diagnostics;
}

}  // namespace qira
