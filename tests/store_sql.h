// SQL run on a store's database file behind the store's back, for the SQLite
// engine's tests that damage a store or a backup, or read one, with a
// connection of their own.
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

}  // namespace qira::testing

#endif  // QIRA_TESTS_STORE_SQL_H_
