// Report lines without printf: formats split at their conversions, and
// numbers and lines compared byte for byte with what snprintf gives.
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "reports/report_format.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::Printed;

// A buffer of exactly `size` bytes on the heap, so that a write past it is
// caught by the sanitizers.
std::unique_ptr<char[]> ExactBuffer(std::size_t size) {
  return std::make_unique<char[]>(size);
}

// Splitting is done by the compiler: these checks fail the build.
constexpr char kThreeConversions[] = "a%sb%dc%" PRIu64 "d\r\n";
constexpr LineFormat kThree(kThreeConversions);
static_assert(kThree.supported());
static_assert(kThree.Conversions() == "sdU");
static_assert(kThree.Literal(0) == "a" && kThree.Literal(1) == "b" &&
              kThree.Literal(2) == "c" && kThree.Literal(3) == "d\r\n");
// The bound adds the literals (1+1+1+3 = 6 bytes), the text's own size (7), 11 for the widest int
// ("-2147483648") and 20 for the widest 64-bit value.
static_assert(kThree.MaxSize(7) == 6 + 7 + 11 + 20);

constexpr char kOnlyText[] = "no conversion\r\n";
static_assert(LineFormat(kOnlyText).Conversions().empty());
// With no conversion, the whole format, line end included, is literal 0.
static_assert(LineFormat(kOnlyText).Literal(0) == kOnlyText);

constexpr char kAtBothEnds[] = "%u%u";
// Conversions side by side or at the ends still leave a literal slot before, between and after
// them, all empty here: two conversions give three literals.
static_assert(LineFormat(kAtBothEnds).Conversions() == "uu");
static_assert(LineFormat(kAtBothEnds).Literal(0).empty() &&
              LineFormat(kAtBothEnds).Literal(1).empty() &&
              LineFormat(kAtBothEnds).Literal(2).empty());

constexpr char kLongLong[] = "%llu";
constexpr char kWindows64[] = "%I64u";
// Both 64-bit spellings map to the same code U that PRIu64 gave in kThree.
static_assert(LineFormat(kLongLong).Conversions() == "U");
static_assert(LineFormat(kWindows64).Conversions() == "U");

// Conversions that AppendLine would write wrongly are refused.
constexpr char kWidth[] = "%5u";
constexpr char kFlag[] = "%-u";
// An escaped percent is refused as well as a lone one at the end.
constexpr char kPercent[] = "100%%";
constexpr char kHex[] = "%x";
constexpr char kSigned64[] = "%lld";
constexpr char kWideText[] = "%ls";
constexpr char kLongInt[] = "%ld";
constexpr char kTrailingPercent[] = "50%";
constexpr char kFiveConversions[] = "%u%u%u%u%u";
static_assert(!LineFormat(kWidth).supported());
static_assert(!LineFormat(kFlag).supported());
static_assert(!LineFormat(kPercent).supported());
static_assert(!LineFormat(kHex).supported());
static_assert(!LineFormat(kSigned64).supported());
static_assert(!LineFormat(kWideText).supported());
// A plain long is refused, although the ll and I64 forms of unsigned are taken.
static_assert(!LineFormat(kLongInt).supported());
static_assert(!LineFormat(kTrailingPercent).supported());
// Five conversions are refused, while three and two pass above.
static_assert(!LineFormat(kFiveConversions).supported());

template <typename T>
std::string Decimal(T value) {
  // The buffer is exactly the type's declared maximum, so a value that needs one byte more
  // overruns it under the sanitizers; AppendDecimal returns the end of what it wrote.
  auto out = ExactBuffer(kMaxDecimalSize<T>);
  char* end = AppendDecimal(out.get(), value);
  return std::string(out.get(), end);
}

TEST(AppendDecimalTest, WritesWhatPrintfWrites) {
  // The values sit on both sides of each change in digit count, for example 99999999 (8 digits)
  // and 100000000 (9).
  for (unsigned value : {0u, 1u, 9u, 10u, 99u, 100u, 999u, 1000u, 65535u, 99999999u,
                         100000000u, 999999999u, 1000000000u, 4294967294u, 4294967295u}) {
    EXPECT_EQ(Decimal(value), Printed("%u", value)) << value;
  }
  // INT_MIN is included because its magnitude does not fit in an int.
  for (int value : {INT_MIN, INT_MIN + 1, -1000000000, -10, -9, -1, 0, 1, 9, 10,
                    2000, 2100, 999999999, 1000000000, INT_MAX}) {
    EXPECT_EQ(Decimal(value), Printed("%d", value)) << value;
  }
  // The values straddle 2^32 and the step from 19 to 20 digits at 10^19.
  for (std::uint64_t value :
       {std::uint64_t{0}, std::uint64_t{4294967295u}, std::uint64_t{4294967296u},
        std::uint64_t{31} * 4294967295u, std::uint64_t{9999999999999999999u},
        std::uint64_t{10000000000000000000u}, UINT64_MAX}) {
    EXPECT_EQ(Decimal(value), Printed("%" PRIu64, value)) << value;
  }
}

constexpr char kMixed[] = "<%s|%u|%d|%" PRIu64 ">\r\n";
constexpr LineFormat kMixedFormat(kMixed);

TEST(AppendLineTest, WritesWhatPrintfWrites) {
  const std::string fifty(50, 'x');
  // Texts holding percent signs must come out as they are, not be read as conversions, and bytes
  // above 0x7f must pass unchanged.
  const std::string texts[] = {"", "a", "100%", "%s%d", "\x80\xff high bytes", fifty};
  for (const std::string& text : texts) {
    for (unsigned u : {0u, 4294967295u}) {
      for (int d : {INT_MIN, 0, INT_MAX}) {
        for (std::uint64_t big : {std::uint64_t{0}, UINT64_MAX}) {
          // The buffer is sized from the actual text, so the extreme numbers test that MaxSize is
          // never exceeded.
          const std::size_t capacity = kMixedFormat.MaxSize(text.size());
          auto out = ExactBuffer(capacity);
          char* end = AppendLine<kMixedFormat>(out.get(), std::string_view(text), u, d, big);
          EXPECT_EQ(std::string(out.get(), end), Printed(kMixed, text.c_str(), u, d, big))
              << text << " " << u << " " << d << " " << big;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qira
