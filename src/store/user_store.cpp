// UserStore over the user-store library's C interface.
#include "store/user_store.h"

namespace qira {
namespace {

class LibraryStore final : public UserStore {
 public:
  bool FindUserRecord(const char* phone, UserRecord* record) override {
    return QIRAFindUserRecord(phone, record) != 0;
  }
  bool FindAlias(const char* alias, char* owner) override {
    return QIRAFindAlias(alias, owner) != 0;
  }
  bool AddUser(const UserRecord& record) override {
    return QIRAAddUser(&record) != 0;
  }
  void AddAlias(const char* alias, const char* phone) override {
    QIRAAddAlias(alias, phone);
  }
  bool DeleteUser(const UserRecord& record) override {
    return QIRADeleteUser(&record) != 0;
  }
  void DeleteAlias(const char* alias) override { QIRADeleteAlias(alias); }
  bool Begin() override { return QIRABeginTransaction() != 0; }
  bool Commit() override { return QIRACommitTransaction() != 0; }
  void Rollback() override { QIRARollbackTransaction(); }
};

}  // namespace

UserStore& LibraryUserStore() {
  static LibraryStore store;
  return store;
}

}  // namespace qira
