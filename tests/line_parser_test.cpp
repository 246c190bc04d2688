/*
 * Checks ParseImportLine against tables of raw lines and the fields each should give, with a null
 * pointer for a field the line never reaches. Each line is copied into its own char buffer, since
 * the parser takes a non-const pointer, and its fields are compared as text. Two further tests
 * check that the built record is zero outside the given fields and that values above 4294967295
 * are flagged rather than silently accepted.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/line_parser.h"

namespace qira {
namespace {

constexpr const char* kAbsent = nullptr;

struct ParseCase {
  const char* line;
  const char* command;
  const char* phone;
  const char* alias;
  const char* attr1;
  const char* attr2;
  std::uint32_t value1;
  std::uint32_t value2;
};

// Present fields are wrapped in guillemets and null gets its own marker, so an empty field and an
// absent one never compare equal in the expectations below.
std::string Text(const char* text) {
  return text == nullptr ? "(absent)" : "«" + std::string(text) + "»";
}

TEST(ParseImportLineTest, SplitsFieldsAsTheFormatSays) {
  // In the table, "4294967297" is expected to give 1, which is that number reduced modulo 2^32. "
  // 123 " is expected to lose only its leading space. A quote opening mid-field, as in bo"b, ends
  // that field at the quote.
  const ParseCase cases[] = {
      {"A,12345,bob,x,y,10,20", "A", "12345", "bob", "x", "y", 10, 20},
      {"A,\"12,345\",bob", "A", "12,345", "bob", kAbsent, kAbsent, 0, 0},
      {" \"A\" , 123 , \"bo,b\" junk , x", "A", "123 ", "bo,b", "x", kAbsent, 0, 0},
      {"A,123,bo\"b,x", "A", "123", "bo", "b", "x", 0, 0},
      {"A,123,,x,y,7,8", "A", "123", "", "x", "y", 7, 8},
      {"A,123,\"\",x", "A", "123", "", "x", kAbsent, 0, 0},
      {"A,\"123\"x,bob", "A", "123", "bob", kAbsent, kAbsent, 0, 0},
      {"M,123,\"unterminated", "M", "123", "unterminated", kAbsent, kAbsent, 0, 0},
      {"A\"x,123", "A\"x", "123", kAbsent, kAbsent, kAbsent, 0, 0},
      {"\"A,B\",123", "A,B", "123", kAbsent, kAbsent, kAbsent, 0, 0},
      {"A,123,bob,x,y,\"42\",  17abc", "A", "123", "bob", "x", "y", 42, 17},
      {"A,123,bob,x,y,4294967297,1", "A", "123", "bob", "x", "y", 1, 1},
      {"A,123,bob,x,y,8,9,extra,more", "A", "123", "bob", "x", "y", 8, 9},
      {"A,123,bob,x,y,1\"2,3", "A", "123", "bob", "x", "y", 1, 2},
      {"A,123,bob,x,y,12 34,5", "A", "123", "bob", "x", "y", 12, 5},
      {"A,123,bob,x,y,-5,+7", "A", "123", "bob", "x", "y", 0, 0},
      {"A ,123", "A ", "123", kAbsent, kAbsent, kAbsent, 0, 0},
      {"A", "A", kAbsent, kAbsent, kAbsent, kAbsent, 0, 0},
      {",123", "", "123", kAbsent, kAbsent, kAbsent, 0, 0},
      {"", "", kAbsent, kAbsent, kAbsent, kAbsent, 0, 0},
      {"A,   ", "A", kAbsent, kAbsent, kAbsent, kAbsent, 0, 0},
      {"A,,", "A", "", kAbsent, kAbsent, kAbsent, 0, 0},
      {"A,1\t2,\tb", "A", "1\t2", "\tb", kAbsent, kAbsent, 0, 0},
      {"A,\"1\" ", "A", "1", kAbsent, kAbsent, kAbsent, 0, 0},
  };
  for (const ParseCase& c : cases) {
    // The copy runs to strlen + 1, so the terminating NUL is included and the parser sees a proper
    // C string.
    std::vector<char> line(c.line, c.line + std::strlen(c.line) + 1);
    ImportRequest request = ParseImportLine(line.data());
    SCOPED_TRACE(std::string("line «") + c.line + "»");
    EXPECT_EQ(Text(request.command), Text(c.command));
    EXPECT_EQ(Text(request.phone), Text(c.phone));
    EXPECT_EQ(Text(request.alias), Text(c.alias));
    EXPECT_EQ(Text(request.attr1), Text(c.attr1));
    EXPECT_EQ(Text(request.attr2), Text(c.attr2));
    EXPECT_EQ(request.value1, c.value1);
    EXPECT_EQ(request.value2, c.value2);
  }
}

TEST(ParseImportLineTest, BuildsARecordWithZerosElsewhere) {
  // 4294967295 is the largest value that is not out of range, and the empty attr2 must stay all
  // zeros.
  char line[] = "M,5551234,robert,x,,4294967295,7";
  ImportRequest request = ParseImportLine(line);
  UserRecord expected;
  // The memcmp below compares the whole struct, so every byte not set explicitly, padding
  // included, has to be zero here.
  std::memset(&expected, 0, sizeof(expected));
  std::strcpy(expected.phone, "5551234");
  std::strcpy(expected.alias, "robert");
  std::strcpy(expected.attr1, "x");
  expected.value1 = 4294967295u;
  expected.value2 = 7;
  EXPECT_EQ(std::memcmp(&request.record, &expected, sizeof(expected)), 0);
  EXPECT_FALSE(request.value1_out_of_range);
}

TEST(ParseImportLineTest, TellsNumbersAboveTheLargestValue) {
  struct Case {
    const char* line;
    bool value1_out_of_range;
    bool value2_out_of_range;
  } cases[] = {
      {"A,1,,,,4294967295,0", false, false},
      {"A,1,,,,4294967296,0", true, false},
      {"A,1,,,,0,99999999999999999999999", false, true},
      {"A,1,,,,00000000000000000001,1", false, false},
  };
  for (const Case& c : cases) {
    std::vector<char> line(c.line, c.line + std::strlen(c.line) + 1);
    ImportRequest request = ParseImportLine(line.data());
    EXPECT_EQ(request.value1_out_of_range, c.value1_out_of_range) << c.line;
    EXPECT_EQ(request.value2_out_of_range, c.value2_out_of_range) << c.line;
  }
}

}  // namespace
}  // namespace qira
