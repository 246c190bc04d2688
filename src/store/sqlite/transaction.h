// A write transaction of the SQLite engine: BEGIN IMMEDIATE takes the write
// lock at its start (on a missing store, at the first write, which creates
// the store), COMMIT ends it. A failure rolls it back and loses it; a write
// refused after a mark only loses the changes since the mark. It is both
// the overlay a batch is decided against (its lookups read inside the
// transaction and its writes are made at once, so an insert learns from
// the write itself whether the key was there: no lookup before it) and the
// C interface's interactive transaction.
#ifndef QIRA_STORE_SQLITE_TRANSACTION_H_
#define QIRA_STORE_SQLITE_TRANSACTION_H_

#include "store/interactive.h"
#include "store/sqlite/sqlite_store.h"

namespace qira::store::sqlite {

class SqliteTransaction final : public BatchOverlay, public InteractiveTransaction {
 public:
  // REQUIRES: no other transaction of `store` is open.
  explicit SqliteTransaction(SqliteStore& store);
  ~SqliteTransaction() override;

  // Takes the write lock when the store exists.
  Status Start();

  Status FindUser(std::string_view phone, UserRecord* record, bool* found) override;
  Status FindAlias(std::string_view alias, std::string* owner, bool* found) override;
  Status InsertUser(const UserRecord& record, bool* inserted) override;
  Status PutUser(const UserRecord& record) override;
  Status RewriteUser(const UserRecord& record, bool* rewritten) override;
  Status RemoveUser(std::string_view phone, bool* removed) override;
  Status InsertAlias(std::string_view alias, std::string_view phone,
                     bool* linked) override;
  Status PutAlias(std::string_view alias, std::string_view phone,
                  std::string* taken_from) override;
  Status PutAlias(std::string_view alias, std::string_view phone) override;
  Status RemoveAlias(std::string_view alias) override;
  Status Mark() override;
  Status ReleaseMark() override;
  Status UndoToMark() override;
  Status Commit() override;

 private:
  // Readies the connection for a call: *ready false when there is no store
  // (only for calls that do not `create`). Fails when the transaction is
  // lost, or with the loss.
  Status Prepare(bool create, bool* ready);
  // Runs a write statement bound by `bind`; *changed: a row changed.
  template <typename Bind>
  Status Write(Statement& slot, const char* sql, const char* what, Bind bind,
               bool* changed);
  // Loses the transaction with `status` (a refused write after a mark only
  // loses the changes since) and returns it.
  Status Lose(Status status);
  void RollBack();

  SqliteStore& store_;
  bool open_ = false;          // BEGIN ran
  bool committed_ = false;
  bool marked_ = false;
  bool mark_in_open_ = false;  // the mark was set after BEGIN
  Status lost_;
};

// A batch of the SQLite engine: one transaction, which is the batch's
// overlay; its writes are made as they are decided, and nothing is left
// for Write.
class SqliteBatch final : public BatchWriter {
 public:
  explicit SqliteBatch(SqliteStore& store) : transaction_(store) {}
  Status Start() { return transaction_.Start(); }
  Status LookUp(std::span<const Change>, BatchOverlay** overlay) override {
    *overlay = &transaction_;
    return Status::Ok();
  }
  Status Write() override { return Status::Ok(); }
  Status Commit() override { return transaction_.Commit(); }

 private:
  SqliteTransaction transaction_;
};

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_TRANSACTION_H_
