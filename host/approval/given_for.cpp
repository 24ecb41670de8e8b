/*
 * Converts the class and plan flag that an approval was given for to and from JSON, and lists
 * standing approvals that no longer reach the installed tools. The listing goes through
 * approval.toml, the profile overlays, learned policies, quiet windows and session grants in that
 * order, leaves out entries that are not in force, and puts the rest to approval_reaches. Records
 * for one tool and records covering several have a check each, and both add to the same result
 * list.
 */
#include "host/approval/given_for.hpp"

#include <system_error>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;

json::object subject_json(const ToolSubject& subject) {
  json::object o;
  o["class"] = risk_class_name(subject.risk);
  o["plan"] = subject.plan_required;
  return o;
}

std::expected<ToolSubject, RecordError> read_subject(const Node& node) {
  auto f = Fields::open(node, {"class", "plan"}, common::record::UnknownKeys::Refuse, "struct ToolSubject");
  if (!f) return std::unexpected(f.error());
  // Presence of both members is tested before either is read, so a missing plan is reported even
  // when the class is also wrong.
  for (std::string_view key : {"class", "plan"})
    if (!f->has(key)) return std::unexpected(f->missing(key));
  auto cls = f->req_variant("class", {"READ", "WRITE", "INTENSE"});
  if (!cls) return std::unexpected(cls.error());
  auto plan = f->req_bool("plan");
  if (!plan) return std::unexpected(plan.error());
  // The parsed class is dereferenced without a test because req_variant has let through only the
  // three names above. A name added to that list must also be one that parse_risk_class knows.
  return ToolSubject{*parse_risk_class(*cls), *plan};
}

json::object subjects_json(const ToolSubjects& subjects) {
  json::object o;
  for (const auto& [key, subject] : subjects) o[key] = subject_json(subject);
  return o;
}

// The first bad entry fails the whole map, so a caller never gets part of a record's subjects. The
// keys are taken as they stand, without a check of their form.
std::expected<ToolSubjects, RecordError> read_subjects(const Node& node) {
  if (node.kind != Node::Kind::Table)
    return std::unexpected(RecordError{"invalid type: " + node.unexpected() + ", expected a map", node.pos});
  ToolSubjects out;
  for (const auto& [key, value] : node.members) {
    auto subject = read_subject(value);
    if (!subject) return std::unexpected(subject.error());
    out.insert_or_assign(key, *subject);
  }
  return out;
}

// Copies the subjects as they are at this moment; a later install does not change what the record
// says it was given for.
ToolSubjects subjects_covered(const ToolSubjects& installed, const std::function<bool(std::string_view)>& covers) {
  ToolSubjects out;
  for (const auto& [key, subject] : installed)
    if (covers(key)) out.emplace(key, subject);
  return out;
}

// An empty map differs from no map: it names no tool and so reaches none, while an absent one
// falls back to the unrecorded reading.
bool covered_reaches(const std::optional<ToolSubjects>& given, std::string_view key, const ToolSubject& now) {
  if (!given) return approval_reaches(std::nullopt, now);
  auto it = given->find(std::string(key));
  return it != given->end() && approval_reaches(it->second, now);
}

namespace {

// Both helpers split at the first colon, so "zed:put" gives zed and put. A key without a colon is
// all plugin, with an empty action.
std::string_view plugin_of(std::string_view key) { return key.substr(0, key.find(':')); }
std::string_view action_of(std::string_view key) {
  const auto colon = key.find(':');
  return colon == std::string_view::npos ? std::string_view() : key.substr(colon + 1);
}

}  // namespace

