// The store's files.
#include "store/store_files.h"

#include <utility>

#include "platform/file_safety.h"

namespace qira {

StoreFilePaths::StoreFilePaths(const char* store_path) {
  if (store_path == nullptr || store_path[0] == '\0') return;
  Add(store_path);
  std::string resolved;
  if (platform::FollowLinks(store_path, &resolved) && resolved != store_path) {
    Add(resolved);
  }
}

void StoreFilePaths::Add(const std::string& store) {
  Keep(store);
  for (const char* suffix : kStoreCompanionSuffixes) Keep(store + suffix);
}

void StoreFilePaths::Keep(std::string path) {
  texts_[count_] = std::move(path);
  pointers_[count_] = texts_[count_].c_str();
  ++count_;
}

}  // namespace qira
