// The SQLite engine's write transactions.
#include "store/sqlite/transaction.h"

#include "platform/text.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/schema.h"

namespace qira::store::sqlite {
namespace {

// IMMEDIATE takes the write lock at BEGIN, so a store held by another writer fails here rather
// than at some later write.
constexpr char kBeginSql[] = "BEGIN IMMEDIATE";
constexpr char kCommitSql[] = "COMMIT";
constexpr char kRollbackSql[] = "ROLLBACK";
// The transaction uses one savepoint name, which works because Mark refuses to set a second mark.
constexpr char kSavepointSql[] = "SAVEPOINT line";
constexpr char kReleaseSql[] = "RELEASE line";
constexpr char kRollbackToSql[] = "ROLLBACK TO line";
constexpr char kCannotLock[] = "cannot lock";
constexpr char kCannotCommit[] = "cannot commit";
constexpr char kCannotMark[] = "cannot mark";
constexpr char kCannotRollBack[] = "cannot roll back";
constexpr char kCannotStoreUser[] = "cannot store user";
constexpr char kCannotDeleteUser[] = "cannot delete user";
constexpr char kCannotStoreAlias[] = "cannot store alias";
constexpr char kCannotDeleteAlias[] = "cannot delete alias";
constexpr char kRolledBack[] = "the transaction was rolled back";
constexpr char kNoMark[] = "user store: no mark is set";
constexpr char kMarkSet[] = "user store: a mark is already set";

}  // namespace

SqliteTransaction::SqliteTransaction(SqliteStore& store) : store_(store) {
  store_.in_transaction_ = true;
}

// committed_ is set by Commit, so only a transaction never committed is rolled back here; RollBack
// does nothing when BEGIN never ran.
SqliteTransaction::~SqliteTransaction() {
  if (!committed_) RollBack();
  store_.in_transaction_ = false;
}

Status SqliteTransaction::Start() {
  bool ready = false;
  // With create false, a missing store is left uncreated and no BEGIN runs; `ready` is not needed
  // here.
  return Prepare(false, &ready);
}

Status SqliteTransaction::Prepare(bool create, bool* ready) {
  *ready = false;
  // Once a transaction is lost, every later call returns the same loss.
  if (!lost_.ok()) return lost_;
  Status status;
  switch (store_.Connect(true, create, &status)) {
    case FileState::kReady:
      break;
    // Connect reports kMissing only when create is false, so the calls that create see `ready`
    // false only together with a failure.
    case FileState::kMissing:
      return Status::Ok();
    default:
      return Lose(status);
  }
  // BEGIN runs once. On a missing store it first runs at the first write that creates the store,
  // so the transaction starts there.
  if (!open_) {
    status = store_.Run(store_.statements_.begin, kBeginSql, kCannotLock);
    if (!status.ok()) return Lose(status);
    open_ = true;
  }
  *ready = true;
  return Status::Ok();
}

template <typename Bind>
Status SqliteTransaction::Write(Statement& slot, const char* sql, const char* what,
                                Bind bind, bool* changed) {
  Status status;
  sqlite3_stmt* statement = store_.Cached(slot, sql, &status);
  if (statement == nullptr) return Lose(status);
  StatementUse use(statement);
  // Any bind or step failure loses the whole transaction with the connection's last error.
  if (!bind(statement) || sqlite3_step(statement) != SQLITE_DONE) {
    return Lose(LastFailure(store_.db_.get(), store_.path_, what));
  }
  // A statement that wrote no row, such as an insert on a key that is already taken, reports
  // false.
  if (changed != nullptr) *changed = sqlite3_changes(store_.db_.get()) > 0;
  return Status::Ok();
}

Status SqliteTransaction::FindUser(std::string_view phone, UserRecord* record,
                                   bool* found) {
  *found = false;
  bool ready = false;
  Status status = Prepare(false, &ready);
  // With no store there is nothing to find, so the call returns ok with found false, and nothing
  // is created.
  if (!status.ok() || !ready) return status;
  status = store_.Find(store_.statements_.select_user, kSelectUserSql, phone, found,
                       record, nullptr);
  return status.ok() ? status : Lose(status);
}

Status SqliteTransaction::FindAlias(std::string_view alias, std::string* owner,
                                    bool* found) {
  *found = false;
  bool ready = false;
  Status status = Prepare(false, &ready);
  if (!status.ok() || !ready) return status;
  status = store_.Find(store_.statements_.select_alias, kSelectAliasSql, alias, found,
                       nullptr, owner);
  return status.ok() ? status : Lose(status);
}

Status SqliteTransaction::InsertUser(const UserRecord& record, bool* inserted) {
  bool ready = false;
  Status status = Prepare(true, &ready);
  // Prepare with create true either fails or leaves the connection ready, so `ready` is not
  // checked.
  if (!status.ok()) return status;
  return Write(store_.statements_.insert_user, kInsertUserSql, kCannotStoreUser,
               [&](sqlite3_stmt* s) { return BindUserRecord(s, record); }, inserted);
}

Status SqliteTransaction::PutUser(const UserRecord& record) {
  bool ready = false;
  Status status = Prepare(true, &ready);
  if (!status.ok()) return status;
  return Write(store_.statements_.store_user, kStoreUserSql, kCannotStoreUser,
               [&](sqlite3_stmt* s) { return BindUserRecord(s, record); }, nullptr);
}

Status SqliteTransaction::RewriteUser(const UserRecord& record, bool* rewritten) {
  *rewritten = false;
  bool ready = false;
  Status status = Prepare(false, &ready);
  // With no store there is no user to rewrite, so rewritten stays false.
  if (!status.ok() || !ready) return status;
  return Write(store_.statements_.rewrite_user, kRewriteUserSql, kCannotStoreUser,
               [&](sqlite3_stmt* s) { return BindUserRecord(s, record); }, rewritten);
}

Status SqliteTransaction::RemoveUser(std::string_view phone, bool* removed) {
  *removed = false;
  bool ready = false;
  Status status = Prepare(false, &ready);
  if (!status.ok() || !ready) return status;
  return Write(store_.statements_.delete_user, kDeleteUserSql, kCannotDeleteUser,
               [&](sqlite3_stmt* s) { return BindText(s, 1, phone); }, removed);
}

Status SqliteTransaction::InsertAlias(std::string_view alias, std::string_view phone,
                                      bool* linked) {
  bool ready = false;
  Status status = Prepare(true, &ready);
  if (!status.ok()) return status;
  return Write(store_.statements_.insert_alias, kInsertAliasSql, kCannotStoreAlias,
               [&](sqlite3_stmt* s) { return BindText(s, 1, alias) && BindText(s, 2, phone); },
               linked);
}

Status SqliteTransaction::PutAlias(std::string_view alias, std::string_view phone,
                                   std::string* taken_from) {
  if (taken_from != nullptr) taken_from->clear();
  bool ready = false;
  Status status = Prepare(true, &ready);
  if (!status.ok()) return status;
  // The link there now: one spelled the same is not written again, and one
  // of another user is named.
  sqlite3_stmt* link = store_.Cached(store_.statements_.same_alias, kAliasLinkSql, &status);
  if (link == nullptr) return Lose(status);
  {
    StatementUse use(link);
    // A failed bind is treated like a failed step, and it reaches LastFailure below.
    int rc = BindText(link, 1, alias) ? sqlite3_step(link) : SQLITE_ERROR;
    if (rc == SQLITE_ROW) {
      auto column = [link](int i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(link, i));
        if (text == nullptr) return std::string_view();
        return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(link, i)));
      };
      const std::string_view stored_alias = column(0);
      const std::string_view owner = column(1);
      // A link with the same spelling and the same owner is left as it is; taken_from is already
      // empty.
      if (stored_alias == alias && owner == phone) return Status::Ok();
      // An owner that differs only in letter case is the same key, so it is not named. The link is
      // still rewritten with the new spelling: owner "555A" with phone "555a" leaves taken_from
      // empty but stores "555a".
      if (taken_from != nullptr && !platform::EqualNoCase(owner, phone)) {
        taken_from->assign(owner);
      }
    } else if (rc != SQLITE_DONE) {
      return Lose(LastFailure(store_.db_.get(), store_.path_, kCannotStoreAlias));
    }
  }
  return Write(store_.statements_.store_alias, kStoreAliasSql, kCannotStoreAlias,
               [&](sqlite3_stmt* s) { return BindText(s, 1, alias) && BindText(s, 2, phone); },
               nullptr);
}

