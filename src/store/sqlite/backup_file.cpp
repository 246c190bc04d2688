// The backup file as other engines write and read it: the row copy of
// backup.h behind BackupFileWriter, and a checked backup's rows, each value
// as stored, behind BackupFileReader.
#include "store/backup_file.h"

#include <sqlite3.h>

#include <utility>

#include "store/sqlite/backup.h"
#include "store/sqlite/handles.h"
#include "store/sqlite/restore.h"

namespace qira::store::sqlite {
namespace {

// The backup's rows, each column as it is stored, in the order of its keys.
constexpr char kBackupUsersSql[] =
    "SELECT phone, alias, attr1, attr2, value1, value2, reserved1, reserved2 FROM users";
constexpr char kBackupAliasesSql[] = "SELECT alias, phone FROM aliases";

// The value of `column` in the row `row` stands on, as stored.
StoredValue ValueOf(sqlite3_stmt* row, int column) {
  StoredValue value;
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
      value.type = StoredType::kInteger;
      value.integer = sqlite3_column_int64(row, column);
      break;
    case SQLITE_FLOAT:
      value.type = StoredType::kFloat;
      value.real = sqlite3_column_double(row, column);
      break;
    case SQLITE_TEXT: {
      value.type = StoredType::kText;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
      // The length is read after sqlite3_column_text, so it counts the bytes of that text form.
      const int length = sqlite3_column_bytes(row, column);
      if (text != nullptr) value.bytes = std::string_view(text, static_cast<std::size_t>(length));
      break;
    }
    case SQLITE_BLOB: {
      value.type = StoredType::kBlob;
      // A zero-length blob comes back as a null pointer, which leaves bytes as constructed.
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(row, column));
      const int length = sqlite3_column_bytes(row, column);
      if (blob != nullptr) value.bytes = std::string_view(blob, static_cast<std::size_t>(length));
      break;
    }
    // NULL, and any type not listed, leaves `value` as constructed.
    default:
      break;
  }
  return value;
}

// Reads a backup opened with OpenCheckedBackup one table at a time. Start prepares that table's
// select, and each Next steps it and copies every column into values_. Text and blob bytes in
// values_ point into the statement, so they stay valid only until the next Next or Start.
class CheckedBackupReader final : public BackupFileReader {
 public:
  explicit CheckedBackupReader(std::string file) : file_(std::move(file)) {}

  // OpenCheckedBackup, which also refuses texts kept in another encoding.
  Status Open() { return OpenCheckedBackup(file_, 0, &backup_); }

  Status Start(BackupTable table) override {
    // Finalizes the previous table's statement first, so views in values_ taken from it must not
    // be used after this.
    select_.reset();
    columns_ = table == BackupTable::kUsers ? kBackupUserColumns : kBackupAliasColumns;
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(backup_.db.get(),
                       table == BackupTable::kUsers ? kBackupUsersSql : kBackupAliasesSql, -1,
                       &raw, nullptr);
    select_.reset(raw);
    // A failed prepare leaves raw null, and ReadFailure then gives that prepare's message.
    if (!select_) return ReadFailure();
    return Status::Ok();
  }

  Status Next(bool* row) override {
    *row = false;
    const int rc = sqlite3_step(select_.get());
    if (rc == SQLITE_DONE) return Status::Ok();
    if (rc != SQLITE_ROW) return ReadFailure();
    // values_ holds kBackupUserColumns entries, so neither table's column count may be larger.
    for (int column = 0; column < columns_; ++column) {
      values_[column] = ValueOf(select_.get(), column);
    }
    *row = true;
    return Status::Ok();
  }

  // No bounds check: valid only for a column below the started table's count, after Next set
  // `row`.
  const StoredValue& column(int column) const override { return values_[column]; }

  // Reads the current row straight from the statement, not from values_. The engine converts a
  // number to its text, and NULL gives an empty string.
  std::string ColumnAsText(int column) override {
    const auto* text =
        reinterpret_cast<const char*>(sqlite3_column_text(select_.get(), column));
    if (text == nullptr) return std::string();
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(select_.get(), column)));
  }

  Status Refuse(const std::string& why) const override {
    return RefuseBackup(file_, kCannotRestoreFrom, why);
  }

 private:
  // The file could not be read: the engine's words.
  Status ReadFailure() const {
    return RefuseBackup(file_, kCannotReadBackup, sqlite3_errmsg(backup_.db.get()));
  }

  std::string file_;
  CheckedBackup backup_;
  Statement select_;  // the rows of the table started
  int columns_ = 0;
  StoredValue values_[kBackupUserColumns];
};

}  // namespace

Status PrepareBackupFile(const std::string& label, const char* destination) {
  return PrepareCopy(label, destination);
}

Status WriteBackupFile(const std::string& label, const char* destination, bool (*stop)(),
                       const std::function<Status(BackupFileWriter&)>& write_rows,
                       const std::function<void()>& release) {
  return PutCopyInPlace(
      label, destination, stop,
      [&](const NewCopy& copy) {
        // RowCopy lives only inside this writer, so its connection is closed before PutCopyInPlace
        // syncs and moves the file. The copy's file therefore outlives it.
        RowCopy rows(copy, label);
        Status status = rows.Start();
        if (status.ok()) status = write_rows(rows);
        // A failure of Start or of the rows skips Finish, and that failure is what the copy ends
        // with.
        if (!status.ok()) return status;
        return rows.Finish();
      },
      release);
}

Status RestoreStopped(const std::string& label) {
  return Status(StatusCode::kRefused, StoreReason(label, kCannotRestore, kStopSignalArrived));
}

Status OpenBackupFile(const std::string& backup_file, std::unique_ptr<BackupFileReader>* out) {
  // `out` is set only when Open succeeded. On failure it is left as it was and the reader is
  // destroyed.
  auto reader = std::make_unique<CheckedBackupReader>(backup_file);
  Status status = reader->Open();
  if (!status.ok()) return status;
  *out = std::move(reader);
  return Status::Ok();
}

}  // namespace qira::store::sqlite
