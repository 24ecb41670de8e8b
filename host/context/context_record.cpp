// Call recording: every tool call, from every entry point, is journaled
// once with its outcome, error class, redacted arguments and result sample,
// and observed by telemetry when the tool was found.
#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/redact.hpp"
#include "host/approval/display_text.hpp"
#include "host/approval/payload.hpp"
#include "host/context/context.hpp"
#include "host/stats/recorder.hpp"
#include "telemetry/recorder.hpp"

namespace quillmere::host::context {

namespace json = boost::json;
namespace asio = boost::asio;

void record_observation(HostContext& context, std::string_view tool, bool is_error,
                        const std::optional<std::string>& error_class, std::chrono::nanoseconds elapsed,
                        std::int64_t gate_ms, bool gated, const std::optional<std::string>& approval) {
  using quillmere::telemetry::recorder::Verdict;
  quillmere::telemetry::recorder::Observation o;
  o.elapsed = elapsed;
  o.gate = std::chrono::milliseconds(gate_ms < 0 ? 0 : gate_ms);
  o.action = std::string(tool);
  o.error_class = error_class;
  o.is_error = is_error;
  o.gated = gated;
  o.has_latency = !(error_class && *error_class == "request_cancelled");
  o.verdict = !approval                  ? Verdict::None
              : *approval == "approved" ? Verdict::Approved
              : *approval == "denied"   ? Verdict::Denied
              : *approval == "expired"  ? Verdict::Expired
                                        : Verdict::None;
  if (context.telemetry) context.telemetry->observe(o);
}

asio::awaitable<CallToolResult> dispatch_and_record(std::shared_ptr<HostContext> context, std::string tool,
                                                    json::value arguments, RequestContext request) {
  stats::recorder::CallRecord record(tool);
  record.profile_id = context->profile.id;
  record.identity_incarnation = context->holder_incarnation();
  // The recorded copy of the arguments: secret-named members blanked first
  // (the dispatch itself gets them unchanged). Arguments without any are
  // written as they are, without a blanked copy.
  std::string params_text = approval::has_secret_params(arguments)
                                ? json::serialize(approval::redact_secret_params(arguments))
                                : json::serialize(arguments);
  // What the recorded copy blanks is masked in the recorded answer too.
  std::vector<std::string> blanked;
  approval::add_secret_param_values(arguments, blanked);
  std::vector<std::string> secrets;
  std::string name = tool;
  CallToolResult result = co_await context->dispatch(std::move(name), std::move(arguments), std::move(request), record,
                                                     secrets);

  auto flag = result.find("isError");
  const bool is_error = flag != result.end() && flag->value().is_bool() && flag->value().as_bool();
  record.is_error = is_error;
  if (is_error)
    if (auto cls = result_error_class(result)) record.error_class = stats::recorder::sanitize_error_class(*cls);
  const std::string text = result_text(result);
  blanked.insert(blanked.end(), secrets.begin(), secrets.end());
  record.set_result_sample(result_sample(blanked, text), static_cast<std::int64_t>(text.size()));
  record.set_params_json(result_sample(secrets, params_text));
  if (record.action_resolved) {
    const auto elapsed = std::chrono::steady_clock::now() - record.started;
    record_observation(*context, tool, is_error, record.error_class,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), record.gate_ms, record.gated,
                       record.approval);
  }
  if (context->stats) context->stats->record(std::move(record));
  else if (record.once_committed) record.once_committed();
  co_return result;
}

}  // namespace quillmere::host::context
