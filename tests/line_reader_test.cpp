#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/line_reader.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::TempDir;

struct Read {
  std::string text;
  LineRead result;
};

// Reads a file of `bytes` to its end with the given capacity.
std::vector<Read> ReadAll(const std::string& bytes, std::size_t capacity) {
  TempDir dir;
  std::string path = dir.File("import.csv");
  testing::WriteFile(path, bytes);
  platform::File file = platform::OpenExistingFile(path.c_str());
  std::vector<Read> reads;
  std::vector<char> out(capacity);
  for (int guard = 0; guard < 100; ++guard) {
    LineRead result = ReadImportLine(file, out.data(), capacity);
    if (result == LineRead::kEndOfFile || result == LineRead::kReadError) {
      EXPECT_STREQ(out.data(), "");
      if (result == LineRead::kReadError) reads.push_back({"", result});
      break;
    }
    reads.push_back({out.data(), result});
  }
  return reads;
}

std::string Show(const std::vector<Read>& reads) {
  std::string shown;
  for (const Read& read : reads) {
    shown += "«" + read.text + "»";
    if (read.result == LineRead::kCutLine) shown += "(cut)";
    if (read.result == LineRead::kReadError) shown += "(error)";
    shown += " ";
  }
  return shown;
}

TEST(ReadImportLineTest, SplitsLinesAsTheFormatSays) {
  struct Case {
    std::string input;
    std::size_t capacity;
    std::string expected;  // as Show() prints it
  } cases[] = {
      {"abc\r\ndef\r\n", 4096, "«abc» «def» "},
      {"abc\ndef", 4096, "«abc» «def» "},
      {"abc\r\r\ndef", 4096, "«abc » «def» "},
      {"abc\r\rdef", 4096, "«abc » «def» "},
      {"abc\rdef", 4096, "«abc» «def» "},
      {"\n\r\nx", 4096, "«» «» «x» "},
      {"abc\n\rdef", 4096, "«abc» «» «def» "},
      {"abc\r", 4096, "«abc» "},
      {"\x1a\x1a" "abc\r\n", 4096, "«abc» "},
      {"x\r\n\x1a", 4096, "«x» «» "},
      {"a\x1a" "b\r\n", 4096, "«a\x1a" "b» "},
      {std::string("ab\0cd\r\nef", 9), 4096, "«ab» «ef» "},
      {"", 4096, ""},
      // Small windows show the cut and the window's edge.
      {"aaaa bbbb cccc dddd eeee\r\nz", 16, "«aaaa bbbb cccc »(cut) «dddd eeee» «z» "},
      {"abcdefghij", 8, "«abcdefg»(cut) «hij» "},
      {"ab cd\r\nxy", 8, "«ab cd» «xy» "},
      {" bcdefghij", 8, "« »(cut) «bcdefgh»(cut) «ij» "},
      {"abcdefg", 8, "«abcdefg»(cut) "},
      // A CR at the end of a full window is decided by the bytes after it.
      {"abcdef\r\nxy", 8, "«abcdef» «xy» "},
      {"abcdef\rxy", 8, "«abcdef» «xy» "},
      {"abcdef\r\r\nxy", 8, "«abcdef » «xy» "},
      {"abcde\r\r\nxy", 8, "«abcde » «xy» "},
      // A capacity above 4096 counts as 4096.
      {std::string(5000, 'x'), 10000,
       "«" + std::string(4095, 'x') + "»(cut) «" + std::string(905, 'x') + "» "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(ReadAll(c.input, c.capacity)), c.expected)
        << "input «" << c.input.substr(0, 40) << "» capacity " << c.capacity;
  }
}

TEST(ReadImportLineTest, ReadErrorIsNotTheEndOfTheFile) {
  testing::TempDir dir;
  testing::UnreadableFile unreadable(dir, "unreadable.csv");
  if (!unreadable.reads_fail()) GTEST_SKIP() << "reads of a locked file do not fail here";
  platform::File file = platform::OpenExistingFile(unreadable.path().c_str());
  ASSERT_TRUE(file.IsOpen());
  char out[kLineCapacity];
  EXPECT_EQ(ReadImportLine(file, out, sizeof(out)), LineRead::kReadError);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace qira
