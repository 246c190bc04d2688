// How a call into the user store went: a code that callers act on and a
// reason, one line for the operator, that they show. Every store call that
// can fail returns one; nothing is left behind for a later call to read.
#ifndef QIRA_STORE_STATUS_H_
#define QIRA_STORE_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace qira::store {

// The codes keep the numbers of the library's QIRA_* statuses (vuraded.h),
// so the C interface hands them on as they are; a compile-time check in
// vuraded.cpp keeps the two sets equal. Nothing else needs the C header.
enum class StatusCode {
  kOk = 0,
  kBusy = 1,      // the store stayed locked past the wait; nothing stored
  kFull = 2,      // the disk is full; nothing stored
  kIoError = 3,   // an I/O error while reading or writing the store
  kCorrupt = 4,   // the store is damaged
  kUnusable = 5,  // the store cannot be opened or used: not ours, an unknown
                  // version, no access, no program directory
  kRefused = 6,   // this call's own write was refused; the store is sound
  kUnknown = 7,   // a commit failed after it may have been stored
  kNotCreated = 8,  // a file the call was to create could not be created;
                    // nothing was written
};

class Status {
 public:
  // Success.
  Status() = default;
  Status(StatusCode code, std::string reason)
      : code_(code), reason_(std::move(reason)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // "user store <where>: <what>: <why>", or "" for success.
  const std::string& reason() const { return reason_; }

  // True for a failed commit whose changes may be in the store after all
  // (an I/O error while it was written or synced). After any other failure
  // of a write, the store holds none of its changes.
  bool MayBeStored() const { return code_ == StatusCode::kUnknown; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string reason_;
};

// What the reason line of a store failure starts with, before `where`.
inline constexpr char kStoreReasonPrefix[] = "user store ";

// The reason line of a store failure: "user store <where>: <what>: <why>".
std::string StoreReason(std::string_view where, std::string_view what,
                        std::string_view why);

}  // namespace qira::store

#endif  // QIRA_STORE_STATUS_H_
