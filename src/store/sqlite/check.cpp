// The store check on SQLite.
//
// Two walks in key order after the integrity check: the users, each with
// the alias row its alias names, and the aliases, each with the user row of
// its owner. Two keys that fold to the same one are neighbours in key order
// (the keys' order folds case), so each walk compares a key with the one
// before it.
#include "store/problem_lines.h"
#include "store/sqlite/check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/text.h"
#include "store/sqlite/errors.h"
#include "store/sqlite/handles.h"

namespace qira::store::sqlite {
namespace {

using namespace store::problem_lines;

constexpr char kIntegrityCheckSql[] = "PRAGMA integrity_check";
// The integrity check's one row for a sound store.
constexpr char kIntegrityOk[] = "ok";

// Each user with the owner of the alias it names (NULL: no such alias).
// The alias key's own collation decides the match.
constexpr char kUsersWithAliasOwnerSql[] =
    "SELECT u.phone, u.alias, u.attr1, u.attr2, u.value1, u.value2, a.phone, "
    "u.reserved1, u.reserved2 "
    "FROM users AS u LEFT JOIN aliases AS a ON u.alias <> '' AND a.alias = u.alias "
    "ORDER BY u.phone";
// Each alias with its owner's row (NULL: no such user).
constexpr char kAliasesWithOwnerSql[] =
    "SELECT a.alias, a.phone, u.phone, u.alias "
    "FROM aliases AS a LEFT JOIN users AS u ON u.phone = a.phone "
    "ORDER BY a.alias";

// The columns of kUsersWithAliasOwnerSql.
enum UserColumn {
  kPhone, kAlias, kAttr1, kAttr2, kValue1, kValue2, kAliasOwner, kReserved1, kReserved2
};
// The columns of kAliasesWithOwnerSql.
enum AliasColumn { kAliasKey, kAliasPhone, kOwnerPhone, kOwnerAlias };

// The names of the texts of a user, by column, as the lines give them.
struct TextField {
  int column;
  const char* name;
};
constexpr TextField kTextFields[] = {
    {kPhone, kPhoneField}, {kAlias, kAliasField}, {kAttr1, kAttr1Field}, {kAttr2, kAttr2Field}};
struct NumberField {
  int column;
  const char* name;
};
constexpr NumberField kNumberFields[] = {{kValue1, kValue1Field}, {kValue2, kValue2Field}};
// The reserved areas of a user: blobs of their exact size.
struct AreaField {
  int column;
  const char* name;
  int size;
};
constexpr AreaField kAreaFields[] = {
    {kReserved1, kReserved1Field, static_cast<int>(sizeof(UserRecord::reserved1))},
    {kReserved2, kReserved2Field, static_cast<int>(sizeof(UserRecord::reserved2))}};
// The texts of an alias row.
constexpr TextField kAliasTextFields[] = {{kAliasKey, kAliasField},
                                          {kAliasPhone, kPhoneField}};

// The most characters a text field of a record holds.
constexpr int kTextMax = 50;
constexpr std::int64_t kValueMax = 4294967295;

// The parts of the problem lines.
constexpr char kIntegrityLine[] = "integrity: ";
constexpr char kCannotRead[] = "cannot read";
// One read transaction: every check sees the same snapshot.
constexpr char kBeginSql[] = "BEGIN";

// What a control character of a text becomes in a line.
constexpr char kControlShown = '?';

// `text` as a line shows it: control characters replaced, so that one
// problem stays one line.
std::string ShownText(std::string text) {
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = kControlShown;
  }
  return text;
}

// A column's bytes as a line shows them; NULL shows as nothing.
std::string Shown(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::string();
  return ShownText(
      std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))));
}

// The column's text as the store compares keys: up to its first NUL; ""
// for NULL. Valid until the row's next step.
const char* KeyOf(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return text == nullptr ? "" : text;
}

bool SameKey(const char* a, const char* b) { return platform::EqualNoCase(a, b); }

// How a walk of one query ended.
enum class Walk { kDone, kDamaged, kFailed };

// Steps `statement` to its end, calling `each` for every row.
template <typename Each>
Walk WalkRows(sqlite3* db, const char* sql, Each each, int* rc) {
  sqlite3_stmt* raw = nullptr;
  *rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  while (*rc == SQLITE_OK || *rc == SQLITE_ROW) {
    *rc = sqlite3_step(statement.get());
    if (*rc == SQLITE_ROW) each(statement.get());
  }
  if (*rc == SQLITE_DONE) return Walk::kDone;
  *rc = sqlite3_extended_errcode(db);
  return (*rc & 0xFF) == SQLITE_CORRUPT ? Walk::kDamaged : Walk::kFailed;
}

// The engine's integrity check: each of its messages is a problem.
Walk CheckIntegrity(sqlite3* db, const ProblemSink& report, int* rc) {
  return WalkRows(
      db, kIntegrityCheckSql,
      [&](sqlite3_stmt* row) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        std::string message = text == nullptr ? "" : text;
        if (message == kIntegrityOk) return;
        // A message of several lines gives a problem line for each.
        std::string::size_type start = 0;
        while (start <= message.size()) {
          std::string::size_type end = message.find('\n', start);
          if (end == std::string::npos) end = message.size();
          if (end > start) report(kIntegrityLine + ShownText(message.substr(start, end - start)));
          start = end + 1;
        }
      },
      rc);
}

// The start of the lines of the row's user or alias: "user <key>: ".
std::string Head(const char* kind, sqlite3_stmt* row, int column) {
  return kind + Shown(row, column) + kAfterKey;
}

