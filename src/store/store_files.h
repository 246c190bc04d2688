// The files that make up the store on disk: the store file and the files
// its database keeps beside it, under the path the tool uses and under the
// path its links lead to. No file the tool is told to write, and no file it
// is told to read as an import, may be one of them.
#ifndef QIRA_STORE_STORE_FILES_H_
#define QIRA_STORE_STORE_FILES_H_

#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>

namespace qira {

// The fatal lines of an output file (an export, a report, a rejects file)
// that cannot be opened, is refused because it is one of the store's files,
// or cannot be written and synced.
inline constexpr char kUnableToOpenExportFile[] = "Unable to open export file:  %s\a\r\n";
inline constexpr char kErrorWritingExportFile[] = "Error writing export file:  %s\a\r\n";
// The fatal line of an input file (an import file, a backup to restore)
// that cannot be opened, is refused because it is one of the store's files,
// or is not what the mode reads.
inline constexpr char kUnableToOpenImportFile[] = "Unable to open import file:  %s\a\r\n";

// The endings of the files the store's database keeps beside the store.
inline constexpr const char* kStoreCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

class StoreFilePaths {
 public:
  // The files of the store at `store_path`; none when it is empty or null.
  explicit StoreFilePaths(const char* store_path);

  std::span<const char* const> paths() const {
    return std::span<const char* const>(pointers_.data(), count_);
  }

 private:
  static constexpr std::size_t kCapacity = 2 * (1 + std::size(kStoreCompanionSuffixes));

  void Add(const std::string& store);
  void Keep(std::string path);

  std::array<std::string, kCapacity> texts_;
  std::array<const char*, kCapacity> pointers_ = {};
  std::size_t count_ = 0;
};

}  // namespace qira

#endif  // QIRA_STORE_STORE_FILES_H_
