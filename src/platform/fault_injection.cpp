// The fault plan: one slot per kind of call for a fault, and one for an
// action. Tests run one at a time per process, so plain counters are enough;
// a normal run pays a count and a load per call.
#include "platform/fault_injection.h"

#include <array>
#include <cstddef>

#include "platform/error.h"

namespace qira::platform {
namespace {

struct FaultSlot {
  int countdown = 0;  // calls left before the failing one; 0: disarmed
  int error = 0;
  bool sticky = false;
  bool firing = false;  // a sticky fault that has started to fail
};

struct ActionSlot {
  int countdown = 0;  // calls left before the one it runs at; 0: disarmed
  void (*action)(void*) = nullptr;
  void* argument = nullptr;
};

std::array<FaultSlot, static_cast<std::size_t>(FaultPoint::kCount)> slots;
std::array<ActionSlot, static_cast<std::size_t>(FaultPoint::kCount)> actions;
std::array<int, static_cast<std::size_t>(FaultPoint::kCount)> calls;
bool armed = false;

}  // namespace

void InjectFault(FaultPoint point, int nth, int error, bool sticky) {
  FaultSlot& slot = slots[static_cast<std::size_t>(point)];
  slot = FaultSlot{nth < 1 ? 1 : nth, error, sticky, false};
  armed = true;
}

void InjectAction(FaultPoint point, int nth, void (*action)(void*), void* argument) {
  actions[static_cast<std::size_t>(point)] = ActionSlot{nth < 1 ? 1 : nth, action, argument};
  armed = true;
}

void ClearFaults() {
  slots = {};
  actions = {};
  calls = {};
  armed = false;
}

int FaultDue(FaultPoint point) {
  ++calls[static_cast<std::size_t>(point)];
  if (!armed) return 0;
  ActionSlot& due = actions[static_cast<std::size_t>(point)];
  if (due.countdown > 0 && --due.countdown == 0) due.action(due.argument);
  FaultSlot& slot = slots[static_cast<std::size_t>(point)];
  if (slot.firing) return slot.error;
  if (slot.countdown == 0) return 0;
  if (--slot.countdown > 0) return 0;
  if (slot.sticky) {
    slot.firing = true;
  }
  return slot.error;
}

int FaultCalls(FaultPoint point) { return calls[static_cast<std::size_t>(point)]; }

bool FailsByFault(FaultPoint point) {
  const int fault = FaultDue(point);
  if (fault == 0) return false;
  SetLastError(fault);
  return true;
}

}  // namespace qira::platform
