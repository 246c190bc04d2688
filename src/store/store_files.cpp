// The store's files.
#include "store/store_files.h"

#include <cstdio>
#include <utility>

#include "platform/file.h"
#include "platform/file_safety.h"

namespace qira {
namespace {

constexpr std::size_t kStopLineCapacity = 1024;  // an operand is at most 263 characters
constexpr char kOutputRemoved[] = "%s stopped: %s removed";
constexpr char kOutputIncomplete[] = "%s stopped: %s incomplete";

}  // namespace

void DiscardStoppedOutput(const char* activity, const char* file_name,
                          Diagnostics& diagnostics) {
  std::string target;
  bool removed = platform::FollowLinks(file_name, &target) &&
                 platform::QueryPathKind(target.c_str(), false) ==
                     platform::PathKind::kRegular &&
                 platform::RemoveFile(target.c_str());
  char line[kStopLineCapacity];
  std::snprintf(line, sizeof(line), removed ? kOutputRemoved : kOutputIncomplete,
                activity, file_name);
  diagnostics.Report(line);
}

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
