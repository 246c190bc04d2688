// An in-memory UserStore for tests: keys compare without regard to ASCII
// case, any call can be made to fail, and a transaction keeps a copy to go
// back to.
#ifndef QIRA_TESTS_FAKE_USER_STORE_H_
#define QIRA_TESTS_FAKE_USER_STORE_H_

#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "store/user_store.h"

namespace qira::testing {

class FakeUserStore final : public UserStore {
 public:
  static std::string Key(const char* text) {
    std::string key(text);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }

  void Put(const UserRecord& record) { users[Key(record.phone)] = record; }
  void Link(const char* alias, const char* phone) { aliases[Key(alias)] = phone; }
  // A user whose alias is linked to it, as a completed add leaves it.
  void PutLinked(const UserRecord& record) {
    Put(record);
    Link(record.alias, record.phone);
  }
  bool HasUser(const char* phone) const { return users.count(Key(phone)) != 0; }
  // The alias's owner, or "" when it is not linked.
  std::string Owner(const char* alias) const {
    auto found = aliases.find(Key(alias));
    return found == aliases.end() ? "" : found->second;
  }

  bool FindUserRecord(const char* phone, UserRecord* record) override {
    auto found = users.find(Key(phone));
    if (found == users.end()) return false;
    *record = found->second;
    return true;
  }
  bool FindAlias(const char* alias, char* owner) override {
    std::string phone = Owner(alias);
    if (phone.empty()) return false;
    std::strcpy(owner, phone.c_str());
    return true;
  }
  bool AddUser(const UserRecord& record) override {
    if (fail_add_user) return false;
    Put(record);
    return true;
  }
  void AddAlias(const char* alias, const char* phone) override {
    if (alias[0] != '\0') Link(alias, phone);
  }
  bool DeleteUser(const UserRecord& record) override {
    if (fail_delete_user) return false;
    return users.erase(Key(record.phone)) != 0;
  }
  void DeleteAlias(const char* alias) override { aliases.erase(Key(alias)); }

  bool Begin() override {
    if (fail_begin) return false;
    saved_users_ = users;
    saved_aliases_ = aliases;
    ++transactions;
    return true;
  }
  bool Commit() override {
    if (fail_commit) {
      Rollback();
      return false;
    }
    ++commits;
    return true;
  }
  void Rollback() override {
    users = saved_users_;
    aliases = saved_aliases_;
  }

  std::map<std::string, UserRecord> users;
  std::map<std::string, std::string> aliases;
  bool fail_add_user = false;
  bool fail_delete_user = false;
  bool fail_begin = false;
  bool fail_commit = false;
  int transactions = 0;
  int commits = 0;

 private:
  std::map<std::string, UserRecord> saved_users_;
  std::map<std::string, std::string> saved_aliases_;
};

}  // namespace qira::testing

#endif  // QIRA_TESTS_FAKE_USER_STORE_H_