Status SqliteTransaction::PutAlias(std::string_view alias, std::string_view phone) {
  return PutAlias(alias, phone, nullptr);
}

Status SqliteTransaction::RemoveAlias(std::string_view alias) {
  bool ready = false;
  Status status = Prepare(false, &ready);
  if (!status.ok() || !ready) return status;
  return Write(store_.statements_.delete_alias, kDeleteAliasSql, kCannotDeleteAlias,
               [&](sqlite3_stmt* s) { return BindText(s, 1, alias); }, nullptr);
}

Status SqliteTransaction::Mark() {
  // Marks do not nest: a second mark is refused until the first is released or undone.
  if (marked_) return Status(StatusCode::kRefused, kMarkSet);
  if (!lost_.ok()) return lost_;
  // A transaction on a missing store starts at its first write.
  if (open_) {
    Status status = store_.Run(store_.statements_.savepoint, kSavepointSql, kCannotMark);
    if (!status.ok()) return Lose(status);
  }
  marked_ = true;
  // mark_in_open_ records whether a savepoint exists. A mark set before BEGIN has no savepoint,
  // and undoing to it drops the whole transaction.
  mark_in_open_ = open_;
  return Status::Ok();
}

Status SqliteTransaction::ReleaseMark() {
  if (!marked_) return Status(StatusCode::kRefused, kNoMark);
  // The mark is cleared even when the transaction is lost, so no stale mark remains.
  marked_ = false;
  if (!lost_.ok()) return lost_;
  if (mark_in_open_) {
    Status status = store_.Run(store_.statements_.release, kReleaseSql, kCannotMark);
    if (!status.ok()) return Lose(status);
  }
  return Status::Ok();
}

