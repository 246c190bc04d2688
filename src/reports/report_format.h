// Report lines written without printf. Each line is defined by its printf
// format, a named constant; LineFormat splits that format at its conversions
// when the program is compiled, and AppendLine puts the literal pieces and
// the values, numbers converted to decimal, straight into a buffer. The bytes
// are those that snprintf gives for the same format and values; a line costs
// a few copies instead of a walk of the format at run time.
#ifndef QIRA_REPORTS_REPORT_FORMAT_H_
#define QIRA_REPORTS_REPORT_FORMAT_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace qira {

// Bytes of the longest decimal form of a T, sign included.
template <typename T>
inline constexpr std::size_t kMaxDecimalSize =
    std::numeric_limits<T>::digits10 + 1 + (std::is_signed_v<T> ? 1 : 0);

// A printf format split at its conversions. The conversions allowed are %s,
// %d, %u and the 64-bit %u of <cinttypes> (PRIu64), with no flag, width or
// precision, and at most kMaxConversions of them; AppendLine does not compile
// for any other format.
class LineFormat {
 public:
  static constexpr std::size_t kMaxConversions = 4;

  // REQUIRES: `format` is a constant that outlives this object.
  consteval explicit LineFormat(const char* format) {
    const char* piece = format;
    const char* at = format;
    while (*at != '\0') {
      if (*at != '%') {
        ++at;
        continue;
      }
      if (count_ == kMaxConversions) {
        Unsupported();
        return;
      }
      literals_[count_] = std::string_view(piece, static_cast<std::size_t>(at - piece));
      ++at;
      int bits = 0;  // of the length modifier; 0: none
      if (at[0] == 'l' && at[1] == 'l') {
        bits = 64;
        at += 2;
      } else if (at[0] == 'l') {
        bits = std::numeric_limits<unsigned long>::digits;
        at += 1;
      } else if (at[0] == 'I' && at[1] == '6' && at[2] == '4') {
        bits = 64;
        at += 3;
      }
      if ((*at == 's' || *at == 'd' || *at == 'u') && bits == 0) {
        kinds_[count_] = *at;
      } else if (*at == 'u' && bits == 64) {
        kinds_[count_] = 'U';
      } else {
        Unsupported();
        return;
      }
      ++count_;
      piece = ++at;
    }
    literals_[count_] = std::string_view(piece, static_cast<std::size_t>(at - piece));
  }

  // False when the format holds a conversion that AppendLine cannot write.
  constexpr bool supported() const { return supported_; }
  // The kinds of the conversions in order: 's' text, 'd' int, 'u' unsigned
  // int, 'U' 64-bit unsigned.
  constexpr std::string_view Conversions() const { return {kinds_, count_}; }
  // The literal text before conversion `k`; for k == Conversions().size(),
  // the text after the last conversion.
  constexpr std::string_view Literal(std::size_t k) const { return literals_[k]; }
  // The longest line this format gives when no text is longer than
  // `max_text` bytes.
  constexpr std::size_t MaxSize(std::size_t max_text) const {
    std::size_t size = 0;
    for (std::size_t k = 0; k <= count_; ++k) size += literals_[k].size();
    for (std::size_t k = 0; k < count_; ++k) {
      switch (kinds_[k]) {
        case 's': size += max_text; break;
        case 'd': size += kMaxDecimalSize<int>; break;
        case 'u': size += kMaxDecimalSize<unsigned>; break;
        default: size += kMaxDecimalSize<std::uint64_t>; break;
      }
    }
    return size;
  }

 private:
  constexpr void Unsupported() {
    supported_ = false;
    count_ = 0;
  }

  std::string_view literals_[kMaxConversions + 1] = {};
  char kinds_[kMaxConversions] = {};
  std::size_t count_ = 0;
  bool supported_ = true;
};

// Appends `text` at `out` and returns the end. REQUIRES: room for
// text.size() bytes.
inline char* AppendText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Appends the decimal form of `value`, as printf's %d and %u write it, and
// returns the end. REQUIRES: room for kMaxDecimalSize<T> bytes.
template <typename T>
inline char* AppendDecimal(char* out, T value) {
  static_assert(std::is_integral_v<T>);
  return std::to_chars(out, out + kMaxDecimalSize<T>, value).ptr;
}

namespace report_format_internal {

inline char* AppendValue(char* out, std::string_view text) {
  return AppendText(out, text);
}
template <typename T>
inline char* AppendValue(char* out, T value) {
  return AppendDecimal(out, value);
}

// The conversion that writes a T.
template <typename T>
constexpr char KindOf() {
  if constexpr (std::is_same_v<T, std::string_view>) return 's';
  if constexpr (std::is_same_v<T, int>) return 'd';
  if constexpr (std::is_same_v<T, unsigned>) return 'u';
  if constexpr (std::is_same_v<T, std::uint64_t> && !std::is_same_v<T, unsigned>) return 'U';
  return '?';
}

}  // namespace report_format_internal

// Appends the line of `kFormat` filled with `values` at `out` and returns
// the end: the bytes snprintf(kFormat's format, values...) gives. Each value
// has the type of its conversion (std::string_view for %s, int for %d,
// unsigned for %u, std::uint64_t for the 64-bit %u); other types do not
// compile. REQUIRES: room for kFormat.MaxSize(longest text) bytes; no text
// holds a NUL.
template <const LineFormat& kFormat, typename... Values>
inline char* AppendLine(char* out, Values... values) {
  static_assert(kFormat.supported(), "a conversion that AppendLine cannot write");
  constexpr char kKinds[] = {report_format_internal::KindOf<Values>()..., '\0'};
  static_assert(kFormat.Conversions() == std::string_view(kKinds, sizeof...(Values)),
                "the values do not match the format's conversions");
  std::size_t k = 0;
  ((out = AppendText(out, kFormat.Literal(k)),
    out = report_format_internal::AppendValue(out, values), ++k),
   ...);
  return AppendText(out, kFormat.Literal(k));
}

}  // namespace qira

#endif  // QIRA_REPORTS_REPORT_FORMAT_H_
