// The choice of the storage engine, made once, when the store is opened:
// callers hold the UserStore it gives and never know which engine it is.
#ifndef QIRA_STORE_OPEN_STORE_H_
#define QIRA_STORE_OPEN_STORE_H_

#include <chrono>
#include <memory>
#include <string>

#include "store/status.h"
#include "store/store.h"
#include "store/user_record.h"

namespace qira::store {

// The store file's name in the program's directory.
inline constexpr char kStoreFileName[] = QIRA_STORE_FILE_NAME;
// How long a writer waits for another writer's lock before kBusy.
inline constexpr std::chrono::milliseconds kDefaultBusyWait{30000};

struct StoreOptions {
  // The store file; empty: kStoreFileName in the program's directory.
  std::string file;
  std::chrono::milliseconds busy_wait = kDefaultBusyWait;
};

// Opens the user store that `options` name, without touching it yet: a
// missing store is an empty one until the first write creates it. Fails
// (kUnusable, with the reason) only when the store cannot even be located,
// for example when the program's own path cannot be found.
Status OpenUserStore(const StoreOptions& options,
                     std::unique_ptr<UserStore>* out);

}  // namespace qira::store

#endif  // QIRA_STORE_OPEN_STORE_H_
