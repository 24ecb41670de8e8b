// One tools/call through the host's pipeline: the remote ceiling, the refusal
// order, the effect preview and plan freeze, the approval gate, the built-in
// or plugin call with its heartbeat, plan-mandatory execution and the outcome.
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "host/approval/batch_plan.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/approval/cli/approval_hazard.hpp"
#include "host/approval/broker.hpp"
#include "host/approval/gating_journal.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/payload.hpp"
#include "host/change_watch.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/context/calc.hpp"
#include "host/context/containment.hpp"
#include "host/context/context.hpp"
#include "host/context/context_raw.hpp"
#include "host/context/effect_journal.hpp"
#include "host/context/hazard_latch.hpp"
#include "host/plugins/loader/loader_io.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/own_thread.hpp"
#include "host/runtime.hpp"
#include "host/mcp/server.hpp"
#include "host/stats/recorder.hpp"
#include "telemetry/recorder.hpp"

namespace quillmere::host::context {

namespace json = boost::json;
namespace asio = boost::asio;
namespace log = common::log;
using approval::RiskClass;

namespace {

fs::path journal_dir(const HostContext& c) { return c.config_dir / "effect-journal"; }

std::string risk_word(RiskClass r) { return std::string(approval::risk_class_name(r)); }

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0xF];
  }
  return s;
}

