// The existence queries: whether a phone number or an alias is defined,
// answered by the exit status and one line on the output.
#ifndef QIRA_CLI_QUERIES_H_
#define QIRA_CLI_QUERIES_H_

#include <cstdio>

#include "platform/exit_status.h"
#include "run/diagnostics.h"
#include "store/store.h"

namespace qira {

// Looks the phone number up, writes "OK,<phone> exists" or
// "ERROR,<phone> does not exist" and returns kFoundStatus or kNotFoundStatus.
// A store that cannot answer gives no answer: the fatal line "Error opening
// QIRA user file", the store's reason on `diagnostics`, and kFatalStatus.
// The status stands even when the line cannot be written.
int QueryPhoneNumber(const char* phone, store::UserStore& store, std::FILE* out,
                     Diagnostics& diagnostics);

// Looks the alias up, writes "OK,<alias>=<owner>" or
// "ERROR,<alias> does not exist" and returns kFoundStatus or kNotFoundStatus;
// store trouble as for QueryPhoneNumber.
int QueryAlias(const char* alias, store::UserStore& store, std::FILE* out,
               Diagnostics& diagnostics);

}  // namespace qira

#endif  // QIRA_CLI_QUERIES_H_
