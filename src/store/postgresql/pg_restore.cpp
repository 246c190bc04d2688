// The restore onto a PostgreSQL store. The backup is read through the
// embedded engine's backup-file reader (store/backup_file.h), row
// after row in its key order, each value as the file stores it: a row that
// the store's tables would refuse or change (a long text, a number out of
// range, a value of another type) refuses the backup instead of being cut,
// clamped or converted.
#include "store/postgresql/pg_restore.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/backup_file.h"
#include "store/postgresql/pg_schema.h"
#include "store/problem_lines.h"

namespace qira::postgresql {
namespace {

using namespace store::problem_lines;
using store::sqlite::BackupFileReader;
using store::sqlite::BackupTable;
using store::sqlite::StoredType;
using store::sqlite::StoredValue;

constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;
constexpr std::int64_t kValueMax = 4294967295;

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

// The key in column 0 of the backup's row as a reason shows it.
std::string ShownKey(BackupFileReader& backup) {
  const std::string text = backup.ColumnAsText(0);
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (shown.size() == kShownKeyMax) return shown + kKeyCut;
    const auto byte = static_cast<unsigned char>(text[i]);
    shown += byte < 0x20 || byte == 0x7F ? kControlShown : text[i];
  }
  return shown;
}

// Reads `value` into `out`: for a text, a field of QIRA_TEXT_SIZE bytes,
// NUL-filled; for a value, a std::uint32_t; for an area, field.size bytes.
// Empty when it was taken; otherwise why not, after the field's name.
std::string ReadField(const StoredValue& value, const Field& field, void* out) {
  switch (field.kind) {
    case FieldKind::kText: {
      if (value.type != StoredType::kText) return kNotAText;
      const std::size_t length = value.bytes.size();
      if (length > kTextMax) return kLongerThan;
      if (length > 0 && std::memchr(value.bytes.data(), '\0', length) != nullptr) {
        return kHoldsNul;
      }
      char* field_bytes = static_cast<char*>(out);
      std::memset(field_bytes, 0, QIRA_TEXT_SIZE);
      if (length > 0) std::memcpy(field_bytes, value.bytes.data(), length);
      return std::string();
    }
    case FieldKind::kValue: {
      if (value.type != StoredType::kInteger) return kNotANumber;
      if (value.integer < 0 || value.integer > kValueMax) return kOutOfRange;
      *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(value.integer);
      return std::string();
    }
    case FieldKind::kArea: {
      if (value.type != StoredType::kBlob || value.bytes.size() != field.size) {
        return FillIn(kNotItsSize, std::to_string(field.size));
      }
      std::memcpy(out, value.bytes.data(), field.size);
      return std::string();
    }
  }
  return kNotAText;
}

// Reads the fields of the backup's row into `outs`, one per field. Empty
// when every one was taken; otherwise the problem line of the first that
// was not: "<kind><key>: <field><why>".
template <std::size_t N>
std::string ReadRow(BackupFileReader& backup, const char* kind, const Field (&fields)[N],
                    void* const (&outs)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    std::string why = ReadField(backup.column(static_cast<int>(i)), fields[i], outs[i]);
    if (!why.empty()) return kind + ShownKey(backup) + kAfterKey + fields[i].name + why;
  }
  return std::string();
}

// A user row into `record`; its writes add it as a new user.
std::string ReadUser(BackupFileReader& backup, UserRecord* record, Write* write) {
  // The record's numbers are unaligned: read into aligned ones first.
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  void* const outs[] = {record->phone,     record->alias,    record->attr1,
                        record->attr2,     &value1,          &value2,
                        record->reserved1, record->reserved2};
  std::string problem = ReadRow(backup, kUserLine, kUserFields, outs);
  record->value1 = value1;
  record->value2 = value2;
  write->kind = WriteKind::kAddUser;
  write->record = record;
  return problem;
}

std::string ReadAlias(BackupFileReader& backup, AliasLink* link, Write* write) {
  void* const outs[] = {link->alias, link->phone};
  write->kind = WriteKind::kAddAlias;
  write->key = link->alias;
  write->phone = link->phone;
  return ReadRow(backup, kAliasLine, kAliasFields, outs);
}

// A failure on the store's side: never a refusal, which would read as the
// backup's.
Status StoreFailure(const Status& status) {
  if (status.code() == StatusCode::kRefused) {
    return Status(StatusCode::kUnusable, status.reason());
  }
  return status;
}

