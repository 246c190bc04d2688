/*
 * Tests that ReadImportLine splits an import file into lines as the case tables expect, and that
 * ImportLineReader, which reads the file in blocks, gives the same texts, results, raw bytes and
 * offsets at every block size. ReadAllWithFunction takes each call's raw bytes and offset from the
 * file position before and after the call, while ReadAllWithReader takes them from the reader's
 * raw() and offset(), so both produce comparable lists of Read. Per-call capacities cycle through
 * a list, and Show condenses a list to text for the split tables.
 */
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/line_reader.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::TempDir;

// One call's result: the text, how the call ended, the bytes it consumed and
// the file offset of the first of them. A file read to its end closes with a
// kEndOfFile entry whose offset is where reading stopped.
struct Read {
  std::string text;
  LineRead result;
  std::string raw;
  std::uint64_t offset = 0;

  // The defaulted comparison checks all four fields, so one EXPECT_EQ on two vectors of Read
  // compares texts, results, raw bytes and offsets together.
  bool operator==(const Read&) const = default;
};

// Keeps printable ASCII from 0x20 to 0x7e and turns every other byte into a lowercase \xNN; a CR
// becomes "\x0d", the spelling the raw-byte expectations below use.
std::string Escape(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      shown += hex;
    }
  }
  return shown;
}

// Found by gtest through argument-dependent lookup to print a Read in failure messages; the result
// is shown as its integer value.
void PrintTo(const Read& read, std::ostream* os) {
  *os << "{«" << Escape(read.text) << "» " << static_cast<int>(read.result) << " raw «"
      << Escape(read.raw) << "» @" << read.offset << "}";
}

// An import file of `bytes` in a fresh directory, opened afresh for each
// reading.
class ImportFile {
 public:
  explicit ImportFile(const std::string& bytes) : bytes_(bytes) {
    testing::WriteFile(path_, bytes);
  }
  const std::string& bytes() const { return bytes_; }
  platform::File Open() const { return platform::OpenExistingFile(path_.c_str()); }

 private:
  // dir_ must stay declared before path_, because path_'s initializer calls dir_.File and members
  // are built in declaration order.
  TempDir dir_;
  std::string path_ = dir_.File("import.csv");
  std::string bytes_;
};

// The capacity of the n-th call: the list is used round and round.
std::size_t CapacityOfCall(const std::vector<std::size_t>& capacities, std::size_t n) {
  // For example, with capacities {8, 4}, calls 0, 2 and 4 get 8 and calls 1 and 3 get 4.
  return capacities[n % capacities.size()];
}

// Reads the file to its end with ReadImportLine. The raw bytes and offsets
// come from the file position before and after each call.
std::vector<Read> ReadAllWithFunction(const ImportFile& import,
                                      const std::vector<std::size_t>& capacities) {
  platform::File file = import.Open();
  std::vector<Read> reads;
  std::vector<char> out(kLineCapacity + 1);
  // Each line consumes a byte at least, so this bounds a reader that loops.
  for (std::size_t n = 0; n <= import.bytes().size(); ++n) {
    // Seeking by 0 from the current position returns that position without moving it.
    std::int64_t before = platform::SetFilePosition(file, 0, platform::SeekOrigin::kCurrent);
    LineRead result = ReadImportLine(file, out.data(), CapacityOfCall(capacities, n));
    std::int64_t after = platform::SetFilePosition(file, 0, platform::SeekOrigin::kCurrent);
    // At the end or on an error the buffer must hold an empty string; the closing entry keeps the
    // position where reading stopped, with no raw bytes.
    if (result == LineRead::kEndOfFile || result == LineRead::kReadError) {
      EXPECT_STREQ(out.data(), "");
      reads.push_back({"", result, "", static_cast<std::uint64_t>(before)});
      break;
    }
    // The raw bytes are the file's bytes between the two positions; for "abc\r\r\ndef" the first
    // call goes from 0 to 6, so raw is "abc\r\r\n".
    reads.push_back({out.data(), result,
                     import.bytes().substr(static_cast<std::size_t>(before),
                                           static_cast<std::size_t>(after - before)),
                     static_cast<std::uint64_t>(before)});
  }
  return reads;
}

