// POSIX stop signals: SIGINT, SIGTERM and SIGHUP.
#include <signal.h>

#include <atomic>
#include <cstddef>

#include "platform/stop_signals.h"

namespace qira::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

// A lock-free atomic is safe to touch in a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> stop_requested{false};

bool catching = false;
struct sigaction previous[kStopSignalCount];
bool replaced[kStopSignalCount] = {};

extern "C" void OnStopSignal(int signal_number) {
  if (!stop_requested.exchange(true)) return;
  // The second one: its default action. The signal is blocked while this
  // handler runs, so it ends the process as soon as the handler returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

}  // namespace

void CatchStopSignals() {
  if (catching) return;
  catching = true;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // Every stop signal waits while the handler runs; interrupted reads and
  // writes go on.
  sigemptyset(&action.sa_mask);
  for (int signal_number : kStopSignals) sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    replaced[i] = false;
    if (::sigaction(kStopSignals[i], nullptr, &previous[i]) != 0 ||
        previous[i].sa_handler == SIG_IGN) {
      continue;
    }
    replaced[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
}

bool StopRequested() { return stop_requested.load(std::memory_order_relaxed); }

void ReleaseStopSignals() {
  if (catching) {
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
      if (replaced[i]) ::sigaction(kStopSignals[i], &previous[i], nullptr);
      replaced[i] = false;
    }
    catching = false;
  }
  stop_requested.store(false);
}

}  // namespace qira::platform
