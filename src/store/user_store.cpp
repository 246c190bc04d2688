// UserStore over the user-store library's C interface.
#include "store/user_store.h"

namespace qira {
namespace {

// "Found" from the library, told from "failed" by its status.
Lookup LookupOf(int found) {
  // A zero result is told apart by the library's last status: QIRA_OK means the key was absent,
  // and any other status means the call failed.
  if (found != 0) return Lookup::kFound;
  return QIRALastStatus() == QIRA_OK ? Lookup::kNotFound : Lookup::kFailed;
}

// Forwards each call to the library's C function, turning its nonzero/zero result into a bool or a
// Lookup; status() and error() read back what that call left.
class LibraryStore final : public UserStore {
 public:
  Lookup FindUserRecord(const char* phone, UserRecord* record) override {
    return LookupOf(QIRAFindUserRecord(phone, record));
  }
  Lookup FindAlias(const char* alias, char* owner) override {
    return LookupOf(QIRAFindAlias(alias, owner));
  }
  bool AddUser(const UserRecord& record) override {
    return QIRAAddUser(&record) != 0;
  }
  bool AddAlias(const char* alias, const char* phone) override {
    // QIRAAddAlias returns nothing, so success is read from the status it left.
    QIRAAddAlias(alias, phone);
    return QIRALastStatus() == QIRA_OK;
  }
  Lookup DeleteUser(const UserRecord& record) override {
    return LookupOf(QIRADeleteUser(&record));
  }
  bool DeleteAlias(const char* alias) override {
    QIRADeleteAlias(alias);
    return QIRALastStatus() == QIRA_OK;
  }
  bool Begin() override { return QIRABeginTransaction() != 0; }
  bool Commit() override { return QIRACommitTransaction() != 0; }
  void Rollback() override { QIRARollbackTransaction(); }
  bool Savepoint() override { return QIRASavepoint() != 0; }
  bool ReleaseSavepoint() override { return QIRAReleaseSavepoint() != 0; }
  bool RollbackToSavepoint() override { return QIRARollbackToSavepoint() != 0; }
  bool TransactionIsOpen() override { return QIRATransactionIsOpen() != 0; }
  bool CheckWriteAccess(bool create) override {
    // The library takes the flag as an int: 1 to allow creating the store, 0 not to.
    return QIRACheckWriteAccess(create ? 1 : 0) != 0;
  }
  bool ShrinkLog() override { return QIRAShrinkLog() != 0; }
  const char* path() const override { return QIRAStoreFilePath(); }
  int status() const override { return QIRALastStatus(); }
  const char* error() const override { return QIRALastError(); }
};

}  // namespace

const char* StoreFatalLine(int status) {
  switch (status) {
    // QIRA_BUSY and QIRA_UNUSABLE give the opening line; every other status, QIRA_OK included,
    // gives the writing line, and the reading line is never chosen here.
    case QIRA_BUSY:
    case QIRA_UNUSABLE:
      return kErrorOpeningUserFile;
    default:
      return kErrorWritingUserFile;
  }
}

UserStore& LibraryUserStore() {
  // A function-local static: one store for the whole program, built on the first call.
  static LibraryStore store;
  return store;
}

}  // namespace qira
