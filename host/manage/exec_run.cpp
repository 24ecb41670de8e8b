/*
 * Runs one child process per request under time bounds and turns its result into an HTTP reply.
 * `handle_exec` authenticates, parses and checks the argument list, and only then does `run` spawn
 * the child on the blocking pool, race its output and exit against the standard input write and
 * the deadline, and reap it through its pidfd. A begin row goes to the audit log before the child
 * starts and a closing row after it ends; a request that fails the plain shape checks leaves no
 * row. The helper coroutines borrow pipes, captures and the pidfd from the frame of `run`, so they
 * must end before it does.
 */
#include "host/manage/exec_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/record.hpp"
#include "common/text.hpp"
#include "host/manage/audit.hpp"
#include "host/manage/child.hpp"
#include "host/manage/files.hpp"

namespace quillmere::host::manage::exec {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

awaitable<void> drain(asio::readable_pipe& pipe, Capture& capture) {
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (n > 0) capture.feed(std::string_view(buf.data(), n));
    // End of file arrives as an error too. Returning instead of throwing matters in `run`: an
    // exception from one side of its `&&` would cancel the other drain and the exit wait.
    if (ec) co_return;
  }
}

// Completes once the child has exited: its pidfd becomes readable then. A
// wait the event loop cannot make is replaced by looking every 20 ms; a
// cancelled one (the deadline won) ends at once.
awaitable<void> exited(asio::posix::stream_descriptor& pidfd) {
  auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(use_awaitable));
  if (!ec || ec == asio::error::operation_aborted) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // A zero timeout makes this a look, not a wait, so the I/O thread is not held.
    pollfd pfd{pidfd.native_handle(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, 0);
    if (n > 0 || (n < 0 && errno != EINTR)) co_return;
    pause.expires_after(std::chrono::milliseconds(20));
    auto [waited] = co_await pause.async_wait(asio::as_tuple(use_awaitable));
    if (waited) co_return;
  }
}

// Reaps the child that `exited` saw end: at once, or on the blocking pool in
// the instant the kernel still says it would block. The exit code, or the
// wait's error.
awaitable<std::expected<int, int>> reaped(asio::posix::stream_descriptor& pidfd) {
  const auto ended = child::try_reap(pidfd.native_handle());
  if (ended.state == child::Ended::State::exited) co_return ended.code;
  if (ended.state == child::Ended::State::failed) co_return std::unexpected(ended.error);
  // Only the descriptor number is handed to the pool; `pidfd` keeps owning it, so it must stay
  // open until this returns.
  auto code = co_await server::on_blocking([fd = pidfd.native_handle()]() -> std::expected<int, int> {
    if (auto c = child::reap(fd)) return *c;
    // errno belongs to the pool thread, so it is read there and travels back as a value.
    return std::unexpected(errno);
  });
  co_return code;
}

// Why the run was given up.
struct GiveUp {
  // Its own type makes the two ends of the race in `run` distinct: alternative 0 is a finished
  // child, alternative 1 carries this error.
  ExecError error;
};

// Writes standard input (under its own bound), then sleeps out the deadline.
// It only ever finishes first when the run must be given up.
awaitable<GiveUp> write_then_deadline(asio::writable_pipe* in, const std::string* bytes,
                                      std::chrono::milliseconds stdin_deadline, std::chrono::milliseconds deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (in != nullptr) {
    asio::steady_timer bound(ex, stdin_deadline);
    // The loser is cancelled. With `as_tuple` a failed write still counts as a completion; as an
    // exception it would leave `||` waiting for the bound, and the write's error would be replaced
    // by a timeout.
    auto r = co_await (asio::async_write(*in, asio::buffer(*bytes), asio::as_tuple(use_awaitable)) ||
                       bound.async_wait(asio::as_tuple(use_awaitable)));
    if (r.index() == 1) co_return GiveUp{{ExecError::Kind::timeout, "manage exec timed out"}};
    if (auto [ec, n] = std::get<0>(r); ec)
      co_return GiveUp{{ExecError::Kind::stdin_write, "write stdin: " + ec.message()}};
    boost::system::error_code ignored;
    // Closing is what gives the child its end of file; one that reads to the end would otherwise
    // sit until the deadline.
    in->close(ignored);
  }
  // The deadline starts only after the input is delivered, so the two bounds add up: 5 s for input
  // and 60 s for the run allow up to 65 s. Without a pipe it starts at once.
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
  co_return GiveUp{{ExecError::Kind::timeout, "manage exec timed out"}};
}

