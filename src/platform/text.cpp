// Case-insensitive comparison, the same on every OS.
#include "platform/text.h"

namespace qira::platform {

// [[gnu::hot]]: every start runs it, and its code then sits beside main's
// instead of on pages of its own (docs/performance.md, "Start-up").
[[gnu::hot]] int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto x = static_cast<unsigned char>(FoldAscii(*a));
    auto y = static_cast<unsigned char>(FoldAscii(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string FoldedKey(std::string_view text) {
  std::string key(text);
  for (char& c : key) c = FoldAscii(c);
  return key;
}

}  // namespace qira::platform
