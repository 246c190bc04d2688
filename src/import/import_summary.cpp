// The import's summary line.
#include "import/import_summary.h"

#include <cinttypes>
#include <cstdio>

namespace qira {
namespace {

constexpr char kImportSummary[] =
    "import: %" PRIu64 " lines read, %" PRIu64 " added, %" PRIu64 " modified, %" PRIu64
    " deleted, %" PRIu64 " failed";
constexpr char kMaybeApplied[] = ", %" PRIu64 " may be applied";
constexpr char kNotApplied[] = ", %" PRIu64 " not applied";
constexpr char kSeconds[] = ", %.1f s";

template <typename... Values>
void Append(std::string* line, const char* format, Values... values) {
  char text[256];
  // The line is built piece by piece in a 256-byte buffer. A piece whose formatting fails or
  // yields nothing adds nothing.
  int length = std::snprintf(text, sizeof(text), format, values...);
  if (length > 0) line->append(text, static_cast<std::size_t>(length));
}

}  // namespace

std::string ImportSummary(const ImportCounts& counts, const ImportTally& tally) {
  std::string line;
  Append(&line, kImportSummary, tally.lines_read, counts.added, counts.modified,
         counts.deleted, counts.failed);
  // Every line read has a result, may be applied, or was left by the stop.
  const std::uint64_t accounted = counts.lines + tally.maybe_applied;
  // For example, 100 lines read, 90 with results and 4 that may be applied leave 6 not applied.
  // The comparison yields 0 rather than wrapping when the accounted lines reach or exceed the
  // lines read.
  const std::uint64_t not_applied =
      tally.lines_read > accounted ? tally.lines_read - accounted : 0;
  // Each extra clause appears only when nonzero, with "may be applied" before "not applied".
  if (tally.maybe_applied > 0) Append(&line, kMaybeApplied, tally.maybe_applied);
  if (not_applied > 0) Append(&line, kNotApplied, not_applied);
  // The time, with one decimal, always ends the line.
  Append(&line, kSeconds, tally.seconds);
  return line;
}

}  // namespace qira
