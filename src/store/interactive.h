// The C interface's own write transaction: its calls are not the import's
// changes (change_rules.h) but plain writes, made one at a time as the
// messaging server asks: a user put without linking any alias, a user
// removed leaving its alias, an alias relinked, and lookups that see the
// transaction's own writes; and savepoints. Only the C adapter asks for it
// (UserStore::interactive()); the engines that keep a store offer it.
#ifndef QIRA_STORE_INTERACTIVE_H_
#define QIRA_STORE_INTERACTIVE_H_

#include <memory>
#include <string>
#include <string_view>

#include "store/status.h"
#include "store/user_record.h"

namespace qira::store {

// One interactive write transaction, holding the store's write lock from its
// start to its end. Destroying it without a Commit that succeeded drops
// every change. After a call that fails, the transaction is lost: every
// later call fails with that status, and nothing of it is stored (a write
// refused after a mark only loses the changes since the mark).
class InteractiveTransaction {
 public:
  virtual ~InteractiveTransaction() = default;

  // Lookups that see this transaction's changes.
  virtual Status FindUser(std::string_view phone, UserRecord* record,
                          bool* found) = 0;
  virtual Status FindAlias(std::string_view alias, std::string* owner,
                           bool* found) = 0;
  // Stores `record` as a new user or in place of the whole stored record of
  // its phone number; links no alias.
  virtual Status PutUser(const UserRecord& record) = 0;
  // Removes the user `phone` (*removed false when there was none); its
  // alias stays linked.
  virtual Status RemoveUser(std::string_view phone, bool* removed) = 0;
  // Links `alias` to `phone`, relinking it from any other user.
  // REQUIRES: not empty.
  virtual Status PutAlias(std::string_view alias, std::string_view phone) = 0;
  // Unlinks `alias`; an unknown one does nothing.
  virtual Status RemoveAlias(std::string_view alias) = 0;

  // A point that UndoToMark goes back to, so that part of a transaction can
  // be dropped alone. One at a time; ReleaseMark keeps the changes since.
  virtual Status Mark() = 0;
  virtual Status ReleaseMark() = 0;
  virtual Status UndoToMark() = 0;

  // Makes every change durable, all of them or none. On failure nothing is
  // stored, unless the status is kUnknown (MayBeStored()).
  virtual Status Commit() = 0;
};

class InteractiveStore {
 public:
  virtual ~InteractiveStore() = default;
  // Starts a transaction, taking the write lock now (waiting for other
  // writers as the engine does); one at a time per store object. A
  // missing store is created at the first write, not here.
  virtual Status BeginTransaction(std::unique_ptr<InteractiveTransaction>* out) = 0;
};

}  // namespace qira::store

#endif  // QIRA_STORE_INTERACTIVE_H_
