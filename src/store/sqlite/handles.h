// Owners of the engine's objects and the small helpers every part of the
// SQLite engine uses to bind and read texts.
#ifndef QIRA_STORE_SQLITE_HANDLES_H_
#define QIRA_STORE_SQLITE_HANDLES_H_

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace qira::store::sqlite {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct BackupFinisher {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};
using EngineBackup = std::unique_ptr<sqlite3_backup, BackupFinisher>;

// Resets a cached statement when a call is done with it, on every path.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Binds a text without copying it: every use resets its statement (and
// clears the bindings) before the caller's text can change.
inline bool BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.data(),
                           static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
}

// Copies a text column into `out` (`capacity` bytes), cut to fit.
inline void CopyColumnText(sqlite3_stmt* row, int column, char* out,
                           std::size_t capacity) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  auto length = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
  if (text == nullptr) length = 0;
  if (length >= capacity) length = capacity - 1;
  if (length > 0) std::memcpy(out, text, length);
  out[length] = '\0';
}

inline std::string ColumnString(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_HANDLES_H_
