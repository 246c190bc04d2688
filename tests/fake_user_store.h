// An in-memory store for tests that keeps the store interface's contract
// (store/store.h): keys compare with ASCII letters folded; one write
// batch at a time; any write can be made to fail with a chosen status, after
// which the transaction is lost and its commit stores nothing. An insert
// reads its key first, as an engine does, so it fails as a lookup of that
// key fails too. Its batches are decided by the same common Apply and
// change rules as every engine's.
#ifndef QIRA_TESTS_FAKE_USER_STORE_H_
#define QIRA_TESTS_FAKE_USER_STORE_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "store/store.h"
#include "store/store_files.h"
#include "vuraded/vuraded.h"

namespace qira::testing {

class FakeUserStore final : public store::UserStore {
 public:
  static std::string Key(std::string_view text) { return platform::FoldedKey(text); }

  void Put(const UserRecord& record) { users[Key(record.phone)] = record; }
  void Link(const char* alias, const char* phone) { aliases[Key(alias)] = phone; }
  // A user whose alias is linked to it, as a completed add leaves it.
  void PutLinked(const UserRecord& record) {
    Put(record);
    Link(record.alias, record.phone);
  }
  bool HasUser(const char* phone) const { return users.count(Key(phone)) != 0; }
  // The alias's owner, or "" when it is not linked.
  std::string Owner(std::string_view alias) const {
    auto found = aliases.find(Key(alias));
    return found == aliases.end() ? "" : found->second;
  }

  store::Status FindUser(std::string_view phone, UserRecord* record, bool* found) override {
    *found = false;
    if (fail_find_user != QIRA_OK) return Failure(fail_find_user);
    auto at = users.find(Key(phone));
    if (at != users.end()) {
      *record = at->second;
      *found = true;
    }
    return store::Status();
  }
  store::Status FindAlias(std::string_view alias, std::string* owner, bool* found) override {
    *found = false;
    if (fail_find_alias != QIRA_OK) return Failure(fail_find_alias);
    std::string phone = Owner(alias);
    if (!phone.empty()) {
      *owner = phone;
      *found = true;
    }
    return store::Status();
  }
  store::Status FindUsers(std::span<const std::string_view> phones,
                          std::span<store::FoundUser> out) override {
    for (std::size_t i = 0; i < phones.size(); ++i) {
      store::Status status = FindUser(phones[i], &out[i].record, &out[i].found);
      if (!status.ok()) return status;
    }
    return store::Status();
  }
  store::Status BeginBatch(std::unique_ptr<store::BatchWriter>* out) override {
    if (in_transaction_) return Failure(QIRA_REFUSED);  // one at a time
    if (fail_begin != QIRA_OK) return Failure(fail_begin);
    ++transactions;
    *out = std::make_unique<Transaction>(*this);
    return store::Status();
  }
  store::Status CheckWriteAccess(bool create) override {
    ++write_access_checks;
    int failure = fail_write_access != QIRA_OK || !create ? fail_write_access
                                                          : fail_make_store;
    return failure == QIRA_OK ? store::Status() : Failure(failure);
  }
  store::Status NewWalk(std::unique_ptr<store::UserWalk>* out) override {
    if (fail_walk_open != QIRA_OK) return Failure(fail_walk_open);
    *out = std::make_unique<Walk>(*this);
    return store::Status();
  }
  store::Status BackUp(const char*, bool (*)(), bool* exists) override {
    *exists = false;
    return Failure(QIRA_REFUSED);
  }
  // The fake keeps no backups: nothing can be restored into it.
  store::Status Restore(const char*, bool (*)(), std::uint64_t* users,
                        std::string* note) override {
    if (users != nullptr) *users = 0;
    if (note != nullptr) note->clear();
    return store::Status(store::StatusCode::kRefused, kNoRestore);
  }
  // The rules that tie users and aliases together, with the lines of
  // UserStore::Check (keys are folded here, so none clash).
  store::Status Check(const store::ProblemSink& report, bool* exists) override {
    *exists = true;
    if (fail_walk_open != QIRA_OK) return Failure(fail_walk_open);
    for (const auto& [key, record] : users) {
      if (record.alias[0] != '\0' && !platform::EqualNoCase(Owner(record.alias).c_str(),
                                                             record.phone)) {
        report(std::string("user ") + record.phone + ": alias " + record.alias +
               " not owned by " + record.phone);
      }
    }
    for (const auto& [key, owner] : aliases) {
      auto user = users.find(Key(owner));
      if (user == users.end()) {
        report("alias " + key + ": owner " + owner + " missing");
      } else if (Key(user->second.alias) != key) {
        report("alias " + key + ": owner " + owner + " names alias " + user->second.alias);
      }
    }
    return store::Status();
  }
  store::Status CheckIdentity() override { return store::Status(); }
  bool AfterImport() override {
    ++shrinks;
    if (shrink_clears_full) {
      if (fail_add_user == QIRA_FULL) fail_add_user = QIRA_OK;
      if (fail_commit == QIRA_FULL) fail_commit = QIRA_OK;
    }
    return true;
  }
  // The store file it stands for, with the companion files of an engine
  // that keeps a log beside it.
  std::vector<std::string> LocalFiles() const override {
    return FileWithCompanions(store_path, DatabaseCompanionSuffixes());
  }

