#include "host/main.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdlib>
#include <expected>
#include <iostream>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "host/cli.hpp"
#include "host/install_secrets.hpp"
#include "host/profile.hpp"
#include "host/profile_cli.hpp"
#include "host/runtime.hpp"
#include "host/secrets_broker.hpp"
#include "host/settings.hpp"

namespace quillmere::host::main {

namespace asio = boost::asio;
using common::ChainError;
using common::IoError;
using RunnerResult = std::expected<int, IoError>;

namespace {

// What the main body ends with: an exit status, or an error printed as
// "Error: ..." with status 1.
using MainResult = std::expected<int, ChainError>;

bool is_tty(int fd) { return ::isatty(fd) == 1; }

// Standard input is tested first; standard output only when input is a terminal.
bool interactive_flag() { return is_tty(0) && is_tty(1); }

MainResult from_runner(RunnerResult r) {
  if (r) return *r;
  return std::unexpected(ChainError{r.error().text(), {}});
}

// Writes one refusal text on standard error; a failed write is an I/O error.
MainResult refuse(std::string_view text, int status) {
  std::cerr << text << std::flush;
  if (!std::cerr) return std::unexpected(ChainError{IoError::from_errno(errno ? errno : EIO).text(), {}});
  return status;
}

MainResult not_available(std::string_view name) {
  return refuse("Error: `" + std::string(name) + "` is not available in this build yet\n", 1);
}

}  // namespace

std::expected<profile::Profile, int> require_serve_profile(const std::optional<std::string>& profile,
                                                           const std::filesystem::path& config_dir) {
  if (!profile) {
    common::log::error("quillmere_host", kServeProfileRequired);
    return std::unexpected(2);
  }
  auto resolved = profile::resolve_profile(profile, config_dir);
  if (!resolved) {
    common::log::error("quillmere_host", "cannot start MCP server: " + resolved.error().text());
    return std::unexpected(2);
  }
  if (auto ok = profile::check_runnable(*resolved, config_dir); !ok) {
    common::log::error("quillmere_host",
                       "cannot start MCP server: " + profile::ResolveError::not_runnable(ok.error()).text());
    return std::unexpected(2);
  }
  common::log::info("quillmere_host", "bound to agent profile", {{"profile", resolved->id}});
  return *resolved;
}

namespace {

// The serve path: logging first, then the configuration directory, then the
// profile, which serving always needs explicitly.
MainResult serve_stdio(const std::optional<std::string>& profile) {
  init_logging();
  const auto config_dir = install_secrets::config_dir();
  auto bound = require_serve_profile(profile, config_dir);
  if (!bound) return bound.error();
  // The host context and the MCP service land with their subsystems.
  return not_available("serve");
}

MainResult run_setup(const cli::SetupArgs& a) {
  if (a.status || a.mark_complete) return not_available("setup");
  if (a.step) {
    if (*a.step < 1 || *a.step > 9)
      return refuse("unknown setup step " + std::to_string(*a.step) + " (valid range: 1-9)\n", 2);
    return not_available("setup");
  }
  if (a.tui && interactive_flag())
    std::cerr << "note: the setup TUI skin is no longer maintained; using the plain-text walk.\n";
  return not_available("setup");
}

asio::awaitable<MainResult> run(int argc, char** argv) {
  auto parsed = cli::parse(argc, argv);
  if (!parsed) co_return parsed.error();
  const cli::Invocation& inv = *parsed;

  if (!inv.command) {
    if (is_tty(0) && is_tty(1)) co_return refuse(std::string(kTuiNotice) + "\n", 2);
    co_return serve_stdio(std::nullopt);
  }
  const std::string& cmd = *inv.command;

  // Serve modes start their own logging and resolve the directory themselves.
  if (cmd == "serve") co_return serve_stdio(inv.serve.profile);
  if (cmd == "secrets-broker")
    co_return from_runner(secrets_broker::run_command(inv.secrets_broker, std::cout, std::cerr));

  // Operator dispatch: no logging is installed, so the events of the code
  // these commands run are discarded.
  const auto config_dir = install_secrets::config_dir();
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;

  if (cmd == "tui") co_return refuse(std::string(kTuiNotice) + "\n", 2);
  if (cmd == "disconnect") {
    if (inv.connect.list)
      co_return refuse("`--list` is only valid on `quillmere connect`, not `disconnect`.\n", 2);
    if (inv.connect.snippet)
      co_return refuse("`--snippet` is only valid on `quillmere connect`, not `disconnect`.\n", 2);
    co_return not_available(cmd);
  }
  if (cmd == "setup") co_return run_setup(inv.setup);
  if (cmd == "settings") co_return from_runner(settings::run(inv.settings, config_dir, out, err));
  if (cmd == "profile") co_return from_runner(profile_cli::run(inv.profile, config_dir, out, err));
  co_return not_available(cmd);
}

}  // namespace

void init_logging() {
  static bool done = false;
  if (done) return;
  done = true;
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
  if (!ec) return p;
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

int main(int argc, char** argv) {
  // A write to a closed pipe is an I/O error for the writer, never a signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(worker_count());
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    std::abort();
  }

  auto fut = asio::co_spawn(runtime->main_context(), run(argc, argv), asio::use_future);
  runtime->main_context().run();
  MainResult result = fut.get();

  std::cout.flush();
  std::cerr.flush();
  if (result) return *result;
  std::cerr << common::render_chain(result.error()) << std::flush;
  return 1;
}

}  // namespace quillmere::host::main