bool fill_random(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return false;
      std::FILE* f = std::fopen("/dev/urandom", "rb");
      if (!f) return false;
      const std::size_t k = std::fread(out + got, 1, n - got, f);
      std::fclose(f);
      return k == n - got;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::atomic<std::uint64_t> g_fallback_ids{0};

// What the approval prompt will show for the call.
struct Preview {
  std::string text;
  std::optional<std::string> hints;
  std::optional<std::string> error_class;
  std::optional<std::string> error_message;
  std::optional<json::value> effect;
  // The plan as the plugin made it, when masking its secrets changed it.
  std::optional<json::value> plugin_effect;
};

void apply_substitute(Preview& p, SubstitutePreview s) {
  p.text = std::move(s.summary);
  p.error_class = std::move(s.error_class);
  p.error_message = std::move(s.error_message);
}

// The `describe_effect` exchange: the preview, nothing ("unsupported"), or
// the error kept for the record (class, message).
struct PreviewExchange {
  std::optional<plugins::loader::wire::EffectPreview> preview;
  std::optional<std::pair<std::string, std::string>> error;
  // The plan as the plugin made it, when masking its secrets changed it:
  // never shown or stored, it is what the plugin is handed back and what its
  // executed effect is compared with.
  std::optional<json::value> plugin_plan;
};

asio::awaitable<PreviewExchange> ask_preview(HostContext& c, const std::string& plugin, const std::string& tool,
                                             const json::value& arguments) {
  PreviewExchange out;
  auto handle = c.loader.lookup(plugin);
  if (!handle) {
    out.error = std::pair{std::string("plugin_error"), plugins::loader::LoaderError::not_loaded(plugin).text()};
    co_return out;
  }
  const auto& f = handle->plugin_features;
  if (std::find(f.begin(), f.end(), "describe_effect") == f.end()) co_return out;
  auto slot = plugins::loader::InFlightSlot::admit(handle, c.loader.in_flight_cap);
  if (!slot) {
    out.error =
        std::pair{std::string("plugin_error"), plugins::loader::LoaderError::plugin_busy(plugin, c.loader.in_flight_cap).text()};
    co_return out;
  }
  const auto secrets = handle->secret_values();
  const std::string call_id = plugin + "-de-" + std::to_string(plugins::loader::next_request_number());
  plugins::loader::wire::DescribeEffectRequest req;
  req.call_id = call_id;
  req.tool = tool;
  req.args = arguments;
  req.deadline = plugins::loader::deadline_after(handle->call_timeout);
  req.ctx = handle->call_ctx;
  const plugins::loader::wire::PluginRequest frame(std::move(req));
  auto reply = co_await plugins::loader::exchange(handle->io, frame, call_id, handle->call_timeout);
  if (!reply) {
    c.loader.remove_entry(plugin);
    out.error = std::pair{std::string("plugin_error"), plugins::loader::redact_error(reply.error(), secrets).text()};
    co_return out;
  }
  const auto* resp = std::get_if<plugins::loader::wire::DescribeEffectResponse>(&*reply);
  const std::string* got_id = nullptr;
  if (resp) std::visit([&](const auto& r) { got_id = &r.call_id; }, *resp);
  if (!resp || *got_id != call_id) {
    c.loader.remove_entry(plugin);
    auto e = plugins::loader::LoaderError::protocol("describe_effect response desync: reply did not match call_id " + call_id +
                                           ": " + plugins::loader::wire::diagnostic(*reply));
    out.error = std::pair{std::string("plugin_error"), plugins::loader::redact_error(std::move(e), secrets).text()};
    co_return out;
  }
  if (const auto* ok = std::get_if<plugins::loader::wire::DescribeEffectOk>(resp)) {
    out.preview = ok->effect;
    // The preview is shown to the approver and kept with the pending request:
    // the plugin's secrets never reach either, in any of their forms.
    if (!secrets.empty()) {
      const common::SecretMask needles(secrets);
      out.preview->summary = needles.apply(out.preview->summary);
      for (auto& hint : out.preview->risk_hints) hint = needles.apply(hint);
      if (out.preview->effect_plan) {
        json::value as_made = *out.preview->effect_plan;
        plugins::loader::redact_json_value(*out.preview->effect_plan, secrets);
        if (as_made != *out.preview->effect_plan) out.plugin_plan = std::move(as_made);
      }
    }
  } else if (const auto* err = std::get_if<plugins::loader::wire::CheckErr>(resp)) {
    auto e = plugins::loader::redact_error(plugins::loader::LoaderError::call_failed(err->class_, err->message, std::nullopt), secrets);
    out.error = refine_error_message(e.call_class(), e.message());
  }
  co_return out;
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::optional<context::hazard_latch::HazardEntry> latched(const HostContext& c, const std::string& tool,
                                                          const json::value& arguments, const std::string& digest);

// The command line that clears the latch of `tool`, as the operator can run
// it: this program by its path (a build run from its tree is on no PATH), in
// this configuration directory.
std::string hazard_clear_command(const HostContext& c, std::string_view tool) {
  return quillmere::host::command_in(c.config_dir, "approval hazard clear --tool " + std::string(tool));
}

// Why a batch sub-action may not run under the dispatching call: the class of
// the refusal and what is wrong with the sub-action.
struct SubActionRefusal {
  std::string error_class;
  std::string why;
};

// Why a batch sub-action may not run under the dispatching call, or nothing.
// A sub-action meets every refusal it would meet as a call of its own before
// its plugin is touched (registration, allowlist, hazard latch, containment,
// the posture's refusals); `sub_gated` tells whether it is gated as such a call.
std::optional<SubActionRefusal> batch_action_refusal(HostContext& c, const approval::batch_plan::BatchAction& a,
                                                     RiskClass dispatch_risk, bool gated,
                                                     const approval::EffectivePolicy& policy, bool& sub_gated,
                                                     approval::ToolSubject& sub_subject) {
  constexpr std::string_view kInvalid = "effect_plan_invalid";
  // A sub-action is one plugin call, sent its plan as arguments and approved
  // effect; the run never expands it. A plan that is itself a batch would
  // carry sub-actions of other tools that no check above or gate below
  // judges (a single call with that plan has each of them judged), so it is
  // refused, at any depth, whatever policy covers the carrying tool.
  if (approval::batch_plan::parse_batch_actions(a.effect_plan))
    return SubActionRefusal{std::string(kInvalid),
                            "is itself a batch plan; a batch's sub-actions must be single actions"};
  std::optional<RiskClass> sub_risk;
  bool raw_hatch = false;
  std::optional<plugins::store::ContainmentData> raw_containment;
  {
    std::shared_lock lock(c.registry.mu);
    auto it = c.registry.tools.find(a.action);
    if (it == c.registry.tools.end() || it->second.source.plugin_id != a.plugin)
      return SubActionRefusal{std::string(kInvalid), "is not a registered tool of that plugin"};
    if (!c.tool_allowed(it->first, it->second))
      return SubActionRefusal{std::string(kInvalid), "is not in this agent profile's tool allowlist"};
    sub_risk = it->second.risk;
    sub_subject = approval::ToolSubject{it->second.risk, it->second.effect_plan_required};
    raw_hatch = it->second.raw_hatch;
    if (raw_hatch) raw_containment = it->second.raw_containment;
  }
  if (static_cast<int>(*sub_risk) > static_cast<int>(dispatch_risk))
    return SubActionRefusal{std::string(kInvalid), "is " + risk_word(*sub_risk) + ", above the " +
                                                       risk_word(dispatch_risk) + " action that carries the batch"};
  // The latch judges the arguments the plugin will be sent (the sub-action's
  // plan), by value, as it judges a call of its own.
  if (*sub_risk != RiskClass::read)
    if (auto hit = latched(c, a.action, a.effect_plan, common::canonical::value_digest(a.effect_plan))) {
      if (hit->store_fault)
        return SubActionRefusal{"approval_hazard_latched",
                                "is blocked: " + approval::cli::store_fault_text(c.config_dir, *hit->store_fault)};
      return SubActionRefusal{
          "approval_hazard_latched",
          fill("is blocked by the hazard latch: a previous attempt ended with an UNKNOWN outcome. Verify the vendor "
               "state, then clear it out-of-band (`{}`)",
               {hazard_clear_command(c, a.action)})};
    }
  if (raw_hatch) {
    const plugins::store::ContainmentData none;
    auto contained = context::containment::check_raw_arguments(raw_containment ? *raw_containment : none, a.effect_plan);
    if (!contained) return SubActionRefusal{std::string(contained.error().error_class), "is refused: " + std::string(contained.error().message)};
  }
  approval::GatedCall as_call;
  as_call.plugin = a.plugin;
  as_call.action = a.action;
  as_call.args = a.effect_plan;
  as_call.risk_class = *sub_risk;
  as_call.effect_plan_required = sub_subject.plan_required;
  if (auto refused = approval::posture_refusal(policy.posture, *sub_risk, as_call))
    return SubActionRefusal{refused->error_class, "is refused: " + refused->message};
  sub_gated = approval::action_is_gated(policy, a.plugin, a.action, sub_subject);
  if (!gated && sub_gated)
    return SubActionRefusal{std::string(kInvalid), "needs an approval that the ungated batch call did not pass"};
  return std::nullopt;
}

// How the sub-actions of an approved batch are recorded: each that runs gets
// a call record of its own (the stats journal and the approval history) and a
// line in the gating journal, under the approval that let the batch run.
// The time the batch waited at the gate is the carrying call's: its row
// holds it, within its own duration. A sub-action's row spans its own plugin
// call and holds no gate time, so its latency (duration less gate) is that
// call's.
struct BatchRecording {
  std::string carrier;                   // "<plugin>:<tool>" of the call that carries the batch
  std::vector<bool> gated;               // per sub-action
  std::optional<std::string> approval;   // the carrying call's recorded approval
};

// `record` was made as the sub-action's plugin call began.
void record_sub_action(HostContext& c, const BatchRecording& rec, std::size_t i,
                       const approval::batch_plan::BatchAction& a, const CallToolResult& result,
                       stats::recorder::CallRecord record) {
  const bool gated = i < rec.gated.size() && rec.gated[i];
  const auto flag = result.find("isError");
  const bool is_error = flag != result.end() && flag->value().is_bool() && flag->value().as_bool();
  const std::optional<std::string> cls = is_error ? result_error_class(result) : std::nullopt;
  if (c.stats) {
    std::vector<std::string> secrets;
    if (auto handle = c.loader.lookup(a.plugin)) secrets = handle->secret_values();
    record.plugin = a.plugin;
    record.profile_id = c.profile.id;
    record.identity_incarnation = c.holder_incarnation();
    record.gated = gated;
    record.gate_ms = 0;
    if (gated) record.approval = rec.approval;
    record.is_error = is_error;
    if (cls) record.error_class = stats::recorder::sanitize_error_class(*cls);
    const std::string text = result_text(result);
    std::vector<std::string> blanked = secrets;
    approval::add_secret_param_values(a.effect_plan, blanked);
    record.set_result_sample(result_sample(blanked, text), static_cast<std::int64_t>(text.size()));
    const std::string params = approval::has_secret_params(a.effect_plan)
                                   ? json::serialize(approval::redact_secret_params(a.effect_plan))
                                   : json::serialize(a.effect_plan);
    record.set_params_json(result_sample(secrets, params));
    c.stats->record(std::move(record));
  }
  approval::gating_journal::BatchSubActionRecord line;
  line.carrier = rec.carrier;
  line.key = approval::action_key(a.plugin, a.action);
  line.profile = c.profile.id;
  line.gated = gated;
  line.approval = gated ? rec.approval : std::nullopt;
  line.outcome = cls ? *cls : std::string(is_error ? "error" : "ok");
  line.ts = clock::now_rfc3339();
  if (auto r = approval::gating_journal::record_batch_sub_action(c.config_dir, line); !r)
    log::warn(kLogTarget, "a batch sub-action could not be written to the gating journal: " + r.error().text(),
              {{"plugin", a.plugin}, {"tool", a.action}});
}

// The outcome of the approval gate's blocking task.
struct GateWait {
  std::mutex mu;
  std::optional<approval::GateOutcome> outcome;
};

}  // namespace

// ---- small helpers ---------------------------------------------------------------------------------

std::string dispatch_id() {
  // Each id is 16 fresh bytes of the system's random source. They are drawn
  // 512 bytes at a time into a per-thread pool, so a call does not pay a
  // system call of its own.
  constexpr std::size_t kPool = 512;
  thread_local std::array<unsigned char, kPool> pool{};
  thread_local std::size_t used = kPool;
  if (used == kPool && fill_random(pool.data(), kPool)) used = 0;
  if (used + 16 <= kPool) {
    const std::string id = hex(pool.data() + used, 16);
    std::memset(pool.data() + used, 0, 16);
    used += 16;
    return id;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "disp-fallback-%08x-%032llx", static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(g_fallback_ids.fetch_add(1)));
  return buf;
}

void log_gate_event(const HostContext&, RiskClass risk, std::string_view outcome) {
  log::info(kLogTarget, "",
            {{"mcp_log", true},
             {"event", "tool_dispatch"},
             {"risk_class", risk_word(risk)},
             {"outcome", std::string(outcome)}});
}

std::uint64_t effect_count(const json::value& effect) {
  const json::object* o = effect.if_object();
  if (!o) return 0;
  if (auto it = o->find("count"); it != o->end()) {
    if (it->value().is_uint64()) return it->value().as_uint64();
    if (it->value().is_int64() && it->value().as_int64() >= 0) return static_cast<std::uint64_t>(it->value().as_int64());
  }
  for (std::string_view key : {"agent_ids", "ids", "session_ids", "targets"})
    if (auto it = o->find(key); it != o->end() && it->value().is_array()) return it->value().as_array().size();
  return 0;
}

std::optional<std::string> action_from_schema(const json::value& input_schema, const json::value& arguments) {
  const auto* schema = input_schema.if_object();
  if (!schema) return std::nullopt;
  auto props = schema->find("properties");
  if (props == schema->end() || !props->value().is_object()) return std::nullopt;
  auto action = props->value().as_object().find("action");
  if (action == props->value().as_object().end() || !action->value().is_object()) return std::nullopt;
  const auto& a = action->value().as_object();
  auto type = a.find("type");
  auto en = a.find("enum");
  if (type == a.end() || type->value() != "string" || en == a.end() || !en->value().is_array()) return std::nullopt;
  const auto* args = arguments.if_object();
  if (!args) return std::nullopt;
  auto given = args->find("action");
  if (given == args->end() || !given->value().is_string()) return std::nullopt;
  for (const auto& v : en->value().as_array())
    if (v == given->value()) return std::string(given->value().as_string());
  return std::nullopt;
}

void load_secret_list(std::vector<std::string>& secrets, const plugins::loader::PluginLoader& loader,
                      std::string_view plugin_id) {
  secrets = plugins::loader::registry::get_entry(loader, plugin_id);
}

double heartbeat_value(std::uint32_t n) { return std::min(0.1 + 0.001 * static_cast<double>(n), 0.9); }

void report_dispatched(const RequestContext& request) {
  if (request.progress) request.progress->report(0.1, std::nullopt, std::string("dispatched to plugin"));
}

asio::awaitable<std::expected<plugins::loader::CallResult, plugins::loader::LoaderError>> call_with_heartbeat(
    HostContext& context, CallInput input, const RequestContext& request) {
  using R = std::expected<plugins::loader::CallResult, plugins::loader::LoaderError>;
  if (!request.progress || !request.progress->forwards()) {
    // No heartbeat where nobody would hear it: the call runs here, with the
    // loader's one deadline as its only timer. Every argument is a named
    // object: no temporary lives in the awaited call.
    std::shared_ptr<mcp::server::ProgressReporter> progress = request.progress;
    std::shared_ptr<plugins::loader::CancelSignal> cancel = request.cancel;
    R r = co_await plugins::loader::call(context.loader, std::move(input.plugin_id), std::move(input.tool),
                                std::move(input.arguments), std::move(input.approved_effect), std::move(progress),
                                std::move(cancel));
    co_return r;
  }
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    std::mutex mu;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  auto wake = std::make_shared<mcp::mcp_session::Wakeup>(ex);
  auto keep = context.shared_from_this();
  asio::co_spawn(
      ex,
      [keep, shared, wake, input = std::move(input), request]() mutable -> asio::awaitable<void> {
        std::shared_ptr<mcp::server::ProgressReporter> progress = request.progress;
        std::shared_ptr<plugins::loader::CancelSignal> cancel = request.cancel;
        R r = co_await plugins::loader::call(keep->loader, std::move(input.plugin_id), std::move(input.tool),
                                    std::move(input.arguments), std::move(input.approved_effect), std::move(progress),
                                    std::move(cancel));
        {
          std::lock_guard lock(shared->mu);
          shared->result = std::move(r);
        }
        wake->notify();
      },
      asio::detached);
  std::uint32_t n = 0;
  auto next_tick = std::chrono::steady_clock::now() + kHeartbeatPeriod;
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->result) co_return std::move(*shared->result);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      if (n < 4294967295u) ++n;
      request.progress->report(heartbeat_value(n), std::nullopt, std::string("still working\u2026"));
      next_tick += kHeartbeatPeriod;
      continue;
    }
    co_await wake->wait(next_tick - now);
  }
}

