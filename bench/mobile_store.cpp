// The mobile approval store's costs, in process, on the temporary directory:
//   - verify_device_verdict end to end with 50 devices and 1,000 pending
//     requests (verdicts per second on one thread), and verify_es256 alone;
//   - list_pending over 1,000 request files, half of them of other profiles;
//   - read_history with limit 50 over 10,000 to 100,000 lines of 10
//     profiles, to show how the cost grows with the never-trimmed file,
//     and with limit 1 over 200,000 lines of one profile against a file of
//     another profile's lines;
//   - register_device and lookup_token with 1,000 token records;
//   - a remote proposal's history line and the history file's bound.
// Each figure is the median of repeated runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "host/approval/app_surface.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "host/tunnel/propose.hpp"
#include "common/json_pretty.hpp"
#include "tests/support/phone.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
namespace app = quillmere::host::approval::app_surface;
using quillmere::test::Phone;

fs::path fresh_config(const char* tag) {
  const fs::path dir =
      fs::temp_directory_path() / ("quillmere-bench-mobile-" + std::string(tag) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::int64_t now_secs() { return static_cast<std::int64_t>(quillmere::host::clock::unix_now()); }

ms::PendingEnvelope request(const ms::MobileStore& store, std::string id, std::string profile) {
  ms::PendingEnvelope e;
  e.request_id = std::move(id);
  e.profile_id = std::move(profile);
  e.host_instance = store.host_instance;
  e.created_at = quillmere::host::clock::now_rfc3339();
  e.payload.nonce = "nonce-" + e.request_id;
  e.payload.plugin = "psa";
  e.payload.action = "close_ticket";
  e.payload.risk_class = "WRITE";
  e.payload.summary = "Close ticket 5 for the customer";
  e.payload.params_preview = R"({"ticket_id":"TKT-5","status":"closed"})";
  e.payload.params_hash = std::string(64, '0');
  e.payload.expires_at = now_secs() + 3600;
  e.payload_hash = quillmere::host::approval::payload::payload_hash(e.payload);
  return e;
}

void BM_VerifyEs256(benchmark::State& state) {
  Phone phone;
  const std::string msg(300, 'm');
  const std::string sig = phone.sign(msg);
  const std::string key = phone.spki_b64();
  for (auto _ : state) benchmark::DoNotOptimize(ms::verify_es256(key, msg, sig));
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyDeviceVerdict(benchmark::State& state) {
  const fs::path dir = fresh_config("verdict");
  auto store = *ms::open(dir);
  Phone phone("dev-0", "p1");
  Phone other("dev-x", "p1");
  std::vector<ms::DeviceRecord> devices;
  for (int i = 0; i < 50; ++i) {
    auto d = (i == 0 ? phone : other).record();
    d.device_id = "dev-" + std::to_string(i);
    devices.push_back(d);
  }
  (void)ms::save_devices(store, devices);
  std::vector<app::DeviceVerdictWire> verdicts;
  for (int i = 0; i < 1000; ++i) {
    auto e = request(store, "apr_" + std::to_string(i), "p1");
    (void)ms::write_pending_request(store, e);
    app::DeviceVerdictWire v;
    v.schema_version = 2;
    v.verdict_id = "ver-" + std::to_string(i);
    v.request_id = e.request_id;
    v.decision = "approved";
    v.device_id = "dev-0";
    v.profile_id = "p1";
    v.host_instance = store.host_instance;
    v.nonce = e.payload.nonce;
    v.payload_hash = e.payload_hash;
    v.decided_at = "2026-01-31T08:06:00Z";
    v.reason = "looks right";
    v.signature_alg = "ES256";
    v.signature = phone.sign(app::verdict_signing_object(v));
    verdicts.push_back(std::move(v));
  }
  const ms::TokenRecord caller{std::string(64, 'a'), "dev-0", "p1", now_secs() + 86400};
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = app::verify_device_verdict(store, caller, verdicts[i++ % verdicts.size()]);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}

void BM_ListPending(benchmark::State& state) {
  const fs::path dir = fresh_config("list");
  auto store = *ms::open(dir);
  for (int i = 0; i < 1000; ++i)
    (void)ms::write_pending_request(store, request(store, "apr_" + std::to_string(i), i % 2 ? "p1" : "p2"));
  for (auto _ : state) {
    auto listed = ms::list_pending(store, "p1");
    if (!listed || listed->size() != 500) state.SkipWithError("listing failed");
  }
  fs::remove_all(dir);
}

void BM_ReadHistory(benchmark::State& state) {
  const fs::path dir = fresh_config("history");
  auto store = *ms::open(dir);
  const auto lines = static_cast<int>(state.range(0));
  {
    ms::ApprovalHistoryEntry e;
    e.host_instance = store.host_instance;
    e.plugin = "psa";
    e.action = "close_ticket";
    e.risk_class = "WRITE";
    e.summary = "Close ticket 5 for the customer";
    e.params_preview = R"({"ticket_id":"TKT-5","status":"closed"})";
    e.outcome = "approved";
    e.device_id = "dev-0";
    e.created_at = e.decided_at = "2026-01-31T08:05:09.000Z";
    e.params_hash = e.payload_hash = std::string(64, 'b');
    e.attestation = ms::VerdictAttestation{std::string(86, 's'), "ES256", "approve", "t", "n", std::nullopt, 2};
    std::ofstream out(dir / "mobile_app" / "history.jsonl", std::ios::binary);
    for (int i = 0; i < lines; ++i) {
      e.request_id = "apr_" + std::to_string(i);
      e.verdict_id = "ver-" + std::to_string(i);
      e.profile_id = "p" + std::to_string(i % 10);
      out << boost::json::serialize(ms::history_entry_object(e)) << '\n';
    }
  }
  for (auto _ : state) {
    auto read = ms::read_history(store, "p3", 50);
    if (!read || read->size() != 50) state.SkipWithError("history read failed");
  }
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(dir / "mobile_app" / "history.jsonl")) / (1024.0 * 1024.0);
  fs::remove_all(dir);
}

// read_history with limit 1 over 200,000 lines of the profile read, beside
// the reference: the same read of a file of the same size whose lines are all
// of another profile (none is parsed), in the same run. Past the limit only
// lines of the kept item are parsed, so the ratio stays near 1 however long
// the profile's own history is. Counter: to_other_profile (ratio).
void BM_ReadHistoryLimitOne(benchmark::State& state) {
  const fs::path own_dir = fresh_config("history-own");
  const fs::path other_dir = fresh_config("history-other");
  auto own = *ms::open(own_dir);
  auto other = *ms::open(other_dir);
  for (const auto& [dir, profile] : {std::pair{own_dir, "p"}, std::pair{other_dir, "q"}}) {
    ms::ApprovalHistoryEntry e;
    e.host_instance = own.host_instance;
    e.plugin = "psa";
    e.action = "close_ticket";
    e.risk_class = "WRITE";
    e.summary = "Close ticket 5 for the customer";
    // No escapes in the lines, so the reference's lines are ruled out by the
    // profile's name alone, unparsed.
    e.params_preview = "ticket TKT-5 closed";
    e.outcome = "approved";
    e.created_at = e.decided_at = "2026-01-31T08:05:09.000Z";
    e.params_hash = e.payload_hash = std::string(64, 'b');
    e.profile_id = profile;
    std::ofstream out(dir / "mobile_app" / "history.jsonl", std::ios::binary);
    for (int i = 0; i < 200000; ++i) {
      e.request_id = "apr_" + std::to_string(i);
      out << boost::json::serialize(ms::history_entry_object(e)) << '\n';
    }
  }
  const auto timed = [](const ms::MobileStore& store, std::size_t expected) {
    const auto t0 = std::chrono::steady_clock::now();
    auto read = ms::read_history(store, "p", 1);
    const auto t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return read && read->size() == expected ? t : -1.0;
  };
  double own_total = 0, other_total = 0;
  for (auto _ : state) {
    const double a = timed(own, 1);
    state.PauseTiming();
    const double b = timed(other, 0);
    state.ResumeTiming();
    if (a < 0 || b < 0) state.SkipWithError("history read failed");
    own_total += a;
    other_total += b;
  }
  if (other_total > 0) state.counters["to_other_profile"] = own_total / other_total;
  fs::remove_all(own_dir);
  fs::remove_all(other_dir);
}

// 1,000 unexpired token records (and their devices) before the measured calls.
ms::MobileStore registry_with_tokens(const fs::path& dir, std::vector<std::string>& issued) {
  auto store = *ms::open(dir);
  std::vector<ms::DeviceRecord> devices;
  std::vector<ms::TokenRecord> tokens;
  for (int i = 0; i < 1000; ++i) {
    ms::DeviceRecord d;
    d.device_id = "dev-" + std::to_string(i);
    d.profile_id = "p1";
    d.label = "Phone";
    d.public_key_spki_b64 = std::string(124, 'K');
    d.created_at = "unix:1";
    devices.push_back(d);
    const std::string token = "token-" + std::to_string(i);
    issued.push_back(token);
    tokens.push_back({ms::sha256_hex(token), d.device_id, "p1", now_secs() + 86400});
  }
  (void)ms::save_devices(store, devices);
  (void)ms::save_tokens(store, tokens);
  return store;
}

void BM_RegisterDevice(benchmark::State& state) {
  const fs::path dir = fresh_config("register");
  std::vector<std::string> issued;
  auto store = registry_with_tokens(dir, issued);
  int n = 0;
  for (auto _ : state) {
    ms::DeviceRecord d;
    d.device_id = "new-" + std::to_string(n++);
    d.profile_id = "p1";
    d.label = "Phone";
    d.public_key_spki_b64 = std::string(124, 'K');
    d.created_at = "unix:1";
    if (!ms::register_device(store, d)) state.SkipWithError("registration failed");
  }
  fs::remove_all(dir);
}

void BM_LookupToken(benchmark::State& state) {
  const fs::path dir = fresh_config("lookup");
  std::vector<std::string> issued;
  auto store = registry_with_tokens(dir, issued);
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = ms::lookup_token(store, issued[(i++ * 37) % issued.size()]);
    if (!found || !*found) state.SkipWithError("lookup failed");
  }
  fs::remove_all(dir);
}

}  // namespace

