// In-process timings of the approval core's per-call steps. Prints the median
// of many single calls for each step, next to its target. The last rows read
// TOML records (approval.toml, settings, profiles) of 16 KiB, 256 KiB and
// 4 MiB through the record reader beside the bare TOML library on the same
// text: the time per KiB of each and the reader's ratio to the library, which
// stay flat across the sizes when reading is linear.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "common/record.hpp"

#include "host/approval/learned_policies.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/context/hazard_latch.hpp"
#include "host/secrets/keychain.hpp"

namespace {

namespace fs = std::filesystem;
namespace ap = quillmere::host::approval;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

struct Medians {
  double wall_us, cpu_us;
};

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Medians of single calls, on the wall clock and on this thread's CPU clock
// (the latter is steadier on a busy machine).
Medians median_us(int runs, const std::function<void()>& step) {
  for (int i = 0; i < std::min(runs / 10 + 1, 100); ++i) step();  // warm-up
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    const double c = thread_cpu_us();
    step();
    cpu.push_back(thread_cpu_us() - c);
    wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const auto mid = static_cast<std::size_t>(runs / 2);
  std::nth_element(wall.begin(), wall.begin() + mid, wall.end());
  std::nth_element(cpu.begin(), cpu.begin() + mid, cpu.end());
  return {wall[mid], cpu[mid]};
}

void report(const char* name, Medians m, double target) {
  std::printf("%-44s wall %8.2f us  cpu %8.2f us  target <= %5.0f us  %s\n", name, m.wall_us, m.cpu_us, target,
              m.cpu_us <= target ? "ok" : "OVER");
}

// A TOML document of about `size` bytes in the shapes records use: top-level
// keys and dotted keys, then tables with arrays and arrays of tables.
std::string toml_record_text(std::size_t size) {
  std::string out = "schema_version = 2\n";
  for (int i = 0; out.size() < size / 3; ++i)
    out += "k" + std::to_string(i) + " = " + std::to_string(i) + "\nd.k" + std::to_string(i) + " = \"v\"\n";
  for (int i = 0; out.size() < size; ++i)
    out += "\n[\"t" + std::to_string(i) + "\"]\nlist = [1, 2, 3, \"a\"]\nset_at = 2026-01-31T08:05:09Z\n\n[[rows]]\nid = " +
           std::to_string(i) + "\n";
  return out;
}

void report_toml_reading(std::size_t size) {
  const std::string text = toml_record_text(size);
  const double kib = static_cast<double>(text.size()) / 1024.0;
  const int runs = std::max(3, static_cast<int>((std::size_t{8} << 20) / text.size()));
  const Medians library = median_us(runs, [&] {
    if (!toml::parse(std::string_view(text), std::string_view("bench"))) std::abort();
  });
  const Medians reader = median_us(runs, [&] {
    if (!quillmere::common::record::parse_toml(text)) std::abort();
  });
  std::printf("TOML record, %7.0f KiB: reader cpu %7.2f us/KiB  library cpu %7.2f us/KiB  ratio %5.2f\n", kib,
              reader.cpu_us / kib, library.cpu_us / kib, reader.cpu_us / library.cpu_us);
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

int main() {
  quillmere::host::secrets::keychain::set_backend(std::make_shared<quillmere::host::secrets::keychain::MemoryBackend>());
  const fs::path dir = fs::temp_directory_path() / ("quillmere-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // A 4 KiB approval.toml and a 5-line overlay.
  std::string policy = "# approval policy\nschema_version = 2\nmode = \"strict\"\nprovider = \"os_biometric\"\n";
  for (int i = 0; policy.size() < 4096; ++i)
    policy += "\n[actions.\"plugin" + std::to_string(i) + ":action_name_" + std::to_string(i) +
              "\"]\ngated = false\nset_at = \"2026-01-31T08:05:09Z\"\n";
  write(dir / "approval.toml", policy);
  write(ap::overlay_path(dir, "acme"),
        "schema_version = 1\nprofile_id = \"acme\"\nmode = \"write_and_intense\"\n\n[actions.\"psa:reply\"]\ngated = true\n");
  auto cache = ap::PolicyCache::for_config_dir(dir);
  report("effective_policy_for_profile, cache hit", median_us(2000, [&] {
           (void)ap::effective_policy_for_profile(*cache, std::string_view("acme"));
         }),
         20);
  report("effective_policy_for_profile, cache miss", median_us(500, [&] {
           auto fresh = ap::PolicyCache::for_config_dir(dir);
           (void)ap::effective_policy_for_profile(*fresh, std::string_view("acme"));
         }),
         1e6);

  // A payload with its hash for 2 KiB of arguments.
  ap::GatedCall call;
  call.plugin = "psa";
  call.action = "psa_ticket_reply";
  call.summary = "Reply to ticket";
  json::object args;
  for (int i = 0; json::serialize(args).size() < 2048; ++i) args["field_" + std::to_string(i)] = "value value value " + std::to_string(i);
  call.args = args;
  call.effect_plan = json::parse(R"({"targets":["T-1"],"op":"reply"})");
  report("payload with hash, 2 KiB of arguments", median_us(2000, [&] {
           auto p = ap::payload::build_render_payload(call, std::string(32, 'a'), 120, std::nullopt, "acme");
           (void)ap::payload::payload_hash(p);
         }),
         30);

  // Freezing a 16 KiB plan.
  json::array targets;
  json::object plan;
  for (int i = 0;; ++i) {
    targets.push_back(json::value("target-" + std::to_string(100000 + i)));
    plan["targets"] = targets;
    if (json::serialize(plan).size() > 16000) break;
  }
  report("freeze a 16 KiB effect plan", median_us(1000, [&] { (void)ap::payload::freeze_effect_plan(plan); }), 300);

  // A hazard-latch miss.
  const quillmere::host::context::hazard_latch::HazardKey key("psa_close", std::string(64, 'a'));
  report("hazard latch check, miss", median_us(5000, [&] { (void)quillmere::host::context::hazard_latch::check(dir / "hazard-latch", key); }), 5);

  // The learned-policy step with 100 policies.
  std::vector<ap::LearnedPolicy> policies;
  for (int i = 0; i < 100; ++i) {
    ap::LearnedPolicy p;
    p.id = "lp-" + std::to_string(i);
    p.identity_id = "alice";
    p.profile_id = "acme";
    p.pattern = {ap::PolicyCategory::tool, "plugin" + std::to_string(i), "action", ""};
    p.label = "remembered";
    policies.push_back(p);
  }
  (void)ap::store_learned_policies(dir, policies);
  const json::value small_args = json::parse(R"({"command":"Get-Process -Name x","ticket_id":"T-1"})");
  report("learned-policy step, 100 policies", median_us(1000, [&] {
           const auto q = ap::learned_policy_query("alice", std::string_view("acme"), "psa", "reply", small_args);
           if (auto list = ap::load_learned_policies(dir))
             for (const auto& p : *list)
               if (ap::match_learned_policy(p, q)) break;
         }),
         200);

  // The quiet-window step with 20 windows.
  std::vector<ap::QuietWindow> windows;
  for (int i = 0; i < 20; ++i) {
    ap::QuietWindow w;
    w.id = "qw-" + std::to_string(i);
    w.profile_id = "profile" + std::to_string(i);
    w.plugin = "psa";
    w.expires_at = 4'000'000'000;
    w.minutes = 30;
    windows.push_back(w);
  }
  (void)ap::write_quiet_windows(dir, windows);
  report("quiet-window step, 20 windows", median_us(2000, [&] {
           if (auto list = ap::load_quiet_windows(dir))
             for (const auto& w : *list)
               if (ap::match_quiet_window(w, 1'700'000'000, "acme", std::string_view("alice"), "psa", "reply")) break;
         }),
         50);
  for (const std::size_t size : {std::size_t{16} << 10, std::size_t{256} << 10, std::size_t{4} << 20})
    report_toml_reading(size);
  fs::remove_all(dir);
  return 0;
}
