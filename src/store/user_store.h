// The user store as the tool's modes see it: the operations of the user-store
// library behind a small interface, so tests can put a store in its place that
// fails any call. LibraryUserStore() is the real one.
#ifndef QIRA_STORE_USER_STORE_H_
#define QIRA_STORE_USER_STORE_H_

#include <cstdint>

#include "vuraded/vuraded.h"

namespace qira {

class UserStore {
 public:
  virtual ~UserStore() = default;

  // True when the user exists; `record` then holds the stored record.
  virtual bool FindUserRecord(const char* phone, UserRecord* record) = 0;
  // True when the alias exists; `owner` (QIRA_OWNER_SIZE bytes) then holds
  // the owning phone number.
  virtual bool FindAlias(const char* alias, char* owner) = 0;
  // Stores a new user or replaces the whole record of that phone number.
  virtual bool AddUser(const UserRecord& record) = 0;
  // Links the alias to the phone number. The library reports no result.
  virtual void AddAlias(const char* alias, const char* phone) = 0;
  // Removes the user named by record.phone; false when there is none.
  virtual bool DeleteUser(const UserRecord& record) = 0;
  // Removes the alias; an empty or unknown alias does nothing.
  virtual void DeleteAlias(const char* alias) = 0;

  // A write transaction around the calls in between: Begin takes the write
  // lock; Commit stores all of the changes or none (false: none).
  virtual bool Begin() = 0;
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;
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