// Kills a child whose run was dropped half-way and reaps it off the I/O thread.
struct ChildGuard {
  asio::posix::stream_descriptor* pidfd = nullptr;
  ~ChildGuard() {
    // A null or closed descriptor means there is nothing left to reap: `run` closes `pidfd` right
    // after reaping, which disarms this.
    if (pidfd == nullptr || !pidfd->is_open()) return;
    // Ownership leaves the asio object here, so that the task below can outlive the coroutine
    // frame being destroyed.
    child::Fd fd(pidfd->release());
    child::kill(fd.get());
    asio::post(blocking_pool(), [fd = std::make_shared<child::Fd>(std::move(fd))] { child::reap(fd->get()); });
  }
};

}  // namespace

awaitable<std::expected<ExecOutcome, ExecError>> run(RunnerOptions options, std::filesystem::path config_dir,
                                                     std::vector<std::string> args,
                                                     std::optional<std::string> stdin_bytes) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  child::Spec spec;
  spec.program = options.program;
  spec.args = std::move(args);
  spec.config_dir = std::move(config_dir);
  // An empty string still counts as given: the child gets a pipe that closes at once, not the null
  // device.
  spec.in = stdin_bytes ? child::Stream::pipe : child::Stream::null;
  auto spawned = co_await server::on_blocking([&spec] { return child::spawn(spec); });
  if (!spawned) co_return std::unexpected(ExecError{ExecError::Kind::spawn, "spawn host CLI: " + spawned.error()});

  asio::posix::stream_descriptor pidfd(ex, spawned->pidfd.release());
  // Declared after `pidfd`, so it is destroyed first and still finds the descriptor open.
  ChildGuard guard{&pidfd};
  asio::readable_pipe out(ex, spawned->out.release());
  asio::readable_pipe err(ex, spawned->err.release());
  std::optional<asio::writable_pipe> in;
  if (stdin_bytes) in.emplace(ex, spawned->in.release());
  Capture out_capture, err_capture;

  auto finished = [&]() -> awaitable<void> {
    // Both pipes are read at the same time, since a child blocked on one full pipe would never
    // close the other. Exit alone is not enough: bytes may still wait in the pipes, and a
    // descendant that holds one open keeps this going until the deadline.
    co_await (drain(out, out_capture) && drain(err, err_capture) && exited(pidfd));
  };
  auto outcome = co_await (finished() || write_then_deadline(in ? &*in : nullptr,
                                                             stdin_bytes ? &*stdin_bytes : nullptr,
                                                             options.stdin_deadline, options.deadline));
  if (outcome.index() == 1) {
    // Given up: the child is killed and reaped before the answer.
    child::kill(pidfd.native_handle());
    // The race has ended its own wait on the pidfd, so the exit is awaited anew, now without a
    // bound.
    co_await exited(pidfd);
    // The exit code is dropped, since the answer is already the reason for giving up; the call is
    // still needed so that no zombie stays behind.
    co_await reaped(pidfd);
    pidfd.close();
    co_return std::unexpected(std::get<1>(std::move(outcome)).error);
  }
  const auto code = co_await reaped(pidfd);
  pidfd.close();
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!code)
    co_return std::unexpected(ExecError{ExecError::Kind::wait, std::string("wait host CLI: ") + std::strerror(code.error())});
  ExecOutcome o;
  o.exit_code = *code;
  o.stdout_text = common::utf8_lossy(out_capture.kept);
  o.stderr_text = common::utf8_lossy(err_capture.kept);
  o.duration_ms = static_cast<std::uint64_t>(duration.count());
  co_return o;
}

}  // namespace quillmere::host::manage::exec

