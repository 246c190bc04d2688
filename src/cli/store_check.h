// The store check: the engine's integrity check and the rules that tie
// users and aliases together, one line per problem.
#ifndef QIRA_CLI_STORE_CHECK_H_
#define QIRA_CLI_STORE_CHECK_H_

#include <cstdio>

#include "run/diagnostics.h"
#include "store/store.h"

namespace qira {

// Checks the store `users` (see UserStore::Check) and
// writes each problem to `out` as one line ending in CR LF. Only reads: no
// write lock, no file made. Returns kSuccessStatus when it found nothing,
// kProblemsFoundStatus when it found problems, and kFatalStatus when the
// store is missing or cannot be read ("Error opening QIRA user file" on
// `out`, the reason on `diagnostics`), or when the lines could not be
// written (the reason on `diagnostics`).
int CheckStore(store::UserStore& users, std::FILE* out, Diagnostics& diagnostics);

}  // namespace qira

#endif  // QIRA_CLI_STORE_CHECK_H_
