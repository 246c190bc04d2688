// A seam for tests: makes a chosen call of one kind of I/O fail with a chosen
// OS error, so that a failed read, write, sync or lookup can be tested
// without special file systems. The platform layer and the store's database
// I/O ask FaultDue() before each such call; nothing is armed in a normal run.
// A test may also have its own action run at a chosen call.
#ifndef QIRA_PLATFORM_FAULT_INJECTION_H_
#define QIRA_PLATFORM_FAULT_INJECTION_H_

namespace qira::platform {

enum class FaultPoint {
  kFileOpen,    // opening or creating a file
  kFileRead,    // reading a file
  kFileWrite,   // writing a file
  kFileSync,    // syncing a file or a directory
  kFileStat,    // looking a path up
  kFileRemove,  // deleting a file
  kStoreRead,   // the store's database I/O
  kStoreWrite,
  kStoreSync,
  kStoreWait,   // the store meets a lock that another process holds: a due
                // fault ends the wait at once, as if its time had run out
  kCount,
};

// Makes the `nth` call at `point` from now on (1 is the next one) fail with
// `error`, an errno value; with `sticky`, that call and every later one fail.
void InjectFault(FaultPoint point, int nth, int error, bool sticky = false);

// Runs `action(argument)` at the `nth` call at `point` from now on, before
// that call goes on (it fails only if a fault is due too): for tests that
// change a file between two steps of a run, at a call they have counted.
// One action at a time per point.
void InjectAction(FaultPoint point, int nth, void (*action)(void* argument), void* argument);

// Disarms every fault and action and resets the counts.
void ClearFaults();

// Counts a call at `point`. Returns 0 when it may go on, or the errno value
// it must fail with.
int FaultDue(FaultPoint point);

// FaultDue for a platform call that fails through the last error: true,
// with the fault's error recorded as the last error (error.h), when the call
// must fail.
bool FailsByFault(FaultPoint point);

// How many calls FaultDue counted at `point` since the last ClearFaults (or
// the start of the process), failed or not: for tests that check how often
// something was tried.
int FaultCalls(FaultPoint point);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_FAULT_INJECTION_H_
