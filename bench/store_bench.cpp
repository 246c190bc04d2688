// Enumeration of the user store: the time per user should not grow with the
// number of users (each step to the next index is O(1)).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "vuraded/vuraded.h"

namespace {

// A store of `count` users in a temporary file, filled in one transaction.
class BenchStore {
 public:
  explicit BenchStore(int count) {
    path_ = (std::filesystem::temp_directory_path() /
             ("qiractl-bench-" + std::to_string(::getpid()) + "-" +
              std::to_string(count) + ".db"))
                .string();
    QIRAUseStoreFile(path_.c_str());
    QIRABeginTransaction();
    for (int i = 0; i < count; ++i) {
      UserRecord record = {};
      std::snprintf(record.phone, sizeof(record.phone), "555%07d", i);
      std::snprintf(record.alias, sizeof(record.alias), "user%d", i);
      record.value1 = static_cast<std::uint32_t>(i);
      QIRAAddUser(&record);
    }
    QIRACommitTransaction();
  }
  ~BenchStore() {
    QIRAUseStoreFile(nullptr);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_ + suffix);
    }
  }

 private:
  std::string path_;
};

void BM_EnumerateUsers(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BenchStore store(count);
  for (auto _ : state) {
    UserFileContext context;
    QIRAOpenUserFile(&context, QIRA_GENERIC_READ);
    UserRecord record;
    std::uint32_t index = 0;
    while (QIRAGetUserRecord(&context, index, &record)) ++index;
    QIRACloseUserFile(&context);
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EnumerateUsers)->Arg(1000)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_FindUserRecord(benchmark::State& state) {
  BenchStore store(static_cast<int>(state.range(0)));
  UserRecord record;
  int i = 0;
  char phone[QIRA_TEXT_SIZE];
  for (auto _ : state) {
    std::snprintf(phone, sizeof(phone), "555%07d", i++ % static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(QIRAFindUserRecord(phone, &record));
  }
}
BENCHMARK(BM_FindUserRecord)->Arg(100000);

}  // namespace