namespace quillmere::host::manage::server {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using common::record::Fields;
using common::record::Node;
using common::record::RecordShape;
using common::record::UnknownKeys;

namespace {

constexpr std::string_view kSource = "manage_operator";

struct ExecBody {
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
};

std::optional<ExecBody> parse_exec_body(std::string_view body) {
  auto root = common::record::parse_json(body);
  if (!root) return std::nullopt;
  static const RecordShape shape{"struct ExecBody", {{"args", true}, {"stdin", false}, {"cwd_hint", false}}};
  auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
  if (!f) return std::nullopt;
  const Node* args = f->get("args");
  if (args == nullptr || args->kind != Node::Kind::Array) return std::nullopt;
  ExecBody b;
  for (const auto& item : args->items) {
    if (item.kind != Node::Kind::String) return std::nullopt;
    b.args.push_back(item.s);
  }
  // `cwd_hint` is checked for its type and then dropped. Null counts as absent, while an empty
  // string is present: `"stdin": ""` sets `stdin_text` to an empty string and `"stdin": null`
  // leaves it unset.
  for (std::string_view key : {"stdin", "cwd_hint"}) {
    const Node* v = f->get(key);
    if (v == nullptr || v->kind == Node::Kind::Null) continue;
    if (v->kind != Node::Kind::String) return std::nullopt;
    if (key == "stdin") b.stdin_text = v->s;
  }
  return b;
}

Reply rate_limited() {
  return error_response(429, "rate_limited", "manage plane rate limit exceeded for this operator; retry later");
}

// `manage status` answered inside the plane.
std::string plane_status_text(const ManageServerState& state, std::string_view operator_id) {
  std::size_t active = 0, total = 0;
  if (auto records = read_operators(state.store)) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    total = records->size();
    // An operator expiring at 1000 is active at 999 and no longer at 1000.
    for (const auto& r : *records)
      if (!r.revoked_at && r.expires_at_unix > now) ++active;
  }
  json::object o;
  o["operator_id"] = operator_id;
  o["operators_active"] = active;
  o["operators_total"] = total;
  o["plane"] = "manage";
  return json::serialize(o);
}

}  // namespace

