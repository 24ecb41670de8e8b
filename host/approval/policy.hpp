#pragma once
// The install-wide approval policy `approval.toml`: its typed posture keys,
// the per-action rows, the posture states and their strength order, the
// digest-keyed cache of the parsed policy, and the gating test shared by the
// gate and the dispatch.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_identity.hpp"
#include "common/record.hpp"

namespace quillmere::host::change_watch {
class Look;
}

namespace quillmere::host::approval {

class ConfiguredMarker;

// ---- words ------------------------------------------------------------------------

enum class GatekeepingLevel { strict = 0, write_and_intense = 1, intense_only = 2 };
std::string_view level_name(GatekeepingLevel level);
// Exactly one of the three names (case-sensitive).
std::optional<GatekeepingLevel> parse_level(std::string_view text);
int level_base_strength(GatekeepingLevel level);

enum class ProviderKind { cli_confirm = 0, app_dialog = 1, os_biometric = 2, mobile_app = 3 };
std::string_view provider_name(ProviderKind kind);
// Exactly "cli_confirm", "app_dialog", "os_biometric" or "mobile_app"; anything
// else (other case, spaces, hyphens) is no provider.
std::optional<ProviderKind> parse_provider_kind(std::string_view text);
bool is_security_tier(ProviderKind kind);
// Whether the provider's ceremony may approve an INTENSE action: the security
// tier, or the desktop dialog while its INTENSE toggle is on.
bool may_approve_intense(ProviderKind kind, bool allow_desktop_for_intense);
// 2 for the security tier, 1 for the convenience tier, 0 for no provider.
int tier_weight(std::optional<ProviderKind> kind);

enum class RiskClass { read = 0, write = 1, intense = 2 };
std::string_view risk_class_name(RiskClass risk);  // "READ", "WRITE", "INTENSE"
std::optional<RiskClass> parse_risk_class(std::string_view text);

// What a standing approval (an override that frees a tool, a learned policy, a
// quiet window, a session grant, a profile's loosening) was given for: the
// tool's risk class and whether its calls had to carry an effect plan. Every
// such record keeps the subject of each tool it was given for, and reaches a
// call only while the tool is no riskier than that (`approval_reaches`): an
// upgrade, rollback or reinstall that raises the class or drops the plan
// requirement sends the call to the ceremony as usual.
struct ToolSubject {
  RiskClass risk = RiskClass::write;
  bool plan_required = false;
  bool operator==(const ToolSubject&) const = default;
};
// A record written before approvals carried their subject is read as given
// for a WRITE tool of unknown plan: it keeps reaching READ and WRITE tools
// (what nearly every standing approval is given for, so they go on working)
// and never an INTENSE one, whose rules (tier, grant caps) it was not checked
// against. `doctor` names those it no longer reaches.
inline constexpr RiskClass kUnrecordedSubjectCeiling = RiskClass::write;
// Whether an approval given for `given` (nothing: an unrecorded subject)
// reaches a call of the tool as it is now: its class is at most the given
// one, and a plan requirement given for has not been dropped.
bool approval_reaches(const std::optional<ToolSubject>& given, const ToolSubject& now);
// "READ" / "WRITE" / "INTENSE", with " with plan" when a plan was required.
std::string subject_text(const ToolSubject& subject);

// The posture of an effective policy: a configured level, or one of the
// states without a level. The numbers are the codes the status views use.
enum class Posture {
  strict = 0,
  write_and_intense = 1,
  intense_only = 2,
  unconfigured = 3,
  explicit_off = 4,
  configured_file_missing = 6,
};
Posture posture_of_level(GatekeepingLevel level);
std::optional<GatekeepingLevel> posture_level(Posture posture);
// "unconfigured", "explicit_off", "configured" (any level), "configured_file_missing".
std::string_view posture_state_word(Posture posture);

enum class ChangeClass { tighten, none, loosen };
std::string_view change_class_name(ChangeClass c);

// Unconfigured and ExplicitOff 10, ConfiguredFileMissing 50, a level its base
// strength plus the provider's tier weight.
int posture_strength(Posture posture, std::optional<ProviderKind> provider);
// Proposed stronger: tighten; equal: none; weaker: loosen.
ChangeClass compare_strength(int current, int proposed);

// ---- action rows --------------------------------------------------------------------

struct ActionRule {
  std::optional<std::string> set_at;
  std::optional<std::string> ceremony;
  std::optional<std::string> sig;
  bool malformed = false;
  bool unverified = false;
  std::optional<bool> gated;
  std::optional<bool> window_eligible;
  // What a freeing row (`gated = false`) was set for (`given_class`,
  // `given_plan`); nothing in a row written before rows carried it.
  std::optional<ToolSubject> given_for;
  bool operator==(const ActionRule&) const = default;
};

// Ordered by the key's bytes; shared read-only once built.
using ActionRules = std::map<std::string, ActionRule>;
using SharedRules = std::shared_ptr<const ActionRules>;

// Offered every well-formed rule whose `gated` is false; false refuses it
// (the rule then counts as gated).
using RuleVerifier = std::function<bool(std::string_view key, const ActionRule& rule)>;
RuleVerifier accept_every_rule();

// The rows of the top-level `actions` value (nothing, or not a table: none).
// Never fails: a bad row becomes a malformed rule.
ActionRules parse_action_rules(const common::record::Node* actions, const RuleVerifier& verify);
std::string action_key(std::string_view plugin, std::string_view action);
// The one rule of an action key (`<plugin>:<action>`) wherever it arrives,
// the command line, the user plane or a phone: a plugin id, a colon, and an
// action name that passes common::name_refusal with at most 128 bytes. What
// is wrong with it, or nothing.
inline constexpr std::size_t kMaxActionNameBytes = 128;
std::optional<std::string> action_key_refusal(std::string_view key);
const ActionRule* find_action_rule(const ActionRules& rules, std::string_view plugin, std::string_view action);
std::size_t count_malformed_rules(const ActionRules& rules);
// Rules that are neither malformed nor unverified and have `gated` false.
std::size_t count_ungated_action_rules(const ActionRules& rules);
// The gating of one rule: malformed or unverified count as gated.
std::optional<bool> effective_gated(const ActionRule& rule);
// The same for a call of a tool as it is now: a freeing rule set for a lesser
// subject than `now` (approval_reaches) does not free it (no rule applies).
std::optional<bool> effective_gated(const ActionRule& rule, const ToolSubject& now);

// ---- the policy file ------------------------------------------------------------------

struct PolicyFile {
  std::optional<std::string> state;
  std::optional<GatekeepingLevel> mode;
  std::optional<std::string> provider;
  std::optional<bool> allow_desktop_for_intense;
};

// The typed posture keys of a parsed document; every other key is ignored.
std::expected<PolicyFile, common::record::RecordError> read_policy_file_node(const common::record::Node& root);
// The same from text (UTF-8, valid TOML).
std::expected<PolicyFile, common::record::RecordError> parse_policy_file(std::string_view text);

// ---- effective policy -------------------------------------------------------------------

struct EffectivePolicy {
  SharedRules actions;
  Posture posture = Posture::unconfigured;
  std::optional<ProviderKind> provider;
  bool allow_desktop_for_intense = false;

