// A store that passes every call to another, and its batch that does the
// same: a test derives from them and overrides only the calls it
// watches or makes fail, the rest going on to the real store.
#ifndef QIRA_TESTS_FORWARDING_STORE_H_
#define QIRA_TESTS_FORWARDING_STORE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

namespace qira::testing {

// A batch that passes every call to `inner`, which it owns, and is the
// overlay of its own lookups, passing every call to the inner batch's.
class ForwardingBatch : public store::BatchWriter, public store::BatchOverlay {
 public:
  explicit ForwardingBatch(std::unique_ptr<store::BatchWriter> inner)
      : inner_(std::move(inner)) {}
  std::size_t PartSize() const override { return inner_->PartSize(); }
  bool HoldsLock() const override { return inner_->HoldsLock(); }
  store::Status LookUp(std::span<const store::Change> changes,
                       store::BatchOverlay** overlay) override {
    store::Status status = inner_->LookUp(changes, &overlay_);
    *overlay = this;
    return status;
  }
  store::Status Write() override { return inner_->Write(); }
  store::Status Commit() override { return inner_->Commit(); }

  store::Status FindUser(std::string_view phone, UserRecord* record, bool* found) override {
    return overlay_->FindUser(phone, record, found);
  }
  store::Status FindAlias(std::string_view alias, std::string* owner, bool* found) override {
    return overlay_->FindAlias(alias, owner, found);
  }
  store::Status InsertUser(const UserRecord& record, bool* inserted) override {
    return overlay_->InsertUser(record, inserted);
  }
  store::Status PutUser(const UserRecord& record) override { return overlay_->PutUser(record); }
  store::Status RewriteUser(const UserRecord& record, bool* rewritten) override {
    return overlay_->RewriteUser(record, rewritten);
  }
  store::Status RemoveUser(std::string_view phone, bool* removed) override {
    return overlay_->RemoveUser(phone, removed);
  }
  store::Status InsertAlias(std::string_view alias, std::string_view phone,
                            bool* linked) override {
    return overlay_->InsertAlias(alias, phone, linked);
  }
  store::Status PutAlias(std::string_view alias, std::string_view phone,
                         std::string* taken_from) override {
    return overlay_->PutAlias(alias, phone, taken_from);
  }
  store::Status RemoveAlias(std::string_view alias) override {
    return overlay_->RemoveAlias(alias);
  }

 protected:
  // Reset by a commit made to fail: the transaction is rolled back.
  std::unique_ptr<store::BatchWriter> inner_;
  store::BatchOverlay* overlay_ = nullptr;
};

// A store that passes every call to `inner`, which must outlive it.
class ForwardingStore : public store::UserStore {
 public:
  explicit ForwardingStore(store::UserStore& inner) : inner_(inner) {}

  store::Status FindUser(std::string_view phone, UserRecord* record, bool* found) override {
    return inner_.FindUser(phone, record, found);
  }
  store::Status FindAlias(std::string_view alias, std::string* owner, bool* found) override {
    return inner_.FindAlias(alias, owner, found);
  }
  store::Status FindUsers(std::span<const std::string_view> phones,
                          std::span<store::FoundUser> out) override {
    return inner_.FindUsers(phones, out);
  }
  store::Status BeginBatch(std::unique_ptr<store::BatchWriter>* out) override {
    return inner_.BeginBatch(out);
  }
  store::Status CheckWriteAccess(bool create) override {
    return inner_.CheckWriteAccess(create);
  }
  store::Status NewWalk(std::unique_ptr<store::UserWalk>* out) override {
    return inner_.NewWalk(out);
  }
  store::Status BackUp(const char* destination, bool (*stop)(), bool* exists) override {
    return inner_.BackUp(destination, stop, exists);
  }
  store::Status Restore(const char* backup_file, bool (*stop)(), std::uint64_t* users,
                        std::string* note) override {
    return inner_.Restore(backup_file, stop, users, note);
  }
  store::Status Check(const store::ProblemSink& report, bool* exists) override {
    return inner_.Check(report, exists);
  }
  store::Status CheckIdentity() override { return inner_.CheckIdentity(); }
  bool AfterImport() override { return inner_.AfterImport(); }
  std::vector<std::string> LocalFiles() const override { return inner_.LocalFiles(); }

 protected:
  store::UserStore& inner_;
};

}  // namespace qira::testing

#endif  // QIRA_TESTS_FORWARDING_STORE_H_
