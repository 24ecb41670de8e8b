/*
 * Reports on session grants and on standing approval overrides, as a full listing and as two short
 * summary sections. active_grant_rows joins the stored grants with the device store and the
 * installed tools and returns JSON rows; the listing prints those rows in either format, and
 * approval_grants_summary only counts them, so both agree on what is active. The overrides summary
 * loads the install-wide policy and the gating journal instead. Nothing here changes a grant or a
 * policy. The summaries return stream failures as an IoError.
 */
#include "host/approval/cli/approval_grants.hpp"

#include <algorithm>
#include <cerrno>
#include <ostream>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/configured_marker.hpp"
#include "host/approval/gating_journal.hpp"
#include "host/approval/given_for.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A missing value becomes JSON null, so a grant without a call cap is distinct from one with a cap
// of 0.
json::value opt_uint(std::optional<std::uint32_t> v) { return v ? json::value(*v) : json::value(nullptr); }

// Grants are armed from a phone and their targets come from the agent's
// calls: what these two give is escaped for a terminal line.
std::string text_or(const json::object& row, std::string_view key, std::string_view fallback) {
  // The fallback is used for a missing key and also for a value that is not a string, including
  // null. A grant without an expiry has a null `expires_at` and so prints as "-".
  const auto* v = row.if_contains(key);
  return common::escape_for_terminal(v && v->is_string() ? std::string_view(v->as_string()) : fallback);
}

// For values that are not plain strings, such as the tools array or the call counts. A missing key
// prints the word null.
std::string compact_or_null(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  return v ? common::escape_for_terminal(common::to_sorted_compact_json(*v)) : std::string("null");
}

// Joins one item per tool. An entry with class a and label b followed by one whose class is null
// gives "a/b, ?"; the slash and label are left out when the label is not a string.
std::string risk_list(const json::object& row) {
  std::string out;
  const auto* derived = row.if_contains("derived_risk");
  if (!derived || !derived->is_array()) return out;
  for (const auto& entry : derived->as_array()) {
    if (!out.empty()) out += ", ";
    // Must be declared before `e`, which refers to it when the entry is not an object. Such an
    // entry then prints as "?".
    const json::object empty;
    const json::object& e = entry.is_object() ? entry.as_object() : empty;
    out += text_or(e, "risk_class", "?");
    if (const auto* label = e.if_contains("risk_label"); label && label->is_string())
      out.append(1, '/').append(common::escape_for_terminal(label->as_string()));
  }
  return out;
}

}  // namespace

json::array active_grant_rows(const fs::path& config_dir) {
  json::array rows;
  // If the store directory or the grants cannot be read, the result is an empty list. Callers
  // cannot tell that from having no grants, and the text listing says "No active session grants."
  // in both cases.
  auto dir = approval::mobile_store::ensure_dir(config_dir);
  if (!dir) return rows;
  auto grants = approval::load_grants(*dir);
  if (!grants) return rows;
  // Read once, so that all grants are judged against the same moment.
  const auto now = static_cast<std::int64_t>(clock::unix_now());
  const auto index = approval::installed_tool_index(config_dir);
  // A grant is in force only while the phone that armed it may still act, as
  // the gate judges it: not once the phone is revoked, its person deleted or
  // disabled, or its profile no longer theirs.
  auto store = approval::mobile_store::open(config_dir);
  // Answers false on doubt: if the store did not open, the lookup failed or the device is unknown,
  // the grant is not listed. `found` has two layers, the lookup's success and then whether a
  // device was there, and both are tested before revoked_at is read.
  const auto phone_acts = [&](const approval::GrantRecord& g) {
    if (!store) return false;
    auto found = approval::mobile_store::find_device(*store, g.device_id);
    return found && *found && !(*found)->revoked_at && !approval::mobile_store::inactive_owner(*store, **found);
  };
  for (const auto& g : *grants) {
    // The grant's own limits are tested first, so the device lookup is skipped for grants that are
    // already unusable.
    if (!approval::grant_usable(g, now) || !phone_acts(g)) continue;
    json::array tools;
    json::array derived;
    for (const auto& name : g.tools) {
      tools.emplace_back(json::string(name));
      json::object d;
      d["tool"] = name;
      // The risk is looked up among the installed tools at listing time and not taken from the
      // grant. A tool that is absent from the index keeps its entry, with null class and label, so
      // the grant still shows its full reach.
      auto it = index.find(name);
      if (it != index.end()) {
        d["risk_class"] = approval::risk_class_name(it->second.risk_class);
        d["risk_label"] = it->second.risk_label ? json::value(json::string(*it->second.risk_label)) : json::value(nullptr);
      } else {
        d["risk_class"] = nullptr;
        d["risk_label"] = nullptr;
      }
      derived.push_back(std::move(d));
    }
    json::object row;
    // Derived from the cap and what remains: cap 10 with 7 left gives 3. If the remainder exceeds
    // the cap the result is 0, since the unsigned subtraction would otherwise wrap to a huge
    // number. Without a cap or a remainder it is null.
    row["calls_used"] = g.count_cap && g.remaining_count
                            ? json::value(*g.count_cap > *g.remaining_count ? *g.count_cap - *g.remaining_count : 0u)
                            : json::value(nullptr);
    row["derived_risk"] = std::move(derived);
    row["expires_at"] = g.expires_at_unix ? json::value(json::string(clock::rfc3339_from_unix(*g.expires_at_unix)))
                                          : json::value(nullptr);
    row["expires_at_unix"] = g.expires_at_unix ? json::value(*g.expires_at_unix) : json::value(nullptr);
    row["grant_id"] = g.grant_id;
    row["max_calls"] = opt_uint(g.count_cap);
    row["profile_id"] = g.profile_id;
    row["tools"] = std::move(tools);
    rows.push_back(std::move(row));
  }
  return rows;
}