// A remote proposal's history line with a 64 KiB argument, beside the
// argument's own compact JSON (the reference: what a line that kept the
// whole argument would hold), and the history file after 20,000 such lines
// (about a day of a proposal flood within the budgets) beside the rotation
// size. Counters: line_bytes, argument_bytes, line_to_argument (ratio),
// history_bytes, history_to_rotation (ratio, at most about 2).
void BM_RemoteHistoryLine(benchmark::State& state) {
  namespace propose = quillmere::host::tunnel::propose;
  const fs::path dir = fresh_config("remote-history");
  boost::json::object args;
  args["company_id"] = 7;
  args["note"] = std::string(64 * 1024 - 64, 'n');
  const propose::RemoteProposalRecord record{"rpp_1", "req_1", "rem_write", args, "acme", "remote-tunnel-caller",
                                             "https://idp.example", "2026-01-01T00:00:00.000Z", true};
  const propose::RemoteHistoryLine line{record, "applied", "2026-01-01T00:01:00.000Z"};
  std::size_t bytes = 0;
  for (auto _ : state) bytes = propose::history_line_text(line).size();
  for (int i = 0; i < 20000; ++i) (void)propose::append_remote_history(dir, line);
  std::error_code ec;
  const auto history = fs::file_size(propose::remote_history_path(dir), ec) +
                       fs::file_size(propose::remote_history_path(dir).string() + ".1", ec);
  const double argument = static_cast<double>(quillmere::common::to_sorted_compact_json(args).size());
  state.counters["line_bytes"] = static_cast<double>(bytes);
  state.counters["argument_bytes"] = argument;
  state.counters["line_to_argument"] = static_cast<double>(bytes) / argument;
  state.counters["history_bytes"] = static_cast<double>(history);
  state.counters["history_to_rotation"] = static_cast<double>(history) / static_cast<double>(propose::kMaxRemoteHistoryBytes);
  fs::remove_all(dir);
}

BENCHMARK(BM_RemoteHistoryLine)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyEs256)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyDeviceVerdict)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPending)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHistory)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHistoryLimitOne)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterDevice)->Iterations(200)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupToken)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
