// The files that make up the store on disk: the store file and the files its
// database keeps beside it. No file the tool is told to write, and no file
// it is told to read as an import, may be one of them (run_inputs.h).
#ifndef QIRA_STORE_STORE_FILES_H_
#define QIRA_STORE_STORE_FILES_H_

namespace qira {

// The endings of the files the store's database keeps beside the store.
inline constexpr const char* kStoreCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

}  // namespace qira

#endif  // QIRA_STORE_STORE_FILES_H_
