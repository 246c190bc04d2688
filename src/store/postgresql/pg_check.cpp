// The store check on PostgreSQL: two queries in key order, each giving only
// the rows that have a problem, with a flag per problem. Two keys that fold
// to the same one are neighbours in key order, so each row is compared with
// the one before it (none can exist while the unique indexes stand, but the
// check does not lean on them).
#include "store/problem_lines.h"
#include "store/postgresql/pg_check.h"

#include <string>

#include "store/postgresql/pg_handles.h"

namespace qira::postgresql {
namespace {

using namespace store::problem_lines;

// Users with a problem: key, alias, the key before it when it folds to the
// same, then flags: phone, alias, attr1, attr2 over 50 characters; value1,
// value2 out of range; the alias not one whose owner is this user.
constexpr char kUserProblemsSql[] =
    "SELECT phone, alias, previous, long_phone, long_alias, long_attr1, long_attr2,"
    " bad_value1, bad_value2, not_owned FROM ("
    " SELECT u.phone, u.alias, u.key1, u.key2,"
    "  CASE WHEN pg_catalog.lower(u.previous COLLATE \"C\") = u.key1"
    "   THEN u.previous END AS previous,"
    "  pg_catalog.char_length(u.phone) > 50 AS long_phone,"
    "  pg_catalog.char_length(u.alias) > 50 AS long_alias,"
    "  pg_catalog.char_length(u.attr1) > 50 AS long_attr1,"
    "  pg_catalog.char_length(u.attr2) > 50 AS long_attr2,"
    "  u.value1 NOT BETWEEN 0 AND 4294967295 AS bad_value1,"
    "  u.value2 NOT BETWEEN 0 AND 4294967295 AS bad_value2,"
    "  u.alias <> '' AND NOT EXISTS (SELECT FROM {schema}.aliases AS a"
    "   WHERE pg_catalog.lower(a.alias COLLATE \"C\") = pg_catalog.lower(u.alias COLLATE \"C\")"
    "   AND pg_catalog.lower(a.phone COLLATE \"C\") = u.key1) AS not_owned"
    " FROM (SELECT phone, alias, attr1, attr2, value1, value2,"
    "  pg_catalog.lower(phone COLLATE \"C\") AS key1, phone COLLATE \"C\" AS key2,"
    "  pg_catalog.lag(phone) OVER (ORDER BY pg_catalog.lower(phone COLLATE \"C\"),"
    "   phone COLLATE \"C\") AS previous"
    "  FROM {schema}.users) AS u) AS p"
    " WHERE previous IS NOT NULL OR long_phone OR long_alias OR long_attr1 OR long_attr2"
    " OR bad_value1 OR bad_value2 OR not_owned"
    " ORDER BY key1, key2";
enum UserColumn {
  kPhone, kAlias, kPreviousPhone, kLongPhone, kLongAlias, kLongAttr1, kLongAttr2,
  kBadValue1, kBadValue2, kNotOwned
};

// Aliases with a problem: key, owner's phone, the key before it when it
// folds to the same, whether the owner is missing, and the owner's alias
// when it names another.
constexpr char kAliasProblemsSql[] =
    "SELECT alias, phone, previous, owner_missing, other_alias FROM ("
    " SELECT a.alias, a.phone, a.key1, a.key2,"
    "  CASE WHEN pg_catalog.lower(a.previous COLLATE \"C\") = a.key1"
    "   THEN a.previous END AS previous,"
    "  o.phone IS NULL AS owner_missing,"
    "  CASE WHEN o.phone IS NOT NULL AND pg_catalog.lower(o.alias COLLATE \"C\") <> a.key1"
    "   THEN o.alias END AS other_alias"
    " FROM (SELECT alias, phone, pg_catalog.lower(alias COLLATE \"C\") AS key1,"
    "  alias COLLATE \"C\" AS key2,"
    "  pg_catalog.lag(alias) OVER (ORDER BY pg_catalog.lower(alias COLLATE \"C\"),"
    "   alias COLLATE \"C\") AS previous"
    "  FROM {schema}.aliases) AS a"
    " LEFT JOIN {schema}.users AS o"
    "  ON pg_catalog.lower(o.phone COLLATE \"C\") = pg_catalog.lower(a.phone COLLATE \"C\")) AS p"
    " WHERE previous IS NOT NULL OR owner_missing OR other_alias IS NOT NULL"
    " ORDER BY key1, key2";
enum AliasColumn { kAliasKey, kAliasPhone, kPreviousAlias, kOwnerMissing, kOtherAlias };

// The names of the checked fields of a user, by flag column.
struct Field {
  int column;
  const char* name;
};
constexpr Field kLongFields[] = {
    {kLongPhone, kPhoneField},
    {kLongAlias, kAliasField},
    {kLongAttr1, kAttr1Field},
    {kLongAttr2, kAttr2Field}};
constexpr Field kRangeFields[] = {{kBadValue1, kValue1Field}, {kBadValue2, kValue2Field}};

// The parts of the problem lines.
// A true flag in a result's text format.
constexpr char kTrue = 't';
// What a control character of a text becomes in a line.
constexpr char kControlShown = '?';

// A column's bytes as a line shows them: control characters replaced, so
// that one problem stays one line; NULL shows as nothing.
std::string Shown(const PGresult* rows, int row, int column) {
  std::string text(Pq().PQgetvalue(rows, row, column),
                   static_cast<std::size_t>(Pq().PQgetlength(rows, row, column)));
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = kControlShown;
  }
  return text;
}

bool Flag(const PGresult* rows, int row, int column) {
  return !Pq().PQgetisnull(rows, row, column) && Pq().PQgetvalue(rows, row, column)[0] == kTrue;
}

void ReportUser(const PGresult* rows, int row, const ProblemReport& report) {
  const std::string head = kUserLine + Shown(rows, row, kPhone) + kAfterKey;
  if (!Pq().PQgetisnull(rows, row, kPreviousPhone)) {
    report(head + kSameKeyAs + Shown(rows, row, kPreviousPhone));
  }
  for (const Field& field : kLongFields) {
    if (Flag(rows, row, field.column)) report(head + field.name + kLongerThan);
  }
  for (const Field& field : kRangeFields) {
    if (Flag(rows, row, field.column)) report(head + field.name + kOutOfRange);
  }
  if (Flag(rows, row, kNotOwned)) {
    report(head + kAliasWord + Shown(rows, row, kAlias) + kNotOwnedBy + Shown(rows, row, kPhone));
  }
}

void ReportAlias(const PGresult* rows, int row, const ProblemReport& report) {
  const std::string head = kAliasLine + Shown(rows, row, kAliasKey) + kAfterKey;
  if (!Pq().PQgetisnull(rows, row, kPreviousAlias)) {
    report(head + kSameKeyAs + Shown(rows, row, kPreviousAlias));
  }
  if (Flag(rows, row, kOwnerMissing)) {
    report(head + kOwnerWord + Shown(rows, row, kAliasPhone) + kMissing);
  } else if (!Pq().PQgetisnull(rows, row, kOtherAlias)) {
    report(head + kOwnerWord + Shown(rows, row, kAliasPhone) + kNamesAlias +
           Shown(rows, row, kOtherAlias));
  }
}

}  // namespace

Status CheckInSnapshot(PGconn* connection, const std::string& label,
                       const ProblemReport& report) {
  // No parameters: both queries are fixed texts, sent as they are.
  const std::string user_problems = InStoreSchema(connection, kUserProblemsSql);
  Result users(Pq().PQexecParams(connection, user_problems.c_str(), 0, nullptr, nullptr, nullptr,
                            nullptr, 0));
  if (Pq().PQresultStatus(users.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(connection, users.get(), label, kCannotRead);
  }
  for (int row = 0; row < Pq().PQntuples(users.get()); ++row) ReportUser(users.get(), row, report);
  const std::string alias_problems = InStoreSchema(connection, kAliasProblemsSql);
  Result aliases(Pq().PQexecParams(connection, alias_problems.c_str(), 0, nullptr, nullptr, nullptr,
                              nullptr, 0));
  if (Pq().PQresultStatus(aliases.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(connection, aliases.get(), label, kCannotRead);
  }
  for (int row = 0; row < Pq().PQntuples(aliases.get()); ++row) {
    ReportAlias(aliases.get(), row, report);
  }
  return Status();
}

}  // namespace qira::postgresql