  // The same rows (by identity: a policy's rows are shared, never edited) and
  // the same settings.
  bool operator==(const EffectivePolicy&) const = default;
};

// Strict, no provider, toggle off, the given rows (none when null).
EffectivePolicy fail_closed_policy(SharedRules actions = nullptr);

// Whether the gate would send the call to the broker: only under a configured
// level; a malformed or unverified rule gates, a rule's `gated` decides (a
// freeing rule only while it reaches the tool as it is now), else the
// level's default (READ never, WRITE unless `intense_only`, INTENSE always).
// Given only a class, the tool is taken to require no plan.
bool action_is_gated(Posture posture, const ActionRules* rules, std::string_view plugin, std::string_view action,
                     const ToolSubject& now);
bool action_is_gated(Posture posture, const ActionRules* rules, std::string_view plugin, std::string_view action,
                     RiskClass risk);
bool action_is_gated(const EffectivePolicy& policy, std::string_view plugin, std::string_view action,
                     const ToolSubject& now);
bool action_is_gated(const EffectivePolicy& policy, std::string_view plugin, std::string_view action,
                     RiskClass risk);

// Answers whether approval was ever configured on this install.
class ConfiguredProbe {
 public:
  virtual ~ConfiguredProbe() = default;
  // `look`: the request's look at its files (host/change_watch).
  virtual bool is_configured(change_watch::Look& look) const = 0;
  // The same with a look of its own.
  bool is_configured() const;
};

// The install-policy loader's state: one per holder (the host context keeps
// one for its lifetime; commands build their own). Thread-safe.
class PolicyCache {
 public:
  PolicyCache(std::filesystem::path policy_path, std::shared_ptr<const ConfiguredProbe> probe,
              RuleVerifier verifier = accept_every_rule());
  // `<config>/approval.toml` with the install's configured marker.
  static std::shared_ptr<PolicyCache> for_config_dir(const std::filesystem::path& config_dir);

