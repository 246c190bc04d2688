// The existence queries: whether a phone number or an alias is defined,
// answered by the exit status and one line on the output.
#ifndef QIRA_CLI_QUERIES_H_
#define QIRA_CLI_QUERIES_H_

#include <cstdio>

#include "platform/exit_status.h"
#include "store/user_store.h"

namespace qira {

// Looks the phone number up, writes "OK,<phone> exists" or
// "ERROR,<phone> does not exist" and returns kFoundStatus or kNotFoundStatus.
int QueryPhoneNumber(const char* phone, UserStore& store, std::FILE* out);

// Looks the alias up, writes "OK,<alias>=<owner>" or
// "ERROR,<alias> does not exist" and returns kFoundStatus or kNotFoundStatus.
int QueryAlias(const char* alias, UserStore& store, std::FILE* out);

}  // namespace qira

#endif  // QIRA_CLI_QUERIES_H_
