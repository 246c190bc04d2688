// The table of libpq's functions, filled from the library opened at run time.
#include "store/postgresql/pg_libpq.h"

#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.h"

namespace qira::postgresql {
namespace {

constexpr char kNotFoundFormat[] = "%s not found (install %s)";
constexpr char kLacksFormat[] = "%s lacks %s (install a newer %s)";
constexpr char kNotLoadedLine[] = "qiractl: %s used before it was loaded: %s\n";

struct Loaded {
  Libpq table{};
  bool ok = false;
  std::string why;
};

std::string Reason(const char* format, const char* first, const char* second,
                   const char* third = "") {
  char line[256];
  std::snprintf(line, sizeof(line), format, first, second, third);
  return line;
}

// Finds `name` in `library` into `slot`. False when it is missing.
template <typename Function>
bool Find(void* library, const char* name, Function* slot, std::string* why) {
  *slot = reinterpret_cast<Function>(platform::LibraryFunction(library, name));
  if (*slot != nullptr) return true;
  *why = Reason(kLacksFormat, kLibpqSoname, name, kLibpqPackage);
  return false;
}

Loaded Load() {
  Loaded loaded;
  void* library = platform::OpenSystemLibrary(kLibpqSoname);
  if (library == nullptr) {
    loaded.why = Reason(kNotFoundFormat, kLibpqSoname, kLibpqPackage);
    return loaded;
  }
  Libpq& table = loaded.table;
  loaded.ok = true;
#define QIRA_LIBPQ_FIND(name) \
  loaded.ok = loaded.ok && Find(library, #name, &table.name, &loaded.why);
  QIRA_LIBPQ_FUNCTIONS(QIRA_LIBPQ_FIND)
#undef QIRA_LIBPQ_FIND
  if (!loaded.ok) loaded.table = Libpq{};
  return loaded;
}

const Loaded& TheLibrary() {
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

bool LoadLibpq(std::string* why) {
  const Loaded& loaded = TheLibrary();
  if (why != nullptr) *why = loaded.ok ? std::string() : loaded.why;
  return loaded.ok;
}

const Libpq& Pq() {
  const Loaded& loaded = TheLibrary();
  if (!loaded.ok) {
    // Never reached through the engine choice, which asks LoadLibpq first.
    std::fprintf(stderr, kNotLoadedLine, kLibpqSoname, loaded.why.c_str());
    std::abort();
  }
  return loaded.table;
}

}  // namespace qira::postgresql
