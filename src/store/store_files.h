// The files that make up the store on disk: the store file and the files its
// database keeps beside it. No file the tool is told to write, and no file
// it is told to read as an import, may be one of them (run_inputs.h).
#ifndef QIRA_STORE_STORE_FILES_H_
#define QIRA_STORE_STORE_FILES_H_

#include <span>
#include <string>
#include <vector>

namespace qira {

// The endings of the files the store's database keeps beside the store.
inline constexpr const char* kStoreCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// The file `path` and the companion files an engine keeps beside it, under
// `path` and under the path its links lead to (the engine keeps them beside
// the file the links lead to): an engine's LocalFiles().
std::vector<std::string> FileWithCompanions(const std::string& path,
                                            std::span<const char* const> suffixes);

}  // namespace qira

#endif  // QIRA_STORE_STORE_FILES_H_
