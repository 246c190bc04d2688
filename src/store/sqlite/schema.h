// The SQLite engine's tables and statements. The store is one database
// file with two tables: `users`, one row per UserRecord with a column per
// field and the two reserved areas as blobs, and `aliases`, which links
// each alias to its owner's phone number. Both keys are NOCASE, which folds
// exactly the ASCII letters, as the tool's own fold does (platform/text.h).
// The file carries an application id and a schema version; a file with any
// other id or version is never written, nor is one whose schema is not
// exactly the one this version writes.
#ifndef QIRA_STORE_SQLITE_SCHEMA_H_
#define QIRA_STORE_SQLITE_SCHEMA_H_

#include <sqlite3.h>

#include <string>

#include "platform/file.h"
#include "store/status.h"
#include "store/user_record.h"

namespace qira::store::sqlite {

inline constexpr char kSelectUserSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2 "
    "FROM users WHERE phone = ?1";
inline constexpr char kSelectAllUsersSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2 "
    "FROM users ORDER BY phone";
inline constexpr char kCountUsersSql[] = "SELECT count(*) FROM users";
inline constexpr char kInsertUserSql[] =
    "INSERT OR IGNORE INTO users("
    "phone, alias, attr1, attr2, value1, value2, reserved1, reserved2) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
inline constexpr char kStoreUserSql[] =
    "INSERT OR REPLACE INTO users("
    "phone, alias, attr1, attr2, value1, value2, reserved1, reserved2) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Rewrites the user of the phone number in place when it is stored under
// this very spelling and its stored alias is the given one (NOCASE); no row
// changes otherwise (the key is not rewritten, so the row stays where it is).
inline constexpr char kRewriteUserSql[] =
    "UPDATE users SET alias = ?2, attr1 = ?3, attr2 = ?4, value1 = ?5, value2 = ?6, "
    "reserved1 = ?7, reserved2 = ?8 "
    "WHERE phone = ?1 AND phone = ?1 COLLATE BINARY AND alias = ?2 COLLATE NOCASE";
inline constexpr char kDeleteUserSql[] = "DELETE FROM users WHERE phone = ?1";
inline constexpr char kSelectAliasSql[] = "SELECT phone FROM aliases WHERE alias = ?1";
// The link of an alias as stored: its spelling and its owner.
inline constexpr char kAliasLinkSql[] = "SELECT alias, phone FROM aliases WHERE alias = ?1";
inline constexpr char kInsertAliasSql[] =
    "INSERT OR IGNORE INTO aliases(alias, phone) VALUES(?1, ?2)";
inline constexpr char kStoreAliasSql[] =
    "INSERT OR REPLACE INTO aliases(alias, phone) VALUES(?1, ?2)";
inline constexpr char kDeleteAliasSql[] = "DELETE FROM aliases WHERE alias = ?1";

// What a database file is.
enum class FileState {
  kMissing,  // no store yet
  kUnset,    // a database with no content yet
  kReady,    // a user store of this version
  kFailed,   // anything else, or unreadable: see the status
};

// Checks that the schema of the store open on `db` holds exactly the tables
// of this version, with their text (no trigger, view, index or table of
// anyone else's: it would run, or be read, with the rights of whoever runs
// the tool): kReady, or kFailed with `status` naming the first object that
// is not ours ("foreign <type> <name>") or the first of ours that is missing
// ("missing table <name>"). When nothing but tables of ours are missing,
// `missing` (may be null) receives those words too: the store is this
// version's, with part of it gone.
FileState CheckSchema(sqlite3* db, const std::string& path, Status* status,
                      std::string* missing = nullptr);

// Reads the header and the schema of the database open on `db`, before any
// other statement of a new connection: a user store of this version
// (kReady; its schema checked by CheckSchema), a file with no content yet
// (kUnset), or something else (kFailed, with `status`; `missing` as
// CheckSchema gives it).
FileState CheckDatabase(sqlite3* db, const std::string& path, Status* status,
                        std::string* missing = nullptr);

// The encoding a store keeps its texts in: the engine hands the texts over
// as they are stored only from a file that keeps them as UTF-8 (which the
// store's single bytes are stored as, whatever bytes they are); from any
// other it converts them, and a byte that is not UTF-8 is lost.
inline constexpr char kBytesEncoding[] = "UTF-8";
// Why a file that keeps its texts otherwise is refused: the encoding, as
// the engine names it ("UTF-16le"), follows.
inline constexpr char kTextsKeptAs[] = "its texts are kept as ";
// What that means for a backup, after the encoding.
inline constexpr char kNotAsSingleBytes[] = ", not as single bytes";

// The encoding the database open on `db` keeps its texts in, as the engine
// names it ("UTF-8", "UTF-16le", "UTF-16be"); "" when it cannot be read.
std::string TextEncoding(sqlite3* db);

// `state` (what CheckDatabase found for the store at `path`, open on `db`)
// when the store keeps its texts as kBytesEncoding. Otherwise kFailed, with
// `status` kUnusable "user store <path>: cannot use: its texts are kept as
// <encoding>" (or the failure to read it): such a store cannot give back
// the bytes it was given, and a new store made in such a file would not.
FileState CheckTextEncoding(sqlite3* db, const std::string& path, FileState state,
                            Status* status);

// The statements that turn an empty database into a user store (WAL mode
// included), in one transaction.
std::string SetupSql();

// SetupSql's statements that make the store itself: the page size of a new
// store, the tables, the application id and the version; no journal mode
// and no transaction of their own. REQUIRES: the database is empty.
std::string StoreSql();

// Marks the database in `file`, which its connection has closed, as kept
// with a log (WAL mode), as SetupSql's stores are, for a database written
// through a file layer that keeps no log (HandedFileVfs): the two bytes of
// its header that the engine writes when it turns WAL mode on. False on a
// failed write, with LastError().
bool MarkAsLogged(platform::File* file);

// Fills `record` from a row of the user columns, in table order.
void ReadUserRow(sqlite3_stmt* row, UserRecord* record);

// Binds `record` to the eight parameters of kInsertUserSql / kStoreUserSql.
bool BindUserRecord(sqlite3_stmt* statement, const UserRecord& record);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_SCHEMA_H_
