// The user-store library's C interface: a thin adapter over the store's one
// interface (store/store.h), whose writes go through the store's interactive
// transactions (store/interactive.h). Its context table is the only state of the
// process: the store that the C calls use (opened at the first call, on
// the engine that open_store.h chooses), the write transaction between
// QIRABeginTransaction and its end, the open enumerations, and the outcome
// of the last call, which QIRALastStatus and QIRALastError hand back.
#include "vuraded/vuraded.h"

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop_signals.h"
#include "store/choice/open_store.h"
#include "store/interactive.h"
#include "store/store.h"

// The library's C entry points all run against the one Context that Table() returns. Each call
// clears the last outcome with BeginCall, opens the store lazily through Store(), and routes reads
// through RunLookup and writes through RunWrite. Both use the open transaction if there is one;
// otherwise reads go to the store and each write runs in a transaction of its own that commits at
// once. Enumerations live in reusable slots, handed out as magic, slot and generation packed into
// the caller's opaque bytes. The first failure inside an open transaction is kept and fails later
// calls until commit, rollback or rollback to savepoint.
static_assert(std::endian::native == std::endian::little,
              "UserRecord numbers are little-endian; this host is not");

namespace {

using qira::store::Status;
using qira::store::StatusCode;

// The store's status codes are the library's statuses, handed on as they are.
static_assert(static_cast<int>(StatusCode::kOk) == QIRA_OK &&
                  static_cast<int>(StatusCode::kBusy) == QIRA_BUSY &&
                  static_cast<int>(StatusCode::kFull) == QIRA_FULL &&
                  static_cast<int>(StatusCode::kIoError) == QIRA_IOERR &&
                  static_cast<int>(StatusCode::kCorrupt) == QIRA_CORRUPT &&
                  static_cast<int>(StatusCode::kUnusable) == QIRA_UNUSABLE &&
                  static_cast<int>(StatusCode::kRefused) == QIRA_REFUSED &&
                  static_cast<int>(StatusCode::kUnknown) == QIRA_UNKNOWN &&
                  static_cast<int>(StatusCode::kNotCreated) == QIRA_NOT_CREATED,
              "status codes");

// QIRAOpenUserFile writes this into each context it hands out; a context whose first word differs
// is rejected by ContextEnumeration.
constexpr std::uint32_t kContextMagic = 0x51555345;  // marks an open context
constexpr char kTextNotTerminated[] = "user store: a text of the record is not terminated";
constexpr char kTransactionOpen[] = "user store: a transaction is already open";
constexpr char kNoTransaction[] = "user store: no transaction is open";
constexpr char kNoSavepoint[] = "user store: no transaction, or a savepoint is open";
constexpr char kNoTransactions[] = "user store: this store offers no transactions";

// Starts an interactive transaction of `store`.
Status BeginTransaction(qira::store::UserStore& store,
                        std::unique_ptr<qira::store::InteractiveTransaction>* out) {
  // A null interactive() means the store has no transactions, so every write through RunWrite and
  // QIRABeginTransaction is refused.
  qira::store::InteractiveStore* interactive = store.interactive();
  if (interactive == nullptr) return Status(StatusCode::kRefused, kNoTransactions);
  return interactive->BeginTransaction(out);
}

// One enumeration: a walk and the index of the user it stands on.
struct Enumeration {
  // A null walk marks the slot free for QIRAOpenUserFile to reuse.
  std::unique_ptr<qira::store::UserWalk> walk;
  // Taken from next_generation at open, so a stale context naming a reused slot no longer matches.
  std::uint32_t generation = 0;
  // Counts Next calls since the start or the last Rewind; it starts at 0, on the first record.
  std::int64_t position = 0;
};

// The layout of a UserFileContext's 12 bytes.
struct ContextSlot {
  std::uint32_t magic;
  std::uint32_t slot;
  // Must equal the enumeration's generation, or the context is treated as closed.
  std::uint32_t generation;
};
// Both memcpy calls move exactly these bytes in and out of the opaque array.
static_assert(sizeof(ContextSlot) == sizeof(UserFileContext), "context layout");

// The adapter's context table.
// The store options the C interface starts with: its connections to a
// PostgreSQL store's server carry its own name.
qira::store::StoreOptions LibraryStoreOptions() {
  qira::store::StoreOptions options;
  options.library = true;
  return options;
}

// One static instance per process; every C call reads and changes it.
struct Context {
  qira::store::StoreOptions options = LibraryStoreOptions();
  std::unique_ptr<qira::store::UserStore> store;
  std::unique_ptr<qira::store::InteractiveTransaction> transaction;
  // Stays ok until a failure inside the open transaction; only the first such failure is kept.
  Status transaction_failure;  // a call inside the transaction failed
  // Only one savepoint level exists; QIRASavepoint refuses a second.
  bool in_savepoint = false;
  std::vector<Enumeration> enumerations;
  std::uint32_t next_generation = 1;
  int last_status = QIRA_OK;
  std::string last_error;
  std::string path;
};

Context& Table() {
  // Built on the first call, so the options start from LibraryStoreOptions before any store is
  // opened.
  static Context context;
  return context;
}

// Starts a public call: its outcome replaces the previous call's.
void BeginCall() {
  // transaction_failure is left alone, so a failed transaction stays failed across calls.
  Table().last_status = QIRA_OK;
  Table().last_error.clear();
}

// Records a failure as the call's outcome; inside a transaction, it takes
// no more changes.
int Fail(const Status& status) {
  Context& table = Table();
  table.last_status = static_cast<int>(status.code());
  table.last_error = status.reason();
  // Later failures still set last_status but do not replace the transaction's first failure.
  // Outside a transaction nothing is kept past the call.
  if (table.transaction && table.transaction_failure.ok()) {
    table.transaction_failure = status;
  }
  // Always 0, so callers can return Fail(...) as their failing result.
  return 0;
}

// The store of the C calls, opened on first use; null after a failure.
qira::store::UserStore* Store() {
  Context& table = Table();
  // While table.store stays empty, each call tries to open the store again.
  if (!table.store) {
    Status status = qira::store::OpenUserStore(table.options, &table.store);
    if (!status.ok()) {
      Fail(status);
      return nullptr;
    }
    std::vector<std::string> files = table.store->LocalFiles();
    // Stays empty when the store reports no local files.
    table.path = files.empty() ? std::string() : files.front();
  }
  return table.store.get();
}

// Drops the store so the next call opens it afresh with the options.
bool Reopen() {
  Context& table = Table();
  // The transaction belongs to the current store, so the store is kept and the caller gets false.
  if (table.transaction) return false;
  table.store.reset();
  table.path.clear();
  return true;
}

bool IsTerminatedField(const char* text) {
  // Bounded by the fixed field size, unlike strlen, so a field with no NUL in its QIRA_TEXT_SIZE
  // bytes reads false without overrunning.
  return std::memchr(text, '\0', QIRA_TEXT_SIZE) != nullptr;
}

bool FitsTextField(const char* text) {
  // The text must fit with its terminator: QIRA_TEXT_SIZE - 1 characters pass, QIRA_TEXT_SIZE do
  // not.
  return text != nullptr && std::strlen(text) < QIRA_TEXT_SIZE;
}

// Runs `write` in the open transaction, or in one of its own.
template <typename Write>
int RunWrite(Write write) {
  Context& table = Table();
  if (table.transaction) {
    // A failed transaction takes no more writes; the call reports its stored failure.
    if (!table.transaction_failure.ok()) return Fail(table.transaction_failure);
    // A failure here goes through Fail and so becomes the transaction's failure.
    Status status = write(*table.transaction);
    return status.ok() ? 1 : Fail(status);
  }
  qira::store::UserStore* store = Store();
  if (store == nullptr) return 0;
  // Without an open transaction, each write gets its own transaction; if the write or the commit
  // fails, it is dropped without Commit.
  std::unique_ptr<qira::store::InteractiveTransaction> transaction;
  Status status = BeginTransaction(*store, &transaction);
  if (status.ok()) status = write(*transaction);
  if (status.ok()) status = transaction->Commit();
  return status.ok() ? 1 : Fail(status);
}

// Looks a key up in the open transaction, or in the store.
template <typename Find>
int RunLookup(Find find) {
  // find is a generic lambda, called with either the transaction or the store. Reads inside a
  // transaction therefore see its uncommitted writes. A 0 means either not found, with last_status
  // QIRA_OK, or a failure.
  Context& table = Table();
  bool found = false;
  Status status;
  if (table.transaction) {
    if (!table.transaction_failure.ok()) return Fail(table.transaction_failure);
    status = find(*table.transaction, &found);
  } else {
    qira::store::UserStore* store = Store();
    if (store == nullptr) return 0;
    status = find(*store, &found);
  }
  if (!status.ok()) return Fail(status);
  return found ? 1 : 0;
}

Enumeration* ContextEnumeration(const UserFileContext* context) {
  if (context == nullptr) return nullptr;
  ContextSlot slot;
  // Copying out of the byte array avoids reading it through a mistyped, possibly unaligned
  // pointer.
  std::memcpy(&slot, context->opaque, sizeof(slot));
  Context& table = Table();
  if (slot.magic != kContextMagic || slot.slot >= table.enumerations.size()) return nullptr;
  Enumeration& enumeration = table.enumerations[slot.slot];
  // Rejects closed slots and contexts whose slot was reused by a later open.
  if (!enumeration.walk || enumeration.generation != slot.generation) return nullptr;
  return &enumeration;
}

std::string_view TextOf(const char* text) { return std::string_view(text); }

}  // namespace

