// Fuzzes the import line parser. The input, cut at its first NUL like a line
// the reader returns, is parsed in place in a buffer of exactly its size;
// the request must point into the line and the record must be what the
// store is handed: texts of at most 50 characters, zero everywhere else.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "import/line_parser.h"
#include "vuraded/vuraded.h"

namespace {

using qira::fuzz::Require;

constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;

// True when `text` lies within the first `length` bytes of `line` or is
// its terminating NUL (an empty field at the very end).
bool PointsInto(const char* text, const char* line, std::size_t length) {
  return text >= line && text <= line + length;
}

bool AllZero(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Checks one text field of the record against the request's text: the
// text cut at 50 characters (empty when absent), NUL-terminated, and zero
// after its NUL.
void CheckRecordText(const char (&field)[QIRA_TEXT_SIZE], const char* text,
                     const char* line, std::size_t length) {
  if (text != nullptr)
    Require(PointsInto(text, line, length), "texts point into the line");
  const void* end = std::memchr(field, '\0', QIRA_TEXT_SIZE);
  Require(end != nullptr, "record texts are NUL-terminated within 51 bytes");
  const std::size_t stored =
      static_cast<std::size_t>(static_cast<const char*>(end) - field);
  const std::size_t expected = text == nullptr ? 0 : strnlen(text, kTextMax);
  Require(
      stored == expected && std::memcmp(field, text == nullptr ? "" : text, stored) == 0,
      "record texts are the request's texts cut at 50 characters");
  Require(AllZero(reinterpret_cast<const unsigned char*>(field) + stored,
                  QIRA_TEXT_SIZE - stored),
          "record text fields are zero after their text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the line and its NUL, so the sanitizers catch a scan past it.
  std::unique_ptr<char[]> line(new char[size + 1]);
  std::memcpy(line.get(), data, size);
  line[size] = '\0';
  const std::size_t length = std::strlen(line.get());

  qira::ImportRequest request = qira::ParseImportLine(line.get());

  Require(request.command != nullptr, "the command is always present");
  Require(PointsInto(request.command, line.get(), length),
          "the command points into the line");
  CheckRecordText(request.record.phone, request.phone, line.get(), length);
  CheckRecordText(request.record.alias, request.alias, line.get(), length);
  CheckRecordText(request.record.attr1, request.attr1, line.get(), length);
  CheckRecordText(request.record.attr2, request.attr2, line.get(), length);
  Require(AllZero(request.record.reserved1, sizeof(request.record.reserved1)) &&
              AllZero(request.record.reserved2, sizeof(request.record.reserved2)),
          "the record's reserved areas are zero");
  Require(
      request.record.value1 == request.value1 && request.record.value2 == request.value2,
      "the record's values are the request's");
  // A later field is present only when the earlier texts are.
  Require(request.alias == nullptr || request.phone != nullptr,
          "no alias without a phone field");
  Require(request.attr1 == nullptr || request.alias != nullptr,
          "no attr1 without an alias field");
  Require(request.attr2 == nullptr || request.attr1 != nullptr,
          "no attr2 without an attr1 field");
  Require((request.value1 == 0 && !request.value1_out_of_range && request.value2 == 0 &&
           !request.value2_out_of_range) ||
              request.attr2 != nullptr,
          "no values without an attr2 field");
  return 0;
}
