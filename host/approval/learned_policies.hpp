#pragma once
// Learned policies: approvals the operator told the system to remember, for
// one identity (optionally one profile), covering a plugin action, a
// normalised command of it, or one exact argument set. They live in
// `<config>/approval/learned_policies.json`. Every read-change-write holds an
// exclusive lock on `approval/.learned_policies.lock` and replaces the file
// atomically, so a revoke never races a remember into a lost revocation; the
// gate reads without a lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

enum class PolicyCategory { tool, command, args_envelope };
std::string_view policy_category_name(PolicyCategory c);
// Trimmed, ASCII lower-cased: tool; command or script; args_envelope, args or envelope.
std::optional<PolicyCategory> parse_policy_category(std::string_view word);

struct PolicyPattern {
  PolicyCategory kind = PolicyCategory::tool;
  std::string plugin;
  std::string action;
  std::string digest;  // `fingerprint` of a command pattern, `args_digest` of an envelope
  bool operator==(const PolicyPattern&) const = default;
};

struct LearnedPolicy {
  std::string id;
  std::string identity_id;
  std::optional<std::string> profile_id;
  PolicyCategory category = PolicyCategory::tool;
  PolicyPattern pattern;
  std::string label;
  bool enabled = true;
  std::int64_t created_at = 0;
  std::optional<std::string> source_nonce;
  // What the policy was given for (`given_for`): the tool as installed when it
  // was remembered; nothing in a policy remembered before policies kept it.
  std::optional<ToolSubject> given_for;
  bool operator==(const LearnedPolicy&) const = default;
};

struct LearnedPolicyQuery {
  std::string identity_id;
  std::optional<std::string> profile_id;
  std::string plugin;
  std::string action;
  std::optional<std::string> command_fingerprint;
  std::string args_digest;
};

std::filesystem::path learned_policies_path(const std::filesystem::path& config_dir);

// Missing file: empty. Unparsable: invalid-data "learned_policies.json: {}".
std::expected<std::vector<LearnedPolicy>, common::IoError> load_learned_policies(
    const std::filesystem::path& config_dir);
std::expected<void, common::IoError> store_learned_policies(const std::filesystem::path& config_dir,
                                                            const std::vector<LearnedPolicy>& policies);
std::expected<LearnedPolicy, common::IoError> add_learned_policy(const std::filesystem::path& config_dir,
                                                                 std::string_view identity_id,
                                                                 std::optional<std::string_view> profile_id,
                                                                 std::string_view plugin, std::string_view action,
                                                                 std::string_view label,
                                                                 std::optional<std::string_view> source_nonce);
std::expected<LearnedPolicy, common::IoError> add_command_policy(const std::filesystem::path& config_dir,
                                                                 std::string_view identity_id,
                                                                 std::optional<std::string_view> profile_id,
                                                                 std::string_view plugin, std::string_view action,
                                                                 std::string_view command, std::string_view label,
                                                                 std::optional<std::string_view> source_nonce);
// True when at least one policy with that id was removed; nothing is written otherwise.
std::expected<bool, common::IoError> remove_learned_policy(const std::filesystem::path& config_dir,
                                                           std::string_view policy_id);
// Removes the policies that `pick` chooses and answers how many; nothing is
// written when there are none.
std::expected<std::size_t, common::IoError> remove_learned_policies_if(
    const std::filesystem::path& config_dir, const std::function<bool(const LearnedPolicy&)>& pick);
std::vector<LearnedPolicy> filter_learned_policies(const std::vector<LearnedPolicy>& policies,
                                                   std::optional<std::string_view> identity_id,
                                                   std::optional<PolicyCategory> category);
// One policy as the file writes it (pretty JSON).
std::string learned_policy_json(const LearnedPolicy& policy);

// The first of command, cmd, script, shell, powershell, bash, line, code that
// holds a non-blank string, trimmed.
std::optional<std::string> command_text(const boost::json::value& arguments);
// White-space runs to single spaces, ends trimmed, ASCII letters lower-cased.
std::string normalize_command(std::string_view command);
// SHA-256 hex of the normalised command.
std::string command_fingerprint(std::string_view command);
// SHA-256 hex of the sorted compact JSON of the arguments (not NFC-normalised).
std::string args_envelope_digest(const boost::json::value& arguments);

LearnedPolicyQuery learned_policy_query(std::string_view identity_id, std::optional<std::string_view> profile_id,
                                        std::string_view plugin, std::string_view action,
                                        const boost::json::value& arguments);
bool match_learned_policy(const LearnedPolicy& policy, const LearnedPolicyQuery& query);

}  // namespace quillmere::host::approval