// ---- the remote ceiling ----------------------------------------------------------------------------

std::optional<RiskClass> HostContext::remote_tool_lookup(std::string_view tool) const {
  std::shared_lock lock(registry.mu);
  auto it = registry.tools.find(std::string(tool));
  if (it == registry.tools.end()) return std::nullopt;
  return it->second.risk;
}

bool HostContext::remote_tool_risk(std::string_view tool, change_watch::Look& look) {
  std::string label;
  {
    std::shared_lock lock(registry.mu);
    auto it = registry.tools.find(std::string(tool));
    if (it == registry.tools.end()) return false;
    label = std::string(it->second.source.label());
  }
  const auto eff = approval::effective_policy_for_profile(*policy_source, profile.id, look);
  if (!eff.actions) return false;
  const approval::ActionRule* rule = approval::find_action_rule(*eff.actions, label, tool);
  if (!rule) return false;
  const auto gated = approval::effective_gated(*rule);
  return gated && *gated;
}

bool HostContext::remote_tool_entry(std::string_view tool, const json::value& arguments) const {
  std::shared_lock lock(registry.mu);
  auto it = registry.tools.find(std::string(tool));
  // A tool that is no longer registered has no schema to close the call.
  if (it == registry.tools.end()) return false;
  const auto* schema = it->second.input_schema.if_object();
  if (!schema) return true;
  auto props = schema->find("properties");
  if (props == schema->end() || !props->value().is_object()) return true;
  if (arguments.is_null()) return true;
  const auto* args = arguments.if_object();
  if (!args) return false;
  for (const auto& kv : *args)
    if (!props->value().as_object().contains(kv.key())) return false;
  return true;
}

bool HostContext::remote_tool_pinned(std::string_view tool) const {
  if (!remote_policy) return false;
  std::shared_lock lock(registry.mu);
  auto it = registry.tools.find(std::string(tool));
  if (it == registry.tools.end()) return false;
  return !remote_policy->pin_mismatch(tool, it->second.artifact_digest, it->second.input_schema);
}

CeilingKind HostContext::remote_ceiling(const RemotePolicy& policy, std::string_view tool,
                                        const json::value& arguments, change_watch::Look& look) {
  if (!policy.exposure(tool)) return CeilingKind::NotExposed;
  const auto risk = remote_tool_lookup(tool);
  if (!risk) return CeilingKind::NotRegistered;
  // The tool no longer the one its entry was signed for: not exposed.
  if (!remote_tool_pinned(tool)) return CeilingKind::NotExposed;
  if (*risk != RiskClass::read) return CeilingKind::NotReadOnly;
  if (remote_tool_risk(tool, look)) return CeilingKind::GatedAction;
  const auto check = policy.exposure_argument_check(tool, arguments);
  if (check.kind == ExposureCheck::Kind::ConstraintViolation) return CeilingKind::ConstraintUnsatisfied;
  if (check.kind == ExposureCheck::Kind::Other) return CeilingKind::NotExposed;
  return remote_tool_entry(tool, arguments) ? CeilingKind::Allowed : CeilingKind::ConstraintUnsatisfied;
}

namespace {

constexpr std::string_view kNotExposed = "this tool is not exposed on the remote surface";

// The dispatch's answer to a ceiling verdict other than allowed.
CallToolResult ceiling_refusal(HostContext& c, CeilingKind kind, const std::string& tool,
                               const json::value& arguments, std::string_view subject) {
  switch (kind) {
    case CeilingKind::ConstraintUnsatisfied:
      log_gate_event(c, RiskClass::read, "remote_ceiling_refused");
      return refusal_result("tool_constraint_unsatisfied", "the call does not satisfy the exposed tenant constraint");
    case CeilingKind::NotReadOnly: {
      const RemotePolicy& policy = *c.remote_policy;
      if (policy.exposure(tool) == ExposureMode::Propose && policy.remote_write_allowed_for(c.config_dir, c.profile)) {
        auto store = approval::mobile_store::open(c.config_dir);
        if (!store) {
          log_gate_event(c, RiskClass::write, "remote_ceiling_refused");
          return refusal_result("unavailable", store.error().text());
        }
        auto proposed =
            c.remote_policy->submit_remote_proposal(*store, tool, arguments, "remote-tunnel-caller", subject, c.profile);
        if (proposed) {
          log_gate_event(c, RiskClass::write, "remote_write_proposed_pending");
          return std::move(*proposed);
        }
        log_gate_event(c, RiskClass::write, "remote_ceiling_refused");
        log::warn(kLogTarget, "remote WRITE proposal refused; wire class collapsed to the zero-oracle tool_not_exposed",
                  {{"tool", tool}, {"class", proposed.error().code}, {"detail", proposed.error().message}});
        return refusal_result(exposed_error_code(proposed.error().code),
                              policy.refuse_remote_write_off(proposed.error()));
      }
      log_gate_event(c, RiskClass::read, "remote_ceiling_refused");
      return refusal_result("tool_not_read_only", "the remote surface routes only READ-classified operations");
    }
    default:
      log_gate_event(c, RiskClass::read, "remote_ceiling_refused");
      return refusal_result("tool_not_exposed", kNotExposed);
  }
}

// `digest` is the arguments' digest by value. A record armed before the key
// took numbers by value holds the digest of the arguments as spelled then, so
// arguments that hold an integral double are also looked up by that digest:
// every record matches at least what it matched when it was armed.
std::optional<context::hazard_latch::HazardEntry> latched(const HostContext& c, const std::string& tool,
                                                 const json::value& arguments, const std::string& digest) {
  const fs::path dir = c.config_dir / "hazard-latch";
  if (auto hit = context::hazard_latch::check(dir, context::hazard_latch::HazardKey(tool, digest))) return hit;
  if (!common::canonical::spells_numbers_apart(arguments)) return std::nullopt;
  return context::hazard_latch::check(
      dir, context::hazard_latch::HazardKey(tool, common::canonical::canonical_digest(arguments)));
}

CallToolResult latched_refusal(const HostContext& c, RiskClass risk, const std::string& tool,
                               const context::hazard_latch::HazardEntry& entry) {
  log_gate_event(c, risk, "hazard_latched");
  if (entry.store_fault)
    return refusal_result("approval_hazard_latched",
                          fill("The {} action '{}' is blocked: ", {risk_word(risk), tool}) +
                              approval::cli::store_fault_text(c.config_dir, *entry.store_fault));
  // What ended the previous attempt, as the latch recorded it when armed: a
  // record that does not say is read as a cancellation.
  const bool timed_out = entry.armed_by == context::hazard_latch::ArmedBy::timeout;
  return refusal_result(
      "approval_hazard_latched",
      fill(std::string("The {} action '{}' is blocked: a previous attempt ") +
               (timed_out ? "timed out" : "was cancelled") +
               " with an UNKNOWN outcome (it may already have applied vendor-side), so retrying now risks executing "
               "it twice. Verify the vendor state, then clear the hazard out-of-band (`{}`) before re-running. This "
               "latch is operator-cleared only \u2014 it never auto-expires and is never clearable via any MCP tool.",
           {entry.risk_class, tool, hazard_clear_command(c, tool)}));
}

}  // namespace

