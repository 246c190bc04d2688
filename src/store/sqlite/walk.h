// A walk of the SQLite engine: a connection of its own holding one read
// transaction, so it sees a single snapshot, and a cursor over the users in
// phone order.
#ifndef QIRA_STORE_SQLITE_WALK_H_
#define QIRA_STORE_SQLITE_WALK_H_

#include <memory>
#include <string>

#include "store/sqlite/open.h"
#include "store/store.h"

namespace qira::store::sqlite {

// Opens a walk over the store at `path`; a missing store gives an empty one.
Status OpenWalk(const std::string& path, const OpenOptions& options,
                std::unique_ptr<UserWalk>* out);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_WALK_H_