// Reads the file to its end with an ImportLineReader of `block_size`.
std::vector<Read> ReadAllWithReader(const ImportFile& import,
                                    const std::vector<std::size_t>& capacities,
                                    std::size_t block_size) {
  platform::File file = import.Open();
  ImportLineReader reader(file, 0, block_size);
  std::vector<Read> reads;
  std::vector<char> out(kLineCapacity + 1);
  for (std::size_t n = 0; n <= import.bytes().size(); ++n) {
    LineRead result = reader.ReadLine(out.data(), CapacityOfCall(capacities, n));
    // The entry is pushed before the end check, so the closing entry carries reader.offset(), to
    // match the function's position before its last call.
    reads.push_back({out.data(), result, std::string(reader.raw()), reader.offset()});
    if (result == LineRead::kEndOfFile || result == LineRead::kReadError) {
      EXPECT_STREQ(out.data(), "");
      EXPECT_EQ(reader.raw(), "");
      break;
    }
  }
  return reads;
}

// Drops the kEndOfFile entry and prints each text in «» with "(cut)" or "(error)" after it;
// "abcdefghij" at capacity 8 gives "«abcdefg»(cut) «hij» ", since one of the 8 chars holds the
// terminating NUL.
std::string Show(const std::vector<Read>& reads) {
  std::string shown;
  for (const Read& read : reads) {
    if (read.result == LineRead::kEndOfFile) continue;
    shown += "«" + read.text + "»";
    if (read.result == LineRead::kCutLine) shown += "(cut)";
    if (read.result == LineRead::kReadError) shown += "(error)";
    shown += " ";
  }
  return shown;
}

struct SplitCase {
  std::string input;
  std::size_t capacity;
  std::string expected;  // as Show() prints it
};

