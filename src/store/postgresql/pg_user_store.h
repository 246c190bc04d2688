// The PostgreSQL engine behind the one door (store.h): a UserStore over a
// Store (pg_store.h), connected at its first use, so that opening it
// touches nothing.
#ifndef QIRA_STORE_POSTGRESQL_PG_USER_STORE_H_
#define QIRA_STORE_POSTGRESQL_PG_USER_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/postgresql/pg_store.h"
#include "store/interactive.h"
#include "store/store.h"

namespace qira::postgresql {

class PostgresUserStore final : public store::UserStore, public store::InteractiveStore {
 public:
  explicit PostgresUserStore(Options options);
  ~PostgresUserStore() override;

  store::Status FindUser(std::string_view phone, UserRecord* record, bool* found) override;
  store::Status FindAlias(std::string_view alias, std::string* owner, bool* found) override;
  store::Status FindUsers(std::span<const std::string_view> phones,
                          std::span<store::FoundUser> out) override;
  // A batch's keys looked up under the writers' lock, one query each kind,
  // into an overlay in memory; its writes in a few statements (pg_batch.h).
  store::Status BeginBatch(std::unique_ptr<store::BatchWriter>* out) override;
  store::InteractiveStore* interactive() override { return this; }
  store::Status BeginTransaction(
      std::unique_ptr<store::InteractiveTransaction>* out) override;
  store::Status CheckWriteAccess(bool create) override;
  store::Status NewWalk(std::unique_ptr<store::UserWalk>* out) override;
  // One snapshot of the store written as the embedded store's file
  // (pg_backup.h).
  store::Status BackUp(const char* destination, bool (*stop)(), bool* exists) override;
  // A backup in the embedded store's file format, as pg_restore.h says.
  store::Status Restore(const char* backup_file, bool (*stop)(), std::uint64_t* users,
                        std::string* note) override;
  // The rules between users and aliases in SQL over one snapshot
  // (pg_check.h); no integrity line: the server keeps its pages sound.
  store::Status Check(const store::ProblemSink& report, bool* exists) override;
  store::Status CheckIdentity() override;
  bool AfterImport() override { return true; }
  // The file that names the store, when one does: the store's one file on
  // this machine.
  std::vector<std::string> LocalFiles() const override;

 private:
  // Connects at the first call; a failure is tried again by the next.
  store::Status Connected();
  Options options_;
  std::unique_ptr<Store> store_;
};

}  // namespace qira::postgresql

#endif  // QIRA_STORE_POSTGRESQL_PG_USER_STORE_H_
