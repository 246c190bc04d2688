// The SQLite engine's schema, its check, and the rows of users.
#include "store/sqlite/schema.h"

#include <cstring>

#include "store/sqlite/errors.h"
#include "store/sqlite/handles.h"

namespace qira::store::sqlite {
namespace {

constexpr int kApplicationId = 0x51495241;  // "QIRA"
constexpr int kSchemaVersion = 1;

constexpr char kSchema[] =
    "CREATE TABLE users("
    " phone TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " alias TEXT NOT NULL,"
    " attr1 TEXT NOT NULL,"
    " attr2 TEXT NOT NULL,"
    " value1 INTEGER NOT NULL,"
    " value2 INTEGER NOT NULL,"
    " reserved1 BLOB NOT NULL,"
    " reserved2 BLOB NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE TABLE aliases("
    " alias TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " phone TEXT NOT NULL"
    ") WITHOUT ROWID;";

constexpr char kCheckSql[] =
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version),"
    " (SELECT count(*) FROM sqlite_schema)";
constexpr char kNewStorePageSizePragma[] = "PRAGMA page_size=16384;";
constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotUse[] = "cannot use";
constexpr char kUnknownVersion[] = "unknown schema version ";
constexpr char kNotAUserStore[] = "the file is not a user store";

void CopyColumnBlob(sqlite3_stmt* row, int column, unsigned char* out,
                    std::size_t size) {
  const void* blob = sqlite3_column_blob(row, column);
  auto length = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
  if (blob == nullptr) length = 0;
  if (length > size) length = size;
  if (length > 0) std::memcpy(out, blob, length);
}

std::string_view FieldText(const char* field) {
  return std::string_view(field, strnlen(field, QIRA_TEXT_SIZE));
}

}  // namespace

FileState CheckDatabase(sqlite3* db, const std::string& path, Status* status) {
  sqlite3_stmt* raw_check = nullptr;
  int rc = sqlite3_prepare_v2(db, kCheckSql, -1, &raw_check, nullptr);
  Statement check(raw_check);
  if (rc == SQLITE_OK) rc = sqlite3_step(check.get());
  if (rc != SQLITE_ROW) {
    *status = LastFailure(db, path, kCannotRead);
    return FileState::kFailed;
  }
  int application_id = sqlite3_column_int(check.get(), 0);
  int version = sqlite3_column_int(check.get(), 1);
  int objects = sqlite3_column_int(check.get(), 2);
  if (application_id == kApplicationId && version == kSchemaVersion) {
    return FileState::kReady;
  }
  if (application_id == 0 && version == 0 && objects == 0) return FileState::kUnset;
  *status = Status(StatusCode::kUnusable,
                   StoreReason(path, kCannotUse,
                               application_id == kApplicationId
                                   ? kUnknownVersion + std::to_string(version)
                                   : std::string(kNotAUserStore)));
  return FileState::kFailed;
}

std::string SetupSql() {
  // A new store's page size; an existing store keeps its own.
  return std::string(kNewStorePageSizePragma) + "PRAGMA journal_mode=WAL;BEGIN IMMEDIATE;" +
         kSchema +
         "PRAGMA application_id=" + std::to_string(kApplicationId) +
         ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT";
}

void ReadUserRow(sqlite3_stmt* row, UserRecord* record) {
  std::memset(record, 0, sizeof(*record));
  CopyColumnText(row, 0, record->phone, sizeof(record->phone));
  CopyColumnText(row, 1, record->alias, sizeof(record->alias));
  CopyColumnText(row, 2, record->attr1, sizeof(record->attr1));
  CopyColumnText(row, 3, record->attr2, sizeof(record->attr2));
  record->value1 = static_cast<std::uint32_t>(sqlite3_column_int64(row, 4));
  record->value2 = static_cast<std::uint32_t>(sqlite3_column_int64(row, 5));
  CopyColumnBlob(row, 6, record->reserved1, sizeof(record->reserved1));
  CopyColumnBlob(row, 7, record->reserved2, sizeof(record->reserved2));
}

bool BindUserRecord(sqlite3_stmt* statement, const UserRecord& record) {
  return BindText(statement, 1, FieldText(record.phone)) &&
         BindText(statement, 2, FieldText(record.alias)) &&
         BindText(statement, 3, FieldText(record.attr1)) &&
         BindText(statement, 4, FieldText(record.attr2)) &&
         sqlite3_bind_int64(statement, 5, record.value1) == SQLITE_OK &&
         sqlite3_bind_int64(statement, 6, record.value2) == SQLITE_OK &&
         sqlite3_bind_blob(statement, 7, record.reserved1, sizeof(record.reserved1),
                           SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_blob(statement, 8, record.reserved2, sizeof(record.reserved2),
                           SQLITE_STATIC) == SQLITE_OK;
}

}  // namespace qira::store::sqlite
