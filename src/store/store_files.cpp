// The store's files.
#include "store/store_files.h"

#include <utility>

#include "platform/file_safety.h"

namespace qira {

std::vector<std::string> FileWithCompanions(const std::string& path,
                                            std::span<const char* const> suffixes) {
  std::vector<std::string> files;
  if (path.empty()) return files;
  std::string resolved;
  for (const std::string& file :
       {path, platform::FollowLinks(path.c_str(), &resolved) ? resolved : path}) {
    if (!files.empty() && file == files.front()) continue;
    files.push_back(file);
    for (const char* suffix : suffixes) files.push_back(file + suffix);
  }
  return files;
}

StoreFilePaths::StoreFilePaths(const char* store_path)
    : StoreFilePaths(FileWithCompanions(store_path == nullptr ? "" : store_path,
                                        kStoreCompanionSuffixes)) {}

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