extern "C" {

int QIRAOpenUserFile(UserFileContext* context, uint32_t access) {
  BeginCall();
  // A null context or missing read bit returns 0 with last_status left at QIRA_OK.
  if (context == nullptr || (access & QIRA_GENERIC_READ) == 0) return 0;
  // Zeroed first, so any failing path below leaves a context that ContextEnumeration rejects.
  std::memset(context->opaque, 0, sizeof(context->opaque));
  qira::store::UserStore* store = Store();
  if (store == nullptr) return 0;
  std::unique_ptr<qira::store::UserWalk> walk;
  Status status = store->NewWalk(&walk);
  if (!status.ok()) return Fail(status);
  Context& table = Table();
  std::uint32_t slot = 0;
  while (slot < table.enumerations.size() && table.enumerations[slot].walk) ++slot;
  if (slot == table.enumerations.size()) table.enumerations.emplace_back();
  Enumeration& enumeration = table.enumerations[slot];
  enumeration.walk = std::move(walk);
  enumeration.generation = table.next_generation++;
  enumeration.position = 0;
  ContextSlot marks{kContextMagic, slot, enumeration.generation};
  std::memcpy(context->opaque, &marks, sizeof(marks));
  return 1;
}

int QIRAGetUserRecord(UserFileContext* context, uint32_t index, UserRecord* record) {
  BeginCall();
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr || record == nullptr) return 0;
  qira::store::UserWalk& walk = *enumeration->walk;
  if (!walk.status().ok()) return Fail(walk.status());
  std::int64_t wanted = index;
  // The walk only moves forward. From position 5, index 2 rewinds and steps twice, while index 7
  // just steps twice more.
  if (wanted < enumeration->position) {
    // Going back: start over in the same snapshot.
    walk.Rewind();
    enumeration->position = 0;
  }
  while (walk.Valid() && enumeration->position < wanted) {
    walk.Next();
    ++enumeration->position;
  }
  // Running past the end with a healthy walk returns 0 and leaves QIRA_OK.
  if (!walk.Valid()) return walk.status().ok() ? 0 : Fail(walk.status());
  // Copies the record byte for byte, relying on the little-endian check at the top.
  std::memcpy(record, &walk.record(), sizeof(*record));
  return 1;
}