  const std::filesystem::path& policy_path() const { return path_; }
  // The directory that holds approval.toml (the configuration directory).
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const RuleVerifier& verifier() const { return verifier_; }
  bool probe_configured(change_watch::Look& look) const { return probe_ && probe_->is_configured(look); }

  // The install policy; the identity of `approval.toml` is asked of `look`
  // every time (host/change_watch: a stat only after a change), the file is
  // read and hashed only when its identity changed, and parsed only when its
  // bytes changed. Never fails.
  EffectivePolicy load(change_watch::Look& look);
  // The same with a look of its own.
  EffectivePolicy load();

  // The overlay file of `profile_id` (an id the caller checked), joined once
  // for the profile a serving process asks for on every call.
  std::shared_ptr<const std::filesystem::path> overlay_path_of(std::string_view profile_id);

  // The effective policy last merged for `profile_id`, while the install
  // policy it was merged from is `base` and the overlay file still has the
  // identity it was read with (settled, as every cache of a file here asks).
  std::optional<EffectivePolicy> merged_for(std::string_view profile_id, const EffectivePolicy& base,
                                            const common::FileIdentity& overlay);
  void keep_merged(std::string_view profile_id, const EffectivePolicy& base, const common::FileIdentity& overlay,
                   const EffectivePolicy& merged);

 private:
  std::filesystem::path path_;
  std::filesystem::path config_dir_;  // taken once: every call asks for it
  std::shared_ptr<const ConfiguredProbe> probe_;
  RuleVerifier verifier_;
  std::mutex mu_;
  std::optional<std::array<unsigned char, 32>> digest_;
  std::optional<common::FileIdentity> identity_;  // of the file whose bytes gave `digest_`
  EffectivePolicy cached_;
  std::mutex overlay_mu_;
  std::string overlay_id_;
  std::shared_ptr<const std::filesystem::path> overlay_path_;
  // One profile's merge (a serving process asks for one profile): the base
  // is held, so its rules cannot be freed and another policy take their
  // address while the merge is kept.
  struct Merged {
    std::string profile_id;
    EffectivePolicy base;
    common::FileIdentity overlay;
    EffectivePolicy merged;
  };
  std::mutex merged_mu_;
  std::optional<Merged> merged_;
};

EffectivePolicy load_policy_cached(PolicyCache& cache);
// The install policy from the bytes of approval.toml (steps after the read).
EffectivePolicy policy_from_bytes(std::string_view bytes, const RuleVerifier& verify);

// The class of approval.toml for the command line; nothing is cached.
enum class PolicyFileClass { absent, configured, off, unusable };
PolicyFileClass read_policy_file(const std::filesystem::path& policy_path);

// What keeps approval.toml from being used when it exists but cannot be read
// (not UTF-8 text, say UTF-16; not TOML; no posture), or nothing (absent or
// usable). The gate then runs fail-closed STRICT without its rows.
std::optional<std::string> policy_file_problem(const std::filesystem::path& policy_path);
// What the operator is told of such a file: that it cannot be read, that its
// settings and per-action overrides are not in force, and what to do.
std::string policy_unreadable_message(const std::filesystem::path& policy_path, std::string_view problem);

std::filesystem::path policy_path(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::approval
