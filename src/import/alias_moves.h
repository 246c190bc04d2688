// What an import tells of the M lines that took an alias from another user:
// the line stays "M,<phone>,OK", as a modify always was, and the user who
// had the alias keeps a record that names it; standard error says so, one
// line per such line up to a limit, then one line with the count of the
// rest. The dry run tells the same.
#ifndef QIRA_IMPORT_ALIAS_MOVES_H_
#define QIRA_IMPORT_ALIAS_MOVES_H_

#include <cstdint>

#include "run/diagnostics.h"

namespace qira {

// Line number, alias, the phone number it was taken from, the line's phone.
inline constexpr char kAliasMoved[] = "line %llu: alias %s moved from %s to %s";
// The moves past the limit, counted.
inline constexpr char kMoreAliasesMoved[] = "... and %llu more aliases moved";

class AliasMoveNotices {
 public:
  // How many moves are told one line each.
  static constexpr std::uint64_t kTold = 100;

  // Tells on `diagnostics`, which must outlive this object.
  explicit AliasMoveNotices(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}

  // Line `number` moved `alias` from the user `from` to the user `to`.
  void Moved(unsigned long long number, const char* alias, const char* from, const char* to);

  // Ends the run's notices: the count of the moves past the limit, if any.
  void Finish();

 private:
  Diagnostics& diagnostics_;
  std::uint64_t moves_ = 0;
};

}  // namespace qira

#endif  // QIRA_IMPORT_ALIAS_MOVES_H_
