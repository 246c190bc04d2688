// SQL run on a store's database file behind the store's back, for the SQLite
// engine's tests (and the restore's onto PostgreSQL) that damage a store or
// a backup, or read one, with a connection of their own.
#ifndef QIRA_TESTS_STORE_SQL_H_
#define QIRA_TESTS_STORE_SQL_H_

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace qira::testing {

// Runs `sql` on the database file at `path` with a connection of its own;
// a fatal test failure naming `sql` and the engine's message when it fails.
inline void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error == nullptr ? "" : error;
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

// One text value of a query on the database file at `path`, read-only;
// "(failed)" when the file cannot be opened or the query gives no row.
inline std::string QueryText(const std::string& path, const char* sql) {
  std::string value = "(failed)";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      value = text == nullptr ? "" : reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// Lets rows in that the key's fold would refuse, by taking the fold off the
// key of `table` ("users" or "aliases", whose key column is `column`) for
// the time of `sql`.
inline std::string WithoutKeyFold(const char* table, const char* column, const std::string& sql) {
  std::string folded = std::string(column) + " TEXT NOT NULL PRIMARY KEY COLLATE NOCASE";
  std::string unfolded = std::string(column) + " TEXT NOT NULL PRIMARY KEY";
  auto set_sql = [&](const std::string& from, const std::string& to) {
    return std::string("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = "
                       "replace(sql, '") + from + "', '" + to + "') WHERE name = '" + table +
           "'; PRAGMA writable_schema=OFF;";
  };
  // The schema is read again by a new connection: one for each step.
  return set_sql(folded, unfolded) + "\x1f" + sql + "\x1f" + set_sql(unfolded, folded);
}

// Runs the steps of `script` (separated by \x1f), each on a new connection.
inline void RunSteps(const std::string& path, const std::string& script) {
  std::string::size_type start = 0;
  while (start <= script.size()) {
    std::string::size_type end = script.find('\x1f', start);
    if (end == std::string::npos) end = script.size();
    RunSql(path, script.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace qira::testing

#endif  // QIRA_TESTS_STORE_SQL_H_
