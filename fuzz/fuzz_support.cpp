// The fuzz targets' shared pieces, in portable C++.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace qira::fuzz {
namespace {

constexpr char kScratchPrefix[] = "qiractl-fuzz-";
// The scratch directory's random name is retried this many times before the run stops.
constexpr int kScratchAttempts = 100;

}  // namespace

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

ScratchDir::ScratchDir() {
  std::error_code error;
  // The error_code overloads here and below report failure through `error` instead of throwing, so
  // a failure ends in Require's abort or is ignored.
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  Require(!error, "no temporary directory");
  std::random_device seed;
  // The 64-bit Mersenne Twister is seeded from random_device, so separate runs pick different
  // directory names.
  std::mt19937_64 names(seed());
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    std::filesystem::path candidate = base / (kScratchPrefix + std::to_string(names()));
    // create_directory is false when the name is taken: another run's.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  // Reached only when every attempt failed, whether the name was taken or creation failed for
  // another reason.
  Require(false, "cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::File(const std::string& name) const {
  return (std::filesystem::path(path_) / name).string();
}

void WriteWholeFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // The stream is closed before the check, so a failed flush of buffered bytes also fails good().
  out.close();
  Require(out.good(), "cannot write a scratch file");
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  // A failed status query counts as absent.
  return std::filesystem::exists(path, ignored);
}

void RemoveIfPresent(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace qira::fuzz
