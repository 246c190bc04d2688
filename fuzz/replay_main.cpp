// Replays a seed corpus through a fuzz target without libFuzzer, so that the
// ordinary builds run every corpus input as a test. Each argument is a file
// or a directory whose files (not its subdirectories) are replayed in name
// order. Exits 0 after the last input; a broken invariant aborts on the
// input named just before it; no input at all is a failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr char kUsage[] = "usage: %s CORPUS_DIR_OR_FILE...\n";
constexpr char kReplaying[] = "replaying %s\n";
constexpr char kUnreadable[] = "cannot read %s\n";
constexpr char kNoInputs[] = "no inputs found\n";
constexpr char kReplayed[] = "replayed %zu inputs\n";

std::vector<std::filesystem::path> InputsOf(const char* argument) {
  std::vector<std::filesystem::path> inputs;
  std::error_code error;
  if (!std::filesystem::is_directory(argument, error)) {
    inputs.emplace_back(argument);
    return inputs;
  }
  for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
    if (entry.is_regular_file(error)) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

bool Replay(const std::filesystem::path& path) {
  std::fprintf(stderr, kReplaying, path.string().c_str());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, kUnreadable, path.string().c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  // An exact-size copy, never a null pointer, as libFuzzer hands it over:
  // the sanitizers then see any read past the input's end.
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& input : InputsOf(argv[i])) {
      if (!Replay(input)) return 1;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "%s", kNoInputs);
    return 1;
  }
  std::fprintf(stderr, kReplayed, replayed);
  return 0;
}
