// The restore onto a PostgreSQL store. The backup is read with the
// embedded engine, row after row in its key order, each value as the file
// stores it: a row that the store's tables would refuse or change (a long
// text, a number out of range, a value of another type) refuses the
// backup instead of being cut, clamped or converted.
#include "store/postgresql/pg_restore.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/postgresql/pg_user_store.h"
#include "store/problem_lines.h"
#include "store/sqlite/handles.h"
#include "store/sqlite/restore.h"

namespace qira::postgresql {
namespace {

using namespace store::problem_lines;

// The backup's rows, each column as it is stored, in the order of its keys.
constexpr char kBackupUsersSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2 FROM users";
constexpr char kBackupAliasesSql[] = "SELECT alias, phone FROM aliases";

constexpr int kTextMax = QIRA_TEXT_SIZE - 1;
constexpr sqlite3_int64 kValueMax = 4294967295;

// Why a value of a row is refused, after "user <key>: <field>" (the
// others are the store check's words, problem_lines.h).
constexpr char kNotANumber[] = " not a whole number";
// Why the whole backup is refused.
constexpr char kRowsRefused[] = "the store refuses its rows";
// How a key is shown in a reason: control characters replaced, cut when
// long (it comes from the file).
constexpr char kControlShown = '?';
constexpr std::size_t kShownKeyMax = 64;
constexpr char kKeyCut[] = "...";

enum class FieldKind { kText, kValue, kArea };

// A column of a backup's row and the field of the record it fills.
struct Field {
  const char* name;
  FieldKind kind;
  std::size_t size;  // an area's exact size in bytes
};
constexpr Field kUserFields[] = {
    {kPhoneField, FieldKind::kText, 0},
    {kAliasField, FieldKind::kText, 0},
    {kAttr1Field, FieldKind::kText, 0},
    {kAttr2Field, FieldKind::kText, 0},
    {kValue1Field, FieldKind::kValue, 0},
    {kValue2Field, FieldKind::kValue, 0},
    {kReserved1Field, FieldKind::kArea, sizeof(UserRecord::reserved1)},
    {kReserved2Field, FieldKind::kArea, sizeof(UserRecord::reserved2)},
};
constexpr Field kAliasFields[] = {
    {kAliasField, FieldKind::kText, 0},
    {kPhoneField, FieldKind::kText, 0},
};

// The key in column 0 of `row` as a reason shows it.
std::string ShownKey(sqlite3_stmt* row) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
  std::string shown;
  if (text == nullptr) return shown;
  const auto length = static_cast<std::size_t>(sqlite3_column_bytes(row, 0));
  for (std::size_t i = 0; i < length; ++i) {
    if (shown.size() == kShownKeyMax) return shown + kKeyCut;
    const auto byte = static_cast<unsigned char>(text[i]);
    shown += byte < 0x20 || byte == 0x7F ? kControlShown : text[i];
  }
  return shown;
}

// Reads column `column` of `row` into `out`: for a text, a field of
// QIRA_TEXT_SIZE bytes, NUL-filled; for a value, a std::uint32_t; for an
// area, field.size bytes. Empty when it was taken; otherwise why not,
// after the field's name.
std::string ReadField(sqlite3_stmt* row, int column, const Field& field, void* out) {
  const int type = sqlite3_column_type(row, column);
  switch (field.kind) {
    case FieldKind::kText: {
      if (type != SQLITE_TEXT) return kNotAText;
      const unsigned char* text = sqlite3_column_text(row, column);
      const int length = sqlite3_column_bytes(row, column);
      if (length > kTextMax) return kLongerThan;
      if (length > 0 && std::memchr(text, '\0', static_cast<std::size_t>(length)) != nullptr) {
        return kHoldsNul;
      }
      char* field_bytes = static_cast<char*>(out);
      std::memset(field_bytes, 0, QIRA_TEXT_SIZE);
      if (length > 0) std::memcpy(field_bytes, text, static_cast<std::size_t>(length));
      return std::string();
    }
    case FieldKind::kValue: {
      if (type != SQLITE_INTEGER) return kNotANumber;
      const sqlite3_int64 value = sqlite3_column_int64(row, column);
      if (value < 0 || value > kValueMax) return kOutOfRange;
      *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(value);
      return std::string();
    }
    case FieldKind::kArea: {
      if (type != SQLITE_BLOB ||
          static_cast<std::size_t>(sqlite3_column_bytes(row, column)) != field.size) {
        return FillIn(kNotItsSize, std::to_string(field.size));
      }
      std::memcpy(out, sqlite3_column_blob(row, column), field.size);
      return std::string();
    }
  }
  return kNotAText;
}

// Reads the fields of `row` into `outs`, one per field. Empty when every
// one was taken; otherwise the problem line of the first that was not:
// "<kind><key>: <field><why>".
template <std::size_t N>
std::string ReadRow(sqlite3_stmt* row, const char* kind, const Field (&fields)[N],
                    void* const (&outs)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    std::string why = ReadField(row, static_cast<int>(i), fields[i], outs[i]);
    if (!why.empty()) return kind + ShownKey(row) + kAfterKey + fields[i].name + why;
  }
  return std::string();
}

