// The SQLite engine's schema, its check, and the rows of users.
#include "store/sqlite/schema.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "store/sqlite/errors.h"
#include "store/sqlite/handles.h"

namespace qira::store::sqlite {
namespace {

// CheckDatabase compares the header's application id with this value, and TablesSql writes it into
// every new store.
constexpr int kApplicationId = 0x51495241;  // "QIRA"
// A file with kApplicationId but any other version is refused as "unknown schema version N" and
// never reaches CheckSchema.
constexpr int kSchemaVersion = 1;

// The schema, each statement as the engine keeps its text in the store.
constexpr char kUsersTable[] = "users";
// CheckSchema compares the engine's stored text of each table with this string byte for byte, so
// any change here, even in spacing, makes every existing store fail as having a foreign table
// users.
constexpr char kUsersTableSql[] =
    "CREATE TABLE users("
    " phone TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " alias TEXT NOT NULL,"
    " attr1 TEXT NOT NULL,"
    " attr2 TEXT NOT NULL,"
    " value1 INTEGER NOT NULL,"
    " value2 INTEGER NOT NULL,"
    " reserved1 BLOB NOT NULL,"
    " reserved2 BLOB NOT NULL"
    ") WITHOUT ROWID";
constexpr char kAliasesTable[] = "aliases";
// Like kUsersTableSql, this text must match what existing stores hold exactly, or they are
// refused.
constexpr char kAliasesTableSql[] =
    "CREATE TABLE aliases("
    " alias TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " phone TEXT NOT NULL"
    ") WITHOUT ROWID";
constexpr char kTableType[] = "table";

// One object of the schema, as the engine lists it.
struct SchemaObject {
  const char* type;
  // CheckSchema requires both the name and tbl_name columns to equal this.
  const char* name;  // also the table it belongs to
  const char* sql;
};
// Order matters: `found` in CheckSchema is indexed in parallel with this array, and the first
// unfound entry is the one a "missing" reason names.
constexpr SchemaObject kSchemaObjects[] = {
    {kTableType, kUsersTable, kUsersTableSql},
    {kTableType, kAliasesTable, kAliasesTableSql},
};
// Every row, whatever its type (table, index, view or trigger), must match an entry of
// kSchemaObjects, or the file is refused.
constexpr char kSelectSchemaSql[] = "SELECT type, name, tbl_name, sql FROM sqlite_schema";
// Reasons of a schema that is not exactly ours, before the object.
constexpr char kForeignObject[] = "foreign ";
constexpr char kMissingObject[] = "missing ";
// The longest object name shown, and what stands for the rest.
constexpr std::size_t kShownNameMax = 64;
// Appended after kShownNameMax characters, so a cut name shows at most 67 characters.
constexpr char kNameCut[] = "...";

// One row of three values: a database the engine has never written reads as 0, 0, 0, which
// CheckDatabase tells apart from a foreign file by the object count.
constexpr char kCheckSql[] =
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version),"
    " (SELECT count(*) FROM sqlite_schema)";
// A new store's page size; an existing store keeps its own.
constexpr char kNewStorePageSizePragma[] = "PRAGMA page_size=16384;";
// The header's file format versions (the write version, then the read
// version): 2 and 2 in a database kept with a log.
constexpr std::uint64_t kFormatVersionsOffset = 18;
constexpr unsigned char kLoggedFormatVersions[] = {2, 2};
constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotUse[] = "cannot use";
constexpr char kUnknownVersion[] = "unknown schema version ";
constexpr char kNotAUserStore[] = "the file is not a user store";
constexpr char kEncodingSql[] = "PRAGMA encoding";

// Copies at most `size` bytes and leaves the rest of `out` as it was. ReadUserRow zeroes it first,
// so a 5-byte blob in an 8-byte field leaves 3 zero bytes, and a 10-byte blob is cut to 8. A NULL
// column gives a null pointer and copies nothing.
void CopyColumnBlob(sqlite3_stmt* row, int column, unsigned char* out,
                    std::size_t size) {
  const void* blob = sqlite3_column_blob(row, column);
  auto length = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
  if (blob == nullptr) length = 0;
  if (length > size) length = size;
  if (length > 0) std::memcpy(out, blob, length);
}

// `name` as a message may show it: control characters replaced, cut when
// long (the name comes from the file).
std::string ShownName(const char* name) {
  std::string shown;
  for (const char* c = name; *c != '\0'; ++c) {
    // The check runs only when another byte follows, so a name of exactly 64 characters is shown
    // whole and one of 65 is shown as 64 plus "...".
    if (shown.size() == kShownNameMax) return shown + kNameCut;
    unsigned char byte = static_cast<unsigned char>(*c);
    // Bytes at or above 0x80 pass through unchanged; only control bytes and DEL become '?'.
    shown += byte < 0x20 || byte == 0x7F ? '?' : *c;
  }
  return shown;
}

// The tables, application id and version of a new store.
std::string TablesSql() {
  // No trailing ';': SetupSql appends ";COMMIT" directly. The CREATE texts go in verbatim, and
  // that is what lets CheckSchema compare them with the same constants later.
  return std::string(kUsersTableSql) + ";" + kAliasesTableSql +
         ";PRAGMA application_id=" + std::to_string(kApplicationId) +
         ";PRAGMA user_version=" + std::to_string(kSchemaVersion);
}

std::string_view FieldText(const char* field) {
  // A field that fills its whole array has no terminator, so its length stops at QIRA_TEXT_SIZE
  // bytes instead of running past it.
  return std::string_view(field, strnlen(field, QIRA_TEXT_SIZE));
}

}  // namespace

