// The engines that the store's interface tests run against: the in-memory
// fake and the SQLite engine, and, in the tests that run on a throwaway
// PostgreSQL server (QIRA_TEST_WITH_POSTGRES), the PostgreSQL engine. A new
// engine joins them by one more entry.
#ifndef QIRA_TESTS_STORE_ENGINES_H_
#define QIRA_TESTS_STORE_ENGINES_H_

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "fake_user_store.h"
#include "store/store.h"
#include "test_support.h"
#if QIRA_TEST_WITH_POSTGRES
#include "postgres_test_support.h"
#endif

namespace qira::testing {

// An engine under test: opens the store kept in `dir` (which outlives it),
// empty at first. Opening the same `dir` again gives the same store, as a
// later process would see it (an engine that keeps nothing gives a new,
// empty one: `keeps` is false).
struct Engine {
  const char* name;
  bool keeps;
  std::function<std::unique_ptr<store::UserStore>(const TempDir& dir)> open;
};

inline void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

inline std::vector<Engine> StoreEngines() {
  return {
      {"fake", false,
       [](const TempDir&) -> std::unique_ptr<store::UserStore> {
         return std::make_unique<FakeUserStore>();
       }},
      {"sqlite", true,
       [](const TempDir& dir) { return OpenStoreAt(dir.File("QIRAUSERS.DB")); }},
#if QIRA_TEST_WITH_POSTGRES
      {"postgresql", true,
       [](const TempDir& dir) { return OpenPostgresStoreFor(dir.path()); }},
#endif
  };
}

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param.name;
}

}  // namespace qira::testing

#endif  // QIRA_TESTS_STORE_ENGINES_H_
