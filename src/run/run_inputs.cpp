// The files a run reads.
#include "run/run_inputs.h"

#include <string>

#include "run/fatal_line.h"

namespace qira {

platform::ProtectedFiles RunInputs(const std::vector<std::string>& store_files,
                                   const char* quota_directory) {
  platform::ProtectedFiles inputs;
  if (!store_files.empty()) {
    const std::string& store = store_files.front();
    // The first entry is the store's own file.
    inputs.AddPath(store, kIsTheStore);
    // The store's own file by the path its links lead to is the store too.
    std::string resolved;
    // When the links cannot be followed, the path as given stands for itself.
    if (!platform::FollowLinks(store.c_str(), &resolved)) resolved = store;
    bool resolved_listed = resolved == store;
    for (std::size_t i = 1; i < store_files.size(); ++i) {
      // A companion path equal to the store's resolved path is labelled as the store itself.
      const bool is_store = store_files[i] == resolved;
      resolved_listed = resolved_listed || is_store;
      inputs.AddPath(store_files[i], is_store ? kIsTheStore : kIsAStoreFile);
    }
    // The resolved path is added only when no entry names it. Example: "u.db" links to
    // "/d/real.db", which no entry lists, so "/d/real.db" is added as "is the store".
    if (!resolved_listed) inputs.AddPath(resolved, kIsTheStore);
  }
  // A null or empty quota directory adds nothing.
  if (quota_directory != nullptr && quota_directory[0] != '\0') {
    inputs.AddDirectory(quota_directory, kIsTheQuotaDirectory, kIsInTheQuotaDirectory);
  }
  return inputs;
}

bool CheckStandardOutput(std::FILE* out, const platform::ProtectedFiles& inputs,
                         Diagnostics& diagnostics) {
  const char* what = inputs.MatchStream(out);
  if (what == nullptr) return true;
  // For example, "standard output: is the store", written before anything goes to `out`.
  diagnostics.Report(FileReasonLine(kStandardOutputName, what).c_str());
  return false;
}

}  // namespace qira
