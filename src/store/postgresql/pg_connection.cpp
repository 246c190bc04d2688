// The PostgreSQL engine's connection and its failures as status values.
#include "store/postgresql/pg_connection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

namespace qira::postgresql {
namespace {

// The texts of a record cross the connection as single bytes.
constexpr char kClientEncoding[] = "LATIN1";
// Server encodings that keep every byte of such a text.
constexpr const char* kUsableEncodings[] = {"UTF8", "LATIN1", "SQL_ASCII"};

// The connection keywords of the bounds (Bounds).
constexpr char kConnectTimeout[] = "connect_timeout";
constexpr char kKeepalivesIdle[] = "keepalives_idle";
constexpr char kKeepalivesInterval[] = "keepalives_interval";
constexpr char kKeepalivesCount[] = "keepalives_count";
constexpr char kTcpUserTimeout[] = "tcp_user_timeout";
constexpr char kServiceKeyword[] = "service";
// Where libpq finds a service's keywords.
constexpr char kServiceVariable[] = "PGSERVICE";
constexpr char kServiceFileVariable[] = "PGSERVICEFILE";
constexpr char kSystemConfigVariable[] = "PGSYSCONFDIR";
constexpr char kHomeVariable[] = "HOME";
constexpr char kUserServiceFile[] = "/.pg_service.conf";
constexpr char kSystemServiceFile[] = "/pg_service.conf";

// The server's side of the bounds, for this session, where the role's or
// database's settings leave them at the server's default (0); the check
// for a vanished client only on servers that have it (version 14 on).
constexpr char kServerKeepalivesSql[] =
    "SELECT CASE WHEN pg_catalog.current_setting('tcp_keepalives_idle') = '0'"
    " THEN pg_catalog.set_config('tcp_keepalives_idle', $1, false) END,"
    " CASE WHEN pg_catalog.current_setting('tcp_keepalives_interval') = '0'"
    " THEN pg_catalog.set_config('tcp_keepalives_interval', $2, false) END,"
    " CASE WHEN pg_catalog.current_setting('tcp_keepalives_count') = '0'"
    " THEN pg_catalog.set_config('tcp_keepalives_count', $3, false) END";
constexpr char kServerClientCheckSql[] =
    "SELECT CASE WHEN pg_catalog.current_setting('client_connection_check_interval') = '0'"
    " THEN pg_catalog.set_config('client_connection_check_interval', $1, false) END";
constexpr int kClientCheckVersion = 140000;
constexpr char kCannotBound[] = "cannot set the connection's bounds";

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

// What a control byte of a server's or libpq's text is shown as.
constexpr char kShownControlByte = '?';

// Makes a multi-line text of libpq or the server one line fit to show:
// line ends and tabs become single spaces, the ends are trimmed, and every
// other byte below 0x20 and 0x7F becomes '?'.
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
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7F ? kShownControlByte : c;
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
  Result result(Pq().PQexec(connection, kEmptySearchPathSql));
  if (Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(connection, result.get(), label, kCannotConnect);
  }
  return Status();
}

// A quoted part of a parse error that names no keyword is shown as where
// it starts in the connection string (counted from 1), never as its text:
// it may be part of a password.
constexpr char kQuotedPosition[] = "the text at character %s";
constexpr char kQuotedElsewhere[] = "a part of it";

bool IsConnectionKeyword(const std::string& word) {
  ConninfoOptions defaults(Pq().PQconndefaults());
  if (!defaults) return false;
  for (PQconninfoOption* option = defaults.get(); option->keyword != nullptr; ++option) {
    if (word == option->keyword) return true;
  }
  return false;
}

// libpq's parse error for `conninfo` as one line, each quoted part that is
// neither a keyword nor a single mark replaced by its position.
std::string ParseErrorText(const std::string& conninfo, const char* error) {
  std::string text;
  for (const char* p = error; *p != '\0'; ++p) {
    const char* end = *p == '"' ? std::strchr(p + 1, '"') : nullptr;
    if (end == nullptr) {
      text += *p;
      continue;
    }
    const std::string quoted(p + 1, end);
    const bool mark = quoted.size() == 1 && std::ispunct(static_cast<unsigned char>(quoted[0]));
    if (mark || IsConnectionKeyword(quoted)) {
      text += '"' + quoted + '"';
    } else {
      const std::size_t at = quoted.empty() ? std::string::npos : conninfo.find(quoted);
      text += at == std::string::npos ? std::string(kQuotedElsewhere)
                                      : FillIn(kQuotedPosition, std::to_string(at + 1));
    }
    p = end;
  }
  return OneLine(text.c_str());
}

const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Adds to `set` the keywords that the section `service` of the service
// file at `path` sets; true when the file has that section.
bool ReadServiceFile(const std::string& path, const std::string& service,
                     std::set<std::string>* set) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  bool inside = false;
  bool found = false;
  while (std::getline(file, line)) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    std::string text = line.substr(first, last - first + 1);
    if (text.front() == '[') {
      if (found) break;
      inside = text == "[" + service + "]";
      found = inside;
      continue;
    }
    const std::size_t equals = text.find('=');
    if (!inside || equals == std::string::npos) continue;
    std::string keyword = text.substr(0, equals);
    while (!keyword.empty() && (keyword.back() == ' ' || keyword.back() == '\t')) {
      keyword.pop_back();
    }
    set->insert(keyword);
  }
  return found;
}