  std::map<std::string, UserRecord> users;
  std::map<std::string, std::string> aliases;
  // The status each call fails with; QIRA_OK: it succeeds. "add" covers
  // inserts and puts, "delete" removals.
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
  int fail_walk_open = QIRA_OK;
  std::uint32_t fail_walk_at = UINT32_MAX;  // the walk fails (I/O) at this user
  bool shrink_clears_full = false;  // the store's upkeep frees the disk
  std::string store_path;           // the file the fake stands for, if any
  int transactions = 0;
  int commits = 0;  // commits that stored a change
  int shrinks = 0;
  int walks_closed = 0;
  int write_access_checks = 0;

 private:
  static constexpr char kNoRestore[] = "fake store: restoring is not supported";

  static store::Status Failure(int status) {
    return store::Status(static_cast<store::StatusCode>(status),
                         "user store fake: failure " + std::to_string(status));
  }

  // A batch's transaction, which is its own overlay: its writes are made as
  // they are decided.
  class Transaction final : public store::BatchOverlay, public store::BatchWriter {
   public:
    explicit Transaction(FakeUserStore& store)
        : store_(store), users_(store.users), aliases_(store.aliases) {
      store_.in_transaction_ = true;
    }
    ~Transaction() override {
      if (!committed_) Restore(users_, aliases_);
      store_.in_transaction_ = false;
    }

