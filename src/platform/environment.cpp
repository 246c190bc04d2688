// The real Environment, forwarding to the OS services.
#include "platform/environment.h"

#include <cstring>

#include "platform/file.h"

namespace qira::platform {
namespace {

class SystemEnvironmentImpl final : public Environment {
 public:
  bool ProgramPath(char* out, std::size_t capacity) const override {
    return QueryProgramPath(out, capacity);
  }
  int LocalYear() const override { return QueryLocalYear(); }
};

}  // namespace

// [[gnu::hot]]: every start runs it, and its code then sits beside main's
// instead of on pages of its own (docs/performance.md, "Start-up").
[[gnu::hot]] const Environment& SystemEnvironment() {
  static const SystemEnvironmentImpl environment;
  return environment;
}

bool ProgramDirectory(const Environment& environment, char* out,
                      std::size_t capacity) {
  if (!environment.ProgramPath(out, capacity)) return false;
  char* last_separator = nullptr;
  for (char* c = out; *c != '\0'; ++c) {
    if (std::strchr(kPathSeparators, *c) != nullptr) last_separator = c;
  }
  if (last_separator == nullptr) {
    out[0] = '\0';
  } else {
    last_separator[1] = '\0';
  }
  return true;
}

}  // namespace qira::platform
