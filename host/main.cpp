#include "host/main.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "host/approval/broker.hpp"
#include "host/cli.hpp"
#include "host/command_hint.hpp"
#include "host/mcp/jsonrpc.hpp"
#include "host/cli_async.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/runtime.hpp"
#include "host/context/context.hpp"
#include "telemetry/config.hpp"
#include "telemetry/endpoint.hpp"
#include "telemetry/envelope.hpp"
#include "telemetry/upload.hpp"

namespace quillmere::host::main {

namespace asio = boost::asio;

namespace {

bool is_tty(int fd) { return ::isatty(fd) == 1; }

// The configuration directory, absolute, resolved once for the process: a
// relative one would leave every file under it to a stat at each look (the
// change watch vouches only for absolute paths). Its leading "." and ".."
// steps are taken on the working directory, whose path holds no symbolic
// link; the rest is kept as written.
std::filesystem::path absolute_config_dir() {
  std::filesystem::path dir = secrets::install_secrets::config_dir();
  if (dir.is_absolute()) return dir;
  std::error_code ec;
  std::filesystem::path out = std::filesystem::current_path(ec);
  if (ec) return dir;
  auto step = dir.begin();
  for (; step != dir.end() && (*step == "." || *step == ".."); ++step)
    if (*step == "..") out = out.parent_path();
  for (; step != dir.end(); ++step) out /= *step;
  return out;
}

// Read-only listings whose output is complete when their runner returns:
// they only read files (and `profile list` may first finish the identity
// migration, whose atomic writes are done and whose lock is released by
// then). They install no logging, open no database, start no thread, hold no
// keychain or D-Bus connection and leave no temporary file, so the process
// can end without taking its parser tree, runtime and static objects apart.
bool ends_without_teardown(const cli::Invocation& invocation) {
  static constexpr std::pair<std::string_view, std::string_view> kListings[] = {{"settings", "list"},
                                                                                {"profile", "list"}};
  if (!invocation.command || invocation.subpath.size() != 1) return false;
  return std::any_of(std::begin(kListings), std::end(kListings), [&](const auto& row) {
    return *invocation.command == row.first && invocation.subpath.front() == row.second;
  });
}

// Parses the command line and runs the chosen family through its row of the
// command table, awaiting it when its runner is asynchronous.
asio::awaitable<cli::Status> run(int argc, char** argv, Runtime& runtime, bool& answered_by_parser) {
  auto parsed = cli::parse(argc, argv);
  if (!parsed) {
    answered_by_parser = true;
    co_return parsed.error();
  }
  // Operator commands install no logging, so the events of the code they run
  // are discarded; serve modes install it before resolving the directory.
  // An operator command says on standard error what it waits for when the
  // credential lock is held (a serving process logs it instead).
  secrets::install_secrets::set_lock_wait_notice([](const std::filesystem::path& lock) {
    std::cerr << "Waiting for the credential lock " << lock.string()
              << " (another quillmere command is changing stored credentials)...\n"
              << std::flush;
  });
  cli::RunEnv env(
      std::cout, std::cerr, [] { return absolute_config_dir(); },
      // Standard input is tested first; standard output only when input is a terminal.
      [] { return is_tty(0) && is_tty(1); }, &runtime);
  cli::Status status = co_await cli::finish(cli::run(*parsed, env));
  // A listing whose output could not all be written takes the usual way
  // out, which reports the failure.
  if (status && ends_without_teardown(*parsed) && std::cout.flush() && std::cerr.flush() &&
      std::fflush(nullptr) == 0)
    std::_Exit(*status);
  co_return status;
}

}  // namespace

void init_logging() {
  static bool done = false;
  if (done) return;
  done = true;
  secrets::install_secrets::set_lock_wait_notice(nullptr);
  std::optional<std::string> filter;
  if (const char* v = std::getenv("QUILLMERE_LOG")) filter = std::string(v);
  common::log::install(std::move(filter));
}

std::size_t worker_count() {
  if (const char* v = std::getenv("QUILLMERE_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::filesystem::path host_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) return p;
  p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // The file this process was started from has been replaced or removed
    // since (an upgrade renames the new build over it): the kernel names it
    // "<path> (deleted)", a path nobody can run. The program installed at the
    // path now is the one to run, name in hints and start as a worker.
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string text = p.string();
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
      const std::filesystem::path installed = text.substr(0, text.size() - kDeleted.size());
      if (auto now = std::filesystem::canonical(installed, ec); !ec && std::filesystem::is_regular_file(now, ec))
        return now;
    }
    return p;
  }
  return "quillmere-host";
}

std::uint64_t clock_since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::chrono::nanoseconds clock_elapsed(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds{0};
}

void print_stdio_banner(std::string_view version, bool demo_data_mode, const boost::json::value& posture) {
  constexpr std::string_view kTarget = "quillmere_host";
  common::log::info(kTarget, "Quillmere host starting (stdio MCP; logs on stderr only)", {{"version", version}});
  if (demo_data_mode)
    common::log::warn(kTarget,
                      "DEMO data mode: every plugin in this server serves the fictional offline dataset. No vendor "
                      "credentials are used, no vendor is contacted, and nothing returned is real client data. Run `" +
                          program_command("demo disable") + "` and RESTART this server to serve live vendor data.",
                      {{"pack", "demo-pack/v1"}});
  if (!posture.is_object()) return;
  const auto* approval = posture.get_object().if_contains("approval");
  if (!approval) return;
  if (approval->is_object()) {
    const auto* state = approval->get_object().if_contains("state");
    if (state && state->is_string()) {
      const std::string_view s = state->get_string();
      if (s == "configured_file_missing") {
        common::log::error(kTarget, approval::broker::policy_missing_message());
        return;
      }
      if (s == "unconfigured") {
        common::log::warn(kTarget,
                          "Approval: not configured — all actions run autonomously. Configure an approval mechanism "
                          "in the Quillmere app to gate WRITE/INTENSE actions.");
        return;
      }
      if (s == "explicit_off") {
        common::log::warn(kTarget,
                          "Approval: disabled by your explicit policy choice — all actions run autonomously. "
                          "Re-enable gating any time in the Quillmere app.");
        return;
      }
    }
  }
  std::vector<common::log::Field> fields{{"approval", mcp::jsonrpc::to_compact(*approval)}};
  if (approval->is_object()) {
    if (const auto* o = approval->get_object().if_contains("overrides")) {
      if (o->is_uint64()) fields.emplace_back("overrides", static_cast<unsigned long long>(o->get_uint64()));
      if (o->is_int64() && o->get_int64() >= 0)
        fields.emplace_back("overrides", static_cast<unsigned long long>(o->get_int64()));
    }
  }
  common::log::info(kTarget, "approval policy loaded", std::move(fields));
}

TelemetryHandle::TelemetryHandle() = default;
TelemetryHandle::TelemetryHandle(TelemetryHandle&&) noexcept = default;
TelemetryHandle& TelemetryHandle::operator=(TelemetryHandle&&) noexcept = default;
TelemetryHandle::~TelemetryHandle() = default;

std::function<std::optional<quillmere::telemetry::envelope::HostSnapshot>()> telemetry_plugin_snapshot(
    std::weak_ptr<context::HostContext> ctx) {
  return [ctx = std::move(ctx)]() -> std::optional<quillmere::telemetry::envelope::HostSnapshot> {
    if (auto c = ctx.lock()) return c->telemetry_plugins();
    return std::nullopt;
  };
}

TelemetryHandle start_telemetry(const std::filesystem::path& config_dir,
                                const std::shared_ptr<context::HostContext>& ctx) {
  namespace tel = quillmere::telemetry;
  const int problem = tel::config::endpoint_problem(config_dir);
  if (problem != tel::endpoint::kNoProblem)
    common::log::warn("quillmere_host", "telemetry: the configured ingest endpoint was refused; nothing will be sent",
                      {{"reason", tel::endpoint::problem_text(static_cast<tel::endpoint::EndpointProblem>(problem))}});
  TelemetryHandle handle;
  auto worker = tel::upload::start_worker(config_dir, ctx ? ctx->telemetry : nullptr,
                                          telemetry_plugin_snapshot(ctx));
  if (worker) handle.worker = std::make_unique<tel::upload::WorkerHandle>(std::move(*worker));
  return handle;
}

void stop_telemetry(TelemetryHandle& handle) {
  if (handle.worker) handle.worker->stop();
  handle.worker.reset();
}

int main(int argc, char** argv) {
  // A write to a closed pipe is an I/O error for the writer, never a signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(&worker_count);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    std::abort();
  }

  bool answered_by_parser = false;
  auto fut = asio::co_spawn(runtime->main_context(), run(argc, argv, *runtime, answered_by_parser), asio::use_future);
  runtime->main_context().run();
  cli::Status result = fut.get();

  std::cout.flush();
  std::cerr.flush();
  // Help and usage errors are answered by the parser before any command
  // runs: nothing was opened or started, so the process ends without running
  // every unit's static destructors, a noticeable part of a short command.
  if (answered_by_parser && result) {
    std::fflush(nullptr);
    std::_Exit(*result);
  }
  if (result) return *result;
  std::cerr << common::render_chain(result.error()) << std::flush;
  return 1;
}

}  // namespace quillmere::host::main
