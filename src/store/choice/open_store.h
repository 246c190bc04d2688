// The choice of the storage engine, made once, when the store is opened:
// callers hold the UserStore it gives and never know which engine it is.
#ifndef QIRA_STORE_CHOICE_OPEN_STORE_H_
#define QIRA_STORE_CHOICE_OPEN_STORE_H_

#include <chrono>
#include <functional>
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
// A wait for the write lock this long is worth telling a person who waits.
inline constexpr std::chrono::milliseconds kLongLockWait{1000};

struct StoreOptions {
  // The store file; empty: kStoreFileName in the program's directory.
  std::string file;
  std::chrono::milliseconds busy_wait = kDefaultBusyWait;
  // The program's directory (ending in the separator), where a
  // QIRAUSERS.CONF chooses the PostgreSQL store instead (store_choice.h).
  // Empty: the program's own directory when `file` is empty too (the store
  // beside the program, as the C interface opens it); else `file` alone.
  std::string program_directory;
  // Called, on the thread that waits, once in each wait for the store's
  // write lock that has lasted `long_lock_wait_after` and goes on; null:
  // nothing is told. The store calls it and nothing else of the caller's.
  std::function<void()> long_lock_wait;
  std::chrono::milliseconds long_lock_wait_after = kLongLockWait;
  // The C interface opens the store, inside the messaging server: a
  // PostgreSQL store's server knows its connections by its own name, and
  // its transactions (which span the server's own work) get no idle or
  // statement limit of the tool's.
  bool library = false;
};

// Opens the user store that `options` name, without touching it yet: a
// missing store is an empty one until the first write creates it. Fails
// (kUnusable, with the reason) only when the store cannot even be located,
// for example when the program's own path cannot be found. A
// QIRAUSERS.CONF that chooses nothing usable gives a store whose every call
// fails as an unusable store's do (kUnusable, with the reason), never the
// store file. `notice`, when given, gets a line for standard error (an
// embedded store left alone), or is emptied.
Status OpenUserStore(const StoreOptions& options,
                     std::unique_ptr<UserStore>* out, std::string* notice = nullptr);

}  // namespace qira::store

#endif  // QIRA_STORE_CHOICE_OPEN_STORE_H_