// What of a text field no import writes, after the field's name: a value
// of another type, or a NUL byte, which cuts the text the server reads;
// nullptr when it is a text without one. Its length is checked apart.
const char* TextTrouble(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return kNotAText;
  const auto* text = sqlite3_column_text(row, column);
  const int length = sqlite3_column_bytes(row, column);
  if (text != nullptr && length > 0 &&
      std::memchr(text, '\0', static_cast<std::size_t>(length)) != nullptr) {
    return kHoldsNul;
  }
  return nullptr;
}

// The words of an area that is not a blob of `size` bytes.
std::string NotItsSize(int size) {
  char words[64];
  std::snprintf(words, sizeof(words), kNotItsSize, std::to_string(size).c_str());
  return words;
}

// A user's fields, its key against the one before it, and its alias's owner.
void CheckUserRow(sqlite3_stmt* row, std::string* previous_key, const ProblemSink& report) {
  const char* key = KeyOf(row, kPhone);
  if (*previous_key == key) return;  // the same user again: one of two alias rows
  if (!previous_key->empty() && SameKey(key, previous_key->c_str())) {
    report(Head(kUserLine, row, kPhone) + kSameKeyAs + ShownText(*previous_key));
  }
  previous_key->assign(key);
  for (const TextField& field : kTextFields) {
    if (const char* trouble = TextTrouble(row, field.column)) {
      report(Head(kUserLine, row, kPhone) + field.name + trouble);
    }
    if (sqlite3_column_bytes(row, field.column) > kTextMax) {
      report(Head(kUserLine, row, kPhone) + field.name + kLongerThan);
    }
  }
  for (const NumberField& field : kNumberFields) {
    std::int64_t value = sqlite3_column_int64(row, field.column);
    if (sqlite3_column_type(row, field.column) != SQLITE_INTEGER || value < 0 ||
        value > kValueMax) {
      report(Head(kUserLine, row, kPhone) + field.name + kOutOfRange);
    }
  }
  for (const AreaField& field : kAreaFields) {
    if (sqlite3_column_type(row, field.column) != SQLITE_BLOB ||
        sqlite3_column_bytes(row, field.column) != field.size) {
      report(Head(kUserLine, row, kPhone) + field.name + NotItsSize(field.size));
    }
  }
  if (KeyOf(row, kAlias)[0] != '\0' &&
      (sqlite3_column_type(row, kAliasOwner) == SQLITE_NULL ||
       !SameKey(KeyOf(row, kAliasOwner), previous_key->c_str()))) {
    report(Head(kUserLine, row, kPhone) + kAliasWord + Shown(row, kAlias) + kNotOwnedBy +
           Shown(row, kPhone));
  }
}

// An alias's key against the one before it, and its owner's record.
void CheckAliasRow(sqlite3_stmt* row, std::string* previous_key, const ProblemSink& report) {
  const char* key = KeyOf(row, kAliasKey);
  if (*previous_key == key) return;  // the same alias again: one of two owner rows
  if (!previous_key->empty() && SameKey(key, previous_key->c_str())) {
    report(Head(kAliasLine, row, kAliasKey) + kSameKeyAs + ShownText(*previous_key));
  }
  previous_key->assign(key);
  for (const TextField& field : kAliasTextFields) {
    if (const char* trouble = TextTrouble(row, field.column)) {
      report(Head(kAliasLine, row, kAliasKey) + field.name + trouble);
    }
  }
  if (sqlite3_column_type(row, kOwnerPhone) == SQLITE_NULL) {
    report(Head(kAliasLine, row, kAliasKey) + kOwnerWord + Shown(row, kAliasPhone) + kMissing);
  } else if (!SameKey(KeyOf(row, kOwnerAlias), previous_key->c_str())) {
    report(Head(kAliasLine, row, kAliasKey) + kOwnerWord + Shown(row, kAliasPhone) +
           kNamesAlias + Shown(row, kOwnerAlias));
  }
}

}  // namespace

bool CheckStoreContents(sqlite3* db, const ProblemSink& report, int* rc) {
  *rc = SQLITE_OK;
  Walk walk = CheckIntegrity(db, report, rc);
  std::string previous_key;
  if (walk == Walk::kDone) {
    walk = WalkRows(
        db, kUsersWithAliasOwnerSql,
        [&](sqlite3_stmt* row) { CheckUserRow(row, &previous_key, report); }, rc);
  }
  if (walk == Walk::kDone) {
    previous_key.clear();
    walk = WalkRows(
        db, kAliasesWithOwnerSql,
        [&](sqlite3_stmt* row) { CheckAliasRow(row, &previous_key, report); }, rc);
  }
  if (walk == Walk::kDamaged) {
    report(kIntegrityLine + ShownText(sqlite3_errmsg(db)));
    return true;
  }
  return walk == Walk::kDone;
}

Status CheckStore(const std::string& path, const OpenOptions& options,
                  const ProblemSink& report, bool* exists) {
  *exists = false;
  LockWait wait{options.busy_wait_ms};  // outlives `db`
  Database db;
  Status status;
  if (!OpenExistingForReading(path, &wait, &db, &status, exists)) return status;
  int rc = sqlite3_exec(db.get(), kBeginSql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK || !CheckStoreContents(db.get(), report, &rc)) {
    return LastFailure(db.get(), path, kCannotRead);
  }
  return Status::Ok();
}

}  // namespace qira::store::sqlite
