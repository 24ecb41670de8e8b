/*
 * Starts, stops and reports the child services that the manage plane owns, at most one for each
 * kind. A request coroutine first admits the operator; start and stop then parse the body and
 * write a begin row to the audit log before any child is touched. The operation itself goes
 * through on_blocking to the shared process table, where `locked` runs one operation at a time and
 * refuses all later ones once an exception has escaped. Its result is reply text or a Refusal,
 * which start and stop also record in a closing audit row. There is no watcher for exits: an ended
 * child leaves the table when a later start, stop or status looks at its kind.
 */
#include "host/manage/process.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <exception>

#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/manage/audit.hpp"
#include "host/manage/exec_run.hpp"

namespace quillmere::host::manage::process {

namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordShape;
using common::record::UnknownKeys;
using server::Refusal;

namespace {

constexpr std::string_view kNewChildNote =
    "Child is owned by manage serve; it does not stop the manage plane. Use process/stop with the same kind to reap "
    "only this managed child.";
constexpr std::string_view kNoChildNote =
    "No manage-owned child for this kind; external processes are never signalled.";
constexpr std::string_view kStatusNote =
    "Long-running serve shapes use /v1/manage/process/* only; manage self-control remains permanently denied on exec.";

Refusal poisoned() { return Refusal{500, "unavailable", "process lock poisoned"}; }
Refusal bad_request(std::string message) { return Refusal{400, "bad_request", std::move(message)}; }

json::array to_array(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

std::string text_of(const json::object& o) { return common::to_sorted_compact_json(o); }

// A member that may be absent or JSON null (both nothing), else `read`'s value.
template <typename Read>
auto nullable(const Fields& f, std::string_view key, Read read) -> decltype(read()) {
  // The result has two layers. An empty outer value means the member had the wrong type or range,
  // while a filled outer value around an empty inner one means absent or null. With "port": null
  // the caller therefore sees success and no port.
  const Node* v = f.get(key);
  if (v == nullptr || v->kind == Node::Kind::Null) return typename decltype(read())::value_type{};
  return read();
}

// The colon lets a bare IPv6 address such as ::1 through; the bracketed form [::1] is refused
// because brackets are not in the set.
bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '-' || c == '_';
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && common::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Whether the entry's child still runs. One that has exited (or whose state
// cannot be asked) is reaped and its entry removed.
bool still_running(ProcessTable::Children& children, ProcessKind kind) {
  // Call this only inside a table operation, because it may erase the entry. After a true result
  // the entry is still there, so callers can use `at` without a further check; after false the
  // kind has no entry.
  auto it = children.find(kind);
  if (it == children.end()) return false;
  const auto ended = child::try_reap(it->second.pidfd.get());
  if (ended.state == child::Ended::State::running) return true;
  // The reap must come before the erase, which destroys the entry and with it the pidfd that the
  // wait needs.
  if (ended.state == child::Ended::State::failed) child::reap(it->second.pidfd.get());
  children.erase(it);
  return false;
}

}  // namespace

std::string_view kind_name(ProcessKind kind) {
  // Any value other than the transport maps to the approval name, so a new kind needs its own
  // branch here.
  return kind == ProcessKind::transport_http_serve ? "transport_http_serve" : "approval_app_serve";
}

std::optional<ProcessKind> parse_kind(std::string_view text) {
  // The search goes through kind_name, so both directions share one spelling. The match is exact,
  // and a kind left out of kKinds can be neither parsed here nor listed by child_status.
  for (ProcessKind k : kKinds)
    if (kind_name(k) == text) return k;
  return std::nullopt;
}

std::string_view ProcessError::class_name() const {
  return kind == Kind::lock_poisoned ? "process_lock_poisoned" : "process_spawn_failed";
}

std::optional<ProcessStartBody> parse_start_body(std::string_view body) {
  auto root = common::record::parse_json(body);
  if (!root) return std::nullopt;
  // Only `kind` is required. The shape is static, so it is built once, on the first call.
  static const RecordShape shape{"struct ProcessStartBody",
                                 {{"kind", true}, {"bind", false}, {"port", false}, {"public_base_url", false}}};
  auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
  if (!f) return std::nullopt;
  auto kind = f->req_variant("kind", {"transport_http_serve", "approval_app_serve"});
  if (!kind) return std::nullopt;
  auto bind = nullable(*f, "bind", [&] { return f->opt_string("bind"); });
  // Port 0 passes here as a valid 16-bit number; child_args is what refuses it, with a message of
  // its own instead of the general "invalid JSON body".
  auto port = nullable(*f, "port", [&] { return f->opt_int("port", 0, 65535, "u16"); });
  auto url = nullable(*f, "public_base_url", [&] { return f->opt_string("public_base_url"); });
  if (!bind || !port || !url) return std::nullopt;
  ProcessStartBody b;
  // The dereference relies on the variant list above holding only names that parse_kind knows. A
  // name added to that list alone would leave an empty optional here.
  b.kind = *parse_kind(*kind);
  b.bind = std::move(*bind);
  // The first star opens the parse result and the second the optional member. The cast loses
  // nothing, because the read was limited to 0 to 65535.
  if (*port) b.port = static_cast<std::uint16_t>(**port);
  b.public_base_url = std::move(*url);
  return b;
}

std::optional<ProcessKind> parse_stop_body(std::string_view body) {
  auto root = common::record::parse_json(body);
  if (!root) return std::nullopt;
  static const RecordShape shape{"struct ProcessStopBody", {{"kind", true}}};
  auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
  if (!f) return std::nullopt;
  auto kind = f->req_variant("kind", {"transport_http_serve", "approval_app_serve"});
  if (!kind) return std::nullopt;
  return parse_kind(*kind);
}

// Turns a start body into the child's argument list, or refuses it before anything is spawned. For
// the transport, `bind`, `port` and `public_base_url` are ignored without being checked.
std::expected<std::vector<std::string>, Refusal> child_args(const ProcessStartBody& body) {
  // The transport reads its settings from its own configuration file.
  if (body.kind == ProcessKind::transport_http_serve) return std::vector<std::string>{"transport", "http", "serve"};

  std::string host = body.bind ? std::string(common::trim_unicode_ws(*body.bind)) : std::string();
  if (host.empty()) host = "127.0.0.1";
  if (host.size() > 253 || !std::all_of(host.begin(), host.end(), host_byte))
    return std::unexpected(bad_request("invalid bind host"));

  const std::uint16_t port = body.port.value_or(kAppServeDefaultPort);
  if (port == 0) return std::unexpected(bad_request("port must be non-zero"));
  // The port is refused whatever the bind host is, so a different address does not make it
  // available.
  if (port == kDefaultPort)
    return std::unexpected(bad_request("port " + std::to_string(kDefaultPort) +
                                       " is reserved for the manage plane; choose another port for app-serve"));

  std::string url = body.public_base_url ? std::string(common::trim_unicode_ws(*body.public_base_url)) : std::string();
  // A blank URL is not an error; it just leaves the --public-base-url flag out.
  if (!url.empty()) {
    const bool scheme = starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
    // The length 3 is given explicitly because the set contains a NUL, at which a plain C string
    // would end. The ends are already trimmed, so this finds a space, line feed or NUL inside the
    // URL.
    if (url.size() < 7 || url.size() > 512 || !scheme || url.find_first_of(std::string_view(" \n\0", 3)) != std::string::npos)
      return std::unexpected(bad_request("invalid public_base_url"));
  }

  std::vector<std::string> args{"approval", "app-serve", "--bind", host, "--port", std::to_string(port)};
  if (!url.empty()) {
    args.emplace_back("--public-base-url");
    args.push_back(std::move(url));
  }
  return args;
}

ProcessTable::ProcessTable(std::filesystem::path program, Spawner spawner)
    : program_(std::move(program)), spawner_(std::move(spawner)) {}

// The mutex is held for the whole operation, including any spawn, kill or wait in it, so other
// requests for the table wait meanwhile. A Refusal returned by the operation passes through and
// leaves the table usable; only an exception poisons it.
std::expected<std::string, Refusal> ProcessTable::locked(const Operation& op) {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::unexpected(poisoned());
  try {
    return op(children_);
  } catch (const std::exception& e) {
    // An exception may have left the children half changed, so the table is closed for good. The
    // flag is set before logging, so it holds even if logging throws.
    poisoned_ = true;
    const ProcessError err{ProcessError::Kind::lock_poisoned, e.what()};
    common::log::error(kLogTarget, "manage process table operation failed; the table refuses from now on",
                       {{"error_class", err.class_name()}, {"error", err.text()}});
  } catch (...) {
    poisoned_ = true;
    common::log::error(kLogTarget, "manage process table operation failed; the table refuses from now on",
                       {{"error_class", ProcessError{ProcessError::Kind::lock_poisoned, {}}.class_name()}});
  }
  return std::unexpected(poisoned());
}

std::expected<std::string, Refusal> spawn_child(ProcessTable& table, const std::filesystem::path& config_dir,
                                                const ProcessStartBody& body) {
  // The check for a running child and the spawn share one lock, so two starts arriving together
  // cannot both create a child of the same kind.
  return table.locked([&](ProcessTable::Children& children) -> std::expected<std::string, Refusal> {
    const std::string kind(kind_name(body.kind));
    // Starting a running kind succeeds with "started": false and the arguments of the existing
    // child. The new body is not applied or even validated: a request with port 0 gets this reply,
    // not a 400, while the service runs.
    if (still_running(children, body.kind)) {
      const ManagedChild& c = children.at(body.kind);
      json::object o;
      o["argv"] = to_array(c.argv);
      o["kind"] = kind;
      o["managed"] = true;
      o["ok"] = true;
      o["pid"] = static_cast<std::uint32_t>(c.pid);
      o["running"] = true;
      o["started"] = false;
      return text_of(o);
    }
    // From here the kind has no entry, as still_running removed any ended one. A refusal or failed
    // spawn below therefore leaves the kind absent, and the next start begins afresh.
    auto args = child_args(body);
    if (!args) return std::unexpected(args.error());

    child::Spec spec;
    spec.program = table.program();
    spec.args = *args;
    spec.config_dir = config_dir;
    spec.output = child::Stream::null;
    // Neither service belongs to the plane's terminal: a Ctrl-C there ends
    // the plane only.
    spec.own_group = true;
    if (body.kind == ProcessKind::transport_http_serve) {
      // The transport runs until its standard input ends: the plane holds the
      // write end until process/stop or its own end.
      spec.in = child::Stream::pipe;
      spec.extra_env.emplace_back("QUILLMERE_APP_MANAGED_HTTP", "1");
    }
    auto spawned = table.spawner()(spec);
    if (!spawned) {
      const ProcessError err{ProcessError::Kind::spawn_failed, "spawn " + kind + ": " + spawned.error()};
      common::log::warn(kLogTarget, "manage process start failed",
                        {{"error_class", err.class_name()}, {"error", err.text()}, {"kind", kind}});
      return std::unexpected(Refusal{500, "spawn_failed", err.message});
    }
    ManagedChild c;
    c.argv = std::move(*args);
    c.pid = spawned->pid;
    c.pidfd = std::move(spawned->pidfd);
    // For the transport this is the write end of its standard input. It must stay in the table
    // entry, because closing it tells the child to finish.
    c.liveness = std::move(spawned->in);
    c.proof = std::move(spawned->proof);
    common::log::info(kLogTarget, "manage process started",
                      {{"kind", kind}, {"pid", static_cast<long long>(c.pid)}});
    json::object o;
    o["argv"] = to_array(c.argv);
    o["kind"] = kind;
    o["managed"] = true;
    o["note"] = kNewChildNote;
    o["ok"] = true;
    o["pid"] = static_cast<std::uint32_t>(c.pid);
    o["running"] = true;
    o["started"] = true;
    // Comes after the reply is filled in, since the move empties `c`, whose argv and pid the reply
    // uses.
    children.insert_or_assign(body.kind, std::move(c));
    return text_of(o);
  });
}

std::expected<std::string, Refusal> stop_child(ProcessTable& table, ProcessKind kind) {
  return table.locked([&](ProcessTable::Children& children) -> std::expected<std::string, Refusal> {
    json::object o;
    o["kind"] = kind_name(kind);
    o["managed"] = false;
    o["ok"] = true;
    o["running"] = false;
    // Extracting removes the entry first, so the table forgets the child whatever the kill and
    // wait report. The node keeps the pidfd open until the lambda returns. No check for life is
    // made: a child that had already exited, but whose entry was still present, is also answered
    // with "stopped": true and its pid.
    auto node = children.extract(kind);
    if (node.empty()) {
      o["note"] = kNoChildNote;
      o["stopped"] = false;
      return text_of(o);
    }
    ManagedChild& c = node.mapped();
    // No gentler signal and no grace period; failures to signal or to wait
    // change nothing in the reply.
    child::kill(c.pidfd.get());
    // Collects the exit status after the kill, so the child does not remain as a zombie.
    child::reap(c.pidfd.get());
    common::log::info(kLogTarget, "manage process stopped",
                      {{"kind", std::string(kind_name(kind))}, {"pid", static_cast<long long>(c.pid)}});
    o["pid"] = static_cast<std::uint32_t>(c.pid);
    o["stopped"] = true;
    return text_of(o);
  });
}

std::expected<std::string, Refusal> child_status(ProcessTable& table) {
  // Not a pure read: still_running reaps ended children and drops their entries. The reply has one
  // row for each kind in kKinds, so a kind that was never started appears as not running.
  return table.locked([&](ProcessTable::Children& children) -> std::expected<std::string, Refusal> {
    json::array processes;
    for (ProcessKind kind : kKinds) {
      json::object p;
      p["kind"] = kind_name(kind);
      if (still_running(children, kind)) {
        const ManagedChild& c = children.at(kind);
        p["argv"] = to_array(c.argv);
        p["managed"] = true;
        p["pid"] = static_cast<std::uint32_t>(c.pid);
        p["running"] = true;
      } else {
        p["managed"] = false;
        p["running"] = false;
      }
      processes.push_back(std::move(p));
    }
    json::object o;
    // This list is information for the client; nothing in this function enforces it.
    o["forbidden_via_exec"] =
        json::array{"transport http serve", "approval app-serve", "manage serve", "manage enroll-start", "manage operator *"};
    o["note"] = kStatusNote;
    o["ok"] = true;
    o["processes"] = std::move(processes);
    return text_of(o);
  });
}

}  // namespace quillmere::host::manage::process

namespace quillmere::host::manage::server {

namespace asio = boost::asio;
using asio::awaitable;
using process::ProcessKind;

namespace {

constexpr std::string_view kSource = "manage_operator";

// Authentication and the operator's rate check: the operator id, or the reply.
std::expected<std::string, Reply> admit(ManageServerState& state, const std::optional<std::string>& authorization) {
  std::optional<std::string_view> view;
  if (authorization) view = *authorization;
  // Authentication comes first because the rate limit is counted by operator id, which is unknown
  // until the token has been accepted.
  auto who = authenticate_operator(state.store, view);
  if (!who) return std::unexpected(who.error());
  if (!rate_check(*state.limits, who->operator_id))
    return std::unexpected(
        error_response(429, "rate_limited", "manage plane rate limit exceeded for this operator; retry later"));
  return who->operator_id;
}

// The one audit row of a start or stop, then the reply.
Reply answer(const ManageServerState& state, const Peer& peer, std::string_view operator_id,
             std::vector<std::string> row_args, std::string_view tier,
             std::expected<std::string, Refusal> outcome) {
  // The operation is over by now, so the reply follows its outcome and does not depend on whether
  // this row could be written. The refusal message goes both into the row and to the client.
  if (!outcome) {
    audit::append(state.audit_path, operator_id, row_args, "deny", outcome.error().message, std::nullopt, std::nullopt,
                  kSource, tier, peer.text, false);
    return error_response(outcome.error().status, outcome.error().code, outcome.error().message);
  }
  // "allow" means the operation was carried out without refusal, not that a child changed: a start
  // that found the child running and a stop that found none are recorded this way too.
  audit::append(state.audit_path, operator_id, row_args, "allow", std::nullopt, 0, std::nullopt, kSource, tier,
                peer.text, false);
  return Reply{200, std::move(*outcome), false};
}

}  // namespace

awaitable<Reply> process_start(std::shared_ptr<ManageServerState> state, Peer peer,
                               std::optional<std::string> authorization, std::string body) {
  // The order matters: a caller who is not admitted learns nothing about the body, and a body that
  // does not parse gets its 400 before any audit row is written, as the row needs the kind.
  auto who = admit(*state, authorization);
  if (!who) co_return who.error();
  auto parsed = process::parse_start_body(body);
  if (!parsed) co_return error_response(400, "bad_request", "invalid JSON body");
  // The operation captures by reference only: the frame outlives the wait,
  // and a by-value capture in a temporary of an awaited expression is
  // destroyed twice by this compiler.
  const process::ProcessStartBody& start = *parsed;
  std::vector<std::string> row_args{"manage-process", "start", std::string(process::kind_name(parsed->kind))};
  // The begin row must be in the log before the spawn. If it cannot be written the request ends
  // here, so no child is started without a trace.
  if (auto begun = audit::append(state->audit_path, *who, row_args, audit::kBegin, std::nullopt, std::nullopt,
                                 std::nullopt, kSource, "convenience", peer.text, false);
      !begun)
    co_return audit_unavailable(begun.error().message);
  auto op = [&state, &start] { return process::spawn_child(*state->processes, state->config_dir, start); };
  // Waiting for the table lock and spawning can both block, hence on_blocking. `state` and
  // `parsed` live in this coroutine's frame, so the references in `op` stay valid until it
  // resumes.
  auto outcome = co_await on_blocking(op);
  co_return answer(*state, peer, *who, std::move(row_args), "convenience", std::move(outcome));
}

awaitable<Reply> process_stop(std::shared_ptr<ManageServerState> state, Peer peer,
                              std::optional<std::string> authorization, std::string body) {
  auto who = admit(*state, authorization);
  if (!who) co_return who.error();
  auto kind = process::parse_stop_body(body);
  if (!kind) co_return error_response(400, "bad_request", "invalid JSON body");
  const ProcessKind k = *kind;
  std::vector<std::string> row_args{"manage-process", "stop", std::string(process::kind_name(k))};
  // As in process_start, a failed begin row ends the request before the child is signalled.
  if (auto begun = audit::append(state->audit_path, *who, row_args, audit::kBegin, std::nullopt, std::nullopt,
                                 std::nullopt, kSource, "none", peer.text, false);
      !begun)
    co_return audit_unavailable(begun.error().message);
  // `op` is a named local and not a temporary of the awaited expression, so `k` can be captured by
  // value here.
  auto op = [&state, k] { return process::stop_child(*state->processes, k); };
  auto outcome = co_await on_blocking(op);
  co_return answer(*state, peer, *who, std::move(row_args), "none", std::move(outcome));
}

// Writes no audit row of its own, so it needs neither a peer nor a body. It still passes the rate
// check, so frequent polling uses up the same operator limit as starts and stops.
awaitable<Reply> process_status(std::shared_ptr<ManageServerState> state, std::optional<std::string> authorization) {
  auto who = admit(*state, authorization);
  if (!who) co_return who.error();
  auto op = [&state] { return process::child_status(*state->processes); };
  auto outcome = co_await on_blocking(op);
  // A refusal can come only from a poisoned table, because child_status itself returns none.
  if (!outcome) co_return error_response(outcome.error().status, outcome.error().code, outcome.error().message);
  co_return Reply{200, std::move(*outcome), false};
}

}  // namespace quillmere::host::manage::server
