// The per-line work of the import that does not touch the store: reading a
// line from the file and parsing it. The readers read a file of a million
// lines: ReadImportLine against the block reader.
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

// An import file of a million lines, written once and removed at exit.
class MillionLineFile {
 public:
  static constexpr int kLines = 1000000;

  MillionLineFile()
      : path_((std::filesystem::temp_directory_path() /
               ("qiractl-bench-" + std::to_string(::getpid()) + ".csv"))
                  .string()) {
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << kLine << "\r\n";
  }
  ~MillionLineFile() { std::filesystem::remove(path_); }

  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

const MillionLineFile& TheMillionLineFile() {
  static const MillionLineFile file;
  return file;
}

// One read and two position changes per line.
void BM_ReadImportLine(benchmark::State& state) {
  const MillionLineFile& lines = TheMillionLineFile();
  char out[qira::kLineCapacity];
  for (auto _ : state) {
    qira::platform::File file = qira::platform::OpenExistingFile(lines.path());
    int read = 0;
    while (qira::ReadImportLine(file, out, sizeof(out)) == qira::LineRead::kLine) ++read;
    if (read != MillionLineFile::kLines) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * MillionLineFile::kLines);
}
BENCHMARK(BM_ReadImportLine)->Unit(benchmark::kMillisecond);

// One read per block; the argument is the block size.
void BM_ImportLineReader(benchmark::State& state) {
  const MillionLineFile& lines = TheMillionLineFile();
  char out[qira::kLineCapacity];
  for (auto _ : state) {
    qira::platform::File file = qira::platform::OpenExistingFile(lines.path());
    qira::ImportLineReader reader(file, 0, static_cast<std::size_t>(state.range(0)));
    int read = 0;
    while (reader.ReadLine(out, sizeof(out)) == qira::LineRead::kLine) ++read;
    if (read != MillionLineFile::kLines) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * MillionLineFile::kLines);
}
BENCHMARK(BM_ImportLineReader)
    ->Arg(4096)
    ->Arg(qira::kImportBlockSize)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