RunResult run_approval_grants(const ApprovalGrantsArgs& args, const fs::path& config_dir, Sinks& sinks) {
  const json::array active = active_grant_rows(config_dir);
  const auto history = approval::load_grant_history(config_dir);
  // Limits the list to what exists: a limit of 20 with 3 entries shows 3. This also keeps the
  // index below from running under zero.
  const std::size_t shown = std::min<std::uint64_t>(args.limit, history.size());
  json::array recent;
  for (std::size_t i = 0; i < shown; ++i) {
    // Walks backwards from the last entry: with 5 entries and 2 shown, it takes index 4 and then
    // 3.
    const auto& e = history[history.size() - 1 - i];
    recent.push_back(json::object{{"grant_id", e.grant_id},
                                  {"profile_id", e.profile_id},
                                  {"target", e.target},
                                  {"timestamp", e.timestamp},
                                  {"tool", e.tool}});
  }
  if (args.json) {
    // The total counts the whole history, not just the entries shown, so a reader can see that the
    // limit cut something off.
    sinks.out << json_line(json::object{
        {"active_grants", active}, {"recent_auto_approvals", recent}, {"total_auto_approvals", history.size()}});
    return finish(sinks, 0);
  }
  sinks.out << "Active session grants\n" << std::string(21, '-') << "\n";
  for (const auto& v : active) {
    const auto& row = v.as_object();
    sinks.out << text_or(row, "grant_id", "?") << "  profile=" << text_or(row, "profile_id", "?")
              << "  tools=" << compact_or_null(row, "tools") << "  risk=[" << risk_list(row)
              << "]  calls=" << compact_or_null(row, "calls_used") << "/" << compact_or_null(row, "max_calls")
              << "  expires=" << text_or(row, "expires_at", "-") << "\n";
  }
  if (active.empty()) sinks.out << "No active session grants.\n";
  sinks.out << "\nRecent grant auto-approvals (last " << args.limit << ")\n" << std::string(35, '-') << "\n";
  for (const auto& v : recent) {
    const auto& row = v.as_object();
    sinks.out << text_or(row, "timestamp", "?") << "  " << text_or(row, "tool", "?")
              << "  grant=" << text_or(row, "grant_id", "?") << "  profile=" << text_or(row, "profile_id", "?")
              << "  target=" << text_or(row, "target", "-") << "\n";
  }
  if (recent.empty()) sinks.out << "No grant auto-approvals recorded.\n";
  return finish(sinks, 0);
}

namespace {

// Stream errors persist, so this one check at the end also catches a write that failed earlier.
// errno is cleared first so that an old value is not reported, and EIO stands in when the stream
// failed without setting it.
std::expected<void, common::IoError> flushed(std::ostream& out) {
  errno = 0;
  out.flush();
  if (!out) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  return {};
}

}  // namespace

