// The fatal lines of the modes when the store lets them down.
#ifndef QIRA_RUN_STORE_FATAL_LINES_H_
#define QIRA_RUN_STORE_FATAL_LINES_H_

#include "store/status.h"

namespace qira {

inline constexpr char kErrorOpeningUserFile[] = "Error opening QIRA user file\a\r\n";
inline constexpr char kErrorReadingUserFile[] = "Error reading QIRA user file\a\r\n";
inline constexpr char kErrorWritingUserFile[] = "Error writing QIRA user file\a\r\n";

// The fatal line for a store failure of `code`: a store that cannot be
// opened or stays locked, or one that failed while in use.
inline const char* StoreFatalLine(store::StatusCode code) {
  switch (code) {
    case store::StatusCode::kBusy:
    case store::StatusCode::kUnusable:
      return kErrorOpeningUserFile;
    default:
      return kErrorWritingUserFile;
  }
}

}  // namespace qira

#endif  // QIRA_RUN_STORE_FATAL_LINES_H_
