// The engine choice: the PostgreSQL engine when a QIRAUSERS.CONF in the
// program's directory names it; otherwise the SQLite engine, in the store
// file beside the program unless the options name another.
#include "store/choice/open_store.h"

#include <cstdint>
#include <utility>

#include "platform/environment.h"
#include "platform/error.h"
#include "store/choice/store_choice.h"
#include "store/interactive.h"
#include "store/sqlite/sqlite_engine.h"
#if QIRA_HAS_POSTGRESQL
#include "store/postgresql/pg_user_store.h"
#endif

namespace qira::store {
namespace {

// Capacity of the stack buffer that ProgramDirectory fills, passed to it as sizeof(found).
constexpr std::size_t kPathCapacity = 4096;
constexpr char kProgramPathReason[] = "program path: cannot find: ";

// A store that QIRAUSERS.CONF names but that cannot be used: every call
// fails as an unusable store's do, with the reason. The file that names it
// is still the store's own on this machine: no output replaces it.
class UnusableStore final : public UserStore, public InteractiveStore {
 public:
  // `reason` becomes the text of every failing call's status; `config_file` is the only file
  // LocalFiles reports.
  UnusableStore(std::string reason, std::string config_file)
      : reason_(std::move(reason)), config_file_(std::move(config_file)) {}

  Status FindUser(std::string_view, UserRecord*, bool*) override { return Failure(); }
  Status FindAlias(std::string_view, std::string*, bool*) override { return Failure(); }
  Status FindUsers(std::span<const std::string_view>, std::span<FoundUser>) override {
    return Failure();
  }
  Status BeginBatch(std::unique_ptr<BatchWriter>*) override { return Failure(); }
  InteractiveStore* interactive() override { return this; }
  Status BeginTransaction(std::unique_ptr<InteractiveTransaction>*) override {
    return Failure();
  }
  Status CheckWriteAccess(bool) override { return Failure(); }
  Status NewWalk(std::unique_ptr<UserWalk>*) override { return Failure(); }
  // `exists` is set false before failing, so a caller never reads it unset; unlike Restore's
  // outputs, it is not checked for null.
  Status BackUp(const char*, bool (*)(), bool* exists) override {
    *exists = false;
    return Failure();
  }
  // `users` and `note` are optional here: each is reset only when given.
  Status Restore(const char*, bool (*)(), std::uint64_t* users, std::string* note) override {
    if (users != nullptr) *users = 0;
    if (note != nullptr) note->clear();
    return Failure();
  }
  Status Check(const ProblemSink&, bool* exists) override {
    *exists = false;
    return Failure();
  }
  Status CheckIdentity() override { return Failure(); }
  bool AfterImport() override { return false; }
  std::vector<std::string> LocalFiles() const override {
    // With no path of its own (empty), the store has no local file to report.
    if (config_file_.empty()) return {};
    return {config_file_};
  }

 private:
  // Each failing call gives the same kUnusable status, carrying the reason given at construction.
  Status Failure() const { return Status(StatusCode::kUnusable, reason_); }
  std::string reason_;
  std::string config_file_;
};

}  // namespace

Status OpenUserStore(const StoreOptions& options, std::unique_ptr<UserStore>* out,
                     std::string* notice) {
  // Emptied first, so every return except the PostgreSQL one leaves it empty.
  if (notice != nullptr) notice->clear();
  std::string directory = options.program_directory;
  std::string file = options.file;
  // No file named: the store is kStoreFileName in the program's directory, and that directory also
  // decides the engine.
  if (file.empty()) {
    char found[kPathCapacity];
    if (!platform::ProgramDirectory(platform::SystemEnvironment(), found, sizeof(found))) {
      // The only failure this function returns; every other path gives Ok with a store.
      return Status(StatusCode::kUnusable,
                    std::string(kProgramPathReason) + platform::LastErrorText());
    }
    // For example, a found directory "/opt/q/" gives "/opt/q/" followed by kStoreFileName.
    file = std::string(found) + kStoreFileName;
    // The store beside the program: a QIRAUSERS.CONF there chooses too.
    if (directory.empty()) directory = found;
  }
  // With a file named but no directory, nothing is chosen and the SQLite store opens on that file.
  if (!directory.empty()) {
    StoreChoice choice = ChooseStore(directory);
    // Opening still succeeds: the failure surfaces at the store's first call, with the reason.
    if (choice.engine == StoreEngine::kUnusable) {
      *out = std::make_unique<UnusableStore>(std::move(choice.reason),
                                             std::move(choice.config_path));
      return Status::Ok();
    }
    if (choice.engine == StoreEngine::kPostgres) {
#if QIRA_HAS_POSTGRESQL
      // Only this engine passes on ChooseStore's notice about an embedded store left alone.
      if (notice != nullptr) *notice = std::move(choice.notice);
      postgresql::Options pg_options;
      pg_options.conninfo = std::move(choice.conninfo);
      // The label copies config_path before the next line moves it away; the order matters.
      pg_options.label = choice.config_path;
      pg_options.config_file = std::move(choice.config_path);
      pg_options.lock_wait = options.busy_wait;
      pg_options.long_lock_wait = options.long_lock_wait;
      pg_options.long_lock_wait_after = options.long_lock_wait_after;
      if (options.library) {
        pg_options.application_name = postgresql::kLibraryApplicationName;
        // Zero bounds here stand for no idle or statement limit of the tool's.
        pg_options.bounds.idle_in_transaction = std::chrono::milliseconds(0);
        pg_options.bounds.statement = std::chrono::milliseconds(0);
      }
      *out = std::make_unique<postgresql::PostgresUserStore>(std::move(pg_options));
      return Status::Ok();
#endif
    }
  }
  *out = sqlite::NewSqliteStore(std::move(file), static_cast<int>(options.busy_wait.count()),
                                options.long_lock_wait,
                                static_cast<int>(options.long_lock_wait_after.count()));
  // Reached with no directory, with no QIRAUSERS.CONF, or with PostgreSQL compiled out; the
  // millisecond counts passed to the SQLite store are narrowed to int.
  return Status::Ok();
}

}  // namespace qira::store