// ---- plan-mandatory execution -------------------------------------------------------------------------

namespace {

// The result of a batch sub-action whose outcome is unknown, as a call of its
// own with that outcome gets it (the latch armed for the sub-action's tool and
// arguments, the unknown outcome journaled under the batch's dispatch);
// nothing for a failure that left the outcome known.
std::optional<CallToolResult> sub_action_unknown_outcome(HostContext& c, const approval::batch_plan::BatchAction& a,
                                                         const json::value& sent,
                                                         const plugins::loader::LoaderError& e, const std::string& did,
                                                         const PlanRef& ref) {
  using K = plugins::loader::LoaderError::Kind;
  RiskClass risk = RiskClass::write;
  {
    std::shared_lock lock(c.registry.mu);
    if (auto it = c.registry.tools.find(a.action); it != c.registry.tools.end()) risk = it->second.risk;
  }
  if (risk == RiskClass::read) return std::nullopt;
  // Keyed as a call of its own with these arguments is: numbers by value.
  const std::string digest = common::canonical::value_digest(sent);
  if (e.kind == K::Timeout) return unknown_after_timeout_result(c, a.action, risk, digest, did, ref);
  if (e.kind == K::Cancelled && e.outcome_unknown) return cancel_result(c, a.action, risk, digest, true, did, ref);
  return std::nullopt;
}

asio::awaitable<CallToolResult> dispatch_plan_mandatory(HostContext& c, const std::string& tool,
                                                        json::value arguments, const std::string& plugin,
                                                        RiskClass risk, const std::string& digest,
                                                        const std::string& did, bool has_output_schema,
                                                        const json::value& plan, const json::value* plugin_plan,
                                                        const RequestContext& request,
                                                        const BatchRecording& recording,
                                                        stats::recorder::CallRecord& record) {
  const fs::path jd = journal_dir(c);
  // A call that ran keeps its pending record until its row is in the call
  // journal: a process that dies in between leaves the record, which
  // `effect-journal list` and doctor report, instead of no trace at all.
  const auto settle_once_recorded = [&] {
    record.dispatch_id = did;
    record.once_committed = [jd, did] { context::effect_journal::remove_pending(jd, did); };
  };
  const PlanRef ref{common::canonical::canonical_digest(plan), effect_count(plan)};
  if (!context::effect_journal::write_pending(jd, did, ref.digest, ref.count))
    co_return refusal_result("effect_pending_write_failed",
                             "The host could not record this action before executing it, so it was refused (no "
                             "durable record means no effect). Check disk space / the Quillmere config directory "
                             "and re-run.");
  // The plan the approver saw and the journal keeps has the plugin's secrets
  // masked. The plugin is handed back its plan as it made it (its own
  // re-preview at execution holds the secrets in the clear, and so does the
  // effect it reports), and that is what its effect is compared with: a
  // secret that changed between the preview and the execution is drift, as
  // any other change is. Another plugin's sub-action of a batch gets the
  // masked plan: one plugin's secrets never reach another.
  const std::optional<std::vector<approval::batch_plan::BatchAction>> plugin_batch =
      plugin_plan ? approval::batch_plan::parse_batch_actions(*plugin_plan) : std::nullopt;
  if (auto batch = approval::batch_plan::parse_batch_actions(plan)) {
    json::array results;
    for (std::size_t i = 0; i < batch->size(); ++i) {
      const auto& a = (*batch)[i];
      const bool own = plugin_batch && plugin_batch->size() == batch->size() && (*plugin_batch)[i].plugin == plugin &&
                       a.plugin == plugin && (*plugin_batch)[i].action == a.action;
      const json::value& sub_plan = own ? (*plugin_batch)[i].effect_plan : a.effect_plan;
      stats::recorder::CallRecord sub_record(a.action);
      CallInput in{sub_plan, sub_plan, a.plugin, a.action};
      auto reply = co_await call_with_heartbeat(c, std::move(in), request);
      // A sub-action that may have run (its deadline passed, or it was
      // cancelled without the plugin confirming) is what a call of its own
      // with the same outcome is: the hazard latch armed for it, the unknown
      // outcome journaled and its class; the batch says so and stops.
      if (!reply) {
        if (auto unknown = sub_action_unknown_outcome(c, a, sub_plan, reply.error(), did, ref)) {
          record_sub_action(c, recording, i, a, *unknown, std::move(sub_record));
          co_return refusal_result(
              "unknown_after_timeout",
              fill("batch sub-action {} ({}:{}) has an UNKNOWN outcome; the batch stopped there and ran nothing "
                   "after it. {}",
                   {std::to_string(i), a.plugin, a.action, result_text(*unknown)}));
        }
      }
      if (!reply) {
        context::effect_journal::record_blocked(jd, did, "batch_dispatch_failed", ref.digest, ref.count);
        record_sub_action(c, recording, i, a, loader_error_result(reply.error()), std::move(sub_record));
        co_return refusal_result("batch_dispatch_failed", fill("batch sub-action {} failed to dispatch: {}",
                                                               {std::to_string(i), reply.error().text()}));
      }
      const json::value executed = reply->executed_effect ? *reply->executed_effect : json::value(nullptr);
      if (common::canonical::to_canonical_json_by_value(executed) !=
          common::canonical::to_canonical_json_by_value(sub_plan)) {
        context::effect_journal::record_blocked(jd, did, "effect_drift", ref.digest, ref.count);
        auto drift = refusal_result("effect_drift",
                                    fill("batch sub-action {} executed an effect that diverged from the one approved; "
                                         "the whole batch was aborted before dispatching anything further",
                                         {std::to_string(i)}));
        record_sub_action(c, recording, i, a, drift, std::move(sub_record));
        co_return drift;
      }
      record_sub_action(c, recording, i, a,
                        shape_tool_result(a.action, a.plugin, reply->result, reply->text_render, false),
                        std::move(sub_record));
      results.push_back(std::move(reply->result));
    }
    settle_once_recorded();
    co_return shape_tool_result(tool, "batch", json::object{{"batch_results", std::move(results)}}, std::nullopt,
                                has_output_schema);
  }
  const json::value& sent = plugin_plan ? *plugin_plan : plan;
  CallInput in{std::move(arguments), sent, plugin, tool};
  auto reply = co_await call_with_heartbeat(c, std::move(in), request);
  if (reply) {
    if (reply->executed_effect && common::canonical::to_canonical_json_by_value(*reply->executed_effect) ==
                                      common::canonical::to_canonical_json_by_value(sent)) {
      settle_once_recorded();
      co_return shape_tool_result(tool, plugin, std::move(reply->result), reply->text_render, has_output_schema);
    }
    context::effect_journal::record_integrity_violation(jd, did, ref.digest, ref.count);
    c.loader.remove_entry(plugin);
    co_return effect_integrity_violation_result(reply->result);
  }
  const auto& e = reply.error();
  using K = plugins::loader::LoaderError::Kind;
  switch (e.kind) {
    case K::Timeout:
      co_return unknown_after_timeout_result(c, tool, risk, digest, did, ref);
    case K::CallFailed: {
      if (e.call_class() == "effect_drift") {
        context::effect_journal::record_blocked(jd, did, "effect_drift", ref.digest, ref.count);
        co_return refusal_result("effect_drift", e.message());
      }
      context::effect_journal::record_errored(jd, did, e.call_class(), ref.digest, ref.count);
      co_return refusal_result(e.call_class(), e.message());
    }
    case K::NotLoaded:
    case K::PluginBusy:
      context::effect_journal::remove_pending(jd, did);
      co_return loader_error_result(e);
    case K::Cancelled:
      co_return cancel_result(c, tool, risk, digest, e.outcome_unknown, did, ref);
    default:
      if (e.plugin_ended()) co_return plugin_ended_result(tool, risk);
      co_return loader_error_result(e);
  }
}

}  // namespace

