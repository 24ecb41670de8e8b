// The calculator's costs, each over its own cap:
//   - `aggregate` over 10,000 string values (target <= 5 ms) and
//     `weighted_sum` over 10,000 pairs;
//   - an `expression` of 1000 bytes with 256 literals and 32 nested
//     parentheses (target <= 100 us);
//   - `percent_of` with two values, reading the argument text included
//     (target <= 2 us);
// and, for the record, the skill drift check over the shipped skills.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "host/context/calc.hpp"
#include "host/context/skills.hpp"

namespace {

namespace json = boost::json;
namespace calc = quillmere::host::context::calc;
namespace skills = quillmere::host::context::skills;

json::array money(std::size_t n, std::size_t salt) {
  json::array a;
  a.reserve(n);
  for (std::size_t i = 0; i < n; ++i) a.emplace_back(std::to_string((i * 7919 + salt) % 100000) + "." + std::to_string(10 + i % 90));
  return a;
}

void run(benchmark::State& state, const json::value& args) {
  for (auto _ : state) {
    auto r = calc::run_calc(args);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_Aggregate10k(benchmark::State& state) {
  run(state, json::object{{"operation", "aggregate"}, {"values", money(10000, 1)}});
}
BENCHMARK(BM_Aggregate10k)->Unit(benchmark::kMillisecond);

void BM_WeightedSum10k(benchmark::State& state) {
  run(state, json::object{{"operation", "weighted_sum"}, {"values", money(10000, 1)}, {"weights", money(10000, 2)}});
}
BENCHMARK(BM_WeightedSum10k)->Unit(benchmark::kMillisecond);

// 1000 bytes: 32 nested parentheses, 256 single-digit literals joined by all
// four operators, padded with blanks.
std::string capped_expression() {
  const char ops[] = {'+', '*', '-', '/'};
  std::string e(32, '(');
  for (int i = 0; i < 256; ++i) {
    if (i > 0) e += ops[i % 4];
    e += static_cast<char>('1' + i % 9);
    if (i == 16) e += std::string(32, ')');
  }
  e += std::string(1000 - e.size(), ' ');
  return e;
}

void BM_Expression1000Bytes(benchmark::State& state) {
  const std::string e = capped_expression();
  run(state, json::object{{"operation", "expression"}, {"expression", e}});
}
BENCHMARK(BM_Expression1000Bytes)->Unit(benchmark::kMicrosecond);

void BM_PercentOfWithParse(benchmark::State& state) {
  const std::string text = R"({"operation": "percent_of", "percent": 47, "of": "12847.50"})";
  for (auto _ : state) {
    auto r = calc::run_calc(json::parse(text));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PercentOfWithParse)->Unit(benchmark::kMicrosecond);

void BM_SkillDrift(benchmark::State& state) {
  const auto manifest = skills::parse_skill_manifest(skills::embedded_skill_manifest());
  if (!manifest) {
    state.SkipWithError(manifest.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto d = skills::check_skill_drift(*manifest, QUILLMERE_SKILLS_DIR);
    if (!d || !d->clean()) {
      state.SkipWithError("the shipped skills drifted from the manifest");
      return;
    }
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_SkillDrift)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