// The status of a chunk of rows sent to the store: a refusal of the rows
// (a key that the unique indexes refuse) is the backup's, with the
// server's words.
Status ChunkFailure(const Status& status, const BackupFileReader& backup) {
  if (status.code() != StatusCode::kRefused) return StoreFailure(status);
  const std::string words = std::string(": ") + kCannotWrite + ": ";
  const std::string::size_type at = status.reason().find(words);
  return backup.Refuse(at == std::string::npos ? kRowsRefused
                                                : status.reason().substr(at + words.size()));
}

// Adds the rows of one of the backup's tables to the store's open
// transaction, kRestoreChunkRows at a time; `rows` receives how many.
template <typename Row>
Status CopyTable(BackupFileReader& backup, BackupTable table,
                 std::string (*read)(BackupFileReader&, Row*, Write*), Store& store,
                 const std::function<Status()>& stopped, std::uint64_t* rows) {
  *rows = 0;
  Status status = backup.Start(table);
  if (!status.ok()) return status;
  // Filled in place: the writes point into them.
  std::vector<Row> chunk(kRestoreChunkRows);
  std::vector<Write> writes(kRestoreChunkRows);
  std::vector<bool> changed;
  std::size_t filled = 0;
  while (true) {
    bool row = false;
    status = backup.Next(&row);
    const bool more = status.ok() && row;
    if (more) {
      std::string problem = read(backup, &chunk[filled], &writes[filled]);
      if (!problem.empty()) return backup.Refuse(problem);
      ++filled;
    }
    if (filled == kRestoreChunkRows || (!more && filled > 0)) {
      Status applied = store.Apply(std::span<const Write>(writes.data(), filled), &changed);
      if (!applied.ok()) return ChunkFailure(applied, backup);
      *rows += filled;
      filled = 0;
      applied = stopped();
      if (!applied.ok()) return applied;
    }
    if (!more) break;
  }
  // The backup's refusal when a row could not be read.
  return status;
}

// Every alias and user of the store's open transaction replaced by the
// backup's; `users` receives how many users it holds. `stopped` is asked
// after each chunk of rows: a failure ends the restore.
Status ReplaceRows(BackupFileReader& backup, Store& store,
                   const std::function<Status()>& stopped, std::uint64_t* users) {
  Status status = StoreFailure(store.DeleteEverything());
  if (!status.ok()) return status;
  status = CopyTable<UserRecord>(backup, BackupTable::kUsers, ReadUser, store, stopped, users);
  if (!status.ok()) return status;
  std::uint64_t aliases = 0;
  return CopyTable<AliasLink>(backup, BackupTable::kAliases, ReadAlias, store, stopped,
                              &aliases);
}

}  // namespace

store::Status RestoreFromBackup(const char* backup_file, const std::string& label,
                                bool (*stop)(),
                                const std::function<store::Status(Store**)>& connect,
                                std::uint64_t* users, std::string* note) {
  if (users != nullptr) *users = 0;
  if (note != nullptr) note->clear();
  const std::string file = backup_file == nullptr ? "" : backup_file;
  std::unique_ptr<BackupFileReader> backup;
  Status status = store::sqlite::OpenBackupFile(file, &backup);
  if (!status.ok()) return status;
  const auto stopped = [&label, stop] {
    return stop != nullptr && stop() ? store::sqlite::RestoreStopped(label) : Status::Ok();
  };
  status = stopped();
  if (!status.ok()) return status;
  Store* store = nullptr;
  status = connect(&store);
  if (!status.ok()) return status;
  status = StoreFailure(store->Begin());
  if (!status.ok()) return status;
  std::uint64_t restored = 0;
  status = ReplaceRows(*backup, *store, stopped, &restored);
  if (!status.ok()) {
    store->Rollback();
    return status;
  }
  status = StoreFailure(store->Commit());
  if (!status.ok()) return status;
  if (users != nullptr) *users = restored;
  if (note != nullptr && !store->MadeTables().empty()) {
    std::string words = kMissingTables;
    for (std::size_t i = 0; i < store->MadeTables().size(); ++i) {
      words += (i == 0 ? "" : kTableNameJoint) + store->MadeTables()[i];
    }
    *note = FillIn(kTablesMadeAnew, {label, words});
  }
  return status;
}

}  // namespace qira::postgresql