int QIRACountUsers(UserFileContext* context, uint32_t* count) {
  BeginCall();
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr || count == nullptr) return 0;
  std::uint64_t users = 0;
  Status status = enumeration->walk->Count(&users);
  *count = static_cast<uint32_t>(users);
  if (status.ok()) return 1;
  // The enumeration's failure, not an open transaction's.
  Table().last_status = static_cast<int>(status.code());
  Table().last_error = status.reason();
  return 0;
}

void QIRACloseUserFile(UserFileContext* context) {
  BeginCall();
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr) return;
  enumeration->walk.reset();  // ends the read and closes its connection
  // The slot is now free and may be reused with a new generation; the zeroed context can no longer
  // name it.
  std::memset(context->opaque, 0, sizeof(context->opaque));
}

int QIRAUserFileStatus(UserFileContext* context) {
  // No BeginCall: the previous outcome stands unless the walk has failed. An unknown context
  // reports QIRA_OK.
  Enumeration* enumeration = ContextEnumeration(context);
  if (enumeration == nullptr) return QIRA_OK;
  Status status = enumeration->walk->status();
  if (!status.ok()) {
    Table().last_status = static_cast<int>(status.code());
    Table().last_error = status.reason();
  }
  return static_cast<int>(status.code());
}

int QIRAFindUserRecord(const char* phone, UserRecord* record) {
  BeginCall();
  if (!FitsTextField(phone) || record == nullptr) return 0;
  return RunLookup([&](auto& target, bool* found) {
    return target.FindUser(TextOf(phone), record, found);
  });
}

