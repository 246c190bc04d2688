// The rules that decide what one change of an import comes to, written
// once: every engine's batch apply, and the dry run's overlay, run them over
// the primitives of a WriteTransaction, so the dry run's prediction cannot
// drift from the import.
//
// Add: a phone number that is taken is "user exists"; an alias that belongs
// to another phone number (keys compared as the store compares them) is
// "alias in use"; the first of the two wins. Otherwise the record is stored
// and the alias linked. The user is inserted first and a key clash taken for
// "exists", so an add of a new user costs no lookup.
// Modify: the record is stored (replacing the user, or adding it); an old
// alias that differs from the new one is unlinked only while it still
// belongs to this phone number; the new alias is linked, relinked from any
// other user, who is then named in the outcome (`other`).
// Delete: a missing user is "no such user"; otherwise the user is removed
// and its stored alias unlinked while it still belongs to it.
#ifndef QIRA_STORE_CHANGE_RULES_H_
#define QIRA_STORE_CHANGE_RULES_H_

#include "store/status.h"
#include "store/store.h"

namespace qira::store {

// Carries out `change` in `transaction` and fills `outcome`. A failed
// primitive ends the change with its status; the transaction is then lost.
// REQUIRES: the change's texts are NUL-terminated within their fields.
Status ApplyChange(const Change& change, WriteTransaction& transaction,
                   ChangeOutcome* outcome);

// Applies `changes` as UserStore::Apply does, inside `transaction`, until
// `limits` end them (after one change at least). Appends the outcomes; on
// failure the transaction is lost.
Status ApplyChanges(std::span<const Change> changes, const ApplyLimits& limits,
                    WriteTransaction& transaction, std::vector<ChangeOutcome>* outcomes);

// UserStore::Apply over the store's own transactions: begins, applies,
// commits. A full disk gets one more try after the store's upkeep
// (AfterImport), which may free room.
Status ApplyInTransaction(UserStore& store, std::span<const Change> changes,
                          const ApplyLimits& limits, std::vector<ChangeOutcome>* outcomes);

}  // namespace qira::store

#endif  // QIRA_STORE_CHANGE_RULES_H_