// ---- the dispatch ------------------------------------------------------------------------------

namespace {

// What a call keeps of its registry entry (not its schemas or texts).
struct CallEntry {
  ToolSource source;
  RiskClass risk = RiskClass::read;
  bool effect_plan_required = false;
  bool has_output_schema = false;
  std::optional<std::string> risk_label;
};

// A call cancelled before it ran never runs, even when its approval came in
// the meantime. A call withdrawn while a person was being asked is recorded
// as gated (with the time it waited), so the operator's request history shows
// the request and how it ended: with the verdict the gate had already taken
// (a decider was told it was taken), else with none.
CallToolResult cancelled_before_run(HostContext& c, stats::recorder::CallRecord& record, RiskClass risk,
                                    const std::string& tool, bool gated, std::int64_t gate_ms,
                                    const std::string& did, std::optional<std::string> verdict = std::nullopt) {
  if (gated) {
    record.gated = true;
    record.gate_ms = gate_ms;
    record.approval = std::move(verdict);
    const fs::path jd = journal_dir(c);
    context::effect_journal::write_event(jd, "cancelled", did, "cancelled_before_approval", std::nullopt, std::nullopt);
    context::effect_journal::remove_pending(jd, did);
  }
  log_gate_event(c, risk, "cancelled");
  return refusal_result(
      "request_cancelled",
      fill("The action '{}' was cancelled before it executed \u2014 nothing was applied. Re-run to try again.", {tool}));
}

// How long a cancelled call waits for its gate's answer: a ceremony stops
// within one poll of its cancellation.
constexpr auto kGateAnswerAfterCancel = std::chrono::seconds(2);
// How often a call waiting for a person looks whether its profile still
// admits it.
constexpr auto kProfileLookWhileWaiting = std::chrono::milliseconds(500);

// The verdict a person or a grant gave in `outcome`, as the call journal
// records it; nothing for a gate that ended without one.
std::optional<std::string> verdict_taken(const approval::GateOutcome& outcome) {
  using K = approval::GateOutcome::Kind;
  if (outcome.kind == K::ApprovedByGrant) return "approved_grant";
  if (outcome.kind == K::Proceed) return "approved";
  if (outcome.error_class == "approval_denied") return "denied";
  return std::nullopt;
}

// Records the gate's decision on the call; the refusal's result when it refused.
std::optional<CallToolResult> settle_gate(HostContext& c, stats::recorder::CallRecord& record,
                                          const approval::GateOutcome& outcome, bool gated, std::int64_t gate_ms,
                                          RiskClass risk) {
  record.gated = gated;
  record.gate_ms = gated ? gate_ms : 0;
  if (outcome.kind == approval::GateOutcome::Kind::ApprovedByGrant) {
    record.approval = "approved_grant";
  } else if (gated) {
    if (outcome.kind == approval::GateOutcome::Kind::Proceed)
      record.approval = "approved";
    else
      record.approval = outcome.error_class == "approval_timeout" ? "expired" : "denied";
  }
  if (outcome.kind != approval::GateOutcome::Kind::Refused) return std::nullopt;
  log_gate_event(c, risk, "denied");
  return error_call_result(outcome.error_class, outcome.message);
}

// A built-in tool, answered in-process once the gate let it through.
CallToolResult builtin_answer(HostContext& c, Builtin builtin, const json::value& arguments, bool has_output_schema,
                              change_watch::Look& look) {
  switch (builtin) {
    case Builtin::Calc: {
      auto r = context::calc::run_calc(arguments);
      if (!r) return error_call_result(r.error().error_class, r.error().message);
      return json_result(*r);
    }
    case Builtin::Meta: {
      if (auto ok = meta_view_args(arguments); !ok) return error_call_result(ok.error().error_class, ok.error().message);
      return shape_tool_result("quillmere_meta", "host", c.meta_tool_body(arguments), std::nullopt, has_output_schema);
    }
    case Builtin::Status:
      break;
  }
  return shape_tool_result("quillmere_status", "host", c.status_tool_body(look), std::nullopt, has_output_schema);
}

// The plugin call of a call without a frozen plan, its outcome, and the
// plugin's liveness after it.
asio::awaitable<CallToolResult> plugin_call(HostContext& c, const std::string& tool, json::value arguments,
                                            const CallEntry& entry, const std::optional<std::string>& digest,
                                            const std::string& did, const RequestContext& request) {
  const std::string& plugin = *entry.source.plugin_id;
  // Only a call that may have changed something is keyed by its digest.
  const std::string_view call_digest = digest ? std::string_view(*digest) : std::string_view();
  CallToolResult result;
  {
    CallInput in{std::move(arguments), std::nullopt, plugin, tool};
    auto reply = co_await call_with_heartbeat(c, std::move(in), request);
    if (reply) {
      result = shape_tool_result(tool, plugin, std::move(reply->result), reply->text_render, entry.has_output_schema);
    } else if (reply.error().kind == plugins::loader::LoaderError::Kind::Timeout) {
      result = unknown_after_timeout_result(c, tool, entry.risk, call_digest, did, std::nullopt);
    } else if (reply.error().kind == plugins::loader::LoaderError::Kind::Cancelled) {
      result = cancel_result(c, tool, entry.risk, call_digest, reply.error().outcome_unknown, did, std::nullopt);
    } else if (reply.error().plugin_ended()) {
      result = plugin_ended_result(tool, entry.risk);
    } else {
      result = loader_error_result(reply.error());
    }
  }
  co_await c.evict_plugin(plugin);
  const auto is_error = result.find("isError");
  const bool failed = is_error != result.end() && is_error->value().is_bool() && is_error->value().as_bool();
  log_gate_event(c, entry.risk, failed ? "error" : "ok");
  co_return result;
}

// A gated call's own stop fires too when its request's client may be gone
// without a word (`CancelSignal::withdraw_waiting`): it is withdrawn while it
// waits for a person (or is previewed for one), and answered as withdrawn;
// once decided, the stop changes nothing.
namespace {
void withdraw_when_client_may_be_gone(const RequestContext& request,
                                      const std::shared_ptr<plugins::loader::CancelSignal>& stop) {
  if (!request.cancel) return;
  request.cancel->on_withdraw_waiting([weak = std::weak_ptr<plugins::loader::CancelSignal>(stop)] {
    if (auto s = weak.lock()) s->cancel();
  });
}
}  // namespace

// The effect preview of a gated or plan-mandatory call, or nothing when the
// call is withdrawn first: when its request is cancelled (by its client, or
// by the session's end once its drain is over) or, for a gated call, when the
// serving process is told to stop. A call being previewed is withdrawn as
// one waiting at the gate is, rather than when the plugin answers (up to its
// deadline, past the shutdown's drain). The preview is then left to end on
// its own: the serving process's stop ends the plugin, which ends it.
asio::awaitable<std::optional<PreviewExchange>> preview_unless_stopped(HostContext& c, const std::string& plugin,
                                                                       const std::string& tool,
                                                                       const json::value& arguments,
                                                                       const RequestContext& request, bool gated) {
  if (!gated && !request.cancel) co_return co_await ask_preview(c, plugin, tool, arguments);
  const auto stop = std::make_shared<plugins::loader::CancelSignal>();
  std::optional<std::uint64_t> at_gate;
  if (gated) {
    at_gate = c.enter_gate(stop);
    if (!at_gate) co_return std::nullopt;
    withdraw_when_client_may_be_gone(request, stop);
  }
  struct LeaveGate {
    HostContext& c;
    std::optional<std::uint64_t> number;
    ~LeaveGate() {
      if (number) c.leave_gate(*number);
    }
  } leave_gate{c, at_gate};
  struct Box {
    std::mutex mu;
    std::optional<PreviewExchange> got;
  };
  auto box = std::make_shared<Box>();
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<mcp::mcp_session::Wakeup>(ex);
  stop->on_cancel([wake] { wake->notify(); });
  if (request.cancel) request.cancel->on_cancel([wake] { wake->notify(); });
  asio::co_spawn(
      ex,
      [ctx = c.shared_from_this(), plugin, tool, arguments, box, wake]() -> asio::awaitable<void> {
        auto asked = co_await ask_preview(*ctx, plugin, tool, arguments);
        {
          std::lock_guard lock(box->mu);
          box->got = std::move(asked);
        }
        wake->notify();
      },
      asio::detached);
  for (;;) {
    {
      std::lock_guard lock(box->mu);
      if (box->got) co_return std::move(box->got);
    }
    if (stop->cancelled() || (request.cancel && request.cancel->cancelled())) co_return std::nullopt;
    co_await wake->wait();
  }
}

// A gated or plan-mandatory call: the effect preview and the plan freeze, the
// approval gate on a thread of its own, then the call. Its frame is its own,
// so an ungated call carries none of this.
asio::awaitable<CallToolResult> dispatch_gated(HostContext& c, const std::string& tool, json::value arguments,
                                               const RequestContext& request, stats::recorder::CallRecord& record,
                                               change_watch::Look& look, const CallEntry& entry,
                                               const std::string& label, const approval::EffectivePolicy& policy,
                                               bool gated, const std::optional<std::string>& digest) {
  const RiskClass risk = entry.risk;
  const std::string did = dispatch_id();
  const bool needs_preview = gated || entry.effect_plan_required;
  Preview preview;
  if (!needs_preview) {
    apply_substitute(preview, action_label(risk, tool));
  } else if (risk == RiskClass::read || entry.source.is_builtin()) {
    // 16. READ and built-in tools are never asked for a preview.
    apply_substitute(preview, action_label(risk, tool));
  } else {
    const std::string& plugin = *entry.source.plugin_id;
    auto got = co_await preview_unless_stopped(c, plugin, tool, arguments, request, gated);
    if (!got) co_return cancelled_before_run(c, record, risk, tool, gated, 0, did);
    auto& asked = *got;
    if (asked.preview) {
      preview.text = asked.preview->summary;
      preview.hints = join_nonempty(asked.preview->risk_hints);
      preview.effect = asked.preview->effect_plan;
      preview.plugin_effect = std::move(asked.plugin_plan);
    } else if (asked.error) {
      log::warn(kLogTarget,
                "effect preview failed; the approval prompt will show no concrete preview (gate still runs): " +
                    asked.error->second,
                {{"plugin", plugin}, {"tool", tool}});
      apply_substitute(preview, no_preview_notice_with_error(risk, tool, asked.error->first, asked.error->second));
    } else {
      apply_substitute(preview, no_preview_notice(risk, tool));
    }
  }
  if (needs_preview && !entry.source.is_builtin()) {
    const std::string& plugin = *entry.source.plugin_id;
    // 17. The preview event.
    std::optional<std::string> pd;
    std::optional<std::uint64_t> pc;
    if (preview.effect) {
      pd = common::canonical::canonical_digest(*preview.effect);
      pc = effect_count(*preview.effect);
    }
    context::effect_journal::write_preview(journal_dir(c), did, plugin, tool,
                                           pd ? std::optional<std::string_view>(*pd) : std::nullopt, pc);
    // 18. Liveness after the exchange.
    std::string live = plugin;
    co_await c.evict_plugin(std::move(live));
  }

  // 19-20. The plan freeze.
  std::optional<json::value> frozen;
  BatchRecording recording;
  recording.carrier = approval::action_key(label, tool);
  std::vector<approval::GatedSubAction> gated_subs;
  // Each distinct "<plugin>:<tool>" of a batch with how many times it runs,
  // in the order the batch first names it.
  std::vector<std::pair<std::string, std::size_t>> batch_tools;
  if (entry.effect_plan_required) {
    const fs::path jd = journal_dir(c);
    if (preview.effect) {
      auto f = approval::payload::freeze_effect_plan(*preview.effect);
      if (!f) {
        const std::string cls(f.error().class_name());
        context::effect_journal::record_blocked(jd, did, cls, std::nullopt, std::nullopt);
        co_return refusal_result(cls, approval::payload::plan_reject_message(f.error(), tool));
      }
      frozen = std::move(*f);
      // Every sub-action of a batch gets the checks a call of its own would.
      if (auto batch = approval::batch_plan::parse_batch_actions(*frozen)) {
        for (std::size_t i = 0; i < batch->size(); ++i) {
          const auto& a = (*batch)[i];
          bool sub_gated = false;
          approval::ToolSubject sub_subject;
          if (auto why = batch_action_refusal(c, a, risk, gated, policy, sub_gated, sub_subject)) {
            context::effect_journal::record_blocked(jd, did, why->error_class, std::nullopt, std::nullopt);
            co_return refusal_result(
                why->error_class,
                fill("The effect plan of '{}' was refused before approval: batch sub-action {} ({}:{}) {}. A batch "
                     "may only run tools this call could run itself; nothing in it ran.",
                     {tool, std::to_string(i), a.plugin, a.action, why->why}));
          }
          recording.gated.push_back(sub_gated);
          if (sub_gated) gated_subs.push_back({a.plugin, a.action, a.effect_plan, sub_subject});
          const std::string key = a.plugin + ":" + a.action;
          auto seen = std::ranges::find(batch_tools, key, &std::pair<std::string, std::size_t>::first);
          if (seen == batch_tools.end())
            batch_tools.emplace_back(key, 1);
          else
            ++seen->second;
        }
        // What the operator approves names every tool the batch calls. The
        // host's list comes first, one entry per tool, so no length of the
        // plugin's own summary and no number of sub-actions can push a tool
        // out of what a shortened prompt still shows.
        if (!batch->empty()) {
          std::string names;
          for (const auto& [key, n] : batch_tools)
            names += (names.empty() ? "" : ", ") + key + (n > 1 ? " \u00d7" + std::to_string(n) : std::string());
          preview.text = fill("Runs {} sub-action(s): {} \u2014 ", {std::to_string(batch->size()), names}) +
                         preview.text;
        }
      }
    } else if (!preview.error_class) {
      context::effect_journal::record_blocked(jd, did, "effect_plan_missing", std::nullopt, std::nullopt);
      co_return refusal_result(
          "effect_plan_missing",
          fill("The action '{}' requires an approved effect plan, but the plugin produced none to freeze (it did not "
               "preview the concrete effect). Refusing to prompt for \u2014 or execute \u2014 an action whose concrete "
               "effect could not be shown. This is a plugin defect; report it to your Quillmere administrator.",
               {tool}));
    } else {
      context::effect_journal::record_blocked(jd, did, *preview.error_class, std::nullopt, std::nullopt);
      co_return refusal_result(*preview.error_class, preview.error_message.value_or(""));
    }
  }

  // ---- the approval gate
  const auto gate_start = std::chrono::steady_clock::now();
  if (request.progress) request.progress->report(0.0, std::nullopt, std::string("awaiting operator approval"));
  approval::GatedCall call;
  call.plugin = label;
  call.action = tool;
  call.summary = preview.text;
  if (preview.hints && !preview.hints->empty()) call.summary += " \u2014 " + *preview.hints;
  call.risk_label = entry.risk_label;
  call.args = arguments;
  call.effect_plan = frozen ? frozen : preview.effect;
  call.risk_class = risk;
  call.effect_plan_required = entry.effect_plan_required;
  call.gated_sub_actions = std::move(gated_subs);
  auto cancel_flag = call.cancel;
  auto after_withdrawal = call.after_withdrawal;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<mcp::mcp_session::Wakeup>(ex);
  auto wait = std::make_shared<GateWait>();
  // The gate sees a cancellation at once (a ceremony not yet started is
  // never shown; a waiting spool request is withdrawn), whichever thread
  // the client's cancellation arrives on.
  if (request.cancel) request.cancel->on_cancel([wake, cancel_flag] {
    approval::cancel_now(cancel_flag);
    wake->notify();
  });
  // The serving process's stop withdraws a waiting call the same way, at the
  // signal rather than after its shutdown drain: an approval given while it
  // stops must not run a change. Its signal is the call's own, not the
  // request's, so the client is still answered (the call was cancelled).
  const auto stop = std::make_shared<plugins::loader::CancelSignal>();
  std::optional<std::uint64_t> at_gate;
  struct LeaveGate {
    HostContext& c;
    std::optional<std::uint64_t>& number;
    ~LeaveGate() {
      if (number) c.leave_gate(*number);
    }
  } leave_gate{c, at_gate};
  if (gated) {
    stop->on_cancel([wake, cancel_flag] {
      approval::cancel_now(cancel_flag);
      wake->notify();
    });
    at_gate = c.enter_gate(stop);
    withdraw_when_client_may_be_gone(request, stop);
  }
  if (!gated) {
    // An ungated call never reaches the broker, so the gate answers at once:
    // no thread of its own.
    wait->outcome = approval::gate_tool_call(policy, *c.approval_broker, call);
  } else {
    // Each gated call is decided on a thread of its own, so every concurrent
    // call is pending at once and its deadline starts now.
    auto broker = c.approval_broker;
    auto decide = [wait, wake, broker, policy, call = std::move(call)]() {
      approval::GateOutcome outcome;
      try {
        outcome = approval::gate_tool_call(policy, *broker, call);
      } catch (...) {
        outcome = approval::GateOutcome{approval::GateOutcome::Kind::Refused, {},
                                        "The approval gate could not run; the call was denied.", "approval_failed"};
      }
      {
        std::lock_guard lock(wait->mu);
        wait->outcome = std::move(outcome);
      }
      wake->notify();
    };
    try {
      run_on_own_thread(std::move(decide));
    } catch (const std::exception&) {
      std::lock_guard lock(wait->mu);
      wait->outcome = approval::GateOutcome{approval::GateOutcome::Kind::Refused, {},
                                            "The approval gate could not run; the call was denied.",
                                            "approval_failed"};
    }
  }
  // Whether the call is still one of the profile and person it was asked
  // for (a profile that bound nobody then is judged by its allowlists alone).
  const std::optional<std::string> asked_for = gated ? c.bound_person() : std::nullopt;
  const auto still_asked = [&] {
    if (!gated || entry.source.is_builtin()) return true;
    if (!c.allows_tool_now(*entry.source.plugin_id, tool)) return false;
    return !asked_for || c.bound_person() == asked_for;
  };
  approval::GateOutcome outcome;
  for (;;) {
    if ((request.cancel && request.cancel->cancelled()) || stop->cancelled()) {
      // The gate sees the cancellation at once and answers within a poll of
      // its ceremony; a verdict it took meanwhile is the one recorded.
      std::optional<std::string> verdict;
      if (gated) {
        const auto until = std::chrono::steady_clock::now() + kGateAnswerAfterCancel;
        for (;;) {
          {
            std::lock_guard lock(wait->mu);
            if (wait->outcome) {
              verdict = verdict_taken(*wait->outcome);
              break;
            }
          }
          const auto now = std::chrono::steady_clock::now();
          if (now >= until) break;
          co_await wake->wait(until - now);
        }
      }
      // The verdict's provider says it was withdrawn too (a grant has none).
      if (verdict) after_withdrawal->run();
      co_return cancelled_before_run(c, record, risk, tool, gated,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - gate_start)
                                         .count(),
                                     did, std::move(verdict));
    }
    {
      std::lock_guard lock(wait->mu);
      if (wait->outcome && !(c.client_gone && c.client_gone())) {
        outcome = std::move(*wait->outcome);
        break;
      }
    }
    if (c.client_gone && c.client_gone()) {
      // A verdict found after the client left (both came while the process
      // was held up): the call is withdrawn, as the end of its input does.
      c.withdraw_waiting_gates();
      stop->cancel();
      continue;
    }
    // A wait for a person can be long: a profile deleted meanwhile (perhaps
    // created again for someone else), one that no longer admits the tool,
    // or whose person was deleted or disabled, withdraws the call, so that
    // nobody is asked for it any more.
    if (!still_asked()) {
      stop->cancel();
      continue;
    }
    co_await wake->wait(gated ? std::optional<std::chrono::steady_clock::duration>(kProfileLookWhileWaiting)
                              : std::nullopt);
  }
  // A verdict taken between two looks runs nothing for a profile that no
  // longer admits the call either: it is withdrawn with the verdict recorded.
  if (!still_asked()) {
    const auto verdict = verdict_taken(outcome);
    if (verdict) after_withdrawal->run();
    co_return cancelled_before_run(c, record, risk, tool, gated,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - gate_start)
                                       .count(),
                                   did, verdict);
  }
  // Decided: a stop from now on is the shutdown's drain's to wait for.
  if (at_gate) c.leave_gate(*std::exchange(at_gate, std::nullopt));
  const auto gate_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gate_start).count();
  if (auto refused = settle_gate(c, record, outcome, gated, gate_ms, risk)) co_return std::move(*refused);
  report_dispatched(request);
  recording.approval = record.approval;

  if (entry.source.is_builtin())
    co_return builtin_answer(c, entry.source.builtin, arguments, entry.has_output_schema, look);
  if (frozen) {
    const std::string plugin = *entry.source.plugin_id;
    CallToolResult result = co_await dispatch_plan_mandatory(c, tool, std::move(arguments), plugin, risk, *digest,
                                                             did, entry.has_output_schema, *frozen,
                                                             preview.plugin_effect ? &*preview.plugin_effect : nullptr,
                                                             request,
                                                             recording, record);
    // Liveness after the call.
    std::string live = plugin;
    co_await c.evict_plugin(std::move(live));
    const auto is_error = result.find("isError");
    const bool failed = is_error != result.end() && is_error->value().is_bool() && is_error->value().as_bool();
    log_gate_event(c, risk, failed ? "error" : "ok");
    co_return result;
  }
  co_return co_await plugin_call(c, tool, std::move(arguments), entry, digest, did, request);
}