    store::Status FindUser(std::string_view phone, UserRecord* record, bool* found) override {
      return Keep(store_.FindUser(phone, record, found));
    }
    store::Status FindAlias(std::string_view alias, std::string* owner, bool* found) override {
      return Keep(store_.FindAlias(alias, owner, found));
    }
    store::Status InsertUser(const UserRecord& record, bool* inserted) override {
      *inserted = false;
      if (!Call(store_.fail_find_user) || !Call(store_.fail_add_user)) return lost_;
      *inserted = store_.users.emplace(Key(record.phone), record).second;
      changed_ = changed_ || *inserted;
      return lost_;
    }
    store::Status PutUser(const UserRecord& record) override {
      if (!Call(store_.fail_add_user)) return lost_;
      store_.Put(record);
      changed_ = true;
      return lost_;
    }
    store::Status RewriteUser(const UserRecord& record, bool* rewritten) override {
      *rewritten = false;
      if (!Call(store_.fail_find_user) || !Call(store_.fail_add_user)) return lost_;
      auto at = store_.users.find(Key(record.phone));
      if (at == store_.users.end() || !platform::EqualNoCase(at->second.alias, record.alias)) {
        return lost_;
      }
      store_.Put(record);
      *rewritten = changed_ = true;
      return lost_;
    }
    store::Status RemoveUser(std::string_view phone, bool* removed) override {
      *removed = false;
      if (!Call(store_.fail_delete_user)) return lost_;
      *removed = store_.users.erase(Key(phone)) != 0;
      changed_ = changed_ || *removed;
      return lost_;
    }
    store::Status InsertAlias(std::string_view alias, std::string_view phone,
                              bool* linked) override {
      *linked = false;
      if (!Call(store_.fail_find_alias) || !Call(store_.fail_add_alias)) return lost_;
      *linked = store_.aliases.emplace(Key(alias), std::string(phone)).second;
      changed_ = changed_ || *linked;
      return lost_;
    }
    store::Status PutAlias(std::string_view alias, std::string_view phone,
                           std::string* taken_from) override {
      if (taken_from != nullptr) taken_from->clear();
      if (!Call(store_.fail_add_alias)) return lost_;
      std::string& owner = store_.aliases[Key(alias)];
      if (taken_from != nullptr && !owner.empty() && !platform::EqualNoCase(owner, phone)) {
        *taken_from = owner;
      }
      owner = std::string(phone);
      changed_ = true;
      return lost_;
    }
    store::Status RemoveAlias(std::string_view alias) override {
      if (!Call(store_.fail_delete_alias)) return lost_;
      changed_ = store_.aliases.erase(Key(alias)) != 0 || changed_;
      return lost_;
    }
    store::Status LookUp(std::span<const store::Change>,
                         store::BatchOverlay** overlay) override {
      *overlay = this;
      return lost_;
    }
    store::Status Write() override { return lost_; }
    store::Status Commit() override {
      if (!lost_.ok()) return lost_;
      int failure = store_.fail_commit;
      if (failure != QIRA_OK) {
        // The changes are gone, as when the real store's commit fails; an
        // unknown outcome keeps them, as a crash after the log was synced may.
        committed_ = failure == QIRA_UNKNOWN;
        return Failure(failure);
      }
      committed_ = true;
      if (changed_) ++store_.commits;
      return lost_;
    }

   private:
    bool Call(int failure) {
      if (!lost_.ok()) return false;
      if (failure == QIRA_OK) return true;
      lost_ = Failure(failure);
      return false;
    }
    store::Status Keep(store::Status status) {
      if (!lost_.ok()) return lost_;
      if (!status.ok()) lost_ = status;
      return status;
    }
    void Restore(const std::map<std::string, UserRecord>& users,
                 const std::map<std::string, std::string>& aliases) {
      store_.users = users;
      store_.aliases = aliases;
    }

    FakeUserStore& store_;
    std::map<std::string, UserRecord> users_;      // as the transaction began
    std::map<std::string, std::string> aliases_;
    store::Status lost_;
    bool committed_ = false;
    bool changed_ = false;
  };

  class Walk final : public store::UserWalk {
   public:
    explicit Walk(FakeUserStore& store) : store_(store) {
      for (const auto& [key, record] : store.users) records_.push_back(record);
      Check();
    }
    ~Walk() override { ++store_.walks_closed; }
    bool Valid() const override { return status_.ok() && at_ < records_.size(); }
    const UserRecord& record() const override { return records_[at_]; }
    void Next() override {
      ++at_;
      Check();
    }
    void Rewind() override {
      at_ = 0;
      Check();
    }
    store::Status status() const override { return status_; }
    store::Status Count(std::uint64_t* count) override {
      *count = records_.size();
      return store::Status();
    }

   private:
    void Check() {
      if (at_ == store_.fail_walk_at && status_.ok()) status_ = Failure(QIRA_IOERR);
    }

    FakeUserStore& store_;
    std::vector<UserRecord> records_;
    std::size_t at_ = 0;
    store::Status status_;
  };

  bool in_transaction_ = false;
};

}  // namespace qira::testing

#endif  // QIRA_TESTS_FAKE_USER_STORE_H_
