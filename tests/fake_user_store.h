// An in-memory UserStore for tests that keeps the real store's contract: keys
// compare without regard to ASCII case; a transaction cannot be nested, and
// commit or rollback without one is a misuse the fake reports as a test
// failure; any call can be made to fail with a chosen status, and a call that
// fails inside a transaction makes its commit fail and store nothing.
#ifndef QIRA_TESTS_FAKE_USER_STORE_H_
#define QIRA_TESTS_FAKE_USER_STORE_H_

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/user_store.h"

namespace qira::testing {

class FakeUserStore final : public UserStore {
 public:
  ~FakeUserStore() override {
    EXPECT_EQ(misuse_, "") << "the store was used against its contract";
  }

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

  Lookup FindUserRecord(const char* phone, UserRecord* record) override {
    if (!Call(fail_find_user)) return Lookup::kFailed;
    auto found = users.find(Key(phone));
    if (found == users.end()) return Lookup::kNotFound;
    *record = found->second;
    return Lookup::kFound;
  }
  Lookup FindAlias(const char* alias, char* owner) override {
    if (!Call(fail_find_alias)) return Lookup::kFailed;
    std::string phone = Owner(alias);
    if (phone.empty()) return Lookup::kNotFound;
    std::strcpy(owner, phone.c_str());
    return Lookup::kFound;
  }
  bool AddUser(const UserRecord& record) override {
    if (!Call(fail_add_user)) return false;
    Put(record);
    return true;
  }
  bool AddAlias(const char* alias, const char* phone) override {
    if (!Call(fail_add_alias)) return false;
    if (alias[0] != '\0') Link(alias, phone);
    return true;
  }
  Lookup DeleteUser(const UserRecord& record) override {
    if (!Call(fail_delete_user)) return Lookup::kFailed;
    return users.erase(Key(record.phone)) != 0 ? Lookup::kFound : Lookup::kNotFound;
  }
  bool DeleteAlias(const char* alias) override {
    if (!Call(fail_delete_alias)) return false;
    aliases.erase(Key(alias));
    return true;
  }

  bool Begin() override {
    if (in_transaction_) {
      misuse_ += "nested begin; ";
      return Fail(QIRA_REFUSED);
    }
    if (!Call(fail_begin)) return false;
    saved_users_ = users;
    saved_aliases_ = aliases;
    in_transaction_ = true;
    transaction_failure_ = QIRA_OK;
    ++transactions;
    return true;
  }
  bool Commit() override {
    if (!in_transaction_) {
      misuse_ += "commit without begin; ";
      return Fail(QIRA_REFUSED);
    }
    int failure = transaction_failure_ != QIRA_OK ? transaction_failure_ : fail_commit;
    if (failure != QIRA_OK) {
      // The changes are gone, as when the real store's commit fails; an
      // unknown outcome keeps them, as a crash after the log was synced may.
      if (failure != QIRA_UNKNOWN) Restore();
      in_transaction_ = false;
      in_savepoint_ = false;
      return Fail(failure);
    }
    in_transaction_ = false;
    in_savepoint_ = false;
    ++commits;
    return Succeed();
  }
  void Rollback() override {
    if (!in_transaction_) {
      misuse_ += "rollback without begin; ";
      return;
    }
    Restore();
    in_transaction_ = false;
    in_savepoint_ = false;
    Succeed();
  }
  bool Savepoint() override {
    if (!in_transaction_ || in_savepoint_) {
      misuse_ += "savepoint outside a transaction or nested; ";
      return Fail(QIRA_REFUSED);
    }
    if (transaction_failure_ != QIRA_OK) return Fail(transaction_failure_);
    in_savepoint_ = true;
    savepoint_users_ = users;
    savepoint_aliases_ = aliases;
    return Succeed();
  }
  bool ReleaseSavepoint() override {
    if (!in_savepoint_) misuse_ += "release without savepoint; ";
    in_savepoint_ = false;
    if (transaction_failure_ != QIRA_OK) return Fail(transaction_failure_);
    return Succeed();
  }
  bool RollbackToSavepoint() override {
    if (!in_savepoint_) misuse_ += "rollback to without savepoint; ";
    in_savepoint_ = false;
    if (transaction_failure_ != QIRA_OK && transaction_failure_ != QIRA_REFUSED) {
      // As the engine does: the whole transaction is gone.
      Restore();
      return Fail(transaction_failure_);
    }
    users = savepoint_users_;
    aliases = savepoint_aliases_;
    transaction_failure_ = QIRA_OK;
    return Succeed();
  }
  bool TransactionIsOpen() override {
    return in_transaction_ && (transaction_failure_ == QIRA_OK ||
                               transaction_failure_ == QIRA_REFUSED);
  }
  bool CheckWriteAccess(bool create) override {
    ++write_access_checks;
    return Call(fail_write_access != QIRA_OK || !create ? fail_write_access
                                                        : fail_make_store);
  }
  bool ShrinkLog() override {
    ++shrinks;
    if (shrink_clears_full) {
      if (fail_add_user == QIRA_FULL) fail_add_user = QIRA_OK;
      if (fail_commit == QIRA_FULL) fail_commit = QIRA_OK;
    }
    return Succeed();
  }
  const char* path() const override { return store_path.c_str(); }
  int status() const override { return status_; }
  const char* error() const override { return error_.c_str(); }

  std::map<std::string, UserRecord> users;
  std::map<std::string, std::string> aliases;
  // The status each call fails with; QIRA_OK: it succeeds.
  int fail_find_user = QIRA_OK;
  int fail_find_alias = QIRA_OK;
  int fail_add_user = QIRA_OK;
  int fail_add_alias = QIRA_OK;
  int fail_delete_user = QIRA_OK;
  int fail_delete_alias = QIRA_OK;
  int fail_begin = QIRA_OK;
  int fail_commit = QIRA_OK;
  // CheckWriteAccess: the store may not be written at all; or (with
  // `create` only) it is missing and cannot be made.
  int fail_write_access = QIRA_OK;
  int fail_make_store = QIRA_OK;
  bool shrink_clears_full = false;  // cutting the log back frees the disk
  std::string store_path;  // the file the fake stands for, if any
  int transactions = 0;
  int commits = 0;
  int shrinks = 0;
  int write_access_checks = 0;

 private:
  bool Succeed() {
    status_ = QIRA_OK;
    error_.clear();
    return true;
  }
  bool Fail(int status) {
    status_ = status;
    error_ = "user store fake: failure " + std::to_string(status);
    if (in_transaction_ && transaction_failure_ == QIRA_OK) {
      transaction_failure_ = status;
    }
    return false;
  }
  // Starts a call that fails with `failure` unless it is QIRA_OK.
  bool Call(int failure) { return failure == QIRA_OK ? Succeed() : Fail(failure); }
  void Restore() {
    users = saved_users_;
    aliases = saved_aliases_;
  }

  bool in_transaction_ = false;
  bool in_savepoint_ = false;
  std::map<std::string, UserRecord> savepoint_users_;
  std::map<std::string, std::string> savepoint_aliases_;
  int transaction_failure_ = QIRA_OK;
  int status_ = QIRA_OK;
  std::string error_;
  std::string misuse_;
  std::map<std::string, UserRecord> saved_users_;
  std::map<std::string, std::string> saved_aliases_;
};

}  // namespace qira::testing

#endif  // QIRA_TESTS_FAKE_USER_STORE_H_
