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
#include <vector>

#include "store/diagnostics.h"

namespace qira {

// The fatal lines of an output file (an export, a report, a rejects file)
// that cannot be opened, is refused because it is one of the store's files,
// or cannot be written and synced.
inline constexpr char kUnableToOpenExportFile[] = "Unable to open export file:  %s\a\r\n";
inline constexpr char kErrorWritingExportFile[] = "Error writing export file:  %s\a\r\n";

// The endings of the files the store's database keeps beside the store.
inline constexpr const char* kStoreCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// The file `path` and the companion files an engine keeps beside it, under
// `path` and under the path its links lead to (the engine keeps them beside
// the file the links lead to): an engine's LocalFiles().
std::vector<std::string> FileWithCompanions(const std::string& path,
                                            std::span<const char* const> suffixes);

// Ends a run that a stop signal cut short before its output was whole:
// removes the output `file_name` (the file it names, links followed) when
// it is a regular file, so that no part of an output is left to pass for
// the whole, and says so on `diagnostics` as one line: "<activity> stopped:
// <file> removed", or "... incomplete" for an output that is not a regular
// file (a FIFO, a device) or could not be removed. REQUIRES: the output is
// closed.
void DiscardStoppedOutput(const char* activity, const char* file_name,
                          Diagnostics& diagnostics);

class StoreFilePaths {
 public:
  // The files of the store at `store_path`; none when it is empty or null.
  explicit StoreFilePaths(const char* store_path);
  // The files `files` (a store's LocalFiles()), each also as its links
  // lead.
  explicit StoreFilePaths(const std::vector<std::string>& files);

  std::span<const char* const> paths() const { return pointers_; }

 private:
  void Add(const std::string& file);

  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
};

}  // namespace qira

#endif  // QIRA_STORE_STORE_FILES_H_
