// The import's summary line: the results by kind, and the lines that a
// stopped run read but never applied, which are never counted as failed.
#include <string>

#include <gtest/gtest.h>

#include "import/import_summary.h"

namespace qira {
namespace {

TEST(ImportSummaryTest, CountsEveryLineReadOnce) {
  struct Case {
    ImportCounts counts;  // lines, added, modified, deleted, failed
    ImportTally tally;    // lines read, may be applied, seconds
    const char* summary;
  };
  const Case cases[] = {
      {{5, 2, 1, 1, 1}, {5, 0, 20.06}, "import: 5 lines read, 2 added, 1 modified, 1 deleted, "
                                       "1 failed, 20.1 s"},
      {{0, 0, 0, 0, 0}, {0, 0, 0}, "import: 0 lines read, 0 added, 0 modified, 0 deleted, "
                                   "0 failed, 0.0 s"},
      // Stopped at line 1 by a locked store: the rest was never tried.
      {{1, 0, 0, 0, 1}, {5, 0, 30.0}, "import: 5 lines read, 0 added, 0 modified, 0 deleted, "
                                      "1 failed, 4 not applied, 30.0 s"},
      // A commit of unknown outcome: its lines may be applied, the rest not.
      {{2, 2, 0, 0, 0}, {10, 3, 1.25}, "import: 10 lines read, 2 added, 0 modified, "
                                       "0 deleted, 0 failed, 3 may be applied, "
                                       "5 not applied, 1.2 s"},
      {{2, 2, 0, 0, 0}, {5, 3, 1.0}, "import: 5 lines read, 2 added, 0 modified, "
                                     "0 deleted, 0 failed, 3 may be applied, 1.0 s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImportSummary(c.counts, c.tally), c.summary);
  }
}

}  // namespace
}  // namespace qira