int QIRAFindAlias(const char* alias, char* owner) {
  BeginCall();
  // Empty aliases are rejected, as in the other alias calls.
  if (!FitsTextField(alias) || alias[0] == '\0' || owner == nullptr) return 0;
  std::string found_owner;
  int found = RunLookup([&](auto& target, bool* found) {
    return target.FindAlias(TextOf(alias), &found_owner, found);
  });
  if (found != 0) {
    // owner must hold QIRA_OWNER_SIZE bytes. If that size were 16, a 20-character owner would be
    // cut to 15 characters plus the terminator.
    std::size_t length = std::min(found_owner.size(), std::size_t{QIRA_OWNER_SIZE - 1});
    std::memcpy(owner, found_owner.data(), length);
    owner[length] = '\0';
  }
  return found;
}

int QIRAAddUser(const UserRecord* record) {
  BeginCall();
  // All four text fields must be terminated before the record reaches the store. The refusal goes
  // through Fail, so inside a transaction it marks the transaction failed.
  if (record == nullptr || !IsTerminatedField(record->phone) ||
      !IsTerminatedField(record->alias) || !IsTerminatedField(record->attr1) ||
      !IsTerminatedField(record->attr2)) {
    return Fail(Status(StatusCode::kRefused, kTextNotTerminated));
  }
  return RunWrite([&](qira::store::InteractiveTransaction& t) { return t.PutUser(*record); });
}

void QIRAAddAlias(const char* alias, const char* phone) {
  BeginCall();
  // Returns nothing; a caller learns the outcome only through QIRALastStatus.
  if (!FitsTextField(alias) || alias[0] == '\0' || !FitsTextField(phone)) return;
  RunWrite([&](qira::store::InteractiveTransaction& t) {
    return t.PutAlias(TextOf(alias), TextOf(phone));
  });
}

int QIRADeleteUser(const UserRecord* record) {
  BeginCall();
  if (record == nullptr || !IsTerminatedField(record->phone)) return 0;
  bool removed = false;
  int done = RunWrite([&](qira::store::InteractiveTransaction& t) {
    return t.RemoveUser(TextOf(record->phone), &removed);
  });
  // 1 only when the write succeeded and a record was removed. A phone with no record gives 0 with
  // QIRA_OK, and inside a transaction the removal is not yet committed.
  return done != 0 && removed ? 1 : 0;
}

void QIRADeleteAlias(const char* alias) {
  BeginCall();
  if (!FitsTextField(alias) || alias[0] == '\0') return;
  RunWrite([&](qira::store::InteractiveTransaction& t) { return t.RemoveAlias(TextOf(alias)); });
}

int QIRABeginTransaction(void) {
  BeginCall();
  Context& table = Table();
  // Refused without Fail, which would otherwise mark the open transaction failed.
  if (table.transaction) {
    table.last_status = QIRA_REFUSED;
    table.last_error = kTransactionOpen;
    return 0;
  }
  qira::store::UserStore* store = Store();
  if (store == nullptr) return 0;
  Status status = BeginTransaction(*store, &table.transaction);
  if (!status.ok()) return Fail(status);
  // Clears any failure and savepoint state left from an earlier transaction.
  table.transaction_failure = Status();
  table.in_savepoint = false;
  return 1;
}

int QIRACheckWriteAccess(int create) {
  BeginCall();
  qira::store::UserStore* store = Store();
  if (store == nullptr) return 0;
  Status status = store->CheckWriteAccess(create != 0);
  return status.ok() ? 1 : Fail(status);
}

int QIRACommitTransaction(void) {
  BeginCall();
  Context& table = Table();
  if (!table.transaction) {
    table.last_status = QIRA_REFUSED;
    table.last_error = kNoTransaction;
    return 0;
  }
  // Moved out first, so the table has no transaction afterwards whether the commit succeeds or
  // not.
  std::unique_ptr<qira::store::InteractiveTransaction> transaction = std::move(table.transaction);
  Status failure = table.transaction_failure;
  table.transaction_failure = Status();
  table.in_savepoint = false;
  if (!failure.ok()) return Fail(failure);  // nothing of it is stored
  Status status = transaction->Commit();
  return status.ok() ? 1 : Fail(status);
}