Status SqliteTransaction::UndoToMark() {
  if (!marked_) return Status(StatusCode::kRefused, kNoMark);
  marked_ = false;
  // Only a refused write can be undone to the mark. Autocommit on with open_ set means SQLite
  // already ended the transaction itself, so the whole transaction is gone.
  bool refused_only = lost_.ok() || lost_.code() == StatusCode::kRefused;
  if (!refused_only || (open_ && sqlite3_get_autocommit(store_.db_.get()))) {
    // The engine rolled the whole transaction back.
    if (lost_.ok()) {
      // With no loss recorded yet, the transaction is lost with kIoError so that later calls fail
      // too.
      lost_ = Status(StatusCode::kIoError, StoreReason(store_.path_, kCannotRollBack, kRolledBack));
    }
    RollBack();
    return lost_;
  }
  if (open_) {
    if (mark_in_open_) {
      // The loss is cleared first: Lose keeps only the first loss, so a failure of the statements
      // below would otherwise be hidden behind the refusal.
      lost_ = Status();
      Status status = store_.Run(store_.statements_.rollback_to, kRollbackToSql,
                                 kCannotRollBack);
      if (status.ok()) {
        // ROLLBACK TO leaves the savepoint in place, so RELEASE removes it and leaves no mark
        // behind.
        status = store_.Run(store_.statements_.release, kReleaseSql, kCannotRollBack);
      }
      if (!status.ok()) return Lose(status);
    } else {
      // The transaction started after the mark: drop all of it.
      RollBack();
      open_ = false;
    }
  }
  lost_ = Status();
  return lost_;
}

Status SqliteTransaction::Commit() {
  // A lost transaction is never committed; its loss is returned again.
  if (!lost_.ok()) {
    RollBack();
    return lost_;
  }
  // committed_ is set before COMMIT runs, so the destructor does not roll back after a commit that
  // failed, which this method handles itself.
  committed_ = true;
  // With no BEGIN (a missing store and no writes), there is nothing to commit.
  if (!open_) return Status::Ok();
  open_ = false;
  Status status;
  sqlite3_stmt* statement = store_.Cached(store_.statements_.commit, kCommitSql, &status);
  if (statement == nullptr) {
    committed_ = false;
    // open_ is restored so that RollBack issues the ROLLBACK.
    open_ = true;
    RollBack();
    return status;
  }
  int rc;
  {
    StatementUse use(statement);
    rc = sqlite3_step(statement);
  }
  if (rc == SQLITE_DONE) return Status::Ok();
  rc = sqlite3_extended_errcode(store_.db_.get());
  status = Failure(store_.db_.get(), rc, store_.path_, kCannotCommit);
  // A refused lock or a full disk leaves the log without this commit; an
  // I/O error while writing or syncing it may have stored it anyway.
  if (status.code() != StatusCode::kBusy && status.code() != StatusCode::kFull) {
    // kUnknown makes MayBeStored() true for the caller.
    status = Status(StatusCode::kUnknown, status.reason());
  }
  // A failed COMMIT can leave the transaction open; the ROLLBACK ends it so the connection is
  // usable again.
  if (store_.db_ && !sqlite3_get_autocommit(store_.db_.get())) {
    sqlite3_exec(store_.db_.get(), kRollbackSql, nullptr, nullptr, nullptr);
  }
  return status;
}

Status SqliteTransaction::Lose(Status status) {
  // Only the first failure is kept; later failures return it.
  if (!lost_.ok()) return lost_;
  lost_ = status;
  // A write refused after a mark may still be undone to the mark.
  if (!(marked_ && status.code() == StatusCode::kRefused)) RollBack();
  return status;
}

void SqliteTransaction::RollBack() {
  // When autocommit is already on, SQLite has ended the transaction itself, so no ROLLBACK is
  // sent.
  if (open_ && store_.db_ && !sqlite3_get_autocommit(store_.db_.get())) {
    sqlite3_exec(store_.db_.get(), kRollbackSql, nullptr, nullptr, nullptr);
  }
  open_ = false;
}

}  // namespace qira::store::sqlite
