// The PostgreSQL engine's connection and its failures as status values.
#include "store/postgresql/pg_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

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

std::string ConnectionErrorText(PGconn* connection) {
  if (connection == nullptr) return kConnectionLostMessage;
  return OneLine(Pq().PQerrorMessage(connection));
}

ConninfoCheck CheckConninfo(const std::string& conninfo) {
  ConninfoCheck check;
  char* raw_error = nullptr;
  ConninfoOptions options(Pq().PQconninfoParse(conninfo.c_str(), &raw_error));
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
  Connection connection(Pq().PQconnectdbParams(keywords, values, 1));
  if (!connection) {
    return Failure(StatusCode::kIoError, options.label, kCannotConnect, kOutOfMemory);
  }
  if (Pq().PQstatus(connection.get()) != CONNECTION_OK) {
    return Failure(StatusCode::kUnusable, options.label, kCannotConnect,
                   ConnectionErrorText(connection.get()));
  }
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
  *out = std::move(connection);
  return Status();
}

}  // namespace qira::postgresql