void QIRARollbackTransaction(void) {
  BeginCall();
  Context& table = Table();
  // Dropping the transaction without Commit is the rollback; it is also harmless when none is
  // open.
  table.transaction.reset();
  table.transaction_failure = Status();
  table.in_savepoint = false;
}

int QIRASavepoint(void) {
  BeginCall();
  Context& table = Table();
  // Refused without Fail, for the same reason as in QIRABeginTransaction.
  if (!table.transaction || table.in_savepoint) {
    table.last_status = QIRA_REFUSED;
    table.last_error = kNoSavepoint;
    return 0;
  }
  if (!table.transaction_failure.ok()) return Fail(table.transaction_failure);
  Status status = table.transaction->Mark();
  if (!status.ok()) return Fail(status);
  table.in_savepoint = true;
  return 1;
}

int QIRAReleaseSavepoint(void) {
  BeginCall();
  Context& table = Table();
  // Returns 0 with QIRA_OK when there is nothing to release.
  if (!table.transaction || !table.in_savepoint) return 0;
  // Cleared before the failure check, so a failed transaction loses its savepoint too.
  table.in_savepoint = false;
  if (!table.transaction_failure.ok()) return Fail(table.transaction_failure);
  Status status = table.transaction->ReleaseMark();
  return status.ok() ? 1 : Fail(status);
}

int QIRARollbackToSavepoint(void) {
  BeginCall();
  Context& table = Table();
  if (!table.transaction || !table.in_savepoint) return 0;
  table.in_savepoint = false;
  Status failure = table.transaction_failure;
  // Only a kRefused failure, such as an unterminated record in QIRAAddUser, is undone by returning
  // to the mark. Any other failure still fails the transaction.
  if (!failure.ok() && failure.code() != StatusCode::kRefused) return Fail(failure);
  Status status = table.transaction->UndoToMark();
  if (!status.ok()) {
    // Cleared so that the following Fail records the undo's own status as the transaction's
    // failure.
    table.transaction_failure = Status();
    return Fail(status);
  }
  table.transaction_failure = Status();
  return 1;
}

int QIRATransactionIsOpen(void) {
  Context& table = Table();
  // A failed transaction reads as closed, though it is held until commit or rollback.
  return table.transaction && table.transaction_failure.ok() ? 1 : 0;
}

int QIRAShrinkLog(void) {
  BeginCall();
  // Refused while a transaction is open, with last_status left at QIRA_OK.
  if (Table().transaction) return 0;
  qira::store::UserStore* store = Store();
  if (store == nullptr) return 0;
  return store->AfterImport() ? 1 : 0;
}

int QIRABackupStore(const char* destination) {
  BeginCall();
  qira::store::UserStore* store = Store();
  if (store == nullptr) return 0;
  bool exists = false;
  // StopRequested lets the backup stop when the process is asked to stop. The call returns exists,
  // not just success.
  Status status = store->BackUp(destination, qira::platform::StopRequested, &exists);
  if (!status.ok()) return Fail(status);
  return exists ? 1 : 0;
}

int QIRAUseStoreFile(const char* path) {
  BeginCall();
  Context& table = Table();
  if (table.transaction) return 0;
  // A null path clears the file choice, and the directory choice is dropped as well.
  table.options.file = path == nullptr ? std::string() : std::string(path);
  table.options.program_directory.clear();
  return Reopen() ? 1 : 0;
}

int QIRAUseStoreDirectory(const char* directory) {
  BeginCall();
  Context& table = Table();
  if (table.transaction) return 0;
  table.options.program_directory = directory == nullptr ? std::string() : directory;
  // Joined by plain concatenation, so the directory must end with its own separator.
  table.options.file = directory == nullptr
                           ? std::string()
                           : table.options.program_directory + qira::store::kStoreFileName;
  return Reopen() ? 1 : 0;
}

int QIRALastStatus(void) { return Table().last_status; }

// Valid until a later call changes last_error.
const char* QIRALastError(void) { return Table().last_error.c_str(); }

const char* QIRAStoreFilePath(void) {
  // Opens the store if needed. On failure the path stays empty and the failure is in
  // QIRALastStatus.
  Store();
  return Table().path.c_str();
}

void QIRASetBusyTimeout(int milliseconds) {
  Table().options.busy_wait = std::chrono::milliseconds(milliseconds);
  // No BeginCall. While a transaction is open, Reopen keeps the current store, so the new wait
  // applies only the next time the store is opened.
  Reopen();
}

}  // extern "C"
