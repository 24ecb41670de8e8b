#pragma once
// Batch plans: an approved effect plan whose "batch" member lists sub-actions,
// run one after another as their own plugin calls. After each call the effect
// the plugin echoes must equal the approved one (canonical JSON, numbers by
// value); the first failure or divergence aborts the batch. The pending record
// of the effect journal is removed in every ending. A sub-action's own plan is
// never a batch: the dispatch refuses such a plan before anything runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace quillmere::host::approval::batch_plan {

struct BatchAction {
  std::string plugin;
  std::string action;
  std::string params_hash;
  boost::json::value effect_plan;
};

// The sub-actions, or nothing when the plan is not a batch plan (it then runs
// as a single call). An empty "batch" array is a batch with no sub-actions.
std::optional<std::vector<BatchAction>> parse_batch_actions(const boost::json::value& plan);

// A sub-action's reply: the structured result and the effect the plugin echoes.
struct SubCallReply {
  boost::json::value structured;
  std::optional<boost::json::value> executed_effect;
};
// The plugin call: (plugin, tool, arguments, approved effect) -> reply, or the
// failure's display text.
using SubCall = std::function<std::expected<SubCallReply, std::string>(
    const std::string& plugin, const std::string& tool, const boost::json::value& arguments,
    const boost::json::value& approved_effect)>;

struct BatchError {
  std::string error_class;  // "batch_dispatch_failed" or "effect_drift"
  std::string message;
};

struct BatchRun {
  std::filesystem::path journal_dir;
  std::string dispatch_id;
  std::string plan_digest;
  std::uint64_t count = 0;
};

// Runs the sub-actions; on success the batch result object
// {"batch_results": [...]}. Journals "blocked" on failure or drift.
std::expected<boost::json::value, BatchError> run_batch(const BatchRun& run, const std::vector<BatchAction>& actions,
                                                        const SubCall& call);

// The same, with the dispatch's result shaping applied to the batch result.
template <typename Result>
std::expected<Result, BatchError> run_batch(const BatchRun& run, const std::vector<BatchAction>& actions,
                                            const SubCall& call,
                                            const std::function<Result(const boost::json::value&)>& shape) {
  auto r = run_batch(run, actions, call);
  if (!r) return std::unexpected(std::move(r.error()));
  return shape(*r);
}

}  // namespace quillmere::host::approval::batch_plan
