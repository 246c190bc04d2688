// The per-line work of the import that does not touch the store: reading a
// line from the file and parsing it.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "import/line_parser.h"
#include "import/line_reader.h"

namespace {

constexpr char kLine[] = "M,5551234,\"robert,jr\",Main office,Floor 3,10,25";

void BM_ParseImportLine(benchmark::State& state) {
  char line[sizeof(kLine)];
  for (auto _ : state) {
    std::memcpy(line, kLine, sizeof(kLine));
    qira::ImportRequest request = qira::ParseImportLine(line);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_ParseImportLine);

void BM_ReadImportLine(benchmark::State& state) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("qiractl-bench-" + std::to_string(::getpid()) + ".csv"))
                         .string();
  const int lines = 10000;
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < lines; ++i) out << kLine << "\r\n";
  }
  char out[qira::kLineCapacity];
  for (auto _ : state) {
    qira::platform::File file = qira::platform::OpenExistingFile(path.c_str());
    while (qira::ReadImportLine(file, out, sizeof(out)) == qira::LineRead::kLine) {
    }
  }
  state.SetItemsProcessed(state.iterations() * lines);
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadImportLine)->Unit(benchmark::kMillisecond);

}  // namespace