// The keywords that the service named by `service` sets, as libpq finds
// it: the user's service file first, else the system's.
void AddServiceKeywords(const std::string& service, std::set<std::string>* set) {
  std::string user_file;
  if (const char* file = Environment(kServiceFileVariable)) {
    user_file = file;
  } else if (const char* home = Environment(kHomeVariable)) {
    user_file = std::string(home) + kUserServiceFile;
  }
  if (!user_file.empty() && ReadServiceFile(user_file, service, set)) return;
  if (const char* directory = Environment(kSystemConfigVariable)) {
    ReadServiceFile(std::string(directory) + kSystemServiceFile, service, set);
  }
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
  if (connection == nullptr || Pq().PQstatus(connection) == CONNECTION_BAD) return true;
  if (result == nullptr) return true;
  const char* sqlstate = Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (sqlstate == nullptr) {
    // libpq's own errors carry no SQLSTATE: a broken socket among them.
    return Pq().PQresultStatus(result) == PGRES_FATAL_ERROR;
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
  const char* sqlstate = Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* message = Pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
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

std::string ShownText(const char* text) { return OneLine(text); }

std::string ConnectionErrorText(PGconn* connection) {
  if (connection == nullptr) return kConnectionLostMessage;
  if (DroppedForNoAnswer(connection)) return NoAnswerText(connection);
  return OneLine(Pq().PQerrorMessage(connection));
}

std::string LostBeforeCommitText(PGconn* connection) {
  static constexpr char kNothingOfItStored[] = "; nothing of the transaction is stored";
  if (connection == nullptr || !DroppedForNoAnswer(connection)) return kLostBeforeCommit;
  return NoAnswerText(connection) + kNothingOfItStored;
}

ConninfoCheck CheckConninfo(const std::string& conninfo) {
  ConninfoCheck check;
  char* raw_error = nullptr;
  ConninfoOptions options(Pq().PQconninfoParse(conninfo.c_str(), &raw_error));
  LibpqText error(raw_error);
  if (!options) {
    // The parser's words, one line, naming no text of the string.
    if (error) check.error = ParseErrorText(conninfo, error.get());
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

Status BoundServerSide(PGconn* connection, const Options& options) {
  const Bounds& bounds = options.bounds;
  const std::string idle = std::to_string(bounds.keepalives_idle_s);
  const std::string interval = std::to_string(bounds.keepalives_interval_s);
  const std::string count = std::to_string(bounds.keepalives_count);
  const char* keepalives[] = {idle.c_str(), interval.c_str(), count.c_str()};
  Result set(Pq().PQexecParams(connection, kServerKeepalivesSql, 3, nullptr, keepalives, nullptr,
                          nullptr, 0));
  if (Pq().PQresultStatus(set.get()) != PGRES_TUPLES_OK) {
    return StatusOfResult(connection, set.get(), options.label, kCannotBound);
  }
  if (Pq().PQserverVersion(connection) < kClientCheckVersion) return Status();
  const std::string check = std::to_string(bounds.client_check_interval_ms);
  const char* checks[] = {check.c_str()};
  set.reset(Pq().PQexecParams(connection, kServerClientCheckSql, 1, nullptr, checks, nullptr,
                         nullptr, 0));
  // A server whose system cannot check refuses the setting: it goes without.
  if (Pq().PQresultStatus(set.get()) != PGRES_TUPLES_OK && ConnectionLost(connection, set.get())) {
    return StatusOfResult(connection, set.get(), options.label, kCannotBound);
  }
  return Status();
}

std::vector<ConnectionWord> BoundsToAdd(const std::string& conninfo, const Bounds& bounds) {
  std::set<std::string> set;
  std::string service;
  ConninfoOptions parsed(Pq().PQconninfoParse(conninfo.c_str(), nullptr));
  if (parsed) {
    for (PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
      if (option->val == nullptr) continue;
      set.insert(option->keyword);
      if (std::strcmp(option->keyword, kServiceKeyword) == 0) service = option->val;
    }
  }
  // The environment, and what libpq takes from it by default (a service
  // named in PGSERVICE included).
  ConninfoOptions defaults(Pq().PQconndefaults());
  if (defaults) {
    for (PQconninfoOption* option = defaults.get(); option->keyword != nullptr; ++option) {
      if ((option->envvar != nullptr && Environment(option->envvar) != nullptr) ||
          (option->val != nullptr && option->val[0] != '\0' && option->compiled == nullptr)) {
        set.insert(option->keyword);
      }
    }
  }
  if (service.empty() && Environment(kServiceVariable) != nullptr) {
    service = Environment(kServiceVariable);
  }
  if (!service.empty()) AddServiceKeywords(service, &set);
  std::vector<ConnectionWord> words;
  auto add = [&](const char* keyword, int value) {
    if (set.count(keyword) == 0) words.push_back({keyword, std::to_string(value)});
  };
  add(kConnectTimeout, bounds.connect_timeout_s);
  add(kKeepalivesIdle, bounds.keepalives_idle_s);
  add(kKeepalivesInterval, bounds.keepalives_interval_s);
  add(kKeepalivesCount, bounds.keepalives_count);
  // libpq takes the keyword on every system and uses it where the system
  // has the socket option (Linux).
  add(kTcpUserTimeout, bounds.tcp_user_timeout_ms);
  return words;
}

Status ConnectTo(const Options& options, Connection* out) {
  // Later words win: the bounds come first, so that the connection string
  // may set its own; it never sets the encoding.
  std::vector<ConnectionWord> bounds = BoundsToAdd(options.conninfo, options.bounds);
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const ConnectionWord& word : bounds) {
    keywords.push_back(word.keyword.c_str());
    values.push_back(word.value.c_str());
  }
  const char* const fixed_keywords[] = {"dbname", "client_encoding",
                                        "fallback_application_name"};
  const char* const fixed_values[] = {options.conninfo.c_str(), kClientEncoding,
                                      options.application_name.c_str()};
  keywords.insert(keywords.end(), std::begin(fixed_keywords), std::end(fixed_keywords));
  values.insert(values.end(), std::begin(fixed_values), std::end(fixed_values));
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  Connection connection(Pq().PQconnectdbParams(keywords.data(), values.data(), 1));
  if (!connection) {
    return Failure(StatusCode::kIoError, options.label, kCannotConnect, kOutOfMemory);
  }
  // From the first statement on, every wait on the server has its deadline.
  WatchConnection(connection.get(), ReplyDeadline(options.bounds.reply));
  if (Pq().PQstatus(connection.get()) != CONNECTION_OK) {
    return Failure(StatusCode::kUnusable, options.label, kCannotConnect,
                   ConnectionErrorText(connection.get()));
  }
  Status path = UseEmptySearchPath(connection.get(), options.label);
  if (!path.ok()) return path;
  const char* encoding = Pq().PQparameterStatus(connection.get(), "server_encoding");
  if (encoding == nullptr) encoding = "";
  bool usable = std::any_of(std::begin(kUsableEncodings), std::end(kUsableEncodings),
                            [&](const char* name) { return std::strcmp(name, encoding) == 0; });
  if (!usable) {
    return Failure(StatusCode::kUnusable, options.label, kCannotUse,
                   FillIn(kOtherEncoding, encoding));
  }
  const char* client = Pq().PQparameterStatus(connection.get(), "client_encoding");
  if ((client == nullptr || std::strcmp(client, kClientEncoding) != 0) &&
      Pq().PQsetClientEncoding(connection.get(), kClientEncoding) != 0) {
    return Failure(StatusCode::kUnusable, options.label, kCannotUse, kNoClientEncoding);
  }
  Status status = BoundServerSide(connection.get(), options);
  if (!status.ok()) return status;
  *out = std::move(connection);
  return Status();
}

std::string StoreSchema(PGconn* connection) {
  std::string schema;
  ConninfoOptions used(Pq().PQconninfo(connection));
  for (PQconninfoOption* option = used.get(); option && option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, kOptionsKeyword) == 0 && option->val != nullptr) {
      schema = FirstSchemaOf(SearchPathInOptions(option->val));
    }
  }
  return schema.empty() ? kDefaultStoreSchema : schema;
}

std::string InStoreSchema(PGconn* connection, const char* sql) {
  std::string schema = StoreSchema(connection);
  LibpqText quoted(Pq().PQescapeIdentifier(connection, schema.data(), schema.size()));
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