// The argument digest, made once when a latch or a plan needs it: numbers by
// value, so that no spelling of the same number escapes the latch.
const std::string& argument_digest(std::optional<std::string>& digest, const json::value& arguments) {
  if (!digest) digest = common::canonical::value_digest(arguments);
  return *digest;
}

// The evicted entry of a tool that is not registered because its plugin died.
std::optional<EvictedTool> evicted_before_call(const HostContext& c, const std::string& tool) {
  {
    std::shared_lock lock(c.registry.mu);
    if (c.registry.tools.contains(tool)) return std::nullopt;
  }
  std::shared_lock lock(c.evicted_mu);
  if (auto it = c.evicted_tools.find(tool); it != c.evicted_tools.end()) return it->second;
  return std::nullopt;
}

// 3-6. A tool whose plugin died: the profile's allowlist and the hazard latch
// refuse before the respawn.
std::optional<CallToolResult> evicted_refusal(HostContext& c, const std::string& tool, const json::value& arguments,
                                              const EvictedTool& evicted, std::optional<std::string>& digest) {
  if (!c.allows_tool(evicted.plugin_id, tool)) {
    log_gate_event(c, evicted.risk, "tool_not_in_profile");
    return tool_not_in_profile_error(tool);
  }
  if (evicted.risk != RiskClass::read)
    if (auto hit = latched(c, tool, arguments, argument_digest(digest, arguments)))
      return latched_refusal(c, evicted.risk, tool, *hit);
  return std::nullopt;
}

