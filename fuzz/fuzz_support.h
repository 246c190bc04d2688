// Shared pieces of the fuzz targets: the entry point every target defines,
// a check that stops the run on a broken invariant, and a scratch directory
// for targets that need real files.
#ifndef QIRA_FUZZ_FUZZ_SUPPORT_H_
#define QIRA_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Runs one input through the code under test. Returns 0; a broken invariant
// aborts. Defined once by each fuzz target; called by libFuzzer or by the
// corpus replay driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qira::fuzz {

// Stops the run with `what` on standard error when `condition` is false, so
// that libFuzzer keeps the input and a replay names it.
void Require(bool condition, const char* what);

// A fresh directory under the system's temporary directory, removed with
// everything in it by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Creates or replaces the file at `path` with `size` bytes of `data`.
void WriteWholeFile(const std::string& path, const void* data, std::size_t size);

// True when the path names an existing file or directory.
bool Exists(const std::string& path);

// Deletes the file at `path`; a missing file is not an error.
void RemoveIfPresent(const std::string& path);

}  // namespace qira::fuzz

#endif  // QIRA_FUZZ_FUZZ_SUPPORT_H_
