// The backup file for every engine. A backup is a store file of the SQLite
// engine, whichever engine keeps the store, so an engine that keeps its
// store elsewhere writes its backups, and reads the backups it restores,
// row by row through this interface alone. The SQLite engine implements it
// (src/store/sqlite/backup_file.cpp): what the file is made of, and every
// call into SQLite, stay in that engine.
#ifndef QIRA_STORE_BACKUP_FILE_H_
#define QIRA_STORE_BACKUP_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/status.h"
#include "store/user_record.h"

namespace qira::store::sqlite {

// Receives the rows of a backup being written: every user, then every
// alias, fastest in key order.
class BackupFileWriter {
 public:
  virtual ~BackupFileWriter() = default;

  // Adds a user, or an alias linked to its owner's phone number, as the
  // store keeps them. kRefused when the file cannot be written; kCorrupt
  // when the key is already there with letters folded (a store of another
  // engine that breaks the store's own rule).
  virtual Status AddUser(const UserRecord& record) = 0;
  virtual Status AddAlias(const char* alias, const char* phone) = 0;

  // What a backup that a stop ended while its rows were written fails
  // with: kRefused, "a stop signal arrived".
  virtual Status Stopped() const = 0;
};

// The first step of a backup of the store named `label` (in reasons) into
// the place of `destination`, before the store is read: kNotCreated when
// there is no file name; otherwise new files that earlier backups killed
// before their end left beside `destination` are removed, and ok.
Status PrepareBackupFile(const std::string& label, const char* destination);

// Writes a backup of the store named `label` into the place of
// `destination`, as UserStore::BackUp says: a new file beside it, made an
// empty store of this version and filled by `write_rows` in one
// transaction, synced and put in place in one step (unless a stop signal
// arrived), and the directory synced. A failure of `write_rows` is what the
// backup ends with. `release` lets the store's snapshot go: it is called
// once, after `write_rows` returned or when the new file could not be made.
// `stop` (null: none) is asked just before the file is put in place.
// Except with kUnknown, `destination` is left as it was on failure and the
// new file is removed.
Status WriteBackupFile(const std::string& label, const char* destination, bool (*stop)(),
                       const std::function<Status(BackupFileWriter&)>& write_rows,
                       const std::function<void()>& release);

// How a value is kept in a row of a backup file.
enum class StoredType { kInteger, kFloat, kText, kBlob, kNull };

// One value of a row, exactly as the file keeps it: nothing is converted,
// cut or clamped. `bytes` is valid until the reader moves on.
struct StoredValue {
  StoredType type = StoredType::kNull;
  std::int64_t integer = 0;  // kInteger
  double real = 0;           // kFloat
  std::string_view bytes;    // kText (the bytes stored), kBlob
};

// The tables of a backup file, and the columns a reader hands over for
// each, in this order.
enum class BackupTable {
  kUsers,    // phone, alias, attr1, attr2, value1, value2, reserved1, reserved2
  kAliases,  // alias, phone
};
inline constexpr int kBackupUserColumns = 8;
inline constexpr int kBackupAliasColumns = 2;

// A backup file open for reading only, checked: its rows as stored, one
// table at a time. Failures name the backup, never a store.
class BackupFileReader {
 public:
  virtual ~BackupFileReader() = default;

  // Starts reading the rows of `table`, in the order of its keys. kRefused
  // when it cannot be read.
  virtual Status Start(BackupTable table) = 0;
  // Moves to the next row of the table started: *row false at its end.
  // kRefused when the file cannot be read.
  virtual Status Next(bool* row) = 0;
  // Value `column` of the row. REQUIRES: Next set *row.
  virtual const StoredValue& column(int column) const = 0;
  // Value `column` of the row as a text, as the engine writes it (numbers
  // in decimal, empty for none), for a reason to show.
  virtual std::string ColumnAsText(int column) = 0;

  // The refusal (kRefused) of this backup because of one of its rows: the
  // reason "backup <file>: cannot restore from it: <why>".
  virtual Status Refuse(const std::string& why) const = 0;
};

// What a restore into the store named `label` that a stop ended before
// the store was changed fails with: kRefused, "user store <label>: cannot
// restore: a stop signal arrived".
Status RestoreStopped(const std::string& label);

// Opens `backup_file` for reading only (nothing locked, nothing made or
// written beside it) and checks it as the engine's own restore does: a
// store of this version with exactly this version's schema, that passes
// the engine's integrity check, and whose texts are kept as single bytes
// (a file whose texts are kept as UTF-16 would hand them over converted).
// Ok fills `out`; otherwise kRefused, with a reason that names the backup.
Status OpenBackupFile(const std::string& backup_file, std::unique_ptr<BackupFileReader>* out);

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_BACKUP_FILE_H_