std::vector<SplitCase> SplitCases() {
  // As the table expects, a CR directly before another CR shows as a space, leading \x1a bytes are
  // skipped, and a NUL ends the line's text while the rest of that line is still consumed.
  SplitCase cases[] = {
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
  return {std::begin(cases), std::end(cases)};
}

// Block sizes 1, 2, 3 and 7 put a block end at most byte positions of the short inputs, while 4096
// and 65536 hold most inputs whole.
const std::vector<std::size_t> kTestBlockSizes = {1, 2, 3, 7, 4096, 65536};

// Each case runs through the function and through the reader at kImportBlockSize, with its single
// capacity used for every call.
TEST(ReadImportLineTest, SplitsLinesAsTheFormatSays) {
  for (const SplitCase& c : SplitCases()) {
    ImportFile import(c.input);
    EXPECT_EQ(Show(ReadAllWithFunction(import, {c.capacity})), c.expected)
        << "input «" << c.input.substr(0, 40) << "» capacity " << c.capacity;
    EXPECT_EQ(Show(ReadAllWithReader(import, {c.capacity}, kImportBlockSize)), c.expected)
        << "block reader, input «" << c.input.substr(0, 40) << "» capacity " << c.capacity;
  }
}

TEST(ReadImportLineTest, ReadErrorIsNotTheEndOfTheFile) {
  testing::TempDir dir;
  testing::UnreadableFile unreadable(dir, "unreadable.csv");
  // Skipped where the platform still lets the locked file be read.
  if (!unreadable.reads_fail()) GTEST_SKIP() << "reads of a locked file do not fail here";
  platform::File file = platform::OpenExistingFile(unreadable.path().c_str());
  ASSERT_TRUE(file.IsOpen());
  char out[kLineCapacity];
  // An unreadable file must give kReadError, not kEndOfFile, and leave the buffer an empty string.
  EXPECT_EQ(ReadImportLine(file, out, sizeof(out)), LineRead::kReadError);
  EXPECT_STREQ(out, "");
}

// Checks the block reader against ReadImportLine on `bytes` at every block
// size: same texts and results, and the raw bytes and offsets that the
// function's file positions show.
void ExpectReaderMatchesFunction(const std::string& bytes,
                                 const std::vector<std::size_t>& capacities,
                                 const std::string& label,
                                 const std::vector<std::size_t>& block_sizes = kTestBlockSizes) {
  ImportFile import(bytes);
  // The function's reads are computed once and then serve as the expectation for every block size.
  std::vector<Read> expected = ReadAllWithFunction(import, capacities);
  for (std::size_t block_size : block_sizes) {
    EXPECT_EQ(ReadAllWithReader(import, capacities, block_size), expected)
        << label << ", block size " << block_size << ", input «"
        << Escape(bytes.substr(0, 60)) << "»";
  }
}

TEST(ImportLineReaderTest, MatchesTheFunctionWhereverBlocksEnd) {
  for (const SplitCase& c : SplitCases()) {
    ExpectReaderMatchesFunction(c.input, {c.capacity}, "capacity " + std::to_string(c.capacity));
  }
}

TEST(ImportLineReaderTest, LineEndsAndWindowsThatStraddleFullBlocks) {
  // A line end or a cut put on every byte around the end of the first
  // default-sized block, and lines around the window's size. Blocks of 4093
  // bytes end at another place in each window.
  const std::vector<std::size_t> block_sizes = {4093, 4096, kImportBlockSize};
  const std::string ends[] = {"\r\n", "\r\r\n", "\r", "\r\r", "\n", "\n\r", " x"};
  for (const std::string& end : ends) {
    for (std::size_t shift = 0; shift < 5; ++shift) {
      std::string bytes;
      while (bytes.size() + 4000 < kImportBlockSize) bytes += std::string(3999, 'a') + "\n";
      // Pads with 'b' so that the line end starts at kImportBlockSize - 3 + shift; shifts 0 to 4
      // move it from three bytes before the first block's end to one byte past it.
      bytes += std::string(kImportBlockSize - 3 + shift - bytes.size(), 'b');
      // The 4200 'c' bytes are longer than the window, so that line is cut; it is followed by the
      // same end and a final "z" that has no end.
      bytes += end + std::string(4200, 'c') + end + "z";
      ExpectReaderMatchesFunction(bytes, {kLineCapacity},
                                  "end «" + Escape(end) + "» shift " + std::to_string(shift),
                                  block_sizes);
    }
  }
  std::string around_window;
  // Line lengths 4085 to 4100, each followed by every kind of end, put lines just below and just
  // above the window's size.
  for (std::size_t length = 4085; length <= 4100; ++length) {
    for (const std::string& end : ends) around_window += std::string(length, 'w') + end;
  }
  ExpectReaderMatchesFunction(around_window, {kLineCapacity}, "lines around the window",
                              block_sizes);
}

TEST(ImportLineReaderTest, RawBytesAndOffsetsAreThoseOfTheFile) {
  struct Case {
    std::string input;
    std::size_t capacity;
    std::string expected;  // raw bytes @ offset per call, the end last
  } cases[] = {
      {"abc\r\r\ndef", 4096, "«abc\\x0d\\x0d\\x0a»@0 «def»@6 end@9"},
      {"abc\r\rdef\n\r", 4096, "«abc\\x0d\\x0d»@0 «def\\x0a»@5 «\\x0d»@9 end@10"},
      {"aaaa bbbb cccc dddd eeee\r\nz", 16,
       "«aaaa bbbb cccc »@0 «dddd eeee\\x0d\\x0a»@15 «z»@26 end@27"},
      {"abcdef\r\r\nxy", 8, "«abcdef\\x0d\\x0d\\x0a»@0 «xy»@9 end@11"},
      {"\x1a\x1a" "abc\r\n", 4096, "«\\x1a\\x1aabc\\x0d\\x0a»@0 end@7"},
      {"x\r\n\x1a", 4096, "«x\\x0d\\x0a»@0 «\\x1a»@3 end@4"},
      {std::string("ab\0cd\r\nef", 9), 4096, "«ab\\x00cd\\x0d\\x0a»@0 «ef»@7 end@9"},
      {"", 4096, "end@0"},
  };
  for (const Case& c : cases) {
    for (std::size_t block_size : kTestBlockSizes) {
      // A fresh file for each block size, so every reader starts from offset 0.
      ImportFile import(c.input);
      std::string shown;
      for (const Read& read : ReadAllWithReader(import, {c.capacity}, block_size)) {
        if (!shown.empty()) shown += " ";
        if (read.result == LineRead::kEndOfFile) {
          shown += "end@" + std::to_string(read.offset);
        } else {
          shown += "«" + Escape(read.raw) + "»@" + std::to_string(read.offset);
        }
      }
      EXPECT_EQ(shown, c.expected) << "input «" << Escape(c.input) << "» block size "
                                   << block_size;
    }
  }
}

TEST(ImportLineReaderTest, OffsetsCountFromTheStartOffset) {
  // The first five bytes are read before the reader is made and passed as its start offset, so its
  // offsets are 5 for "ab\n", 8 for "cd" and 10 at the end, the file's length.
  ImportFile import("skip\nab\ncd");
  platform::File file = import.Open();
  char skipped[5];
  ASSERT_EQ(file.Read(skipped, sizeof(skipped)), 5);
  ImportLineReader reader(file, 5);
  char out[kLineCapacity];
  ASSERT_EQ(reader.ReadLine(out, sizeof(out)), LineRead::kLine);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(reader.raw(), "ab\n");
  EXPECT_EQ(reader.offset(), 5u);
  ASSERT_EQ(reader.ReadLine(out, sizeof(out)), LineRead::kLine);
  EXPECT_EQ(reader.raw(), "cd");
  EXPECT_EQ(reader.offset(), 8u);
  EXPECT_EQ(reader.ReadLine(out, sizeof(out)), LineRead::kEndOfFile);
  EXPECT_EQ(reader.offset(), 10u);
}

TEST(ImportLineReaderTest, ReturnsTheLinesAlreadyReadThenTheReadError) {
  ImportFile import("ab\ncd\nefgh\nij\n");
  platform::File file = import.Open();
  // A block size of 8 means the first read fetches three lines' worth of bytes, and the second
  // line can be served without another read.
  ImportLineReader reader(file, 0, 8);  // the first block: "ab\ncd\nef"
  char out[kLineCapacity];
  ASSERT_EQ(reader.ReadLine(out, sizeof(out)), LineRead::kLine);
  EXPECT_STREQ(out, "ab");
  file.Close();  // every later read fails
  ASSERT_EQ(reader.ReadLine(out, sizeof(out)), LineRead::kLine);
  EXPECT_STREQ(out, "cd");
  // "ef" goes on past the bytes read.
  EXPECT_EQ(reader.ReadLine(out, sizeof(out)), LineRead::kReadError);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(reader.raw(), "");
  // The offset stays at 6, where the line that failed begins, and the next call fails again rather
  // than reporting the end.
  EXPECT_EQ(reader.offset(), 6u);
  EXPECT_EQ(reader.ReadLine(out, sizeof(out)), LineRead::kReadError);

  // Used as a file that opens but whose first read fails; the test is skipped where it cannot be
  // opened.
  platform::File unreadable = platform::OpenExistingFile("/proc/self/mem");
  if (!unreadable.IsOpen()) GTEST_SKIP() << "no /proc/self/mem";
  ImportLineReader first_read_fails(unreadable);
  EXPECT_EQ(first_read_fails.ReadLine(out, sizeof(out)), LineRead::kReadError);
  EXPECT_STREQ(out, "");
}

TEST(ImportLineReaderTest, MatchesTheFunctionOnRandomFiles) {
  const char kAlphabet[] = {'a', ' ', '\r', '\n', '\x1a', '\0', ','};
  const std::size_t kCapacities[] = {2, 3, 4, 5, 8, 13, 64, 4096, 5000};
  // A fixed seed gives every run the same files, so a failure can be repeated.
  std::mt19937 random(20240611);
  for (int iteration = 0; iteration < 300; ++iteration) {
    // Some files have long lines: their line ends are rare.
    const bool long_lines = iteration % 10 == 0;
    std::uniform_int_distribution<std::size_t> size_of(0, long_lines ? 12000 : 300);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 1);
    std::string bytes(size_of(random), 'a');
    for (char& byte : bytes) {
      byte = kAlphabet[pick(random)];
      // In long-line files each CR or LF is redrawn with probability 99 in 100, so line ends are
      // rare.
      while (long_lines && (byte == '\r' || byte == '\n') && percent(random) < 99) {
        byte = kAlphabet[pick(random)];
      }
    }
    // Between one and four capacities, cycled over the calls; long-line files then use
    // kLineCapacity alone.
    std::vector<std::size_t> capacities(1 + iteration % 4);
    std::uniform_int_distribution<std::size_t> capacity_of(0, std::size(kCapacities) - 1);
    for (std::size_t& capacity : capacities) capacity = kCapacities[capacity_of(random)];
    if (long_lines) capacities = {kLineCapacity};

    ImportFile import(bytes);
    std::vector<Read> expected = ReadAllWithFunction(import, capacities);
    std::string concatenated;
    for (const Read& read : expected) concatenated += read.raw;
    // The raw bytes of all calls joined must equal the file, which shows each byte is consumed
    // exactly once before the reader is compared with these reads.
    ASSERT_EQ(concatenated, bytes) << "iteration " << iteration;
    // The smallest block size, 1 to 7, changes with the iteration, so the block ends fall at
    // different bytes from file to file.
    const std::size_t block_sizes[] = {1 + static_cast<std::size_t>(iteration % 7), 64,
                                       kImportBlockSize};
    for (std::size_t block_size : block_sizes) {
      ASSERT_EQ(ReadAllWithReader(import, capacities, block_size), expected)
          << "iteration " << iteration << ", block size " << block_size << ", capacities "
          << ::testing::PrintToString(capacities) << ", input «" << Escape(bytes) << "»";
    }
  }
}

}  // namespace
}  // namespace qira
