#pragma once
// The effect journal: the file record around every call the dispatch runs
// under a mandatory effect plan. A pending record (written durably before the
// call runs) names the call and the approved plan's digest; outcome events are
// written afterwards; an unknown outcome leaves the pending record for an
// operator to acknowledge. Layout under `<config>/effect-journal`:
//   pending/<dispatch_id>.json, events/<dispatch_id>-<kind>.json,
//   events/<dispatch_id>-preview.json (each written through "<name>.tmp").
//
// Dispatch ids are used in file names, so only the two forms the dispatch
// makes are accepted: 32 lower-case hex digits, or
// "disp-fallback-" + 8 hex + "-" + 32 hex. Any other id touches no file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"

namespace quillmere::host::context::effect_journal {

struct PendingEntry {
  std::string dispatch_id;
  std::string plan_digest;
  std::uint64_t count = 0;
  bool operator==(const PendingEntry&) const = default;
};

struct UnresolvedEffect {
  std::string dispatch_id;
  std::string plan_digest;
  std::uint64_t count = 0;
  std::optional<std::string> plugin;
  std::optional<std::string> tool;
  std::optional<std::string> last_event;
  std::optional<std::string> reason_class;
  bool operator==(const UnresolvedEffect&) const = default;
};

bool valid_dispatch_id(std::string_view id);

// Durable: the file is fsynced before the rename and the directory after it.
// An id of another form is refused as invalid input.
std::expected<void, common::IoError> write_pending(const std::filesystem::path& dir, std::string_view dispatch_id,
                                                   std::string_view plan_digest, std::uint64_t count);
// The writers below never fail towards the caller.
void write_event(const std::filesystem::path& dir, std::string_view kind, std::string_view dispatch_id,
                 std::string_view reason_class, std::optional<std::string_view> plan_digest,
                 std::optional<std::uint64_t> count);
void write_preview(const std::filesystem::path& dir, std::string_view dispatch_id, std::string_view plugin,
                   std::string_view tool, std::optional<std::string_view> plan_digest,
                   std::optional<std::uint64_t> count);
void record_blocked(const std::filesystem::path& dir, std::string_view dispatch_id, std::string_view reason_class,
                    std::optional<std::string_view> plan_digest, std::optional<std::uint64_t> count);
void record_errored(const std::filesystem::path& dir, std::string_view dispatch_id, std::string_view error_class,
                    std::string_view plan_digest, std::uint64_t count);
void record_integrity_violation(const std::filesystem::path& dir, std::string_view dispatch_id,
                                std::string_view plan_digest, std::uint64_t count);
void record_cancel_unknown(const std::filesystem::path& dir, std::string_view dispatch_id,
                           std::optional<std::string_view> plan_digest, std::optional<std::uint64_t> count);
void remove_pending(const std::filesystem::path& dir, std::string_view dispatch_id);

// Readable pending records, sorted by dispatch id.
std::vector<PendingEntry> list_unresolved(const std::filesystem::path& dir);
// The unresolved effects. A pending record whose call has its row in the call
// journal of the same configuration directory (the process stopped between
// the row's commit and the record's removal) is removed, not listed.
std::vector<UnresolvedEffect> list(const std::filesystem::path& dir);
boost::json::value outcome_json(const std::vector<UnresolvedEffect>& effects);
std::string unresolved_summary(const UnresolvedEffect& effect);
// Success, or "no unresolved pending for dispatch_id {}" / "ack recorded but
// pending file still present for {}".
std::expected<void, std::string> acknowledge(const std::filesystem::path& dir, std::string_view dispatch_id);
std::expected<std::size_t, std::string> acknowledge_all(const std::filesystem::path& dir);

}  // namespace quillmere::host::context::effect_journal
