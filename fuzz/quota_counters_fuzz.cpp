// Fuzzes the quota counter decoding. The input is the bytes of a quota file
// of any size: counter i must be the little-endian word at byte 4i, with
// bytes past the end of a short file read as zero and bytes after the
// 1464th ignored.
#include <cstdint>

#include "fuzz_support.h"
#include "quota/quota_files.h"

namespace {

using qira::fuzz::Require;

// Fills the counters before decoding, so a counter left alone shows.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5u;

// The byte at `offset`, zero past the end of the input.
std::uint32_t ByteAt(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  return offset < size ? data[offset] : 0u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qira::QuotaCounters counters;
  counters.fill(kUntouched);
  qira::DecodeQuotaCounters(data, size, &counters);
  for (std::size_t i = 0; i < qira::kQuotaCounterCount; ++i) {
    const std::size_t at = 4 * i;
    const std::uint32_t expected =
        ByteAt(data, size, at) | ByteAt(data, size, at + 1) << 8 |
        ByteAt(data, size, at + 2) << 16 | ByteAt(data, size, at + 3) << 24;
    Require(counters[i] == expected, "counter i is the little-endian word at byte 4i");
  }
  return 0;
}
