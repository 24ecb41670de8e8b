// The verdict route: a phone's signed verdict is verified and recorded once;
// a refused one leaves a reject note for the waiting provider; a verdict on a
// remote proposal's request runs the proposed call when it approves.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/payload.hpp"
#include "host/clock.hpp"
#include "host/context/context.hpp"
#include "host/mcp/server.hpp"
#include "host/profile/profile.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::approval::app_surface {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace ms = mobile_store;

// ---- remote proposals -------------------------------------------------------------------------

std::string remote_history_line(const RemoteHistoryEntry& e) {
  // The arguments as their digest and a bounded, redacted preview: a line
  // stays small whatever the call carried (its record held the whole call).
  std::string out = "{\"schema_version\":2";
  const auto text = [&](std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    common::canonical::append_json_string(out, value);
  };
  text("proposal_id", e.proposal_id);
  text("request_id", e.request_id);
  text("tool", e.tool);
  text("args_sha256", common::canonical::sha256_hex(common::to_sorted_compact_json(e.args)));
  text("args_preview", params_preview(e.args));
  text("profile_id", e.profile_id);
  text("subject", e.subject);
  text("issuer", e.issuer);
  text("outcome", e.outcome);
  text("created_at", e.created_at);
  text("decided_at", e.decided_at);
  out += '}';
  return out;
}

std::string RemoteProposalStore::payload_digest(const json::value& value) {
  return common::canonical::sha256_hex(common::to_sorted_compact_json(value));
}

namespace {

// No proposal can exist before the remote tunnel writes them.
class NoRemoteProposals final : public RemoteProposalStore {
 public:
  std::expected<std::optional<std::string>, common::IoError> scan(const fs::path&, std::string_view) override {
    return std::optional<std::string>{};
  }
  std::expected<std::optional<RemoteProposalRecord>, common::IoError> find(const fs::path&,
                                                                           std::string_view) override {
    return std::optional<RemoteProposalRecord>{};
  }
  std::expected<void, common::IoError> write_back(const fs::path&, const RemoteProposalRecord&) override {
    return std::unexpected(common::IoError::custom(std::errc::not_supported, "remote proposals are not available"));
  }
  std::expected<void, common::IoError> append_history(const fs::path&, const RemoteHistoryEntry&) override {
    return std::unexpected(common::IoError::custom(std::errc::not_supported, "remote proposals are not available"));
  }
  bool remote_write_allowed_for(const fs::path&, std::string_view) override { return false; }
  std::optional<std::string> require_mobile_approver(const fs::path&, std::string_view) override {
    return "remote proposals are not available";
  }
  std::optional<std::string> exposure_withdrawn(const fs::path&, std::string_view) override {
    return "remote proposals are not available";
  }
};

}  // namespace

std::shared_ptr<RemoteProposalStore> no_remote_proposals() {
  static const auto none = std::make_shared<NoRemoteProposals>();
  return none;
}

RemoteDispatch host_context_dispatch() {
  return [](fs::path config_dir, std::string profile_id, std::string tool,
            json::value args) -> asio::awaitable<RemoteDispatchOutcome> {
    auto profile = co_await asio::co_spawn(
        blocking_pool().get_executor(),
        [&]() -> asio::awaitable<std::expected<profile::Profile, std::string>> {
          auto p = profile::resolve_profile(profile_id, config_dir);
          if (!p) co_return std::unexpected(p.error().text());
          co_return std::move(*p);
        },
        asio::use_awaitable);
    if (!profile)
      co_return RemoteDispatchOutcome{
          false, context::refusal_result("profile_unavailable", "cannot resolve profile '" + profile_id +
                                                                    "' to dispatch the approved remote proposal: " +
                                                                    profile.error())};
    auto ctx = context::HostContext::build(config_dir, std::move(*profile), context::system_clock());
    co_await ctx->reconcile_plugins();
    // A named request moved into the call: with g++ 12, a braced temporary
    // passed by value to a coroutine inside a co_await had its member string
    // freed from a buffer that was never allocated.
    context::RequestContext request;
    // The pipeline reports "dispatched" (progress 0.1) once a call has passed
    // every check and goes to its plugin: only such a call ran.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    request.progress = std::make_shared<mcp::server::ProgressReporter>(
        [ran](double progress, std::optional<double>, std::optional<std::string>) {
          if (progress >= 0.1) ran->store(true);
        });
    auto result = co_await context::dispatch_and_record(ctx, std::move(tool), std::move(args), std::move(request));
    co_return RemoteDispatchOutcome{true, std::move(result), ran->load()};
  };
}

