/*
 * Answers five kinds of user-plane request for one identity: listing, adding and deleting its
 * remembered approvals, reading the approval history of its pinned profile, and building the entry
 * its MCP clients need to reach the host. Nothing is kept between calls; each function starts from
 * `config_dir` and `identity_id` and reads the stores afresh. Adding, history and the recipe first
 * need a pinned profile and pass its refusal on, while listing and deleting go by the identity
 * alone. Store failures become unavailable errors, and bad input is refused before anything is
 * written.
 */
#include "host/user_plane/policies.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <system_error>

#include "common/text.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/policy.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/main.hpp"

namespace quillmere::host::user_plane {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Counted in bytes after trimming, not in characters: a name of 128 bytes passes and one of 129 is
// refused, so a name in three-byte UTF-8 characters ends at 42 of them. The label check is given
// the same number.
constexpr std::size_t kMaxToolBytes = 128;
constexpr std::size_t kMaxActivity = 200;
constexpr std::string_view kDefaultLabel = "Remembered from Desktop";
constexpr std::string_view kRecipeNote =
    "Desktop applies entry under each client merge_key; host never writes MCP client configs for the user plane.";

UserPlaneError io_unavailable(const common::IoError& e) { return UserPlaneError::unavailable(e.text()); }

// Goes through the policy's own JSON text, so the answer follows whatever members that writer
// gives it. json::parse throws on malformed text, so this relies on learned_policy_json producing
// a valid document.
json::value policy_item(const approval::LearnedPolicy& policy) {
  return sorted_keys(json::parse(approval::learned_policy_json(policy)));
}

// The running executable as the host names itself everywhere (links
// resolved, and the program installed at its path once an upgrade replaced
// the file it was started from).
std::expected<fs::path, std::string> running_executable() {
  fs::path p = main::host_executable_path();
  // A path that is not absolute is taken as a failed lookup, since the recipe has to name a
  // program that a client can start from any directory.
  if (!p.is_absolute()) return std::unexpected(std::string("cannot read /proc/self/exe"));
  return p;
}

}  // namespace

JsonResult list_policies(const fs::path& config_dir, std::string_view identity_id) {
  auto all = approval::load_learned_policies(config_dir);
  if (!all) return std::unexpected(io_unavailable(all.error()));
  json::array items;
  // The loaded set can hold policies of other identities; the filter keeps them out of the answer.
  for (const auto& p : approval::filter_learned_policies(*all, identity_id, std::nullopt)) items.push_back(policy_item(p));
  return json::value(json::object{{"items", std::move(items)}});
}

JsonResult remember_policy(const fs::path& config_dir, std::string_view identity_id, const RememberToolBody& body) {
  // These views point into `body`, as the label and nonce below can, so nothing is copied while
  // the input is checked. The trimmed forms are what is checked, stored and returned.
  const std::string_view plugin = common::trim_unicode_ws(body.plugin);
  const std::string_view action = common::trim_unicode_ws(body.action);
  if (plugin.empty() || action.empty())
    return std::unexpected(UserPlaneError{400, ErrorCode::invalid_tool, "plugin and action required"});
  if (plugin.size() > kMaxToolBytes || action.size() > kMaxToolBytes)
    return std::unexpected(UserPlaneError{400, ErrorCode::invalid_tool, "plugin/action too long"});
  // The rule of every action key and name from outside.
  if (auto why = approval::action_key_refusal(approval::action_key(plugin, action)))
    return std::unexpected(UserPlaneError{400, ErrorCode::invalid_tool, "plugin:action " + *why});
  auto profile_id = require_pinned_profile(config_dir, identity_id);
  if (!profile_id) return std::unexpected(profile_id.error());
  std::string_view label = kDefaultLabel;
  // A label that is absent or only white space takes the default instead of being refused.
  if (body.label && !common::trim_unicode_ws(*body.label).empty()) label = common::trim_unicode_ws(*body.label);
  if (auto why = common::name_refusal(label, kMaxToolBytes))
    return std::unexpected(UserPlaneError{400, ErrorCode::invalid_tool, "label " + *why});
  std::optional<std::string_view> nonce;
  // Passed on exactly as sent, untrimmed; an empty text stays a given nonce and does not turn into
  // an absent one.
  if (body.source_nonce) nonce = *body.source_nonce;
  // Written under the locks a reassignment or a delete releases it under,
  // the hold looked at again there: a person who lost the profile, or was
  // deleted, since the look above remembers nothing.
  auto holder = identity::hold_for_standing_approval(config_dir, identity_id, std::string_view(*profile_id),
                                                     [](std::string_view) { return std::string(); });
  // Two outcomes are kept apart: a failure of the identity store is answered as unavailable, while
  // any other refusal means that the hold on the profile is gone and is answered 403.
  if (!holder) {
    if (holder.error().error_class == "identity_store_error")
      return std::unexpected(UserPlaneError::unavailable(holder.error().text));
    return std::unexpected(UserPlaneError{403, ErrorCode::no_profile, std::string(kReassignedProfileMessage)});
  }
  // `holder` is not read again but has to stay in scope across this call, since it is what keeps
  // the hold while the policy is written. Narrowing its scope would let a reassignment slip in
  // before the write.
  auto stored = approval::add_learned_policy(config_dir, identity_id, std::string_view(*profile_id), plugin, action,
                                             label, nonce);
  if (!stored) return std::unexpected(io_unavailable(stored.error()));
  return json::value(json::object{{"action", action},
                                  {"ok", true},
                                  {"plugin", plugin},
                                  {"policy_id", stored->id},
                                  {"profile_id", *profile_id}});
}