// A user row into `record`; its writes add it as a new user.
std::string ReadUser(sqlite3_stmt* row, UserRecord* record, Write* write) {
  // The record's numbers are unaligned: read into aligned ones first.
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  void* const outs[] = {record->phone,     record->alias,    record->attr1,
                        record->attr2,     &value1,          &value2,
                        record->reserved1, record->reserved2};
  std::string problem = ReadRow(row, kUserLine, kUserFields, outs);
  record->value1 = value1;
  record->value2 = value2;
  write->kind = WriteKind::kAddUser;
  write->record = record;
  return problem;
}

std::string ReadAlias(sqlite3_stmt* row, AliasLink* link, Write* write) {
  void* const outs[] = {link->alias, link->phone};
  write->kind = WriteKind::kAddAlias;
  write->key = link->alias;
  write->phone = link->phone;
  return ReadRow(row, kAliasLine, kAliasFields, outs);
}

// A failure on the store's side: never a refusal, which would read as the
// backup's.
store::Status StoreFailure(const Status& status) {
  store::Status result = ToStoreStatus(status);
  if (result.code() == store::StatusCode::kRefused) {
    return store::Status(store::StatusCode::kUnusable, result.reason());
  }
  return result;
}

// The status of a chunk of rows sent to the store: a refusal of the rows
// (a key that the unique indexes refuse) is the backup's, with the
// server's words.
store::Status ChunkFailure(const Status& status, const std::string& file) {
  if (status.code != QIRA_REFUSED) return StoreFailure(status);
  const std::string words = std::string(": ") + kCannotWrite + ": ";
  const std::string::size_type at = status.reason.find(words);
  return store::sqlite::RefuseBackup(
      file, store::sqlite::kCannotRestoreFrom,
      at == std::string::npos ? kRowsRefused : status.reason.substr(at + words.size()));
}

// Adds the rows of one of the backup's tables to the store's open
// transaction, kRestoreChunkRows at a time; `rows` receives how many.
template <typename Row>
store::Status CopyTable(sqlite3* backup, const char* sql, const std::string& file,
                        std::string (*read)(sqlite3_stmt*, Row*, Write*), Store& store,
                        std::uint64_t* rows) {
  *rows = 0;
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(backup, sql, -1, &raw, nullptr);
  store::sqlite::Statement select(raw);
  if (!select) {
    return store::sqlite::RefuseBackup(file, store::sqlite::kCannotReadBackup,
                                       sqlite3_errmsg(backup));
  }
  // Filled in place: the writes point into them.
  std::vector<Row> chunk(kRestoreChunkRows);
  std::vector<Write> writes(kRestoreChunkRows);
  std::vector<bool> changed;
  std::size_t filled = 0;
  int rc;
  while (true) {
    rc = sqlite3_step(select.get());
    if (rc == SQLITE_ROW) {
      std::string problem = read(select.get(), &chunk[filled], &writes[filled]);
      if (!problem.empty()) {
        return store::sqlite::RefuseBackup(file, store::sqlite::kCannotRestoreFrom, problem);
      }
      ++filled;
    }
    if (filled == kRestoreChunkRows || (rc != SQLITE_ROW && filled > 0)) {
      Status status = store.Apply(std::span<const Write>(writes.data(), filled), &changed);
      if (!status.ok()) return ChunkFailure(status, file);
      *rows += filled;
      filled = 0;
    }
    if (rc != SQLITE_ROW) break;
  }
  if (rc != SQLITE_DONE) {
    return store::sqlite::RefuseBackup(file, store::sqlite::kCannotReadBackup,
                                       sqlite3_errmsg(backup));
  }
  return store::Status::Ok();
}

// Every alias and user of the store's open transaction replaced by the
// backup's; `users` receives how many users it holds.
store::Status ReplaceRows(sqlite3* backup, const std::string& file, Store& store,
                          std::uint64_t* users) {
  store::Status status = StoreFailure(store.DeleteEverything());
  if (!status.ok()) return status;
  status = CopyTable<UserRecord>(backup, kBackupUsersSql, file, ReadUser, store, users);
  if (!status.ok()) return status;
  std::uint64_t aliases = 0;
  return CopyTable<AliasLink>(backup, kBackupAliasesSql, file, ReadAlias, store, &aliases);
}

}  // namespace

store::Status RestoreFromBackup(const char* backup_file,
                                const std::function<store::Status(Store**)>& connect,
                                std::uint64_t* users) {
  if (users != nullptr) *users = 0;
  const std::string file = backup_file == nullptr ? "" : backup_file;
  store::sqlite::CheckedBackup backup;
  store::Status status = store::sqlite::OpenCheckedBackup(file, 0, &backup);
  if (!status.ok()) return status;
  Store* store = nullptr;
  status = connect(&store);
  if (!status.ok()) return status;
  status = StoreFailure(store->Begin());
  if (!status.ok()) return status;
  std::uint64_t restored = 0;
  status = ReplaceRows(backup.db.get(), file, *store, &restored);
  if (!status.ok()) {
    store->Rollback();
    return status;
  }
  status = StoreFailure(store->Commit());
  if (!status.ok()) return status;
  if (users != nullptr) *users = restored;
  return status;
}

}  // namespace qira::postgresql
