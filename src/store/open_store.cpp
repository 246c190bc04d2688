// The engine choice: the SQLite engine, in the store file beside the
// program unless the options name another.
#include "store/open_store.h"

#include "platform/environment.h"
#include "platform/error.h"
#include "store/sqlite/sqlite_store.h"

namespace qira::store {
namespace {

constexpr std::size_t kPathCapacity = 4096;
constexpr char kProgramPathReason[] = "program path: cannot find: ";

}  // namespace

Status OpenUserStore(const StoreOptions& options, std::unique_ptr<UserStore>* out) {
  std::string file = options.file;
  if (file.empty()) {
    char directory[kPathCapacity];
    if (!platform::ProgramDirectory(platform::SystemEnvironment(), directory,
                                    sizeof(directory))) {
      return Status(StatusCode::kUnusable,
                    std::string(kProgramPathReason) + platform::LastErrorText());
    }
    file = std::string(directory) + kStoreFileName;
  }
  *out = std::make_unique<sqlite::SqliteStore>(
      std::move(file), static_cast<int>(options.busy_wait.count()));
  return Status::Ok();
}

}  // namespace qira::store
