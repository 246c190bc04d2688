// The table of libpq's functions, filled from the library opened at run time.
#include "store/postgresql/pg_libpq.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.h"
#include "store/postgresql/pg_watchdog.h"

namespace qira::postgresql {
namespace {

constexpr char kNotFoundFormat[] = "%s not found (install %s)";
constexpr char kLacksFormat[] = "%s lacks %s (install a newer %s)";
constexpr char kNotLoadedLine[] = "qiractl: %s used before it was loaded: %s\n";
constexpr std::size_t kReasonCapacity = 256;

// What the first call found. Trivially destructible, with its reason in a
// buffer of its own: asking it (as -version does) neither allocates nor
// leaves a destructor to run at exit.
struct Loaded {
  Libpq table{};   // the watched calls in place of the waiting ones
  Libpq direct{};  // the library's own functions
  bool ok = false;
  char why[kReasonCapacity] = {};
};

// The functions -version runs are [[gnu::hot]]: their code sits beside main's
// (BuildEngines in store_choice.cpp says why).

// Finds `name` in `library` into `slot`. False when it is missing.
template <typename Function>
[[gnu::hot]] bool Find(void* library, const char* name, Function* slot, Loaded* loaded) {
  *slot = reinterpret_cast<Function>(platform::LibraryFunction(library, name));
  if (*slot != nullptr) return true;
  std::snprintf(loaded->why, sizeof(loaded->why), kLacksFormat, kLibpqSoname, name, kLibpqPackage);
  return false;
}

const Loaded& TheLibrary();

// The library's own function behind a watched member.
const Libpq& Direct() { return TheLibrary().direct; }

// A call of a waiting function, armed for its whole length.
template <auto kMember, typename Function>
struct WatchedCall;
template <auto kMember, typename Return, typename... Arguments>
struct WatchedCall<kMember, Return (*)(PGconn*, Arguments...)> {
  static Return Call(PGconn* connection, Arguments... arguments) {
    WaitOnServer wait(connection);
    return (Direct().*kMember)(connection, arguments...);
  }
};

// PQgetResult waits only while the connection is busy.
PGresult* WatchedGetResult(PGconn* connection) {
  if (connection == nullptr || Direct().PQisBusy(connection) == 0) {
    return Direct().PQgetResult(connection);
  }
  WaitOnServer wait(connection);
  return Direct().PQgetResult(connection);
}

// PQgetCopyData waits only when no whole row has arrived: a row already
// read costs no arming.
int WatchedGetCopyData(PGconn* connection, char** buffer, int async) {
  if (async != 0 || connection == nullptr) {
    return Direct().PQgetCopyData(connection, buffer, async);
  }
  const int got = Direct().PQgetCopyData(connection, buffer, 1);
  if (got != 0) return got;
  WaitOnServer wait(connection);
  return Direct().PQgetCopyData(connection, buffer, 0);
}

// PQfinish may send a last message.
void WatchedFinish(PGconn* connection) {
  WaitOnServer wait(connection);
  ForgetConnection(connection);
  Direct().PQfinish(connection);
}

// Puts the watched calls in `table` in place of the waiting functions.
void Watch(Libpq* table) {
#define QIRA_LIBPQ_WATCH(name) \
  table->name = &WatchedCall<&Libpq::name, decltype(&::name)>::Call;
  QIRA_LIBPQ_WAITING_FUNCTIONS(QIRA_LIBPQ_WATCH)
#undef QIRA_LIBPQ_WATCH
  table->PQgetResult = &WatchedGetResult;
  table->PQgetCopyData = &WatchedGetCopyData;
  table->PQfinish = &WatchedFinish;
}

[[gnu::hot]] Loaded Load() {
  Loaded loaded;
  void* library = platform::OpenSystemLibrary(kLibpqSoname);
  if (library == nullptr) {
    std::snprintf(loaded.why, sizeof(loaded.why), kNotFoundFormat, kLibpqSoname, kLibpqPackage);
    return loaded;
  }
  Libpq& table = loaded.table;
  loaded.ok = true;
#define QIRA_LIBPQ_FIND(name) \
  loaded.ok = loaded.ok && Find(library, #name, &table.name, &loaded);
  QIRA_LIBPQ_FUNCTIONS(QIRA_LIBPQ_FIND)
#undef QIRA_LIBPQ_FIND
  if (!loaded.ok) {
    loaded.table = Libpq{};
    return loaded;
  }
  loaded.direct = table;
  Watch(&table);
  return loaded;
}

[[gnu::hot]] const Loaded& TheLibrary() {
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

[[gnu::hot]] bool LoadLibpq(std::string* why) {
  const Loaded& loaded = TheLibrary();
  if (why != nullptr) why->assign(loaded.ok ? "" : loaded.why);
  return loaded.ok;
}

const Libpq& Pq() {
  const Loaded& loaded = TheLibrary();
  if (!loaded.ok) {
    // Never reached through the engine choice, which asks LoadLibpq first.
    std::fprintf(stderr, kNotLoadedLine, kLibpqSoname, loaded.why);
    std::abort();
  }
  return loaded.table;
}

}  // namespace qira::postgresql
