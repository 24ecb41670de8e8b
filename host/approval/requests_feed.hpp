#pragma once
// Approval requests as JSON documents for the operator, the approval app and
// the user self-service API: the waiting spool requests, the recently gated
// calls of the call journal, decided mobile requests and the tools a session
// grant names. Nothing here fails on content; missing values become null.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "host/approval/grants.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/spool.hpp"
#include "host/stats/query.hpp"

namespace quillmere::host::approval {

struct FeedToolInfo {
  std::optional<std::string> description;
  std::string risk_class;  // "READ", "WRITE", "INTENSE"
};
// (plugin id, tool name) -> the tool's description and risk class.
using FeedToolIndex = std::map<std::pair<std::string, std::string>, FeedToolInfo>;

// One pending spool request per item, in listing order. With a filter only
// requests whose payload profile_id is in the set are listed.
std::vector<boost::json::object> list_pending_lines(const std::filesystem::path& state_dir,
                                                    const std::vector<SpoolPending>& pending,
                                                    const FeedToolIndex& index,
                                                    const std::optional<std::set<std::string>>& profile_filter);

// Arguments summary line of a captured, redacted argument object; nothing
// when no member gives a piece.
std::optional<std::string> params_line(const boost::json::object& args);

// A grant tool entry per resolved tool.
std::vector<boost::json::object> grant_tools_json(const std::vector<ResolvedGrantTool>& entries);

}  // namespace quillmere::host::approval

namespace quillmere::host::approval::requests_feed {

// One gated call of the call journal.
using GatedCallRow = stats::query::GatedCallRow;

boost::json::array build(const std::vector<GatedCallRow>& rows, const FeedToolIndex& index);

// A decided mobile request: one line of the mobile store's approval history.
using ApprovalRequestSummary = mobile_store::ApprovalHistoryEntry;

boost::json::array request_summary_json(const std::vector<ApprovalRequestSummary>& summaries);

// RFC 3339 UTC with milliseconds ("2026-01-31T08:05:09.123Z"); nothing outside years 0..9999.
std::optional<std::string> rfc3339_millis(std::int64_t ts_ms);

}  // namespace quillmere::host::approval::requests_feed