std::vector<StaleApproval> stale_standing_approvals(const fs::path& config_dir, const ToolSubjects& installed,
                                                    std::int64_t now_unix) {
  std::vector<StaleApproval> out;
  // A key that is not installed is no finding, since there is no tool to compare the approval
  // with.
  const auto check = [&](std::string what, const std::string& key, const std::optional<ToolSubject>& given) {
    auto it = installed.find(key);
    if (it == installed.end() || approval_reaches(given, it->second)) return;
    out.push_back(StaleApproval{std::move(what), key, given, it->second});
  };
  // A record covering several tools: each installed tool it covers.
  const auto check_covered = [&](const std::string& what, const std::optional<ToolSubjects>& given,
                                 const std::function<bool(std::string_view)>& covers) {
    // Walks the installed tools and not the record's own keys, so one window or grant can add
    // several entries.
    for (const auto& [key, now] : installed) {
      if (!covers(key) || covered_reaches(given, key, now)) continue;
      std::optional<ToolSubject> was;
      if (given)
        if (auto g = given->find(key); g != given->end()) was = g->second;
      // A tool the record never covered (it came later) is not an approval
      // that stopped applying.
      if (given && !was) continue;
      out.push_back(StaleApproval{what, key, was, now});
    }
  };

  // Freeing rows of approval.toml.
  if (auto bytes = common::read_whole_file(policy_path(config_dir))) {
    const EffectivePolicy install = policy_from_bytes(*bytes, accept_every_rule());
    if (install.actions)
      for (const auto& [key, rule] : *install.actions)
        if (effective_gated(rule) == false) check("override", key, rule.given_for);
  }
  // Freeing entries of each profile's overlay.
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing. An error ends the
  // walk, and what was found before it stays in the result.
  for (fs::directory_iterator it(config_dir / "approval" / "overlays", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".toml") continue;
    const std::string id = path.stem().string();
    // The file's stem serves as the profile id, so a name that is no valid id is dropped before it
    // is used to load an overlay.
    if (!overlay_profile_id_ok(id)) continue;
    const Overlay overlay = load_overlay_in_force(config_dir, id);
    if (overlay.corrupt) continue;
    for (const auto& [key, gated] : overlay.actions) {
      if (gated) continue;
      // An entry without a recorded subject goes on as nullopt, so it is judged by the unrecorded
      // reading instead of being skipped.
      std::optional<ToolSubject> given;
      if (auto g = overlay.given_for.find(key); g != overlay.given_for.end()) given = g->second;
      check("override for profile " + id, key, given);
    }
  }
  if (auto policies = load_learned_policies(config_dir))
    for (const auto& p : *policies)
      if (p.enabled) check("learned policy " + p.id, action_key(p.pattern.plugin, p.pattern.action), p.given_for);
  if (auto windows = load_quiet_windows(config_dir))
    for (const auto& w : *windows) {
      // The end is exclusive: a window that expires at 1000 still counts at 999 and no longer at
      // 1000.
      if (!(now_unix < w.expires_at)) continue;
      // An absent plugin or action matches every value, so a window with neither covers all
      // installed tools.
      check_covered("quiet window " + w.id, w.given_for, [&](std::string_view key) {
        return (!w.plugin || plugin_of(key) == *w.plugin) && (!w.action || action_of(key) == *w.action);
      });
    }
  if (auto grants = load_grants(config_dir / "mobile_app"))
    for (const auto& g : *grants) {
      if (!grant_usable(g, now_unix)) continue;
      check_covered("session grant " + g.grant_id, g.given_for, [&](std::string_view key) {
        for (const auto& tool : g.tools)
          if (tool == key) return true;
        return false;
      });
    }
  return out;
}

// The tools and the clock are read once here, so all sources are judged against the same state and
// the same second.
std::vector<StaleApproval> stale_standing_approvals(const fs::path& config_dir) {
  return stale_standing_approvals(config_dir, installed_subjects(config_dir),
                                  static_cast<std::int64_t>(clock::unix_now()));
}

// An approval without a recorded subject gets wording that names the bound it is read with, so the
// reader can see why a tool above WRITE is listed.
std::string stale_approval_line(const StaleApproval& stale) {
  return stale.what + " " + stale.key + ": given for " +
         (stale.given ? subject_text(*stale.given) : std::string("an unrecorded class (read as at most WRITE)")) +
         ", the tool is now " + subject_text(stale.now);
}

std::string stale_approvals_hint(const fs::path& config_dir) {
  return "These no longer approve the tool: its calls are asked as usual. Give the approval again for the tool as "
         "it is now if it is still meant (e.g. `" +
         command_in(config_dir, "approval override set <plugin>:<tool> --gated false") + "`), or remove it.";
}

}  // namespace quillmere::host::approval