JsonResult delete_policy(const fs::path& config_dir, std::string_view identity_id, std::string_view policy_id) {
  auto all = approval::load_learned_policies(config_dir);
  if (!all) return std::unexpected(io_unavailable(all.error()));
  // Id and identity must match on the same policy. Another identity's policy is answered with the
  // same 404 as an unknown id, so the answer does not tell that it exists.
  const bool owned = std::any_of(all->begin(), all->end(), [&](const approval::LearnedPolicy& p) {
    return p.id == policy_id && p.identity_id == identity_id;
  });
  if (!owned)
    return std::unexpected(UserPlaneError{404, ErrorCode::policy_not_found, "policy not found for this identity"});
  auto removed = approval::remove_learned_policy(config_dir, policy_id);
  if (!removed) return std::unexpected(io_unavailable(removed.error()));
  // `ok` repeats what the removal returned; it is not a fixed true.
  return json::value(json::object{{"ok", *removed}, {"policy_id", policy_id}});
}

JsonResult activity(const fs::path& config_dir, std::string_view identity_id, std::size_t limit) {
  auto profile_id = require_pinned_profile(config_dir, identity_id);
  if (!profile_id) return std::unexpected(profile_id.error());
  auto store = approval::mobile_store::open(config_dir);
  if (!store) return std::unexpected(io_unavailable(store.error()));
  // Out-of-range limits are pulled in, not refused: 0 reads 1 entry, 50 reads 50 and 500 reads
  // 200.
  const std::size_t n = std::clamp<std::size_t>(limit, 1, kMaxActivity);
  // Read by profile, so the entries are those of the pinned profile and are not filtered by
  // identity.
  auto history = approval::mobile_store::read_history(*store, *profile_id, n);
  if (!history) return std::unexpected(io_unavailable(history.error()));
  json::array items;
  for (const auto& entry : *history)
    items.push_back(sorted_keys(json::value(approval::mobile_store::history_entry_object(entry))));
  return json::value(json::object{{"items", std::move(items)}, {"profile_id", *profile_id}});
}

JsonResult connect_recipe(const fs::path& config_dir, std::string_view identity_id) {
  auto profile_id = require_pinned_profile(config_dir, identity_id);
  if (!profile_id) return std::unexpected(profile_id.error());
  auto exe = running_executable();
  if (!exe) return std::unexpected(UserPlaneError::unavailable("resolve host binary for connect recipe: " + exe.error()));
  std::error_code ec;
  // The error_code overload does not throw; when the directory cannot be resolved, the path is
  // used as it was given.
  fs::path dir = fs::canonical(config_dir, ec);
  if (ec) dir = config_dir;
  connect::connect_cli::ClientEnv env = connect::connect_cli::client_env_paths();
  env.config_dir = dir.string();
  auto snippet = connect::connect_cli::snippet_json(*exe, env, config_dir, *profile_id, std::nullopt);
  if (!snippet) return std::unexpected(UserPlaneError{400, ErrorCode::connect_recipe, snippet.error().text()});
  // Null both when the member is missing and when it is not an object, so the one test below
  // covers either case before the object is read.
  const json::object* servers = snippet->if_contains("mcpServers") ? snippet->at("mcpServers").if_object() : nullptr;
  if (servers == nullptr || servers->empty())
    return std::unexpected(UserPlaneError{400, ErrorCode::connect_recipe, "connect snippet holds no server entry"});
  // The first member in name order (the snippet holds one).
  auto first = std::min_element(servers->begin(), servers->end(),
                                [](const auto& a, const auto& b) { return a.key() < b.key(); });
  const std::string name(first->key());
  json::array clients;
  for (const auto& adapter : connect::connect_cli::client_table()) {
    // Left out because the entry is handed over as JSON and each listed client is marked with that
    // format.
    if (adapter.format == connect::connect_cli::Format::Toml) continue;
    auto path = connect::connect_cli::resolve_config_path(adapter, env);
    // A client whose configuration path cannot be resolved stays in the list with an empty path.
    clients.push_back(json::object{{"config_path", path ? path->string() : std::string()},
                                   {"format", "json"},
                                   {"id", adapter.id},
                                   {"label", adapter.display_name},
                                   {"merge_key", adapter.servers_key},
                                   {"server_name", name}});
  }
  // `entry` is the value of the server member without its name; the name travels as `server_name`,
  // and a client needs both to place the entry under its `merge_key`.
  return json::value(json::object{{"clients", std::move(clients)},
                                  {"entry", sorted_keys(first->value())},
                                  {"note", kRecipeNote},
                                  {"profile_id", *profile_id},
                                  {"server_name", name}});
}

}  // namespace quillmere::host::user_plane
