// The user store as the tool's modes see it: the operations of the user-store
// library behind a small interface, so tests can put a store in its place that
// fails any call. LibraryUserStore() is the real one.
//
// Every call tells "not found" from "failed": after a failed call, status()
// says how (the QIRA_* statuses of vuraded.h) and error() why.
#ifndef QIRA_STORE_USER_STORE_H_
#define QIRA_STORE_USER_STORE_H_

#include <cstdint>

#include "vuraded/vuraded.h"

namespace qira {

// The fatal lines of the modes when the store lets them down.
inline constexpr char kErrorOpeningUserFile[] = "Error opening QIRA user file\a\r\n";
inline constexpr char kErrorReadingUserFile[] = "Error reading QIRA user file\a\r\n";
inline constexpr char kErrorWritingUserFile[] = "Error writing QIRA user file\a\r\n";

// The fatal line for a store failure of `status`: a store that cannot be
// opened or stays locked, or one that failed while in use.
const char* StoreFatalLine(int status);

enum class Lookup {
  kFound,
  kNotFound,
  kFailed,  // the store could not answer: see status() and error()
};

class UserStore {
 public:
  virtual ~UserStore() = default;

  // kFound: `record` holds the stored record.
  virtual Lookup FindUserRecord(const char* phone, UserRecord* record) = 0;
  // kFound: `owner` (QIRA_OWNER_SIZE bytes) holds the owning phone number.
  virtual Lookup FindAlias(const char* alias, char* owner) = 0;
  // Stores a new user or replaces the whole record of that phone number.
  virtual bool AddUser(const UserRecord& record) = 0;
  // Links the alias to the phone number; false when the store failed.
  virtual bool AddAlias(const char* alias, const char* phone) = 0;
  // Removes the user named by record.phone: kFound when removed, kNotFound
  // when there was none.
  virtual Lookup DeleteUser(const UserRecord& record) = 0;
  // Removes the alias (an empty or unknown one does nothing); false when the
  // store failed.
  virtual bool DeleteAlias(const char* alias) = 0;

  // A write transaction around the calls in between: Begin takes the write
  // lock; Commit stores all of the changes or none (false: see status(),
  // QIRA_UNKNOWN when they may be stored after all).
  virtual bool Begin() = 0;
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;

  // A savepoint inside the open transaction: Rollback drops the changes
  // since Savepoint (and a refused write among them no longer fails the
  // transaction); false when the transaction itself is lost. Release keeps
  // them. One savepoint at a time.
  virtual bool Savepoint() = 0;
  virtual bool ReleaseSavepoint() = 0;
  virtual bool RollbackToSavepoint() = 0;
  // True while the open transaction can still be committed.
  virtual bool TransactionIsOpen() = 0;

  // Whether this user could write the store now, found without writing
  // anything, creating any file or taking the write lock: as Begin would
  // find the store (`create` false: a missing store passes) or as a first
  // write would (`create` true: a missing store passes when it could be
  // made). False with status() and error() as that call would have failed.
  // A lock that another writer holds is not seen.
  virtual bool CheckWriteAccess(bool create) = 0;

  // Checkpoints the store's log and cuts it back, waiting only a moment.
  virtual bool ShrinkLog() = 0;

  // The path of the store file; empty when it is unknown.
  virtual const char* path() const = 0;

  // How and why the last call failed; QIRA_OK and "" after a success.
  virtual int status() const = 0;
  virtual const char* error() const = 0;
};

// The store of the user-store library.
UserStore& LibraryUserStore();

// An enumeration of the user file of the user-store library: open, get by
// index from 0 until false, closed by the destructor.
class UserFile {
 public:
  UserFile() = default;
  ~UserFile() { Close(); }
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;

  // Opens the user file for reading; false when the store cannot be opened.
  bool Open() {
    open_ = QIRAOpenUserFile(&context_, QIRA_GENERIC_READ) != 0;
    return open_;
  }
  // Copies the user at `index` into `record`; false when there is none.
  bool Get(std::uint32_t index, UserRecord* record) {
    return open_ && QIRAGetUserRecord(&context_, index, record) != 0;
  }
  // QIRA_OK while the walk goes on and once it reached the last user; a
  // failure status (vuraded.h) when Get returned false because the store
  // could not be read.
  int status() { return open_ ? QIRAUserFileStatus(&context_) : QIRA_OK; }
  // The number of users in the walk's snapshot; 0 when it cannot be told.
  std::uint32_t Count() {
    std::uint32_t count = 0;
    return open_ && QIRACountUsers(&context_, &count) != 0 ? count : 0;
  }
  void Close() {
    if (open_) QIRACloseUserFile(&context_);
    open_ = false;
  }

 private:
  UserFileContext context_ = {};
  bool open_ = false;
};

}  // namespace qira

#endif  // QIRA_STORE_USER_STORE_H_
