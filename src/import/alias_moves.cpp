// The notices of aliases moved by M lines.
#include "import/alias_moves.h"

#include <cstdio>

#include "import/import_commands.h"

namespace qira {

void AliasMoveNotices::Moved(unsigned long long number, const char* alias, const char* from,
                             const char* to) {
  // Every move is counted, even past kTold, so Finish can give the rest; only the first kTold get
  // a line each.
  if (++moves_ > kTold) return;
  char line[kResultCapacity];
  std::snprintf(line, sizeof(line), kAliasMoved, number, alias, from, to);
  diagnostics_.Report(line);
}

void AliasMoveNotices::Finish() {
  // With 130 moves, 100 lines were told and this gives "... and 30 more aliases moved"; moves_ is
  // zeroed only on this path.
  if (moves_ <= kTold) return;
  char line[128];
  std::snprintf(line, sizeof(line), kMoreAliasesMoved,
                static_cast<unsigned long long>(moves_ - kTold));
  diagnostics_.Report(line);
  moves_ = 0;
}

}  // namespace qira