// ---- submission ------------------------------------------------------------------------------------

namespace {

std::unexpected<Reject> reject(std::uint16_t status, std::string_view cls, std::string message) {
  return std::unexpected(Reject{status, std::string(cls), std::move(message)});
}

template <typename F>
auto on_blocking(F f) -> asio::awaitable<decltype(f())> {
  using R = decltype(f());
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

using Submitted = std::expected<json::value, Reject>;

std::expected<void, Reject> record_verdict(const ms::MobileStore& store, const DeviceVerdictWire& verdict,
                                           const VerifiedVerdict& verified) {
  auto written = ms::write_verdict_frame(store, verdict.request_id, verified.frame, verdict.verdict_id,
                                         verdict.device_id, verified.attestation);
  if (written) return {};
  if (ms::is_already_exists(written.error())) return reject(409, "conflict", "verdict already recorded");
  // Withdrawn or abandoned since the verdict was checked: the phone is told
  // as it would have been a moment later.
  if (ms::is_request_withdrawn(written.error()))
    return reject(410, "request_cancelled", std::string(kWithdrawnText));
  if (ms::is_request_abandoned(written.error()))
    return reject(410, "request_abandoned", std::string(kAbandonedText));
  return reject(500, "unavailable", written.error().text());
}

// The remote-proposal branch: the sync checks and recording, before the call.
struct RemoteStart {
  RemoteProposalRecord record;
  bool approved = false;
  bool payload_holds = false;  // the pending payload still hashes to its signed payload_hash
  bool call_holds = false;     // the recorded tool and arguments are what the payload shows
  std::optional<std::string> withdrawn{};  // why the signed exposure it was made under no longer stands
};

std::expected<RemoteStart, Reject> remote_checks(const AppSurfaceState& state, const ms::TokenRecord& caller,
                                                 const DeviceVerdictWire& verdict, const std::string& proposal_id) {
  auto& remote = *state.remote;
  auto found = remote.find(state.config_dir, proposal_id);
  if (!found) return reject(500, "unavailable", found.error().text());
  if (!*found) return reject(404, "not_found", "proposal not found");
  RemoteStart start{std::move(**found)};
  const RemoteProposalRecord& record = start.record;
  if (record.request_id != verdict.request_id)
    return reject(422, "verdict_invalid", "verdict request_id does not match this proposal");
  if (!remote.remote_write_allowed_for(state.config_dir, record.profile_id))
    return reject(403, "remote_write_off", "remote_write posture is off; no remote WRITE proposal is admitted");
  if (auto refused = remote.require_mobile_approver(state.config_dir, record.profile_id))
    return reject(403, "remote_write_no_mobile_approver", *refused);
  auto verified = verify_device_verdict(state.store, caller, verdict);
  if (!verified) return std::unexpected(verified.error());
  if (record.executed) return reject(409, "conflict", "proposal already applied");
  if (auto recorded = record_verdict(state.store, verdict, *verified); !recorded)
    return std::unexpected(recorded.error());
  start.approved = verified->frame.decision == Decision::approved;
  if (!start.approved) return start;
  const auto& envelope = verified->pending;
  start.payload_holds = payload::payload_hash_matches(envelope.payload, envelope.payload_hash);
  start.call_holds = envelope.payload.action == record.tool &&
                     remote.payload_digest(record.args) == envelope.payload.params_hash;
  start.withdrawn = remote.exposure_withdrawn(state.config_dir, proposal_id);
  return start;
}

// The outcome of a proposal that is not run: an error tool result.
json::object not_run(const RemoteStart& start) {
  if (!start.approved)
    return context::refusal_result("remote_proposal_denied", "the remote proposal was denied by the operator");
  if (!start.payload_holds)
    return context::refusal_result(
        "signature_invalid",
        "the pending payload does not match its signed payload_hash; refusing to execute a proposal whose signed "
        "approval was tampered after the operator signed it");
  if (!start.call_holds)
    return context::refusal_result(
        "mutation_identity_mismatch",
        "the proposal's recorded tool/arguments do not match the signed payload; refusing to execute an action other "
        "than the one the operator approved");
  return context::refusal_result("tool_not_exposed",
                                 "the remote exposure this proposal was made under is no longer in force: " +
                                     start.withdrawn.value_or(std::string()));
}

bool is_error_result(const json::object& result) {
  const auto* mark = result.if_contains("isError");
  return mark && mark->is_bool() && mark->as_bool();
}

// The class and message of a refusal result (its text block), for the log.
std::pair<std::string, std::string> refusal_of(const json::object& result) {
  const auto* content = result.if_contains("content");
  if (!content || !content->is_array() || content->as_array().empty() || !content->as_array()[0].is_object())
    return {};
  const auto* text = content->as_array()[0].as_object().if_contains("text");
  if (!text || !text->is_string()) return {};
  boost::system::error_code ec;
  auto body = json::parse(text->as_string(), ec);
  if (ec || !body.is_object()) return {};
  const auto field = [&](std::string_view key) {
    const auto* v = body.as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  return {field("error_class"), field("message")};
}

// Marks the proposal applied (when its call ran) and appends its history
// line: "applied", "denied", or "refused" for one approved whose call did not
// run (refused by a check, the gate included).
std::expected<void, Reject> remote_finish(const AppSurfaceState& state, RemoteProposalRecord record,
                                          const std::string& proposal_id, bool approved, bool applied) {
  auto& remote = *state.remote;
  if (applied) {
    record.executed = true;
    if (auto w = remote.write_back(state.config_dir, record); !w) return reject(500, "unavailable", w.error().text());
  }
  const char* outcome = applied ? "applied" : approved ? "refused" : "denied";
  RemoteHistoryEntry e{proposal_id,        record.request_id, record.tool,   record.args,
                       record.profile_id,  record.subject,    record.issuer, outcome,
                       record.created_at,  clock::now_rfc3339()};
  if (auto a = remote.append_history(state.config_dir, e); !a) return reject(500, "unavailable", a.error().text());
  // A proposal that did not run can no longer be acted on: its record, its
  // request and verdict go, its history line stays. An applied one stays
  // until its request expires, as the answer to a replayed verdict.
  if (!applied) remote.retire(state.config_dir, proposal_id);
  return {};
}

asio::awaitable<Submitted> apply_remote(std::shared_ptr<const AppSurfaceState> state, ms::TokenRecord caller,
                                        DeviceVerdictWire verdict, std::string proposal_id) {
  auto start = co_await on_blocking([&] { return remote_checks(*state, caller, verdict, proposal_id); });
  if (!start) co_return std::unexpected(start.error());
  // The outcome is a tool result; only its error mark reaches the phone. A
  // proposal is decided once: approved, it is "applied" only when its call
  // ran, and one refused on the way (its profile gone, the gate) is not run
  // again.
  json::object outcome;
  bool applied = false;
  bool ran = false;
  if (start->approved && start->payload_holds && start->call_holds && !start->withdrawn) {
    auto dispatched = co_await state->dispatch(state->config_dir, caller.profile_id, start->record.tool,
                                               start->record.args);
    outcome = std::move(dispatched.result);
    applied = dispatched.resolved && dispatched.ran;
    ran = applied;
  } else {
    outcome = not_run(*start);
  }
  const bool dispatch_ok = !is_error_result(outcome);
  if (!ran) {
    auto [cls, message] = refusal_of(outcome);
    common::log::warn(kLogTarget, "remote proposal not run: " + message,
                      {{"proposal_id", proposal_id}, {"request_id", verdict.request_id}, {"error_class", cls}});
  }
  auto finished = co_await on_blocking(
      [&] { return remote_finish(*state, std::move(start->record), proposal_id, start->approved, applied); });
  if (!finished) co_return std::unexpected(finished.error());
  co_return json::value(json::object{{"decision", verdict.decision},
                                     {"dispatch_ok", dispatch_ok},
                                     {"proposal_id", proposal_id},
                                     {"request_id", verdict.request_id},
                                     {"status", "accepted"}});
}

// Steps up to the branch point: the parsed verdict and the proposal id, if any.
struct Parsed {
  DeviceVerdictWire verdict;
  std::optional<std::string> proposal_id;
};

std::expected<Parsed, Reject> parse_and_scan(const AppSurfaceState& state, std::string_view body) {
  if (!common::canonical::from_str_strict(body))
    return reject(400, "bad_request", "invalid verdict body (malformed or duplicate keys)");
  auto verdict = parse_device_verdict(body);
  if (!verdict) return reject(400, "bad_request", "invalid verdict body (unknown or missing keys)");
  auto proposal = state.remote->scan(state.config_dir, verdict->request_id);
  if (!proposal) return reject(500, "unavailable", proposal.error().text());
  return Parsed{std::move(*verdict), std::move(*proposal)};
}

Submitted submit_plain(const AppSurfaceState& state, const ms::TokenRecord& caller, const DeviceVerdictWire& verdict) {
  auto verified = verify_device_verdict(state.store, caller, verdict);
  if (!verified) return std::unexpected(verified.error());
  if (auto recorded = record_verdict(state.store, verdict, *verified); !recorded)
    return std::unexpected(recorded.error());
  const bool approved = verified->frame.decision == Decision::approved;
  return json::value(json::object{
      {"decision", approved ? "approved" : "denied"}, {"request_id", verdict.request_id}, {"status", "accepted"}});
}

}  // namespace

asio::awaitable<std::expected<json::value, Reject>> submit_verdict_inner(std::shared_ptr<const AppSurfaceState> state,
                                                                         ms::TokenRecord caller, std::string body) {
  auto parsed = co_await on_blocking([&] { return parse_and_scan(*state, body); });
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->proposal_id)
    co_return co_await apply_remote(state, std::move(caller), std::move(parsed->verdict), *parsed->proposal_id);
  co_return co_await on_blocking([&] { return submit_plain(*state, caller, parsed->verdict); });
}

void record_verdict_reject(const ms::MobileStore& store, const ms::TokenRecord& caller, std::string_view body,
                           const Reject& refusal) {
  // Ordinary reading: the last of repeated members counts.
  json::error_code ec;
  const json::value root = json::parse(body, ec);
  if (ec || !root.is_object()) return;
  const auto* id = root.as_object().if_contains("request_id");
  if (!id || !id->is_string() || !ms::request_id_ok(id->as_string())) return;
  const std::string request_id(id->as_string());
  auto pending = ms::read_pending(store, request_id);
  if (!pending || !*pending || (*pending)->profile_id != caller.profile_id) return;
  ms::RejectNote note;
  note.request_id = request_id;
  note.device_id = caller.device_id;
  note.error_class = refusal.error_class;
  note.detail = refusal.message;
  note.at = clock::now_rfc3339();
  if (auto written = ms::write_reject_note(store, note); !written)
    common::log::warn(kLogTarget, "could not record verdict reject note",
                      {{"request_id", request_id},
                       {"error_class", refusal.error_class},
                       {"error", written.error().text()}});
}

asio::awaitable<Reply> post_verdict(std::shared_ptr<const AppSurfaceState> state,
                                    std::optional<std::string> authorization, std::string body) {
  auto caller = co_await on_blocking([&] { return authenticate_device(state->store, authorization); });
  if (!caller) co_return std::move(caller.error());
  auto submitted = co_await submit_verdict_inner(state, *caller, body);
  if (submitted) co_return json_response(200, *submitted);
  const Reject refusal = submitted.error();
  co_await on_blocking([&] {
    record_verdict_reject(state->store, *caller, body, refusal);
    return 0;
  });
  co_return error_response(refusal.status, refusal.error_class, refusal.message);
}

}  // namespace quillmere::host::approval::app_surface
