// The table of libpq's functions, filled from the library opened at run time.
#include "store/postgresql/pg_libpq.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.h"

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
  Libpq table{};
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
  if (!loaded.ok) loaded.table = Libpq{};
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
