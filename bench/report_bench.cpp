// The quota report's text: one year of dense counters (four days in five with
// messages, as scripts/bench writes them) turned into day lines and month
// totals, by the report's writer and by printf with the same formats, into
// an output file on the null device.
#include <cstdint>

#include <benchmark/benchmark.h>

#include "platform/file.h"
#include "reports/quota_report.h"

namespace {

constexpr char kNullDevice[] = "/dev/null";
constexpr int kYear = 2025;
constexpr std::string_view kMonthNames[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

qira::QuotaCounters DenseCounters() {
  qira::QuotaCounters counters{};
  for (std::size_t day = 0; day < counters.size(); ++day) {
    counters[day] = day % 5 == 4 ? 0 : static_cast<std::uint32_t>((day * 31 + 17) % 5000 + 1);
  }
  return counters;
}

// Day lines and month totals that one year of DenseCounters gives.
std::int64_t DenseYearLines() {
  qira::QuotaCounters counters = DenseCounters();
  std::int64_t lines = 0;
  for (int day = 0; day < 365; ++day) lines += counters[static_cast<std::size_t>(day)] != 0;
  return lines + 12;
}

void BM_WriteQuotaYear(benchmark::State& state) {
  const qira::QuotaCounters counters = DenseCounters();
  qira::OutputFile output(qira::platform::CreateOrReplaceFile(kNullDevice));
  for (auto _ : state) qira::WriteQuotaYear(counters, kYear, output);
  if (!output.Finish()) state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations() * DenseYearLines());
}
BENCHMARK(BM_WriteQuotaYear);

// The same lines through vsnprintf, as the report once wrote them.
void BM_PrintQuotaYear(benchmark::State& state) {
  const qira::QuotaCounters counters = DenseCounters();
  qira::OutputFile output(qira::platform::CreateOrReplaceFile(kNullDevice));
  for (auto _ : state) {
    std::size_t i = 0;
    for (int month = 0; month < 12; ++month) {
      std::uint64_t sum = 0;
      for (unsigned day = 1; day <= static_cast<unsigned>(kMonthDays[month]); ++day, ++i) {
        if (counters[i] == 0) continue;
        sum += counters[i];
        output.Print(qira::kDayLine, kMonthNames[month].data(), day, kYear, counters[i]);
      }
      if (sum != 0) output.Print(qira::kMonthTotal, kMonthNames[month].data(), kYear, sum);
    }
  }
  if (!output.Finish()) state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations() * DenseYearLines());
}
BENCHMARK(BM_PrintQuotaYear);

}  // namespace
