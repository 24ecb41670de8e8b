/*
 * Reads a JSON-lines file into records, one line at a time, and derives both counts from that
 * list. A file that cannot be read gives an empty list and so counts of zero. Nothing is cached,
 * so each call reads the file again.
 */
#include "host/approval/suppression_ledger.hpp"

#include "common/file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace quillmere::host::approval {

namespace {

// One field that req_string refuses discards the whole line, so a half-filled record never reaches
// the list; extra keys do no harm.
std::optional<SuppressionLedgerRecord> parse_line(std::string_view line) {
  using common::record::Fields;
  auto node = common::record::parse_json(line);
  if (!node) return std::nullopt;
  auto f = Fields::open(*node, {"ts", "plugin", "action", "op", "scope_digest", "correlation_id", "outcome"},
                        common::record::UnknownKeys::Skip);
  if (!f) return std::nullopt;
  SuppressionLedgerRecord r;
  for (auto [key, slot] : {std::pair{"ts", &r.ts}, std::pair{"plugin", &r.plugin}, std::pair{"action", &r.action},
                           std::pair{"op", &r.op}, std::pair{"scope_digest", &r.scope_digest},
                           std::pair{"correlation_id", &r.correlation_id}, std::pair{"outcome", &r.outcome}}) {
    auto v = f->req_string(key);
    if (!v) return std::nullopt;
    *slot = std::move(*v);
  }
  return r;
}

}  // namespace

std::vector<SuppressionLedgerRecord> list_suppression_records(const std::filesystem::path& config_dir) {
  std::vector<SuppressionLedgerRecord> out;
  auto text = common::read_utf8_file(config_dir / "suppression_ledger.jsonl");
  if (!text) return out;
  std::size_t from = 0;
  while (from < text->size()) {
    std::size_t nl = text->find('\n', from);
    // A last line without a newline is still read; `from` then becomes size + 1, which ends the
    // loop.
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + from, nl - from);
    from = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::trim_unicode_ws(line).empty()) continue;
    // A line that does not parse is dropped and the scan goes on with the next.
    if (auto r = parse_line(line)) out.push_back(std::move(*r));
  }
  return out;
}

std::size_t read_suppression_ledger(const std::filesystem::path& config_dir) {
  return list_suppression_records(config_dir).size();
}

std::size_t open_suppression_count(const std::filesystem::path& config_dir) {
  std::size_t n = 0;
  for (const auto& r : list_suppression_records(config_dir))
    if (r.outcome == "requested" || r.outcome == "opened") ++n;
  return n;
}

}  // namespace quillmere::host::approval
