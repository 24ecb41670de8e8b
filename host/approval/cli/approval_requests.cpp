/*
 * Gathers the approval requests still waiting in the spool and the past gated calls from the call
 * journal, then prints both as text or as one JSON object. Arguments are checked first, then an
 * optional identity is resolved to its profiles, which narrow the pending lines as well as the
 * history. The action catalog becomes an index that supplies tool details to both lists. An
 * unreadable spool ends the command, whereas a journal that cannot be opened or queried only
 * changes the history status. The JSON rows built for the feed are also the source of the text
 * output, read through small helpers that tolerate absent fields.
 */
#include "host/approval/cli/approval_requests.hpp"

#include <set>
#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/display_text.hpp"
#include "host/approval/gating_journal.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/requests_feed.hpp"
#include "host/approval/cli/approval_actions.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/stats/query.hpp"
#include "host/stats/store.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A value of another type counts as missing: `{"ts": 5}` gives the fallback, not "5".
std::string text_of(const json::object& row, std::string_view key, std::string_view fallback = "?") {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

// Unlike `text_of`, this keeps a missing field apart from an empty string, which `history_label`
// and the parameter description depend on.
std::optional<std::string> opt_text_of(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

bool blank(std::string_view s) { return common::trim_unicode_ws(s).empty(); }

// Joins the trimmed description and the effect summary, leaving out whichever is blank. With
// description " Send mail " and summary "to 3 people" the text is "Send mail — to 3 people";
// without a description it is the summary alone, even when that is empty.
std::string pending_text(const json::object& row) {
  const auto description = opt_text_of(row, "description");
  const std::string summary = text_of(row, "effect_summary", "");
  std::string text;
  const std::string d = description ? std::string(common::trim_unicode_ws(*description)) : std::string();
  if (!d.empty() && !blank(summary))
    text = d + " — " + summary;
  else if (!d.empty())
    text = d;
  else
    text = summary;
  // Escaping comes first so that the length limit applies to what is shown: one control character
  // can grow into eight, such as "<U+001B>".
  return approval::truncate_for_display(approval::escape_for_display(text));
}

// The journal's gated calls under the connection's lock.
stats::store::Result<std::vector<stats::query::GatedCallRow>> query_gated_history(
    stats::store::JournalStore& store, std::int64_t limit, const stats::query::Profiles& profiles) {
  // `locked` holds the lock until the function returns, so the whole query runs under it.
  auto locked = store.lock();
  if (!locked) return std::unexpected(locked.error());
  return stats::query::recent_gated_calls(locked->db(), limit, profiles);
}

// The verdict; for a request that ended without one, how it ended. A call
// withdrawn after its verdict reached it never ran: both are said.
std::string history_label(const json::object& row) {
  // A row without `error_class` matches none of the words below and falls through to its
  // `outcome`, then to "?". The verdict is tested before the class, so "approved" with
  // "request_cancelled" reads "approved, withdrawn" rather than just "withdrawn".
  const auto cls = opt_text_of(row, "error_class");
  if (auto approval = opt_text_of(row, "approval")) return cls == "request_cancelled" ? *approval + ", withdrawn" : *approval;
  if (cls == "request_cancelled") return "withdrawn";
  if (cls == "approval_abandoned") return "abandoned";
  if (cls == "approval_failed") return "failed";
  return opt_text_of(row, "outcome").value_or("?");
}

}  // namespace

RunResult run_approval_requests(const fs::path& config_dir, const RequestsArgs& args, Sinks& sinks) {
  // Refusals go to the error stream in JSON mode too, and pass exit status 2; an unreadable spool
  // passes 1 instead.
  auto refuse = [&](std::string_view cls, std::string_view message) {
    if (args.json)
      sinks.err << json_line(json::object{{"error", cls}, {"message", message}});
    else
      sinks.err << "quillmere approval requests: " << message << "\n";
    return finish(sinks, 2);
  };
  if (args.limit < 1) return refuse("invalid_limit", "--limit must be a positive integer");
  if (args.include_owned_agents && !args.identity)
    return refuse("invalid_identity_filter", "--include-owned-agents requires --identity <id>");
  // Unset means that no identity was asked for. A set but empty list is different: it still
  // becomes a filter below, one that names no profile.
  std::optional<std::vector<std::string>> profiles;
  if (args.identity) {
    auto bound = identity::profiles_of_identity(config_dir, *args.identity, args.include_owned_agents);
    if (!bound) return refuse("identity_filter", bound.error().text());
    profiles = std::move(*bound);
  }

  // Keyed by plugin and action; if the catalog repeats a pair, the later row replaces the earlier
  // one.
  approval::FeedToolIndex index;
  for (const auto& row : action_catalog(config_dir))
    index.insert_or_assign({row.plugin, row.action},
                           approval::FeedToolInfo{row.description, std::string(approval::risk_class_name(row.risk_class))});

  const fs::path spool = config_dir / "approvals";
  auto listed = approval::list_spool_pending(spool);
  if (!listed) {
    if (args.json)
      sinks.err << json_line(json::object{{"error", "spool_unreadable"}, {"message", listed.error().text()}});
    else
      sinks.err << "Could not read the approval spool: " << listed.error().text() << "\n";
    return finish(sinks, 1);
  }
  std::optional<std::set<std::string>> filter;
  if (profiles) filter.emplace(profiles->begin(), profiles->end());
  const auto pending = approval::list_pending_lines(spool, *listed, index, filter);

  // Requests for the phone whose asking process has ended are retired, and
  // so journaled, before the history is read.
  if (std::error_code ec; fs::is_directory(config_dir / "mobile_app", ec))
    if (auto store = mobile_store::open(config_dir)) (void)mobile_store::list_pending(*store, "");

  // `status` tells an empty history that was read from one that was not: it is "ok", "skipped", or
  // "unavailable: " with the reason. No history failure changes the exit status.
  json::array history;
  std::string status = "ok";
  if (args.pending_only) {
    status = "skipped";
  } else {
    std::error_code ec;
    // Only a journal whose metadata can be read is opened; none yet is "ok".
    const auto journal = fs::status(stats::store::journal_path(config_dir), ec);
    if (!ec && fs::exists(journal)) {
      auto store = stats::store::open_readonly(config_dir);
      if (!store) {
        status = "unavailable: " + store.error().text();
      } else if (auto rows = query_gated_history(**store, args.limit, profiles); !rows) {
        status = "unavailable: " + rows.error().text();
      } else {
        history = approval::requests_feed::build(*rows, index);
      }
    }
  }

  if (args.json) {
    json::array pending_rows(pending.begin(), pending.end());
    json::object o;
    // The sizes are taken before `history` is moved into the object on the next line; the other
    // way round, the count would no longer describe the rows.
    o["counts"] = json::object{{"history", history.size()}, {"pending", pending.size()}};
    o["history"] = std::move(history);
    o["history_status"] = status;
    o["pending"] = std::move(pending_rows);
    sinks.out << json_line(o);
    return finish(sinks, 0);
  }
  sinks.out << "Pending approval request" << (pending.size() == 1 ? "" : "s") << " (" << pending.size() << "):\n";
  // Descriptions and parameters come from the agent's call: every value is
  // escaped on its terminal line.
  using common::escape_for_terminal;
  for (const auto& row : pending)
    sinks.out << "  [" << escape_for_terminal(text_of(row, "nonce")) << "] "
              << escape_for_terminal(text_of(row, "risk_class")) << " — " << escape_for_terminal(pending_text(row))
              << "\n";
  if (pending.empty()) sinks.out << "  (none)\n";
  // The JSON form still carries an empty history marked "skipped", while the text form leaves the
  // section out.
  if (args.pending_only) return finish(sinks, 0);
  sinks.out << "\nApproval history — gated calls (" << history.size() << "):\n";
  if (status != "ok") sinks.out << "  (history " << status << ")\n";
  for (const auto& v : history) {
    const auto& row = v.as_object();
    std::string label = history_label(row);
    const auto description = opt_text_of(row, "description");
    const auto line = opt_text_of(row, "params_line");
    // The optional views borrow from `description` and `line`, so both strings must outlive this
    // call.
    const std::string text = approval::gating_journal::describe_params(
        description ? std::optional<std::string_view>(*description) : std::nullopt, text_of(row, "tool", ""),
        text_of(row, "params_state", ""), line ? std::optional<std::string_view>(*line) : std::nullopt);
    sinks.out << "  " << escape_for_terminal(text_of(row, "ts")) << "  [" << escape_for_terminal(label) << "] "
              << escape_for_terminal(text_of(row, "risk_class")) << " — " << escape_for_terminal(text) << "\n";
  }
  // "(none)" is kept for a history that was really read; otherwise the status line above already
  // explains the lack of rows.
  if (status == "ok" && history.empty()) sinks.out << "  (none)\n";
  return finish(sinks, 0);
}

}  // namespace quillmere::host::cli