// 8-13. The registry entry (what the call needs of it, without copying its
// schemas and texts), the plugin's secret values for the recording's
// redaction, the profile's allowlist, the hazard latch of a WRITE or INTENSE
// action and the containment of raw requests.
std::optional<CallToolResult> admit_call(HostContext& c, const std::string& tool, const json::value& arguments,
                                         const std::optional<EvictedTool>& evicted,
                                         stats::recorder::CallRecord& record, std::vector<std::string>& secrets,
                                         std::optional<std::string>& digest, CallEntry& entry) {
  bool raw_hatch = false;
  std::optional<plugins::store::ContainmentData> raw_containment;
  {
    std::shared_lock lock(c.registry.mu);
    auto it = c.registry.tools.find(tool);
    if (it == c.registry.tools.end()) {
      lock.unlock();
      // A tool whose plugin died and is still backing off before its next
      // respawn is not unknown: its plugin is restarting. One the store no
      // longer offers is gone.
      if (evicted && !c.self_heal_gate(evicted->plugin_id)->withdrawn.load())
        return plugin_restarting_result(evicted->plugin_id);
      if (c.telemetry) c.telemetry->observe_unknown_action();
      return error_call_result("unknown_tool", unknown_tool_message(tool));
    }
    const RegistryEntry& found = it->second;
    record.action = action_from_schema(found.input_schema, arguments);
    entry.source = found.source;
    entry.risk = found.risk;
    entry.effect_plan_required = found.effect_plan_required;
    raw_hatch = found.raw_hatch;
    if (found.raw_hatch) raw_containment = found.raw_containment;
    entry.risk_label = found.risk_label;
    entry.has_output_schema = found.output_schema.has_value();
  }
  record.action_resolved = true;  // the observe mark
  record.plugin = entry.source.plugin_id;
  const RiskClass risk = entry.risk;
  if (!entry.source.is_builtin()) {
    const std::string& plugin = *entry.source.plugin_id;
    // 9. The plugin's secret values, for the recording's redaction.
    load_secret_list(secrets, c.loader, plugin);
    // 10. The profile's allowlist.
    if (!c.allows_tool(plugin, tool)) {
      log_gate_event(c, risk, "tool_not_in_profile");
      return tool_not_in_profile_error(tool);
    }
  }
  // 11. The argument digest (what a latch or a plan is keyed by: a READ call
  // without a plan never needs it); 12. the hazard latch.
  if (risk != RiskClass::read || entry.effect_plan_required) argument_digest(digest, arguments);
  if (risk != RiskClass::read)
    if (auto hit = latched(c, tool, arguments, *digest)) return latched_refusal(c, risk, tool, *hit);
  // 13. Raw requests: containment judges what the plugin will receive.
  if (raw_hatch) {
    const plugins::store::ContainmentData none;
    auto contained = context::containment::check_raw_arguments(raw_containment ? *raw_containment : none, arguments);
    if (!contained) {
      log_gate_event(c, risk, "containment_refused");
      return refusal_result(contained.error().error_class, contained.error().message);
    }
  }
  return std::nullopt;
}

