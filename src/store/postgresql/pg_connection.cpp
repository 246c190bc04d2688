// The PostgreSQL engine's connection and its failures as status values.
#include "store/postgresql/pg_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace qira::postgresql {
namespace {

// The texts of a record cross the connection as single bytes.
constexpr char kClientEncoding[] = "LATIN1";
// Server encodings that keep every byte of such a text.
constexpr const char* kUsableEncodings[] = {"UTF8", "LATIN1", "SQL_ASCII"};
constexpr char kApplicationName[] = "qiractl";
// A connection attempt that gets no answer ends after this many seconds,
// unless the connection string says otherwise.
constexpr char kConnectTimeoutSeconds[] = "10";

constexpr char kCannotConnect[] = "cannot connect";
constexpr char kOtherEncoding[] =
    "the database's encoding is %s; the store needs UTF8, LATIN1 or SQL_ASCII, "
    "which keep every byte of a text";
constexpr char kNoClientEncoding[] = "the server does not take client_encoding LATIN1";
constexpr char kOutOfMemory[] = "out of memory";

// The first statement of every session: no schema is searched for
// functions, operators or tables (pg_catalog's alone are found).
constexpr char kEmptySearchPathSql[] = "SELECT pg_catalog.set_config('search_path', '', false)";
// The schema that holds the store when the connection's options name none.
constexpr char kDefaultStoreSchema[] = "public";
// The connection keyword and the setting in it that name the schema.
constexpr char kOptionsKeyword[] = "options";
constexpr char kSearchPathSetting[] = "search_path";

// The server's words when it gave none, and the note on a missing right.
constexpr char kNoServerMessage[] = "the server gave no reason";
constexpr char kConnectionLostMessage[] = "the connection to the server was lost";
constexpr char kMissingRightNote[] = " (the database role lacks this right)";

// Makes a multi-line text of libpq one line: line ends and tabs become
// single spaces, and the ends are trimmed.
std::string OneLine(const char* text) {
  std::string line;
  bool space = false;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += c;
  }
  return line;
}

// The words of a connection's options as the server splits them: spaces
// separate, a backslash keeps the character after it.
std::vector<std::string> OptionWords(const std::string& options) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    char c = options[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '\\' && i + 1 < options.size()) c = options[++i];
    word += c;
    in_word = true;
  }
  if (in_word) words.push_back(word);
  return words;
}

// The value of the last search_path the options set (-c name=value,
// -cname=value or --name=value; a name's dashes are underscores, its case
// does not count), as the server takes them; empty when none.
std::string SearchPathInOptions(const std::string& options) {
  std::vector<std::string> words = OptionWords(options);
  std::string value;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string setting;
    const std::string& word = words[i];
    if (word == "-c" && i + 1 < words.size()) {
      setting = words[++i];
    } else if (word.rfind("-c", 0) == 0 && word.size() > 2) {
      setting = word.substr(2);
    } else if (word.rfind("--", 0) == 0) {
      setting = word.substr(2);
    } else {
      continue;
    }
    std::size_t equals = setting.find('=');
    if (equals == std::string::npos) continue;
    std::string name = setting.substr(0, equals);
    for (char& c : name) {
      if (c == '-') c = '_';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == kSearchPathSetting) value = setting.substr(equals + 1);
  }
  return value;
}

// The first name of a search_path's value, as the server reads it: spaces
// around it skipped, a quoted name taken as it is ("" for a quote), a
// plain one in lower case; empty when there is none.
std::string FirstSchemaOf(const std::string& path) {
  std::size_t at = path.find_first_not_of(" \t\n\r");
  if (at == std::string::npos) return "";
  std::string name;
  if (path[at] == '"') {
    for (++at; at < path.size(); ++at) {
      if (path[at] == '"') {
        if (at + 1 < path.size() && path[at + 1] == '"') {
          name += '"';
          ++at;
          continue;
        }
        return name;
      }
      name += path[at];
    }
    return "";  // no closing quote: the server refuses such a path
  }
  for (; at < path.size() && path[at] != ',' && path[at] != ' ' && path[at] != '\t'; ++at) {
    char c = path[at];
    name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

// Sets the session's search_path empty: the first statement of a session.
Status UseEmptySearchPath(PGconn* connection, const std::string& label) {
  Result result(PQexec(connection, kEmptySearchPathSql));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(connection, result.get(), label, kCannotConnect);
  }
  return Status();
}

bool HasClass(const char* sqlstate, const char* state_class) {
  return std::strncmp(sqlstate, state_class, 2) == 0;
}

}  // namespace

Status Failure(StatusCode code, const std::string& label, const char* what,
               const std::string& why) {
  return Status(code, store::StoreReason(label, what, why));
}

StatusCode StatusCodeOfSqlState(const char* sqlstate) {
  if (sqlstate == nullptr || std::strlen(sqlstate) != 5) return StatusCode::kIoError;
  // Waits that ended: a lock past lock_timeout, a serialization failure, a
  // deadlock, a cancelled statement, a server out of connections.
  if (std::strcmp(sqlstate, "55P03") == 0 || std::strcmp(sqlstate, "40001") == 0 ||
      std::strcmp(sqlstate, "40P01") == 0 || std::strcmp(sqlstate, "57014") == 0 ||
      std::strcmp(sqlstate, "53300") == 0) {
    return StatusCode::kBusy;
  }
  if (std::strcmp(sqlstate, "53100") == 0) return StatusCode::kFull;
  // Integrity violations, data exceptions and limits: this write alone.
  if (HasClass(sqlstate, "23") || HasClass(sqlstate, "22") || HasClass(sqlstate, "54")) {
    return StatusCode::kRefused;
  }
  if (std::strcmp(sqlstate, "XX001") == 0 || std::strcmp(sqlstate, "XX002") == 0) {
    return StatusCode::kCorrupt;
  }
  // No right (42501), an object that is not there or not as expected
  // (class 42), a login refused (28), no such database (3D), a read-only
  // database or standby (25006), a feature the server lacks (0A).
  if (HasClass(sqlstate, "42") || HasClass(sqlstate, "28") || HasClass(sqlstate, "3D") ||
      HasClass(sqlstate, "0A") || std::strcmp(sqlstate, "25006") == 0) {
    return StatusCode::kUnusable;
  }
  return StatusCode::kIoError;
}

