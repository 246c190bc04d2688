// Copies of the whole store in this engine's file: page for page from a
// store file, or row by row from a store that another engine keeps. Either
// is made in a new file beside the destination and put in its place, and
// opens as a store wherever it is put (WAL mode included).
#ifndef QIRA_STORE_SQLITE_BACKUP_H_
#define QIRA_STORE_SQLITE_BACKUP_H_

#include <functional>
#include <string>

#include "platform/file.h"
#include "store/backup_file.h"
#include "store/sqlite/engine_file.h"
#include "store/sqlite/handles.h"
#include "store/sqlite/open.h"
#include "store/status.h"
#include "store/user_record.h"

namespace qira::store::sqlite {

// Why a copy was not put in place.
inline constexpr char kStopSignalArrived[] = "a stop signal arrived";

// Copies the store at `path` into the place of `destination` through a new
// file beside it, as UserStore::BackUp says.
Status CopyStore(const std::string& path, const OpenOptions& options,
                 const char* destination, bool (*stop)(), bool* exists);

// The new file of a copy, as the writer of the copy gets it.
struct NewCopy {
  platform::File* file;     // open and empty; the run's own
  const std::string& name;  // its path
  const std::string& what;  // names the copy in reasons, after the store
};

// The first step of every copy of the store named `label` (in reasons)
// into the place of `destination`, before its source is opened: kNotCreated
// when there is no file name; otherwise the new files beside `destination`
// of copies whose process has ended are removed, and ok.
Status PrepareCopy(const std::string& label, const char* destination);

// The steps of every copy around its writing, as UserStore::BackUp says:
// creates the new file beside `destination` (kNotCreated, the OS's reason
// the last error, when it cannot be), has `write` fill it, syncs it, puts
// it in place unless `stop` (null: none) says to stop, and syncs the
// directory. A
// failure of `write` is what the copy ends with. `release` lets the
// source go: it is called once, after `write` returned or when the new file
// could not be made (the OS's reason survives it), before the slow steps.
// Except with kUnknown, `destination` is left as it was on failure and the
// new file removed.
Status PutCopyInPlace(const std::string& label, const char* destination, bool (*stop)(),
                      const std::function<Status(const NewCopy&)>& write,
                      const std::function<void()>& release);

// A store of this version written row by row into the new file of a copy,
// through a file layer that writes that file and nothing else: neither
// journaled nor synced (a copy that fails is discarded whole), in one
// transaction. Rows go in fastest in key order. The writer behind
// WriteBackupFile (backup_file.h).
class RowCopy final : public BackupFileWriter {
 public:
  // `label` names the store copied in reasons. REQUIRES: the copy's file
  // outlives the object.
  RowCopy(const NewCopy& copy, std::string label);
  RowCopy(const RowCopy&) = delete;
  RowCopy& operator=(const RowCopy&) = delete;

  // Opens the copy and makes it an empty store with this version's page
  // size, tables, application id and version. kRefused when it cannot be
  // written.
  Status Start();
  // Adds a user, or an alias linked to its owner's phone number, as the
  // store keeps them. kRefused when the copy cannot be written; kCorrupt
  // when the key is already there with letters folded (a store of another
  // engine that breaks the store's own rule). REQUIRES: Start() succeeded.
  Status AddUser(const UserRecord& record) override;
  Status AddAlias(const char* alias, const char* phone) override;
  // kRefused, naming the copy: a stop signal arrived.
  Status Stopped() const override;
  // Commits, closes the copy and marks it as kept with a log, as every
  // store is (MarkAsLogged). kRefused when it cannot be written.
  Status Finish();

 private:
  Status WriteFailure(int rc) const;
  Status Added(sqlite3_stmt* statement);

  platform::File* file_;
  std::string name_;
  std::string what_;
  std::string label_;
  HandedFileVfs layer_;  // outlives the connection
  Database db_;
  Statement add_user_;
  Statement add_alias_;
};

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_BACKUP_H_