std::expected<void, common::IoError> approval_overrides_summary(const fs::path& config_dir, bool json,
                                                                std::ostream& out) {
  auto marker = std::make_shared<approval::ConfiguredMarker>(config_dir / approval::kMarkerFileName);
  // Builds a cache of its own and merges no profile overlay, so the counts below cover
  // install-wide rows only.
  approval::PolicyCache source(approval::policy_path(config_dir), marker, approval::accept_every_rule());
  const approval::EffectivePolicy policy = approval::load_policy_cached(source);
  static const approval::ActionRules kNone;
  const approval::ActionRules& rules = policy.actions ? *policy.actions : kNone;
  const std::size_t rows = rules.size();
  const std::size_t corrupt = approval::count_malformed_rules(rules);
  const std::size_t loosening = approval::count_ungated_action_rules(rules);
  const std::size_t overrides = approval::gating_journal::read_journal(config_dir, "gating_override");
  const std::size_t postures = approval::gating_journal::read_journal(config_dir, "approval_posture");
  const bool strict_loosening = loosening > 0 && policy.posture == approval::Posture::strict;
  const fs::path path = approval::policy_path(config_dir);
  const std::optional<std::string> unusable = approval::policy_file_problem(path);
  const auto stale = approval::stale_standing_approvals(config_dir);
  if (json) {
    json::array no_longer;
    // `given` may be absent, in which case `given_for` is null while `now` is still filled in.
    for (const auto& s : stale)
      no_longer.push_back(json::object{
          {"approval", s.what},
          {"tool", s.key},
          {"given_for", s.given ? json::value(approval::subject_json(*s.given)) : json::value(nullptr)},
          {"now", approval::subject_json(s.now)}});
    json::object section{{"count", rows},
                         {"journal_transitions", overrides},
                         {"loosening_rows", loosening},
                         {"malformed", corrupt},
                         {"posture_transitions", postures},
                         {"strict_loosening_rows_apply", strict_loosening},
                         {"overrides_in_force", !unusable},
                         {"approvals_no_longer_applying", std::move(no_longer)}};
    section["policy_file_problem"] = unusable ? json::value(json::string(*unusable)) : json::value(nullptr);
    out << json_line(json::object{{"approval_overrides", std::move(section)}});
    return flushed(out);
  }
  out << "\nApproval overrides\n" << std::string(18, '-') << "\n";
  if (unusable) out << "  WARNING: " << approval::policy_unreadable_message(path, *unusable) << "\n";
  if (!stale.empty()) {
    out << "  WARNING: " << stale.size() << " standing approval(s) no longer apply:\n";
    for (const auto& s : stale) out << "    - " << approval::stale_approval_line(s) << "\n";
    out << "  " << approval::stale_approvals_hint(config_dir) << "\n";
  }
  // With an unusable file the row and corrupt counts are left out, as no row is in force. The
  // journal counts are still printed because they are read separately from the policy.
  if (unusable)
    out << "row(s): none in force (approval.toml cannot be used), " << overrides << " override transition(s) + "
        << postures << " posture transition(s) journaled\n";
  else
    out << rows << " row(s), " << corrupt << " corrupt (read restrictive), " << overrides
        << " override transition(s) + " << postures << " posture transition(s) journaled\n";
  if (corrupt > 0)
    out << "  WARNING: " << corrupt
        << " corrupt override row(s) read RESTRICTIVE (gated) — re-set or clear them via `"
        << command_in(config_dir, "approval override") << "`.\n";
  if (strict_loosening)
    out << "  strict: " << loosening
        << " durable loosening row(s) still apply — review via `" << command_in(config_dir, "approval override list")
        << "`\n";
  return flushed(out);
}

std::expected<void, common::IoError> approval_grants_summary(const fs::path& config_dir, bool json,
                                                             std::ostream& out) {
  // Counts the same filtered rows the listing shows, so grants of a revoked phone are not
  // included.
  const std::size_t active = active_grant_rows(config_dir).size();
  const std::size_t recorded = approval::load_grant_history(config_dir).size();
  if (json) {
    out << json_line(json::object{
        {"active", active}, {"section", "session_grants"}, {"total_auto_approvals", recorded}});
    return flushed(out);
  }
  out << "\nSession grants\n" << std::string(14, '-') << "\n";
  out << "active grants: " << active << "  (grant auto-approvals recorded: " << recorded << ")\n";
  // The hint on reviewing and revoking is printed only when there is an active grant to act on.
  if (active > 0)
    out << "review + revoke via `" << command_in(config_dir, "approval grants") << "` / `"
        << command_in(config_dir, "approval devices revoke --device <id>") << "`\n";
  return flushed(out);
}

}  // namespace quillmere::host::cli
