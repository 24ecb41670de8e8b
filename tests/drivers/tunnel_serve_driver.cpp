// The tunnel's serve loop as a process, for the Node tests that drive its
// admission over real sockets with tokens of a real OpenID Connect provider.
//
//   tunnel_serve_driver --issuer <url> --audience <url> [--subject <sub>]...
//                       [--config-dir <dir>] [--profile <id>] [--lifetime <secs>]
//                       [--lifted 1] [--serve-profile 1] [--expose <tool>]...
//
// Budgets come from QUILLMERE_TUNNEL_DOGFOOD_RELAXED as in service (`--lifted`
// keeps the default permits and lifts both buckets, for benchmarks); the host
// context is built for the profile (default "ops") in the configuration
// directory (default: a fresh temporary one); with `--serve-profile 1` the
// profile is read from that directory and its plugins started. `--expose`
// gives the context a remote policy exposing those tools in read mode (no
// pins checked, no proposals), as the tunnel's start-up will. Prints {"port":N} once it
// listens. Standard input, one command a line:
//   count <code>   -> {"count":n}: remote-tunnel JSON-RPC refusals of that code
//   open           -> {"open":n}: open connections
//   stop           -> fires the shutdown notice (as EOF does); prints
//                     {"ended":true} when the loop has ended, then exits 0.
// Logging goes to standard error (QUILLMERE_LOG, default info).
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <set>

#include "common/log.hpp"
#include "host/context/context.hpp"
#include "host/profile/profile.hpp"
#include "host/runtime.hpp"
#include "host/mcp/server_jsonrpc.hpp"
#include "host/tunnel/capacity.hpp"
#include "host/tunnel/oidc.hpp"
#include "host/tunnel/server.hpp"
#include "host/tunnel/tunnel.hpp"

namespace fs = std::filesystem;
namespace tunnel = quillmere::host::tunnel;
namespace ctx = quillmere::host::context;

namespace {

class ReadExposure final : public ctx::RemotePolicy {
 public:
  std::set<std::string, std::less<>> tools;
  std::optional<ctx::ExposureMode> exposure(std::string_view tool) const override {
    if (tools.find(tool) == tools.end()) return std::nullopt;
    return ctx::ExposureMode::Read;
  }
  std::optional<std::string> pin_mismatch(std::string_view, std::string_view, const boost::json::value&) const override {
    return std::nullopt;
  }
  ctx::ExposureCheck exposure_argument_check(std::string_view, const boost::json::value&) const override { return {}; }
  bool remote_write_allowed_for(const fs::path&, const quillmere::host::profile::Profile&) const override {
    return false;
  }
  std::expected<ctx::CallToolResult, ctx::ProposalRefusal> submit_remote_proposal(
      const quillmere::host::approval::mobile_store::MobileStore&, std::string_view, const boost::json::value&,
      std::string_view, std::string_view, const quillmere::host::profile::Profile&) override {
    return std::unexpected(ctx::ProposalRefusal{"unavailable", "proposals are not served by this driver"});
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* filter = std::getenv("QUILLMERE_LOG");
  quillmere::common::log::install(filter ? std::optional<std::string>(filter) : std::nullopt);
  auto policy = std::make_shared<tunnel::RemotePolicy>();
  policy->profile_id = "ops";
  fs::path config_dir;
  std::optional<long> lifetime;
  bool lifted = false;
  bool serve_profile = false;
  std::optional<std::set<std::string, std::less<>>> exposed;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--issuer") policy->issuer = value;
    else if (flag == "--audience") policy->audience = value;
    else if (flag == "--subject") policy->subjects.insert(value);
    else if (flag == "--config-dir") config_dir = value;
    else if (flag == "--profile") policy->profile_id = value;
    else if (flag == "--lifetime") lifetime = std::stol(value);
    else if (flag == "--lifted") lifted = value == "1";
    else if (flag == "--serve-profile") serve_profile = value == "1";
    else if (flag == "--expose") {
      if (!exposed) exposed.emplace();
      exposed->insert(value);
    }
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (config_dir.empty()) {
    std::string templ = (fs::temp_directory_path() / "qm-tunnel-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    config_dir = templ;
  }
  auto fetcher = tunnel::oidc::build_idp_client();
  if (!fetcher) {
    std::cerr << fetcher.error() << "\n";
    return 1;
  }
  quillmere::host::profile::Profile profile;
  profile.id = policy->profile_id;
  if (serve_profile) {
    auto resolved = quillmere::host::profile::resolve_profile(policy->profile_id, config_dir);
    if (!resolved) {
      std::cerr << resolved.error().text() << "\n";
      return 1;
    }
    profile = *resolved;
  }
  auto context = ctx::HostContext::build(config_dir, profile, nullptr);
  if (exposed) {
    auto remote = std::make_shared<ReadExposure>();
    remote->tools = *exposed;
    context->remote_policy = remote;
  }

  quillmere::host::Runtime runtime(4);
  if (serve_profile) {
    std::promise<void> reconciled;
    boost::asio::co_spawn(runtime.workers(), context->reconcile_plugins(),
                          [&reconciled](std::exception_ptr, bool) { reconciled.set_value(); });
    reconciled.get_future().wait();
  }
  tunnel::ServeSettings settings;
  settings.policy = policy;
  settings.context = context;
  settings.fetcher = *fetcher;
  settings.budgets = lifted ? tunnel::capacity::new_budgets(tunnel::kDefaultBudgets.connection_permits,
                                                           tunnel::kDefaultBudgets.in_flight_permits, 4'000'000'000u,
                                                           4'000'000'000u, 4'000'000'000u, 4'000'000'000u)
                            : tunnel::dogfood_relaxed();
  if (lifetime) settings.budgets->connection_lifetime = std::chrono::seconds(*lifetime);
  auto task = tunnel::spawn_serve_task(runtime, settings);
  if (!task) {
    std::cerr << "bind failed: " << task.error().message << "\n";
    return 1;
  }
  std::cout << boost::json::serialize(boost::json::object{{"port", (*task)->port()}}) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "count") {
      const auto n = quillmere::host::mcp::server::error_response_count("remote-tunnel", std::stoi(arg));
      std::cout << boost::json::serialize(boost::json::object{{"count", n}}) << std::endl;
    } else if (verb == "open") {
      std::cout << boost::json::serialize(boost::json::object{{"open", (*task)->open_connections()}}) << std::endl;
    } else if (verb == "stop") {
      break;
    }
  }
  std::promise<void> ended;
  (*task)->on_end([&ended] { ended.set_value(); });
  (*task)->shutdown();
  ended.get_future().wait();
  std::cout << R"({"ended":true})" << std::endl;
  return 0;
}
