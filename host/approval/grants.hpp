#pragma once
// Session grants: a paired phone's signed advance approval of a bounded run of
// gated calls. The store is `mobile_app/grants.json` (every grant ever armed,
// in arming order), `grant-clock-floor` and the append-only
// `grant-history.jsonl`. Arming, revoking and consuming re-read the file under
// an exclusive lock on `mobile_app/grants.lock`, so no change is lost and a
// revoked or exhausted grant is never spent; readers take no lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

struct GrantRecord {
  std::string grant_id;
  std::vector<std::string> tools;
  std::optional<std::uint32_t> count_cap;
  std::optional<std::uint32_t> remaining_count;
  std::optional<std::int64_t> expires_at_unix;
  std::string profile_id;
  std::optional<std::string> revoked_at;
  std::string signature_b64;
  std::optional<std::string> ceremony;
  std::string scope_plugin;
  std::string scope_target_prefix;
  std::string device_id;
  std::string host_instance;
  std::string created_at;
  // What the grant was armed for: each of its tools as resolved when armed
  // (`given_for`, recorded by the host, outside the phone's signature). It
  // approves a tool only while the tool is no riskier; nothing in a grant
  // armed before grants kept it.
  std::optional<std::map<std::string, ToolSubject>> given_for;
  bool operator==(const GrantRecord&) const = default;
};

// A device and its public key (base64 SPKI), as a grant's signature check takes it.
struct DeviceKey {
  std::string device_id;
  std::string public_key_spki_b64;
};
using GrantCheck = std::function<bool(const std::vector<DeviceKey>&, const GrantRecord&)>;

// Not revoked, not expired at `now` (expiry second excluded), calls left.
bool grant_usable(const GrantRecord& grant, std::int64_t now);

// The indented text of grants.json (object form).
std::string grants_file_text(const std::vector<GrantRecord>& grants);
// Object form `{"grants": [...]}` or a bare array; an empty text is no grants.
std::expected<std::vector<GrantRecord>, common::IoError> parse_grants_text(std::string_view text);

std::expected<std::vector<GrantRecord>, common::IoError> load_grants(const std::filesystem::path& store);
std::expected<void, common::IoError> store_grants(const std::filesystem::path& store,
                                                  const std::vector<GrantRecord>& grants);
// "grant_id already armed" (file exists) when the id is present, revoked or not.
std::expected<void, common::IoError> arm_grant(const std::filesystem::path& store, const GrantRecord& grant);
std::expected<std::optional<GrantRecord>, common::IoError> find_grant(const std::filesystem::path& store,
                                                                      std::string_view grant_id);
std::expected<std::vector<GrantRecord>, common::IoError> list_grants(const std::filesystem::path& store,
                                                                     std::string_view profile_id);
std::expected<std::vector<GrantRecord>, common::IoError> list_grants_for_test(const std::filesystem::path& store);
// True when a record with that id exists (its first revocation time is kept).
std::expected<bool, common::IoError> revoke_grant(const std::filesystem::path& store, std::string_view grant_id);
// Revokes every unrevoked grant that `pick` chooses, under the lock, and
// answers how many; nothing is written (or created) when there are none.
std::expected<std::size_t, common::IoError> revoke_grants_if(const std::filesystem::path& store,
                                                             const std::function<bool(const GrantRecord&)>& pick);

// ---- tool resolution ------------------------------------------------------------------------

struct InstalledTool {
  std::string plugin_id;
  std::string tool;
  std::optional<std::string> risk_label;
  std::optional<RiskClass> risk_class;  // nothing: FORBIDDEN
  bool effect_plan_required = false;
};
// The verified manifests' tools of the plugins that would load from the store.
using InstalledToolLister = std::function<std::vector<InstalledTool>(const std::filesystem::path& config_dir)>;

struct ToolIndexEntry {
  std::optional<std::string> risk_label;
  RiskClass risk_class = RiskClass::read;
  bool effect_plan_required = false;
};
using InstalledToolIndex = std::map<std::string, ToolIndexEntry>;

InstalledToolIndex installed_tool_index(const std::filesystem::path& config_dir, const InstalledToolLister& list);
// The index of the plugin store `<config>/store`, checked against the trusted artifact keys.
InstalledToolIndex installed_tool_index(const std::filesystem::path& config_dir);
// The tools of the verified manifests of the plugins that would load.
std::vector<InstalledTool> store_installed_tools(const std::filesystem::path& config_dir);
InstalledToolIndex tool_index_of(const std::vector<InstalledTool>& tools);
// "<plugin>:<tool>" -> the subject of every installed tool that is not
// FORBIDDEN: what a standing approval given now is given for.
std::map<std::string, ToolSubject> installed_subjects(const std::vector<InstalledTool>& tools);
std::map<std::string, ToolSubject> installed_subjects(const std::filesystem::path& config_dir);

struct ResolvedGrantTool {
  std::string key;
  std::optional<std::string> risk_label;
  RiskClass risk_class = RiskClass::read;
  bool effect_plan_required = false;
};

struct GrantToolError {
  enum class Kind { NoTools, TooMany, Unresolved };
  Kind kind = Kind::NoTools;
  std::size_t count = 0;
  std::string name;
  std::string_view class_name() const;
  std::string text() const;
};
inline constexpr std::size_t kMaxGrantTools = 32;

struct ResolvedGrantTools {
  std::vector<ResolvedGrantTool> tools;
  bool tight = false;
};
std::expected<ResolvedGrantTools, GrantToolError> resolve_grant_tools(const std::vector<std::string>& names,
                                                                      const InstalledToolIndex& index);
std::string grant_tool_error_message(const GrantToolError& error);

// ---- history --------------------------------------------------------------------------------

struct GrantAutoApproval {
  std::string plugin;
  std::string action;
  std::string target;
  std::string grant_id;
  std::string profile_id;
  std::string nonce;
  std::string payload_hash;
  std::string tool;
  std::string timestamp;
  bool operator==(const GrantAutoApproval&) const = default;
};

std::expected<void, common::IoError> append_grant_history(const std::filesystem::path& config_dir,
                                                          const GrantAutoApproval& entry);
// The entries up to the first damaged one; an unreadable file is empty.
std::vector<GrantAutoApproval> load_grant_history(const std::filesystem::path& config_dir);

// ---- use ------------------------------------------------------------------------------------------

// The first of target, ticket_id, company_id, device_id, endpoint_id that is a
// string (as is) or a number (its JSON text by value: 12.0 is 12); else empty.
std::string grant_target(const boost::json::value& args);

std::expected<std::optional<GrantRecord>, common::IoError> match_session_grant(const std::filesystem::path& store,
                                                                               std::string_view plugin,
                                                                               std::string_view action,
                                                                               std::string_view target,
                                                                               std::string_view profile_id);

// Consumes one call of the grant under the clock floor; false when it may
// not be used now. `check` verifies the record as stored at that moment.
std::expected<bool, common::IoError> grant_clock_floor(const std::filesystem::path& store, std::string_view grant_id,
                                                       const std::vector<DeviceKey>& keys, const GrantCheck& check);
// The same at a given wall-clock second.
std::expected<bool, common::IoError> grant_clock_floor_at(const std::filesystem::path& store,
                                                          std::string_view grant_id,
                                                          const std::vector<DeviceKey>& keys, const GrantCheck& check,
                                                          std::int64_t now);

}  // namespace quillmere::host::approval
