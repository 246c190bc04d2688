// The store's files.
#include "store/store_files.h"

#include "platform/file_safety.h"

namespace qira {

std::vector<std::string> FileWithCompanions(const std::string& path,
                                            std::span<const char* const> suffixes) {
  std::vector<std::string> files;
  // An empty path gives an empty list, so no name is ever made of a suffix alone.
  if (path.empty()) return files;
  std::string resolved;
  // Walks the path as given, then the path its links lead to; when FollowLinks fails, `path` is
  // used again.
  for (const std::string& file :
       {path, platform::FollowLinks(path.c_str(), &resolved) ? resolved : path}) {
    // A second entry equal to the first is skipped, so an unlinked "a.db" with one suffix "-x"
    // gives only "a.db" and "a.db-x".
    if (!files.empty() && file == files.front()) continue;
    files.push_back(file);
    for (const char* suffix : suffixes) files.push_back(file + suffix);
  }
  return files;
}

}  // namespace qira