awaitable<Reply> handle_exec(std::shared_ptr<ManageServerState> state, Peer peer,
                             std::optional<std::string> authorization, std::string body, bool stdin_endpoint) {
  std::optional<std::string_view> auth_view;
  if (authorization) auth_view = *authorization;
  auto who = authenticate_operator(state->store, auth_view);
  if (!who) co_return who.error();
  if (!rate_check(*state->limits, who->operator_id)) co_return rate_limited();
  auto parsed = parse_exec_body(body);
  if (!parsed) co_return error_response(400, "bad_request", "invalid JSON body");
  const auto& args = parsed->args;
  if (args.empty()) co_return error_response(400, "bad_shape", "args must be a non-empty argv array");
  // A child's argument ends at its first NUL: what the allow-list and the
  // audit row would check is not what would run.
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos)
      co_return error_response(400, "bad_shape", "args must not contain a NUL character");

  const bool stdin_present = parsed->stdin_text.has_value();
  const std::string tier(exec::confirm_tier(args));
  const auto row_args = exec::audit_args(args);
  auto row = [&](std::string_view decision, std::optional<std::string_view> reason,
                 std::optional<std::int32_t> exit_code = std::nullopt,
                 std::optional<std::uint64_t> duration = std::nullopt) {
    return audit::append(state->audit_path, who->operator_id, row_args, decision, reason, exit_code, duration,
                         kSource, tier, peer.text, stdin_present);
  };
  auto deny = [&](unsigned status, std::string_view code, std::string_view reason, std::string_view message) {
    row("deny", reason);
    return error_response(status, code, message);
  };

  // Of `manage`, only `status` gets past here: `["manage"]` and `["manage", "stop"]` are refused.
  // The size test comes first because `args[1]` may not exist.
  if (args[0] == "manage" && (args.size() == 1 || args[1] != "status")) {
    co_return deny(403, "self_stop_forbidden", "manage self-control shape forbidden",
                   "manage exec cannot stop or reconfigure the manage plane");
  }
  if (stdin_endpoint) {
    if (!exec::stdin_argv_allowed(args)) {
      constexpr std::string_view why = "argv shape is not on the manage stdin allowlist";
      co_return deny(403, "shape_denied", why, why);
    }
    // This comes after the allow-list, so a forbidden shape is refused with a row even when its
    // input is missing too.
    if (!stdin_present) co_return error_response(400, "bad_request", "exec-stdin requires a stdin string field");
    if (parsed->stdin_text->size() > exec::kStdinLimit)
      co_return error_response(413, "body_too_large",
                               "stdin exceeds max size (" + std::to_string(exec::kStdinLimit) + " bytes)");
  } else {
    if (!exec::argv_allowed(args)) {
      constexpr std::string_view why = "argv shape is not on the manage allowlist";
      co_return deny(403, "shape_denied", why, why);
    }
    // Reads `args[2]`, so `is_sideload_shape` may hold only for lists of three or more arguments.
    if (exec::is_sideload_shape(args) && !files::path_in_staging(state->config_dir, args[2])) {
      co_return deny(403, "sideload_staging_required",
                     "sideload path is outside manage/staging; use POST /v1/manage/files/plugin-stage first (or "
                     "install --from-registry)",
                     "plugin sideload over manage requires a path under manage/staging (POST "
                     "/v1/manage/files/plugin-stage). Registry install (`plugin install <id> --from-registry --json`) "
                     "is unrestricted.");
    }
    if (stdin_present) co_return error_response(400, "bad_request", "stdin is only accepted on /v1/manage/exec-stdin");
  }
  if (auto refusal = exec::manage_operator_only(kSource, args))
    co_return deny(403, "confirm_denied", *refusal, *refusal);

  json::object reply;
  reply["confirm_source"] = kSource;
  reply["confirm_tier"] = tier;
  // Only `manage status` can still be here. It is answered in this process, so no child starts, no
  // begin row is written and exit code and duration are fixed at 0.
  if (args[0] == "manage") {
    row("allow", std::nullopt, 0, 0);
    reply["duration_ms"] = 0;
    reply["exit_code"] = 0;
    reply["stderr"] = "";
    reply["stdout"] = plane_status_text(*state, who->operator_id);
    co_return json_response(200, reply);
  }

  // The password travels on the child's standard input, never on its command line.
  std::vector<std::string> child_args = args;
  std::optional<std::string> child_stdin;
  if (stdin_endpoint) child_stdin = *parsed->stdin_text;
  // When a password is taken out, it becomes the child's standard input and replaces whatever was
  // set above.
  if (auto moved = exec::move_password(args)) {
    child_args = std::move(moved->child_args);
    child_stdin = std::move(moved->password);
  }
  // Nothing runs without its row.
  if (auto begun = row(audit::kBegin, std::nullopt); !begun) co_return audit_unavailable(begun.error().message);
  auto ran = co_await exec::run(state->runner, state->config_dir, std::move(child_args), std::move(child_stdin));
  if (!ran) {
    row("error", ran.error().message);
    co_return error_response(500, "exec_failed", ran.error().message);
  }
  // `allow` records the decision, not success: a child that exits with 3 still gets this row and a
  // 200 reply with `exit_code` 3.
  row("allow", std::nullopt, ran->exit_code, ran->duration_ms);
  reply["duration_ms"] = ran->duration_ms;
  reply["exit_code"] = ran->exit_code;
  reply["operator_id"] = who->operator_id;
  reply["stderr"] = exec::truncate_output(std::move(ran->stderr_text));
  reply["stdout"] = exec::truncate_output(std::move(ran->stdout_text));
  co_return json_response(200, reply);
}

}  // namespace quillmere::host::manage::server
