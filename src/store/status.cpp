// Reason lines of store failures.
#include "store/status.h"

namespace qira::store {

namespace {
constexpr char kReasonSeparator[] = ": ";
}  // namespace

// For example, where "users.db", what "cannot commit" and why "disk I/O error" give "user store
// users.db: cannot commit: disk I/O error".
std::string StoreReason(std::string_view where, std::string_view what,
                        std::string_view why) {
  std::string line(kStoreReasonPrefix);
  line.append(where).append(kReasonSeparator).append(what);
  line.append(kReasonSeparator).append(why);
  return line;
}

}  // namespace qira::store
