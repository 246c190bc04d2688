// The backup's private copy.
#include "store/sqlite/private_copy.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/temporary_file.h"
#include "store/sqlite/restore.h"

namespace qira::store::sqlite {
namespace {

// The size of one read of the backup and one write of the copy.
constexpr std::size_t kCopyBlock = 1 << 20;

// A failure of the copy's own file, from the last error.
Status CopyFailure(const std::string& store_path, StatusCode code) {
  const int error = platform::LastError();
  if (code != StatusCode::kUnusable) code = error == ENOSPC ? StatusCode::kFull : code;
  return Status(code, StoreReason(store_path, kCannotCopyBackup, platform::ErrorText(error)));
}

}  // namespace

PrivateCopy::~PrivateCopy() {
  if (!name_.empty()) platform::RemoveFile(name_.c_str());
}

Status PrivateCopy::Make(const std::string& store_path, const std::string& backup_file) {
  platform::File source = platform::OpenExistingFile(backup_file.c_str());
  if (!source.IsOpen()) {
    return RefuseBackup(backup_file, kCannotReadBackup, platform::LastErrorText());
  }
  std::string name;
  platform::File copy = platform::CreateTemporaryFileBeside(store_path.c_str(), &name);
  if (!copy.IsOpen()) return CopyFailure(store_path, StatusCode::kUnusable);
  name_ = name;  // removed from now on, whatever happens
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const std::int64_t got = source.Read(block.data(), block.size());
    if (got < 0) {
      const std::string why = platform::LastErrorText();
      return RefuseBackup(backup_file, kCannotReadBackup, why);
    }
    if (got == 0) break;
    if (!copy.WriteAll(block.data(), static_cast<std::size_t>(got))) {
      return CopyFailure(store_path, StatusCode::kIoError);
    }
  }
  // Read back by this run alone: no sync. A crash leaves a temporary file.
  if (!copy.Close()) return CopyFailure(store_path, StatusCode::kIoError);
  return Status::Ok();
}

}  // namespace qira::store::sqlite
