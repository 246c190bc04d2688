// The rules that decide what one change of an import comes to, written
// once as DecideBatch, over a BatchOverlay (store.h): every engine's batch
// (UserStore::Apply, common to all of them) and the dry run decide with it,
// so the dry run's prediction cannot drift from the import.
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

// Decides `changes` in order against `overlay`, which records the writes
// that carry them out, until `limits` end them (after one change at least),
// and appends one outcome per change decided. A failed lookup or write ends
// the batch with its status; nothing of it may then be stored.
// REQUIRES: the changes' texts are NUL-terminated within their fields.
Status DecideBatch(std::span<const Change> changes, const ApplyLimits& limits,
                   BatchOverlay& overlay, std::vector<ChangeOutcome>* outcomes);

}  // namespace qira::store

#endif  // QIRA_STORE_CHANGE_RULES_H_
