// The files a run reads.
#include "run/run_inputs.h"

#include <string>

#include "run/fatal_line.h"
#include "store/store_files.h"

namespace qira {
namespace {

void AddStore(platform::ProtectedFiles* inputs, const std::string& store) {
  inputs->AddPath(store, kIsTheStore);
  for (const char* suffix : kStoreCompanionSuffixes) {
    inputs->AddPath(store + suffix, kIsAStoreFile);
  }
}

}  // namespace

platform::ProtectedFiles RunInputs(const char* store_path, const char* quota_directory) {
  platform::ProtectedFiles inputs;
  if (store_path != nullptr && store_path[0] != '\0') {
    AddStore(&inputs, store_path);
    // A companion file is made beside the file the store's link leads to.
    std::string resolved;
    if (platform::FollowLinks(store_path, &resolved) && resolved != store_path) {
      AddStore(&inputs, resolved);
    }
  }
  if (quota_directory != nullptr && quota_directory[0] != '\0') {
    inputs.AddDirectory(quota_directory, kIsTheQuotaDirectory, kIsInTheQuotaDirectory);
  }
  return inputs;
}

platform::ProtectedFiles RunInputs(const std::vector<std::string>& store_files,
                                   const char* quota_directory) {
  if (store_files.empty()) return RunInputs(static_cast<const char*>(nullptr), quota_directory);
  platform::ProtectedFiles inputs = RunInputs(store_files.front().c_str(), quota_directory);
  for (std::size_t i = 1; i < store_files.size(); ++i) {
    inputs.AddPath(store_files[i], kIsAStoreFile);
  }
  return inputs;
}

bool CheckStandardOutput(std::FILE* out, const platform::ProtectedFiles& inputs,
                         Diagnostics& diagnostics) {
  const char* what = inputs.MatchStream(out);
  if (what == nullptr) return true;
  diagnostics.Report(FileReasonLine(kStandardOutputName, what).c_str());
  return false;
}

}  // namespace qira
