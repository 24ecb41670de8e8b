// Operator authentication re-reads `manage/operators.json` on every request:
// the median time of `authenticate_operator` with 10 and with 1,000 operator
// records (target <= 100 us at 10 records; the 1,000-record figure is
// reported). The matching operator is the last record, so every record is
// compared.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/manage/operators.hpp"
#include "host/manage/server.hpp"

namespace {

namespace m = quillmere::host::manage;

void BM_AuthenticateOperator(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-manage-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = *m::load_operator_store(dir);
  std::vector<m::OperatorRecord> records;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string token;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string t = "token-" + std::to_string(i);
    records.push_back({"op_" + std::string(12 - std::to_string(i).size(), 'a') + std::to_string(i), "bench",
                       m::hash_token(t), m::unix_to_rfc3339(m::wall_now()), std::nullopt,
                       m::wall_now() + m::kOperatorLifeSecs});
    token = t;
  }
  if (!m::write_operators(store, records)) state.SkipWithError("write failed");
  const std::string header = "Bearer " + token;
  for (auto _ : state) {
    auto who = m::server::authenticate_operator(store, std::string_view(header));
    if (!who) state.SkipWithError("authentication failed");
    benchmark::DoNotOptimize(who);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuthenticateOperator)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
