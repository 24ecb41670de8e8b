// The approval gate's costs, in process:
//   - gate_tool_call on a call it does not gate. Target: <= 1 us.
//   - a learned-policy and a quiet-window approval, profile and identity reads
//     included. Target: <= 150 us.
//   - a session-grant approval: two ES256 checks and two atomic writes, on a
//     tmpfs configuration directory (target <= 1 ms) and on disk.
//   - from decide_spool_request to Proceed with the 50 ms spool poll.
//     Target: <= 60 ms.
// Each figure is the median of repeated runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "host/approval/broker.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/approval/spool.hpp"
#include "host/clock.hpp"
#include "tests/support/phone.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quillmere::host::approval;
using namespace std::chrono_literals;

// Creates missing parent directories first, so callers can name nested paths in an empty tree. The
// temporary stream closes at the end of its statement, so the text has been handed to the system
// before the function returns. An existing file is replaced.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A configuration directory with alice, her profile p1 and an anonymous p2.
fs::path fresh_config(const fs::path& base, const char* tag) {
  // The tag keeps the benchmarks' trees apart and the process id keeps concurrent runs apart. The
  // library may enter one benchmark function several times in a process, which gives the same path
  // again, hence the removal before the files are written.
  const fs::path dir = base / ("quillmere-bench-approval-" + std::string(tag) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  write(dir / "identities" / "alice.toml", "kind = \"human\"\nstatus = \"active\"\ndisplay_name = \"Alice\"\n");
  write(dir / "profiles" / "p1.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n");
  write(dir / "profiles" / "p2.toml", "kind = \"instance\"\n");
  return dir;
}

// The fixed values line up with the approvals set up below: plugin `psa` and the default action
// `set` fit the learned policy, the quiet window and the grant's `psa:set`, and ticket `TKT-1`
// begins with the grant's `TKT-`. Changing one means changing the other.
qa::GatedCall call(qa::RiskClass risk, std::string action = "set") {
  qa::GatedCall c;
  c.plugin = "psa";
  c.action = std::move(action);
  c.summary = "update the ticket";
  c.args = boost::json::parse(R"({"ticket_id":"TKT-1","status":"closed"})");
  c.risk_class = risk;
  return c;
}

// Building the directory and the broker stays outside the timed loop, as does removing the tree,
// so the figure is the gate call alone.
void BM_GateNotGated(benchmark::State& state) {
  const fs::path dir = fresh_config(fs::temp_directory_path(), "ungated");
  auto broker = qa::build_broker(dir / "approvals", dir, "p1");
  const auto c = call(qa::RiskClass::read, "get");
  const qa::ActionRules rules;
  for (auto _ : state) {
    auto out = qa::gate_tool_call(c.risk_class, qa::Posture::strict, qa::ProviderKind::cli_confirm, &rules, *broker, c,
                                  false);
    benchmark::DoNotOptimize(out);
  }
  fs::remove_all(dir);
}

void BM_LearnedPolicyApproval(benchmark::State& state) {
  const fs::path dir = fresh_config(fs::temp_directory_path(), "learned");
  (void)qa::add_learned_policy(dir, "alice", std::nullopt, "psa", "set", "ok", std::nullopt);
  auto broker = qa::build_broker(dir / "approvals", dir, "p1");
  const auto c = call(qa::RiskClass::write);
  for (auto _ : state) {
    auto out = qa::gate_tool_call(c.risk_class, qa::Posture::strict, qa::ProviderKind::cli_confirm, nullptr, *broker,
                                  c, false);
    // Any other outcome marks the run as an error, so the time of a different path is not reported
    // as the cost of this approval.
    if (out.kind != qa::GateOutcome::Kind::Proceed) state.SkipWithError("not approved by the learned policy");
  }
  fs::remove_all(dir);
}

// The window is armed once from the current time, for the same profile, identity and plugin that
// the broker and the call use, so it has to outlast all iterations of the run.
void BM_QuietWindowApproval(benchmark::State& state) {
  const fs::path dir = fresh_config(fs::temp_directory_path(), "quiet");
  (void)qa::arm_quiet_window(dir, "p1", std::string_view("alice"), std::string_view("psa"), std::nullopt, 60,
                             static_cast<std::int64_t>(quillmere::host::clock::unix_now()));
  auto broker = qa::build_broker(dir / "approvals", dir, "p1");
  const auto c = call(qa::RiskClass::write);
  for (auto _ : state) {
    auto out = qa::gate_tool_call(c.risk_class, qa::Posture::strict, qa::ProviderKind::cli_confirm, nullptr, *broker,
                                  c, false);
    if (out.kind != qa::GateOutcome::Kind::Proceed) state.SkipWithError("not approved by the quiet window");
  }
  fs::remove_all(dir);
}

// Shared by the two grant benchmarks, which differ only in the filesystem under `base`. The device
// record and the grant come from the same `Phone`, and the grant is armed once, so each iteration
// expects that one grant to approve again.
void grant_approval(benchmark::State& state, const fs::path& base) {
  const fs::path dir = fresh_config(base, "grant");
  quillmere::test::Phone phone("dev-1", "p1");
  (void)qa::mobile_store::open(dir);
  quillmere::test::Phone::write_devices(dir, {phone.record()});
  (void)qa::arm_grant(dir / "mobile_app", phone.grant("g1", {"psa:set"}, 4000000000u, std::nullopt, "TKT-"));
  auto broker = qa::build_broker(dir / "approvals", dir, "p1");
  const auto c = call(qa::RiskClass::write);
  for (auto _ : state) {
    auto out = qa::gate_tool_call(c.risk_class, qa::Posture::strict, qa::ProviderKind::cli_confirm, nullptr, *broker,
                                  c, false);
    // A grant has its own outcome kind, so a plain `Proceed` counts as an error here.
    if (out.kind != qa::GateOutcome::Kind::ApprovedByGrant) state.SkipWithError("not approved by the grant");
  }
  fs::remove_all(dir);
}

void BM_GrantApprovalTmpfs(benchmark::State& state) { grant_approval(state, "/dev/shm"); }
// Follows the system's temporary directory, which `TMPDIR` can move, so the figure belongs to the
// filesystem that holds it.
void BM_GrantApprovalDisk(benchmark::State& state) { grant_approval(state, fs::temp_directory_path()); }

void BM_SpoolDecisionToProceed(benchmark::State& state) {
  const fs::path dir = fresh_config(fs::temp_directory_path(), "spool");
  auto broker = qa::build_broker(dir / "approvals", dir, "p2");
  const auto c = call(qa::RiskClass::write);
  for (auto _ : state) {
    // The gate call waits for a decision, so it runs on its own thread while this one plays the
    // approver.
    auto result = std::async(std::launch::async, [&] {
      auto out = qa::gate_tool_call(c.risk_class, qa::Posture::strict, qa::ProviderKind::cli_confirm, nullptr,
                                    *broker, c, false);
      // The end time is taken on the waiting thread as soon as the gate returns, which leaves the
      // hand-over through the future out of the figure.
      return std::make_pair(out, std::chrono::steady_clock::now());
    });
    std::string nonce;
    while (nonce.empty()) {
      auto list = qa::list_spool_pending(dir / "approvals");
      // Taking the first entry relies on this benchmark's own spool holding just the one request.
      if (list && !list->empty()) nonce = list->front().nonce;
      else std::this_thread::sleep_for(1ms);
    }
    // Let the provider settle into its poll rhythm before deciding.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 + static_cast<int>(state.iterations() % 43)));
    // Started before the decision is written, so that write is part of the measured time.
    const auto t0 = std::chrono::steady_clock::now();
    (void)qa::decide_spool_request(dir / "approvals", nonce, qa::Decision::approved, std::nullopt);
    auto [out, t1] = result.get();
    if (out.kind != qa::GateOutcome::Kind::Proceed) state.SkipWithError("not approved");
    // Reports only the span from decision to return, in seconds; the wait for the request to
    // appear and the settling sleep are left out.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_GateNotGated)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LearnedPolicyApproval)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuietWindowApproval)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrantApprovalTmpfs)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrantApprovalDisk)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
// Manual time makes the library use the value set in each iteration. The fixed count, 20
// iterations in 3 repetitions or 60 decisions, keeps it from adding iterations to fill its minimum
// time, since each one waits longer than it reports.
BENCHMARK(BM_SpoolDecisionToProceed)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
