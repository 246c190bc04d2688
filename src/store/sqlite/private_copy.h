// The private copy of a backup that the store file's restore reads: the
// backup copied once into a new file of this run, beside the store, which
// the restore then checks and puts in the store's place. Whoever may write
// the backup can change it while a restore reads it; the copy is the run's
// own, so what is put in place is exactly what was checked.
#ifndef QIRA_STORE_SQLITE_PRIVATE_COPY_H_
#define QIRA_STORE_SQLITE_PRIVATE_COPY_H_

#include <string>

#include "store/status.h"

namespace qira::store::sqlite {

// The words of a copy that could not be made, in a reason about the store.
inline constexpr char kCannotCopyBackup[] = "cannot copy the backup beside it";

// A backup's private copy, removed by the destructor whatever happened
// (a copy that a killed run left is a temporary file of the store's, which
// the next writer removes). Move-free: it owns a file name.
class PrivateCopy {
 public:
  PrivateCopy() = default;
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  // Copies the file `backup_file` byte for byte into a new file beside the
  // store at `store_path` ("<store_path>.new-<process id>-<n>", created
  // exclusively, never through a link, with the store's mode 0660 on
  // POSIX). Ok: name() holds it. The backup cannot be opened or read:
  // kRefused, a reason that names the backup. The copy cannot be created
  // (kUnusable) or written (kFull for a full disk, kIoError otherwise): a
  // reason that names the store. Nothing is left on failure.
  // REQUIRES: called once.
  Status Make(const std::string& store_path, const std::string& backup_file);

  // The copy's path; empty until Make succeeded.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace qira::store::sqlite

#endif  // QIRA_STORE_SQLITE_PRIVATE_COPY_H_
