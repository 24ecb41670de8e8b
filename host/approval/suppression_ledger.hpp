#pragma once
// The suppression ledger `<config>/suppression_ledger.jsonl`, written outside
// this system where alert suppressions (maintenance windows) are opened and
// closed. The host only reads it: how many suppressions are recorded, and how
// many are open ("requested" or "opened").
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::host::approval {

struct SuppressionLedgerRecord {
  std::string ts;
  std::string plugin;
  std::string action;
  std::string op;
  std::string scope_digest;
  std::string correlation_id;
  std::string outcome;
  bool operator==(const SuppressionLedgerRecord&) const = default;
};

// The well-formed records in file order; none when the file cannot be read.
std::vector<SuppressionLedgerRecord> list_suppression_records(const std::filesystem::path& config_dir);
std::size_t read_suppression_ledger(const std::filesystem::path& config_dir);
std::size_t open_suppression_count(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::approval
