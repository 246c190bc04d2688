// Text services: the one case fold of the tool. Phone numbers, aliases and
// option keywords compare with ASCII letters folded to one case and every
// other byte as it is; the store's engines compare keys the same way.
#ifndef QIRA_PLATFORM_TEXT_H_
#define QIRA_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace qira::platform {

// `c` with an ASCII capital letter made small; any other byte as it is.
constexpr char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares two NUL-terminated texts with ASCII letters folded to one case.
// Returns <0, 0 or >0 like strcmp; bytes outside A-Z/a-z compare as they are.
int CompareNoCase(const char* a, const char* b);

inline bool EqualNoCase(const char* a, const char* b) {
  return CompareNoCase(a, b) == 0;
}

// The same comparison for texts of known length.
bool EqualNoCase(std::string_view a, std::string_view b);

// `text` with its ASCII letters folded: a key for maps of phone numbers or
// aliases.
std::string FoldedKey(std::string_view text);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_TEXT_H_
