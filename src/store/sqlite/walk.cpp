// Walks over one snapshot of the users.
#include "store/sqlite/walk.h"

#include "store/sqlite/errors.h"
#include "store/sqlite/schema.h"

namespace qira::store::sqlite {
namespace {

constexpr char kCannotRead[] = "cannot read";
// A plain BEGIN takes no snapshot until the first read, which is why Start steps once right away.
constexpr char kBeginReadSql[] = "BEGIN";

class SqliteWalk final : public UserWalk {
 public:
  // `wait` is the connection `db`'s.
  SqliteWalk(std::string path, std::unique_ptr<LockWait> wait, Database db)
      : path_(std::move(path)), wait_(std::move(wait)), db_(std::move(db)) {}

  // Prepares the cursor and takes the snapshot now, with the first step.
  Status Start() {
    // db_ is empty when OpenForReading found no store: the walk is then empty and Count gives 0.
    if (!db_) return Status::Ok();  // no store: no users
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_exec(db_.get(), kBeginReadSql, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_.get(), kSelectAllUsersSql, -1, &raw, nullptr) != SQLITE_OK) {
      return LastFailure(db_.get(), path_, kCannotRead);
    }
    rows_.reset(raw);
    // The first step fixes the snapshot and loads the first row; a read failure is returned
    // through status_.
    Step();
    return status_;
  }

  bool Valid() const override { return valid_; }
  const UserRecord& record() const override { return record_; }
  void Next() override { Step(); }
  // sqlite3_reset keeps the read transaction open, so the walk restarts in the same snapshot.
  // After a failure, Rewind does nothing.
  void Rewind() override {
    if (!rows_ || !status_.ok()) return;
    sqlite3_reset(rows_.get());
    Step();
  }
  Status status() const override { return status_; }

  // The count runs on the walk's own connection inside its read transaction, so it counts the same
  // snapshot that the walk sees.
  Status Count(std::uint64_t* count) override {
    *count = 0;
    if (!db_) return Status::Ok();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), kCountUsersSql, -1, &raw, nullptr);
    Statement counting(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) return LastFailure(db_.get(), path_, kCannotRead);
    *count = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
    return Status::Ok();
  }

 private:
  void Step() {
    valid_ = false;
    // Once status_ has failed, every later step leaves the walk invalid.
    if (!rows_ || !status_.ok()) return;
    int rc = sqlite3_step(rows_.get());
    if (rc == SQLITE_ROW) {
      ReadUserRow(rows_.get(), &record_);
      valid_ = true;
    } else if (rc != SQLITE_DONE) {
      status_ = LastFailure(db_.get(), path_, kCannotRead);
    }
  }

  std::string path_;
  std::unique_ptr<LockWait> wait_;  // outlives db_
  Database db_;
  Statement rows_;  // finalized before the connection closes
  UserRecord record_{};
  bool valid_ = false;
  Status status_;
};

}  // namespace

Status OpenWalk(const std::string& path, const OpenOptions& options,
                std::unique_ptr<UserWalk>* out) {
  // The wait is kept on the heap, so the address given to OpenForReading stays the same when the
  // walk takes ownership of it.
  auto wait = std::make_unique<LockWait>(LockWait{options.busy_wait_ms});
  Database db;
  Status status;
  // Only kFailed stops here; a missing store goes on with an empty db, which gives an empty walk.
  if (OpenForReading(path, wait.get(), &db, &status) == FileState::kFailed) return status;
  auto walk = std::make_unique<SqliteWalk>(path, std::move(wait), std::move(db));
  status = walk->Start();
  if (!status.ok()) return status;
  *out = std::move(walk);
  return status;
}

}  // namespace qira::store::sqlite
