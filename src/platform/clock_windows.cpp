// Windows local clock.
#include <windows.h>

#include "platform/environment.h"

namespace qira::platform {

int QueryLocalYear() {
  SYSTEMTIME local {};
  ::GetLocalTime(&local);
  return local.wYear;
}

}  // namespace qira::platform
