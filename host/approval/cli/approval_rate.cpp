/*
 * Asks an AI client's command-line program to rate one tool call and prints the answer.
 * run_approval_rate turns the options into a RatingRequest and gives rate_pending_call a runner
 * that wraps run_rating_client. That function spawns the program, feeds and drains its pipes in
 * one poll loop and then waits for the exit, all against a single deadline. Fds closes the pipes
 * on every return path, and PipeSignalGuard covers the loop. Failures travel up as error text,
 * which the command prints before it exits with 1.
 */
#include "host/approval/cli/approval_rate.hpp"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/error.hpp"
#include "common/json_pretty.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/cli.hpp"
#include "host/group_spawn_attr.hpp"

extern char** environ;

namespace quillmere::host::approval::cli {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The defaults given here are help text only. The values in force come from the initializers of
// RateArgs, so the two must be kept equal.
void define_rate(CLI::App& cmd, RateArgs& args) {
  cmd.add_option("--client", args.client, "Agentic client CLI to spawn")->option_text("<CLIENT>")->default_str("claude");
  cmd.add_option("--plugin", args.plugin, "The plugin id of the request to rate (required)")
      ->required()
      ->option_text("<PLUGIN>");
  cmd.add_option("--action", args.action, "The tool (action) of the request to rate (required)")
      ->required()
      ->option_text("<ACTION>");
  cmd.add_option("--risk-class", args.risk_class)->option_text("<RISK_CLASS>")->default_str("WRITE");
  cmd.add_option("--risk-label", args.risk_label)->option_text("<RISK_LABEL>");
  cmd.add_option("--summary", args.summary)->option_text("<SUMMARY>")->default_str("");
  cmd.add_option("--params-json", args.params_json, "Optional JSON object of params (redacted before send)")
      ->option_text("<PARAMS_JSON>");
  cmd.add_flag("--json", args.json, std::string(host::cli::kJsonHelp));
}

std::optional<approval::RatingClient> client_kind_from_name(std::string_view name) {
  const std::string n = common::ascii_lower(common::trim_unicode_ws(name));
  if (n == "claude" || n == "claude-code") return approval::RatingClient::claude;
  if (n == "grok" || n == "grok-cli") return approval::RatingClient::grok;
  if (n == "codex" || n == "codex-cli") return approval::RatingClient::codex;
  if (n == "custom") return approval::RatingClient::custom;
  return std::nullopt;
}

namespace {

std::string errno_text(int err) { return common::IoError::from_errno(err).text(); }

// 45000 ms gives `45s`; 1500 ms is not a whole number of seconds and gives `1500ms`.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Every descriptor of one run, closed on the way out.
struct Fds {
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  ~Fds() {
    for (auto* p : {&in, &out, &err})
      for (int& fd : *p)
        if (fd >= 0) ::close(fd);
  }
  // Resetting to -1 keeps the destructor from closing a number that may since belong to another
  // file, and lets the poll loop use `>= 0` as its test for an open pipe.
  static void close_one(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// SIGPIPE blocked on this thread while the prompt is written to a client
// that may have stopped reading; a SIGPIPE raised meanwhile is taken off
// before the mask is restored, so the write fails with EPIPE instead of
// ending the process.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE already pending before the guard did not come from our write, so the destructor
    // must leave it pending instead of consuming it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      // The zero timeout takes the signal without waiting; the call is repeated only when another
      // signal interrupts it.
      while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would restore the saved mask a second time, at a moment when it may no longer be the
  // right one.
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::expected<std::string, std::string> run_rating_client(approval::RatingClient kind, std::string_view prompt,
                                                          const RatingRunnerSettings& settings) {
  std::string program;
  std::vector<std::string> args;
  bool prompt_on_stdin = false;
  switch (kind) {
    case approval::RatingClient::claude: program = settings.claude; args = {"-p", std::string(prompt)}; break;
    case approval::RatingClient::grok: program = settings.grok; args = {std::string(prompt)}; break;
    case approval::RatingClient::codex:
      program = settings.codex;
      args = {"exec", "-"};
      // This flag decides three things below: whether a third pipe is made, what the client gets
      // as descriptor 0, and whether the loop has anything to write.
      prompt_on_stdin = true;
      break;
    case approval::RatingClient::custom: program = settings.claude; args = {std::string(prompt)}; break;
  }

  Fds fds;
  // O_CLOEXEC keeps these descriptors from leaking into the client. The dup2 actions below give it
  // copies on 0, 1 and 2, which do not carry the flag.
  if (::pipe2(fds.out.data(), O_CLOEXEC) != 0 || ::pipe2(fds.err.data(), O_CLOEXEC) != 0 ||
      (prompt_on_stdin && ::pipe2(fds.in.data(), O_CLOEXEC) != 0))
    return std::unexpected(errno_text(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (prompt_on_stdin)
    posix_spawn_file_actions_adddup2(&fa, fds.in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds.err[1], 2);
  const GroupSpawnAttr attr;
  // argv points into `program` and `args`, so neither may be changed before posix_spawnp returns.
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The client's ends must be closed here. While this process still held a write end of out or
  // err, reading would never reach end of file and each run would last until the deadline.
  Fds::close_one(fds.in[0]);
  Fds::close_one(fds.out[1]);
  Fds::close_one(fds.err[1]);
  // posix_spawnp returns the error number itself, so `rc` is tested and not errno.
  if (rc == ENOENT)
    return std::unexpected("the client program `" + program +
                           "` was not found on PATH: install that client's command line, or name another with "
                           "`--client claude|grok|codex`");
  if (rc != 0) return std::unexpected(errno_text(rc));

  // One deadline covers both the pipe loop and the wait for the exit, so a slow client does not
  // get the time limit twice.
  const auto deadline = Clock::now() + settings.time_limit;
  // Ends the client and everything it started, and reaps it.
  const auto abandon = [&](std::string why) -> std::unexpected<std::string> {
    ::kill(-pid, SIGKILL);
    // Reaping after the kill leaves no zombie behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::move(why));
  };
  const auto timed_out = [&] { return abandon("rating client timed out after " + limit_text(settings.time_limit)); };

  std::string out, err;
  std::size_t written = 0;
  // Non-blocking, because a prompt larger than the pipe's buffer would otherwise stall this loop
  // while the client waits for its own output to be read. An empty prompt has nothing to write, so
  // its pipe is closed at once and the client sees end of file.
  if (fds.in[1] >= 0) {
    ::fcntl(fds.in[1], F_SETFL, ::fcntl(fds.in[1], F_GETFL) | O_NONBLOCK);
    if (prompt.empty()) Fds::close_one(fds.in[1]);
  }
  {
    PipeSignalGuard guard;
    char buf[8192];
    // Runs until both outputs reach end of file, whether or not the prompt has been fully written.
    // A process started by the client that keeps an output open also keeps the loop going, up to
    // the deadline.
    while (fds.out[0] >= 0 || fds.err[0] >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The time left is cut to whole milliseconds, so less than one millisecond counts as
      // expired.
      if (left <= 0) return timed_out();
      std::vector<pollfd> polled;
      if (fds.in[1] >= 0) polled.push_back({fds.in[1], POLLOUT, 0});
      if (fds.out[0] >= 0) polled.push_back({fds.out[0], POLLIN, 0});
      if (fds.err[0] >= 0) polled.push_back({fds.err[0], POLLIN, 0});
      // With 45000 ms left this waits at most 1000, with 300 left at most 300. The cap also keeps
      // the value within int.
      const int pr = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(left, 1000)));
      if (pr < 0 && errno != EINTR) return abandon(errno_text(errno));
      // A timeout or an interrupted poll goes back to the top, where the time left is worked out
      // again.
      if (pr <= 0) continue;
      for (const auto& p : polled) {
        if (p.revents == 0) continue;
        if (p.fd == fds.in[1]) {
          // A client that stops reading does not end the run: its exit decides.
          const ssize_t n = ::write(fds.in[1], prompt.data() + written, prompt.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          // EINTR and EAGAIN leave the pipe open for another round. Closing it after the last byte
          // is what tells the client that the prompt is complete.
          if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == prompt.size()) Fds::close_one(fds.in[1]);
          continue;
        }
        // Taken by reference so that close_one below resets the field in `fds`, which the loop
        // condition tests.
        int& fd = p.fd == fds.out[0] ? fds.out[0] : fds.err[0];
        std::string& sink = p.fd == fds.out[0] ? out : err;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          sink.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          Fds::close_one(fd);
        }
      }
    }
    // A client may close both outputs and still be reading its input; end of file lets it finish.
    Fds::close_one(fds.in[1]);
  }
  int status = 0;
  for (;;) {
    // A blocking wait could not keep to the deadline, so the exit is checked every 5 ms.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return abandon(errno_text(errno));
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The client's standard error is used only here; after a successful exit it is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("rating client exited " + approval::wait_status_text(status) + ": " +
                           common::utf8_lossy(err));
  return std::string(common::trim_unicode_ws(common::utf8_lossy(out)));
}

RunResult run_approval_rate(const RateArgs& args, const RatingRunnerSettings& settings, Sinks& sinks) {
  // An unknown name stops the command before the params are parsed or a process is started.
  const auto kind = client_kind_from_name(args.client);
  if (!kind) {
    sinks.err << "error: unknown client " << quote_arg(args.client) << " (use claude|grok|codex)\n";
    return finish_ignoring_output(sinks, 1);
  }
  // Without --params-json, the params summary is made from an empty object.
  json::value params = json::object{};
  if (args.params_json) {
    auto parsed = common::record::parse_json(*args.params_json, common::record::DuplicateKeys::Keep);
    if (!parsed) {
      sinks.err << "error: --params-json: " << parsed.error().text() << "\n";
      return finish_ignoring_output(sinks, 1);
    }
    params = common::record::to_json_value(*parsed);
  }
  approval::RatingRequest request;
  request.plugin = args.plugin;
  request.action = args.action;
  request.risk_class = args.risk_class;
  request.params_summary = approval::format_value_summary(params);
  request.summary = args.summary;
  request.risk_label = args.risk_label;
  const approval::RatingRunner runner = [&settings](approval::RatingClient k, std::string_view prompt) {
    return run_rating_client(k, prompt, settings);
  };
  auto rated = approval::rate_pending_call(runner, *kind, request);
  if (!rated) {
    sinks.err << "error: AI rating failed: " << rated.error() << "\n";
    return finish_ignoring_output(sinks, 1);
  }
  if (args.json)
    sinks.out << common::to_pretty_json(approval::rating_result_json(*rated)) << "\n";
  else
    sinks.out << "client:  " << rated->client << "\nrating:  " << rated->rating << "\nrationale: " << rated->rationale
              << "\n";
  return finish_ignoring_output(sinks, 0);
}

}  // namespace quillmere::host::cli
