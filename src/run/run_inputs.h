// The files a run reads, which none of its outputs may be: the import file,
// the store and the files its database keeps beside it, and the quota
// directory with everything in it; and the words that say which of them an
// output would have been.
#ifndef QIRA_RUN_RUN_INPUTS_H_
#define QIRA_RUN_RUN_INPUTS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_safety.h"
#include "run/diagnostics.h"

namespace qira {

// What a refused output is, after its name and ": ".
inline constexpr char kIsTheImportFile[] = "is the import file";
inline constexpr char kIsTheStore[] = "is the store";
inline constexpr char kIsAStoreFile[] = "is one of the store's files";
inline constexpr char kIsTheQuotaDirectory[] = "is the quota directory";
inline constexpr char kIsInTheQuotaDirectory[] = "is in the quota directory";

// The store whose local files are `store_files` (an engine's
// UserStore::LocalFiles(): the store's own file first, then the files kept
// beside it, which the engine alone knows), the store's own file also under
// the path its links lead to; and the quota directory `quota_directory`
// with everything in it. The store is left out when `store_files` is empty,
// the quota directory when it is null or empty. The import adds its open
// import file.
platform::ProtectedFiles RunInputs(const std::vector<std::string>& store_files,
                                   const char* quota_directory);

// True when standard output, `out`, is none of `inputs`. Otherwise writes
// `standard output: <what it is>` on `diagnostics` and returns false: the
// run must end before it writes anything, a fatal line included.
bool CheckStandardOutput(std::FILE* out, const platform::ProtectedFiles& inputs,
                         Diagnostics& diagnostics);

}  // namespace qira

#endif  // QIRA_RUN_RUN_INPUTS_H_