bool ConnectionLost(PGconn* connection, const PGresult* result) {
  if (connection == nullptr || PQstatus(connection) == CONNECTION_BAD) return true;
  if (result == nullptr) return true;
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (sqlstate == nullptr) {
    // libpq's own errors carry no SQLSTATE: a broken socket among them.
    return PQresultStatus(result) == PGRES_FATAL_ERROR;
  }
  // A connection the server ended: shut down, crashed, or refused now.
  return HasClass(sqlstate, "08") || std::strcmp(sqlstate, "57P01") == 0 ||
         std::strcmp(sqlstate, "57P02") == 0 || std::strcmp(sqlstate, "57P03") == 0;
}

Status StatusOfResult(PGconn* connection, const PGresult* result,
                      const std::string& label, const char* what) {
  if (ConnectionLost(connection, result)) {
    std::string why = ConnectionErrorText(connection);
    return Failure(StatusCode::kIoError, label, what, why.empty() ? kConnectionLostMessage : why);
  }
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::string why = message != nullptr ? OneLine(message) : kNoServerMessage;
  StatusCode code = StatusCodeOfSqlState(sqlstate);
  if (sqlstate != nullptr && std::strcmp(sqlstate, "42501") == 0) why += kMissingRightNote;
  return Failure(code, label, what, why);
}

std::string FillIn(const char* format, const std::string& value) {
  return FillIn(format, {value});
}

std::string FillIn(const char* format, std::initializer_list<std::string> values) {
  // One pass: a value that holds "%s" itself is never filled in.
  std::string text;
  auto value = values.begin();
  for (const char* at = format; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == 's' && value != values.end()) {
      text += *value++;
      ++at;
    } else {
      text += *at;
    }
  }
  return text;
}

std::string ConnectionErrorText(PGconn* connection) {
  if (connection == nullptr) return kConnectionLostMessage;
  return OneLine(PQerrorMessage(connection));
}

ConninfoCheck CheckConninfo(const std::string& conninfo) {
  ConninfoCheck check;
  char* raw_error = nullptr;
  ConninfoOptions options(PQconninfoParse(conninfo.c_str(), &raw_error));
  LibpqText error(raw_error);
  if (!options) {
    if (error) {
      // The parser's words, one line.
      std::string text = error.get();
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      std::replace(text.begin(), text.end(), '\n', ' ');
      check.error = text;
    }
    return check;
  }
  check.valid = true;
  for (PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0') {
      check.has_password = true;
    }
  }
  return check;
}

Status ConnectTo(const Options& options, Connection* out) {
  // Later words win: the connection string may set its own timeout, never
  // the encoding.
  const char* keywords[] = {"connect_timeout", "dbname", "client_encoding",
                            "fallback_application_name", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, options.conninfo.c_str(),
                          kClientEncoding, kApplicationName, nullptr};
  Connection connection(PQconnectdbParams(keywords, values, 1));
  if (!connection) {
    return Failure(StatusCode::kIoError, options.label, kCannotConnect, kOutOfMemory);
  }
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return Failure(StatusCode::kUnusable, options.label, kCannotConnect,
                   ConnectionErrorText(connection.get()));
  }
  Status path = UseEmptySearchPath(connection.get(), options.label);
  if (!path.ok()) return path;
  const char* encoding = PQparameterStatus(connection.get(), "server_encoding");
  if (encoding == nullptr) encoding = "";
  bool usable = std::any_of(std::begin(kUsableEncodings), std::end(kUsableEncodings),
                            [&](const char* name) { return std::strcmp(name, encoding) == 0; });
  if (!usable) {
    return Failure(StatusCode::kUnusable, options.label, kCannotUse,
                   FillIn(kOtherEncoding, encoding));
  }
  const char* client = PQparameterStatus(connection.get(), "client_encoding");
  if ((client == nullptr || std::strcmp(client, kClientEncoding) != 0) &&
      PQsetClientEncoding(connection.get(), kClientEncoding) != 0) {
    return Failure(StatusCode::kUnusable, options.label, kCannotUse, kNoClientEncoding);
  }
  *out = std::move(connection);
  return Status();
}

std::string StoreSchema(PGconn* connection) {
  std::string schema;
  ConninfoOptions used(PQconninfo(connection));
  for (PQconninfoOption* option = used.get(); option && option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, kOptionsKeyword) == 0 && option->val != nullptr) {
      schema = FirstSchemaOf(SearchPathInOptions(option->val));
    }
  }
  return schema.empty() ? kDefaultStoreSchema : schema;
}

std::string InStoreSchema(PGconn* connection, const char* sql) {
  std::string schema = StoreSchema(connection);
  LibpqText quoted(PQescapeIdentifier(connection, schema.data(), schema.size()));
  std::string name = quoted ? std::string(quoted.get()) : std::string();
  std::string text = sql;
  const std::size_t length = std::strlen(kSchemaPlaceholder);
  for (std::size_t at = text.find(kSchemaPlaceholder); at != std::string::npos;
       at = text.find(kSchemaPlaceholder, at + name.size())) {
    text.replace(at, length, name);
  }
  return text;
}

}  // namespace qira::postgresql
