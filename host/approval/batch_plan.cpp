/*
 * Turns the "batch" array of an approved plan into sub-actions and runs them in order through the
 * caller's SubCall. Each echoed effect is checked against its own approved plan before the next
 * call starts, so an error stops the rest but does not undo sub-actions that already ran, and
 * their collected results are dropped. Failure, drift and success are each reported to the effect
 * journal under the run's dispatch_id.
 */
#include "host/approval/batch_plan.hpp"

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/context/effect_journal.hpp"

namespace quillmere::host::approval::batch_plan {

namespace json = boost::json;

// Parsing is all or nothing: one malformed item discards the whole list, so a caller never holds a
// partial batch.
std::optional<std::vector<BatchAction>> parse_batch_actions(const json::value& plan) {
  if (!plan.is_object()) return std::nullopt;
  const auto& o = plan.get_object();
  auto it = o.find("batch");
  if (it == o.end() || !it->value().is_array()) return std::nullopt;
  std::vector<BatchAction> out;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& e = item.get_object();
    const auto str = [&](std::string_view key) -> std::optional<std::string> {
      auto f = e.find(key);
      if (f == e.end() || !f->value().is_string()) return std::nullopt;
      return std::string(f->value().get_string());
    };
    auto plugin = str("plugin");
    auto action = str("action");
    auto hash = str("params_hash");
    auto effect = e.find("effect_plan");
    // The three strings must be present as strings, while effect_plan only has to exist:
    // {"effect_plan": null} is accepted and carried on as null.
    if (!plugin || !action || !hash || effect == e.end()) return std::nullopt;
    out.push_back(BatchAction{std::move(*plugin), std::move(*action), std::move(*hash), effect->value()});
  }
  return out;
}

std::expected<json::value, BatchError> run_batch(const BatchRun& run, const std::vector<BatchAction>& actions,
                                                 const SubCall& call) {
  json::array results;
  for (std::size_t n = 0; n < actions.size(); ++n) {
    const auto& sub = actions[n];
    // The approved plan is passed both as the arguments and as the approved effect, so what runs
    // is what was approved.
    auto reply = call(sub.plugin, sub.action, sub.effect_plan, sub.effect_plan);
    if (!reply) {
      context::effect_journal::record_blocked(run.journal_dir, run.dispatch_id, "batch_dispatch_failed", run.plan_digest,
                                     run.count);
      return std::unexpected(BatchError{"batch_dispatch_failed", "batch sub-action " + std::to_string(n) +
                                                                     " failed to dispatch: " + reply.error()});
    }
    // A missing echo is compared as null, so it counts as drift unless the approved plan is itself
    // null.
    const json::value echoed = reply->executed_effect ? *reply->executed_effect : json::value(nullptr);
    if (common::canonical::to_canonical_json_by_value(echoed) !=
        common::canonical::to_canonical_json_by_value(sub.effect_plan)) {
      context::effect_journal::record_blocked(run.journal_dir, run.dispatch_id, "effect_drift", run.plan_digest, run.count);
      return std::unexpected(BatchError{
          "effect_drift", "batch sub-action " + std::to_string(n) +
                              " executed an effect that diverged from the one approved; the whole batch was aborted "
                              "before dispatching anything further"});
    }
    results.push_back(std::move(reply->structured));
  }
  // An empty batch comes straight here and yields {"batch_results": []}.
  context::effect_journal::remove_pending(run.journal_dir, run.dispatch_id);
  json::object out;
  out["batch_results"] = std::move(results);
  return out;
}

}  // namespace quillmere::host::approval::batch_plan
