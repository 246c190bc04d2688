// POSIX local clock.
#include <ctime>

#include "platform/environment.h"

namespace qira::platform {

int QueryLocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  // If localtime_r fails, 1900 is returned, as a zero tm_year would give; tm_year counts years
  // from 1900.
  if (::localtime_r(&now, &local) == nullptr) return 1900;
  return local.tm_year + 1900;
}

}  // namespace qira::platform