// The gate's answer for an ungated call: it never reaches the broker, and
// reads of the call only its plugin, action, arguments and risk. The
// arguments are lent to it and given back.
approval::GateOutcome ungated_outcome(HostContext& c, const approval::EffectivePolicy& policy,
                                      const std::string& label, const std::string& tool, const CallEntry& entry,
                                      json::value& arguments) {
  approval::GatedCall call;
  call.plugin = label;
  call.action = tool;
  call.risk_label = entry.risk_label;
  call.args = std::move(arguments);
  call.risk_class = entry.risk;
  call.effect_plan_required = entry.effect_plan_required;
  struct GiveBack {
    json::value& to;
    json::value& from;
    ~GiveBack() { to = std::move(from); }
  } give_back{arguments, call.args};
  return approval::gate_tool_call(policy, *c.approval_broker, call);
}

}  // namespace

asio::awaitable<CallToolResult> HostContext::dispatch(std::string tool, json::value arguments, RequestContext request,
                                                      stats::recorder::CallRecord& record,
                                                      std::vector<std::string>& secrets) {
  // The request's look at the files the call depends on (read once, at the
  // first file asked), or one of the call's own.
  std::optional<change_watch::Look> own_look;
  change_watch::Look& look = request.look ? *request.look : own_look.emplace();
  std::optional<std::string> digest;

  // 2. The remote ceiling (tunnel contexts only).
  if (remote_policy) {
    const CeilingKind kind = remote_ceiling(*remote_policy, tool, arguments, look);
    if (kind != CeilingKind::Allowed) co_return ceiling_refusal(*this, kind, tool, arguments, request.remote_subject);
  }

  // 3-7. A tool whose plugin died: allowlist and latch first, then the respawn.
  std::optional<EvictedTool> evicted = evicted_before_call(*this, tool);
  if (evicted) {
    record.plugin = evicted->plugin_id;
    if (auto refused = evicted_refusal(*this, tool, arguments, *evicted, digest)) co_return std::move(*refused);
    std::string heal = evicted->plugin_id;
    co_await ensure_plugin_alive(std::move(heal));
  }

  // 8-15. The registry entry, the profile, the latch, containment and the
  // gating decision.
  CallEntry entry;
  if (auto refused = admit_call(*this, tool, arguments, evicted, record, secrets, digest, entry))
    co_return std::move(*refused);
  // 15. The gating decision, from the request's look at the policy files.
  const approval::EffectivePolicy policy = approval::effective_policy_for_profile(*policy_source, profile.id, look);
  const std::string label(entry.source.label());
  const bool gated =
      approval::action_is_gated(policy, label, tool, approval::ToolSubject{entry.risk, entry.effect_plan_required});
  if (gated || entry.effect_plan_required)
    co_return co_await dispatch_gated(*this, tool, std::move(arguments), request, record, look, entry, label, policy,
                                      gated, digest);

  // An ungated call without a plan: the gate answers at once (it may still
  // refuse, e.g. a missing policy file), with no preview and no thread.
  if (request.progress) request.progress->report(0.0, std::nullopt, std::string("awaiting operator approval"));
  {
    const approval::GateOutcome outcome = ungated_outcome(*this, policy, label, tool, entry, arguments);
    if (request.cancel && request.cancel->cancelled())
      co_return cancelled_before_run(*this, record, entry.risk, tool, false, 0, std::string());
    if (auto refused = settle_gate(*this, record, outcome, false, 0, entry.risk)) co_return std::move(*refused);
  }
  report_dispatched(request);
  if (entry.source.is_builtin())
    co_return builtin_answer(*this, entry.source.builtin, arguments, entry.has_output_schema, look);
  const std::string did = dispatch_id();
  co_return co_await plugin_call(*this, tool, std::move(arguments), entry, digest, did, request);
}

}  // namespace quillmere::host::context
