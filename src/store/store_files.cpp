// The store's files.
#include "store/store_files.h"

#include <utility>

#include "platform/file_safety.h"

namespace qira {

StoreFilePaths::StoreFilePaths(const char* store_path) {
  if (store_path == nullptr || store_path[0] == '\0') return;
  std::vector<std::string> files;
  std::string resolved;
  for (const std::string& store :
       {std::string(store_path),
        platform::FollowLinks(store_path, &resolved) ? resolved : std::string(store_path)}) {
    files.push_back(store);
    for (const char* suffix : kStoreCompanionSuffixes) files.push_back(store + suffix);
  }
  *this = StoreFilePaths(files);
}

StoreFilePaths::StoreFilePaths(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    Add(file);
    std::string resolved;
    if (platform::FollowLinks(file.c_str(), &resolved) && resolved != file) Add(resolved);
  }
  for (const std::string& text : texts_) pointers_.push_back(text.c_str());
}

void StoreFilePaths::Add(const std::string& file) { texts_.push_back(file); }

}  // namespace qira
