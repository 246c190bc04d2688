// The start of a write transaction, with a long wait for the writers' lock
// told while it goes on: the lock is asked for with a short wait first, and,
// when that runs out, the wait is told and the lock asked for again for
// the rest of the whole wait. Nothing was done in the first transaction but
// the wait, so starting it again changes nothing.
#include <algorithm>
#include <chrono>

#include "store/postgresql/pg_store.h"

namespace qira::postgresql {

Status Store::Begin() {
  bool timed_out = false;
  const std::chrono::milliseconds first = options_.long_lock_wait_after;
  if (!options_.long_lock_wait || first.count() <= 0 || first >= options_.lock_wait) {
    return BeginWaiting(options_.lock_wait, &timed_out);
  }
  const auto started = std::chrono::steady_clock::now();
  Status status = BeginWaiting(first, &timed_out);
  if (!timed_out) return status;
  options_.long_lock_wait();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::chrono::milliseconds left =
      std::max(options_.lock_wait - waited, std::chrono::milliseconds(1));
  return BeginWaiting(left, &timed_out);
}

}  // namespace qira::postgresql