FileState CheckSchema(sqlite3* db, const std::string& path, Status* status,
                      std::string* missing) {
  sqlite3_stmt* raw = nullptr;
  // If the prepare fails, rc stays non-OK, the loop never runs, and the failure is reported below
  // as "cannot read".
  int rc = sqlite3_prepare_v2(db, kSelectSchemaSql, -1, &raw, nullptr);
  Statement objects(raw);
  bool found[std::size(kSchemaObjects)] = {};
  while (rc == SQLITE_OK && (rc = sqlite3_step(objects.get())) == SQLITE_ROW) {
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(objects.get(), column);
      // A NULL column (a schema row without SQL text) compares as empty text, so strcmp never sees
      // a null pointer.
      return value == nullptr ? "" : reinterpret_cast<const char*>(value);
    };
    const char* type = text(0);
    const char* name = text(1);
    bool ours = false;
    for (std::size_t i = 0; i < std::size(kSchemaObjects); ++i) {
      const SchemaObject& object = kSchemaObjects[i];
      if (std::strcmp(type, object.type) == 0 && std::strcmp(name, object.name) == 0 &&
          std::strcmp(text(2), object.name) == 0 && std::strcmp(text(3), object.sql) == 0) {
        ours = found[i] = true;
      }
    }
    // The first foreign row returns at once, so a foreign object is reported before any missing
    // one, and `missing` is then left untouched.
    if (!ours) {
      *status = Status(StatusCode::kUnusable,
                       StoreReason(path, kCannotUse,
                                   std::string(kForeignObject) + ShownName(type) + " " +
                                       ShownName(name)));
      return FileState::kFailed;
    }
    // Resets rc to SQLITE_OK so that the loop condition steps again.
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) {
    rc = sqlite3_extended_errcode(db);
    *status = Status(CodeOf(rc), StoreReason(path, kCannotRead, ReasonOf(db, rc, path)));
    return FileState::kFailed;
  }
  // Reached only when every row was ours; the first entry never seen is named, and `missing` is
  // filled only in this case.
  for (std::size_t i = 0; i < std::size(kSchemaObjects); ++i) {
    if (!found[i]) {
      const std::string words =
          std::string(kMissingObject) + kSchemaObjects[i].type + " " + kSchemaObjects[i].name;
      *status = Status(StatusCode::kUnusable, StoreReason(path, kCannotUse, words));
      if (missing != nullptr) *missing = words;
      return FileState::kFailed;
    }
  }
  return FileState::kReady;
}

// Examples: a fresh empty file reads 0/0/0 and gives kUnset; a file with tables but application id
// 0 gives "the file is not a user store"; our id with version 2 gives "unknown schema version 2".
FileState CheckDatabase(sqlite3* db, const std::string& path, Status* status,
                        std::string* missing) {
  sqlite3_stmt* raw_check = nullptr;
  int rc = sqlite3_prepare_v2(db, kCheckSql, -1, &raw_check, nullptr);
  Statement check(raw_check);
  if (rc == SQLITE_OK) rc = sqlite3_step(check.get());
  // A failed prepare and a step that yields no row are both reported through LastFailure as
  // "cannot read".
  if (rc != SQLITE_ROW) {
    *status = LastFailure(db, path, kCannotRead);
    return FileState::kFailed;
  }
  int application_id = sqlite3_column_int(check.get(), 0);
  int version = sqlite3_column_int(check.get(), 1);
  int objects = sqlite3_column_int(check.get(), 2);
  if (application_id == kApplicationId && version == kSchemaVersion) {
    return CheckSchema(db, path, status, missing);
  }
  if (application_id == 0 && version == 0 && objects == 0) return FileState::kUnset;
  *status = Status(StatusCode::kUnusable,
                   StoreReason(path, kCannotUse,
                               application_id == kApplicationId
                                   ? kUnknownVersion + std::to_string(version)
                                   : std::string(kNotAUserStore)));
  return FileState::kFailed;
}

std::string TextEncoding(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kEncodingSql, -1, &raw, nullptr);
  Statement pragma(raw);
  // Returns "" on any failure, and CheckTextEncoding treats "" as a failure to read rather than as
  // a foreign encoding.
  if (rc != SQLITE_OK || sqlite3_step(pragma.get()) != SQLITE_ROW) return std::string();
  return ColumnString(pragma.get(), 0);
}

FileState CheckTextEncoding(sqlite3* db, const std::string& path, FileState state,
                            Status* status) {
  const std::string encoding = TextEncoding(db);
  if (encoding == kBytesEncoding) return state;
  if (encoding.empty()) {
    *status = LastFailure(db, path, kCannotRead);
  } else {
    *status = Status(StatusCode::kUnusable,
                     StoreReason(path, kCannotUse, kTextsKeptAs + encoding));
  }
  return FileState::kFailed;
}

std::string StoreSql() { return kNewStorePageSizePragma + TablesSql(); }

std::string SetupSql() {
  // The page size comes first: it must precede the first write.
  return std::string(kNewStorePageSizePragma) + "PRAGMA journal_mode=WAL;BEGIN IMMEDIATE;" +
         TablesSql() + ";COMMIT";
}

bool MarkAsLogged(platform::File* file) {
  return platform::WriteFileAt(*file, kFormatVersionsOffset, kLoggedFormatVersions,
                               sizeof(kLoggedFormatVersions));
}

// The memset makes every text field zero-padded after its copied bytes. The integer columns are
// cut to 32 bits, so a stored 4294967301 reads back as 5. Columns are in kSelectUserSql order.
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

// SQLITE_STATIC binds the reserved areas without copying, so `record` must stay alive and
// unchanged until the statement has run. The first bind that fails stops the chain, and the result
// is false.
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
