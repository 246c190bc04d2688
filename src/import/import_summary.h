// The closing line of an import for a person at a terminal: what became of
// the lines read. Scripts never see it (Diagnostics::Summary).
#ifndef QIRA_IMPORT_IMPORT_SUMMARY_H_
#define QIRA_IMPORT_IMPORT_SUMMARY_H_

#include <cstdint>
#include <string>

#include "import/result_sink.h"

namespace qira {

// What the summary counts besides the results.
struct ImportTally {
  std::uint64_t lines_read = 0;     // lines of the file the run took in
  std::uint64_t maybe_applied = 0;  // lines of a commit whose outcome is unknown
  double seconds = 0;               // how long the run took
};

// "import: <n> lines read, <n> added, <n> modified, <n> deleted, <n>
// failed, <t> s": the results written, by kind. A run that stopped with
// lines read but never applied adds ", <n> not applied" before the time,
// and one whose last commit may have stored lines ", <n> may be applied"
// before that: a line without a result is never counted as failed.
std::string ImportSummary(const ImportCounts& counts, const ImportTally& tally);

}  // namespace qira

#endif  // QIRA_IMPORT_IMPORT_SUMMARY_H_
