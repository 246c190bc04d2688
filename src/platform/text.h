// Text services: the case-insensitive comparison that phone numbers, aliases
// and option keywords use.
#ifndef QIRA_PLATFORM_TEXT_H_
#define QIRA_PLATFORM_TEXT_H_

namespace qira::platform {

// Compares two NUL-terminated texts with ASCII letters folded to one case.
// Returns <0, 0 or >0 like strcmp; bytes outside A-Z/a-z compare as they are.
int CompareNoCase(const char* a, const char* b);

inline bool EqualNoCase(const char* a, const char* b) {
  return CompareNoCase(a, b) == 0;
}

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_TEXT_H_
