/*
 * Reads the approval policy file and decides from it whether a tool call must be approved. The
 * bytes pass through the TOML reader, the settings check and the row parser into an
 * EffectivePolicy, and a failure of the file's text or settings gives strict with no provider.
 * PolicyCache keeps the last result under a mutex and reuses it while the file's identity or its
 * digest is unchanged. action_is_gated looks for a row for the action, tests whether a freeing row
 * still reaches the tool as it is now, and otherwise falls back to the level's default. Postures
 * are also ranked by number, so that a change can be classed as tightening or loosening.
 */
#include "host/approval/policy.hpp"

#include <openssl/evp.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/file_identity.hpp"
#include "host/change_watch.hpp"
#include "common/text.hpp"
#include "host/approval/configured_marker.hpp"
#include "host/command_hint.hpp"
#include "host/plugins/store/store_ids.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
using common::record::Node;
using common::record::RecordError;

// ---- words ------------------------------------------------------------------------

std::string_view level_name(GatekeepingLevel level) {
  switch (level) {
    case GatekeepingLevel::strict: return "strict";
    case GatekeepingLevel::write_and_intense: return "write_and_intense";
    case GatekeepingLevel::intense_only: return "intense_only";
  }
  // Reached only for a value outside the enum, which is then named as the strictest level.
  return "strict";
}

std::optional<GatekeepingLevel> parse_level(std::string_view text) {
  if (text == "strict") return GatekeepingLevel::strict;
  if (text == "write_and_intense") return GatekeepingLevel::write_and_intense;
  if (text == "intense_only") return GatekeepingLevel::intense_only;
  return std::nullopt;
}

// The steps of ten leave room for the 0 to 2 that tier_weight adds. intense_only with a
// security-tier provider makes 22, still below write_and_intense with no provider at 30, so a
// provider never outweighs a level.
int level_base_strength(GatekeepingLevel level) {
  switch (level) {
    case GatekeepingLevel::strict: return 40;
    case GatekeepingLevel::write_and_intense: return 30;
    case GatekeepingLevel::intense_only: return 20;
  }
  return 40;
}

std::string_view provider_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::cli_confirm: return "cli_confirm";
    case ProviderKind::app_dialog: return "app_dialog";
    case ProviderKind::os_biometric: return "os_biometric";
    case ProviderKind::mobile_app: return "mobile_app";
  }
  return "cli_confirm";
}

std::optional<ProviderKind> parse_provider_kind(std::string_view text) {
  if (text == "cli_confirm") return ProviderKind::cli_confirm;
  if (text == "app_dialog") return ProviderKind::app_dialog;
  if (text == "os_biometric") return ProviderKind::os_biometric;
  if (text == "mobile_app") return ProviderKind::mobile_app;
  return std::nullopt;
}

bool is_security_tier(ProviderKind kind) {
  return kind == ProviderKind::os_biometric || kind == ProviderKind::mobile_app;
}

// The desktop setting helps app_dialog alone: cli_confirm may not approve intense calls even when
// it is on, and the security-tier providers do not need it.
bool may_approve_intense(ProviderKind kind, bool allow_desktop_for_intense) {
  return is_security_tier(kind) || (kind == ProviderKind::app_dialog && allow_desktop_for_intense);
}

int tier_weight(std::optional<ProviderKind> kind) {
  if (!kind) return 0;
  return is_security_tier(*kind) ? 2 : 1;
}

std::string_view risk_class_name(RiskClass risk) {
  switch (risk) {
    case RiskClass::read: return "READ";
    case RiskClass::write: return "WRITE";
    case RiskClass::intense: return "INTENSE";
  }
  return "READ";
}

std::optional<RiskClass> parse_risk_class(std::string_view text) {
  if (text == "READ") return RiskClass::read;
  if (text == "WRITE") return RiskClass::write;
  if (text == "INTENSE") return RiskClass::intense;
  return std::nullopt;
}

// Carries the number across unchanged, so both enums must give the three levels the same values.
// Renumbering one of them would silently turn a level into another posture.
Posture posture_of_level(GatekeepingLevel level) { return static_cast<Posture>(static_cast<int>(level)); }

// Empty for the postures that are not a level, which is how action_is_gated recognizes them.
std::optional<GatekeepingLevel> posture_level(Posture posture) {
  switch (posture) {
    case Posture::strict: return GatekeepingLevel::strict;
    case Posture::write_and_intense: return GatekeepingLevel::write_and_intense;
    case Posture::intense_only: return GatekeepingLevel::intense_only;
    default: return std::nullopt;
  }
}

std::string_view posture_state_word(Posture posture) {
  switch (posture) {
    case Posture::unconfigured: return "unconfigured";
    case Posture::explicit_off: return "explicit_off";
    case Posture::configured_file_missing: return "configured_file_missing";
    default: return "configured";
  }
}

std::string_view change_class_name(ChangeClass c) {
  switch (c) {
    case ChangeClass::tighten: return "tighten";
    case ChangeClass::none: return "none";
    case ChangeClass::loosen: return "loosen";
  }
  return "none";
}

// A missing file that had been configured ranks at 50, above the 42 that strict can reach, so
// going from there to any level is a loosening. Having no policy or an explicit off ranks at 10,
// so going from there to any level is a tightening.
int posture_strength(Posture posture, std::optional<ProviderKind> provider) {
  switch (posture) {
    case Posture::unconfigured:
    case Posture::explicit_off: return 10;
    case Posture::configured_file_missing: return 50;
    // The dereference relies on the cases above naming every posture without a level. A new
    // posture of that sort needs its own case, or this reads an empty optional.
    default: return level_base_strength(*posture_level(posture)) + tier_weight(provider);
  }
}

// A change of provider alone can decide: strict with os_biometric is 42 and strict with app_dialog
// 41, so moving from the first to the second is a loosening.
ChangeClass compare_strength(int current, int proposed) {
  if (proposed > current) return ChangeClass::tighten;
  if (proposed < current) return ChangeClass::loosen;
  return ChangeClass::none;
}

// ---- action rows --------------------------------------------------------------------

RuleVerifier accept_every_rule() {
  return [](std::string_view, const ActionRule&) { return true; };
}

// A bad row does not fail the file. It is kept and marked, and effective_gated then treats it as
// gated; dropping it would let the action fall back to the level's default, which may not gate it.
ActionRules parse_action_rules(const Node* actions, const RuleVerifier& verify) {
  ActionRules rules;
  if (!actions || actions->kind != Node::Kind::Table) return rules;
  for (const auto& [key, value] : actions->members) {
    ActionRule rule;
    if (value.kind != Node::Kind::Table) {
      rule.malformed = true;
    } else {
      for (const auto& [name, v] : value.members) {
        const auto take_bool = [&](std::optional<bool>& slot) {
          if (v.kind == Node::Kind::Bool) {
            slot = v.b;
          } else {
            rule.malformed = true;
          }
        };
        const auto take_string = [&](std::optional<std::string>& slot) {
          if (v.kind == Node::Kind::String) {
            slot = v.s;
          } else {
            rule.malformed = true;
          }
        };
        if (name == "gated") {
          take_bool(rule.gated);
        } else if (name == "window_eligible") {
          take_bool(rule.window_eligible);
        } else if (name == "set_at") {
          take_string(rule.set_at);
        } else if (name == "ceremony") {
          take_string(rule.ceremony);
        } else if (name == "sig") {
          take_string(rule.sig);
        } else if (name == "given_class") {
          // An unknown class word, or a value that is not a string, spoils the whole row, so the
          // approval is not taken as one given for some other class.
          std::optional<RiskClass> risk;
          if (v.kind == Node::Kind::String) risk = parse_risk_class(v.s);
          if (!risk) {
            rule.malformed = true;
          } else {
            // Whichever of given_class and given_plan comes first creates the subject. The check
            // after the loop requires both, so a half left at its default never counts.
            if (!rule.given_for) rule.given_for.emplace();
            rule.given_for->risk = *risk;
          }
        } else if (name == "given_plan") {
          std::optional<bool> plan;
          take_bool(plan);
          if (plan) {
            if (!rule.given_for) rule.given_for.emplace();
            rule.given_for->plan_required = *plan;
          }
        } else {
          // An unknown member spoils the row as well: a misspelt `gatd = true` makes the action
          // gated and is not ignored.
          rule.malformed = true;
        }
      }
      // A subject is both members or neither.
      if (rule.given_for && (!value.find("given_class") || !value.find("given_plan"))) rule.malformed = true;
      // Only a row that frees its action has to pass the verifier; one that gates it, or says
      // nothing on gating, asks for no extra trust. An empty verifier skips the check, and a
      // refused row stays in the map marked unverified.
      if (!rule.malformed && rule.gated == false && verify && !verify(key, rule)) rule.unverified = true;
    }
    rules.insert_or_assign(key, std::move(rule));
  }
  return rules;
}

// Returns the end of a sentence for the caller to put after the key, or nothing when the key is
// good. The split is at the first colon: in "mail:send" it is at 4, giving the plugin "mail" and
// the action "send".
std::optional<std::string> action_key_refusal(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return "is not <plugin>:<action>";
  if (!plugins::store::is_valid_plugin_id(key.substr(0, colon)))
    return "names no valid plugin id before its colon (lower-case letters, digits, `_` and `-`)";
  if (auto why = common::name_refusal(key.substr(colon + 1), kMaxActionNameBytes)) return "has an action name that " + *why;
  return std::nullopt;
}

std::string action_key(std::string_view plugin, std::string_view action) {
  std::string key;
  key.reserve(plugin.size() + action.size() + 1);
  key += plugin;
  key += ':';
  key += action;
  return key;
}

// The pointer leads into the map, so it is good only while `rules` lives and the row is not
// erased.
const ActionRule* find_action_rule(const ActionRules& rules, std::string_view plugin, std::string_view action) {
  auto it = rules.find(action_key(plugin, action));
  return it == rules.end() ? nullptr : &it->second;
}

std::size_t count_malformed_rules(const ActionRules& rules) {
  std::size_t n = 0;
  for (const auto& [k, r] : rules)
    if (r.malformed) ++n;
  return n;
}

// Counts the rows that free their action as written. No tool is looked at, so a counted row may
// still fail to reach its tool in action_is_gated.
std::size_t count_ungated_action_rules(const ActionRules& rules) {
  std::size_t n = 0;
  for (const auto& [k, r] : rules)
    if (!r.malformed && !r.unverified && r.gated == false) ++n;
  return n;
}

// Three answers: true gates, false frees, and empty leaves it to the level. A malformed or
// unverified row gates even if it says `gated = false`.
std::optional<bool> effective_gated(const ActionRule& rule) {
  if (rule.malformed || rule.unverified) return true;
  return rule.gated;
}

// A freeing row that does not reach the tool becomes empty, not true, so the level decides as if
// there were no row. Freed as WRITE and now INTENSE, the action is gated by the level; freed for a
// call with a plan and now READ without one, it runs unasked.
std::optional<bool> effective_gated(const ActionRule& rule, const ToolSubject& now) {
  auto gated = effective_gated(rule);
  if (gated == false && !approval_reaches(rule.given_for, now)) return std::nullopt;
  return gated;
}

// The comparisons need the risk classes numbered in rising order. An approval given for WRITE
// reaches READ and WRITE but not INTENSE.
bool approval_reaches(const std::optional<ToolSubject>& given, const ToolSubject& now) {
  // A row with no recorded subject is held to a fixed ceiling, since nothing tells what it was
  // given for.
  if (!given) return static_cast<int>(now.risk) <= static_cast<int>(kUnrecordedSubjectCeiling);
  if (static_cast<int>(now.risk) > static_cast<int>(given->risk)) return false;
  // Losing the plan ends the approval, gaining one does not: given with a plan it does not reach a
  // tool without one, while given without a plan it reaches both.
  return !given->plan_required || now.plan_required;
}

std::string subject_text(const ToolSubject& subject) {
  std::string out(risk_class_name(subject.risk));
  if (subject.plan_required) out += " with plan";
  return out;
}

// ---- the policy file ------------------------------------------------------------------

std::expected<PolicyFile, RecordError> read_policy_file_node(const Node& root) {
  using common::record::Fields;
  // Unknown members are skipped here, which is also what lets the `actions` table through:
  // policy_from_bytes reads that table by itself, with its own treatment of bad rows.
  auto fields = Fields::open(root, {"state", "mode", "provider", "allow_desktop_for_intense"},
                             common::record::UnknownKeys::Skip, "struct PolicyFile");
  if (!fields) return std::unexpected(fields.error());
  PolicyFile file;
  auto state = fields->opt_string("state");
  if (!state) return std::unexpected(state.error());
  file.state = std::move(*state);
  // An unknown mode word fails the whole file, while an unknown provider is kept as text and later
  // becomes no provider.
  auto mode = fields->opt_variant("mode", {"strict", "write_and_intense", "intense_only"});
  if (!mode) return std::unexpected(mode.error());
  if (*mode) file.mode = parse_level(**mode);
  auto provider = fields->opt_string("provider");
  if (!provider) return std::unexpected(provider.error());
  file.provider = std::move(*provider);
  auto desktop = fields->opt_bool("allow_desktop_for_intense");
  if (!desktop) return std::unexpected(desktop.error());
  file.allow_desktop_for_intense = *desktop;
  return file;
}

std::expected<PolicyFile, RecordError> parse_policy_file(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::unexpected(RecordError{"stream did not contain valid UTF-8", {}});
  auto root = common::record::parse_toml(text);
  if (!root) return std::unexpected(root.error());
  return read_policy_file_node(*root);
}

// ---- effective policy -------------------------------------------------------------------

namespace {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// One shared empty map, so that policies without rows hold a valid pointer and need no allocation
// of their own.
const SharedRules& empty_rules() {
  static const SharedRules rules = std::make_shared<const ActionRules>();
  return rules;
}

bool is_not_found(const common::IoError& e) { return e.code == std::errc::no_such_file_or_directory; }

}  // namespace

// Rows handed in are kept, so an action they gate stays gated even where strict would let it run,
// as with a READ tool. Without rows the shared empty map is used, and no provider is set.
EffectivePolicy fail_closed_policy(SharedRules actions) {
  EffectivePolicy p;
  p.actions = actions ? std::move(actions) : empty_rules();
  p.posture = Posture::strict;
  return p;
}

// For callers that know only the risk class. The tool is taken as having no required plan, so a
// row that freed a call with a plan does not reach it and the level decides.
bool action_is_gated(Posture posture, const ActionRules* rules, std::string_view plugin, std::string_view action,
                     RiskClass risk) {
  return action_is_gated(posture, rules, plugin, action, ToolSubject{risk, false});
}

bool action_is_gated(Posture posture, const ActionRules* rules, std::string_view plugin, std::string_view action,
                     const ToolSubject& now) {
  const auto level = posture_level(posture);
  // Without a level the answer is false before any row is looked at, so a row with `gated = true`
  // has no effect there. The posture itself must be asked to tell a missing file from an explicit
  // off.
  if (!level) return false;
  if (rules) {
    if (const ActionRule* rule = find_action_rule(*rules, plugin, action)) {
      // A row with an answer wins over the level in both directions: it can gate a READ tool under
      // intense_only or free an INTENSE one under strict.
      if (auto g = effective_gated(*rule, now)) return *g;
    }
  }
  switch (now.risk) {
    case RiskClass::read: return false;
    // WRITE is the one class on which the levels differ here; strict and write_and_intense give
    // the same defaults.
    case RiskClass::write: return *level != GatekeepingLevel::intense_only;
    case RiskClass::intense: return true;
  }
  return true;
}

bool action_is_gated(const EffectivePolicy& policy, std::string_view plugin, std::string_view action,
                     RiskClass risk) {
  return action_is_gated(policy.posture, policy.actions.get(), plugin, action, ToolSubject{risk, false});
}

bool action_is_gated(const EffectivePolicy& policy, std::string_view plugin, std::string_view action,
                     const ToolSubject& now) {
  return action_is_gated(policy.posture, policy.actions.get(), plugin, action, now);
}

PolicyCache::PolicyCache(fs::path policy_path, std::shared_ptr<const ConfiguredProbe> probe, RuleVerifier verifier)
    : path_(std::move(policy_path)), probe_(std::move(probe)), verifier_(std::move(verifier)) {
  config_dir_ = path_.parent_path();
  // A bare file name has an empty parent path, which stands for the working directory.
  if (config_dir_.empty()) config_dir_ = ".";
}

std::shared_ptr<PolicyCache> PolicyCache::for_config_dir(const fs::path& config_dir) {
  return std::make_shared<PolicyCache>(approval::policy_path(config_dir), ConfiguredMarker::for_config_dir(config_dir));
}

// Each failure returns before any row is read, so a file that cannot be used gives strict without
// its rows. Bad rows alone do not lead there.
EffectivePolicy policy_from_bytes(std::string_view bytes, const RuleVerifier& verify) {
  if (!common::is_valid_utf8(bytes)) return fail_closed_policy();
  auto root = common::record::parse_toml(bytes);
  if (!root) return fail_closed_policy();
  auto file = read_policy_file_node(*root);
  if (!file) return fail_closed_policy();
  EffectivePolicy p;
  p.actions = empty_rules();
  // Off is decided before the mode is asked for, so such a file needs no mode, and its rows and
  // provider are ignored. A wrongly typed or unknown setting has already failed the file above.
  if (file->state == "off") {
    p.posture = Posture::explicit_off;
    return p;
  }
  if (!file->mode) return fail_closed_policy();
  p.posture = posture_of_level(*file->mode);
  // An unknown provider name gives no provider but leaves the level in force.
  if (file->provider) p.provider = parse_provider_kind(*file->provider);
  p.allow_desktop_for_intense = file->allow_desktop_for_intense.value_or(false);
  auto rules = parse_action_rules(root->find("actions"), verify);
  if (!rules.empty()) p.actions = std::make_shared<const ActionRules>(std::move(rules));
  return p;
}

bool ConfiguredProbe::is_configured() const {
  change_watch::Look look;
  return is_configured(look);
}

EffectivePolicy PolicyCache::load() {
  change_watch::Look look;
  return load(look);
}

// Tries the cheapest answer first: the file's identity, then a digest of its bytes, and a full
// parse only when both differ. The lock is not held while reading or parsing, so two threads may
// do the same work at once, and the later one to finish sets the cache.
EffectivePolicy PolicyCache::load(change_watch::Look& look) {
  // Asked anew on each load and not cached, because the marker can change while the file stays
  // absent.
  auto missing = [&] {
    EffectivePolicy p;
    p.actions = empty_rules();
    p.posture = probe_configured(look) ? Posture::configured_file_missing : Posture::unconfigured;
    return p;
  };
  // The identity is taken before the read: a change racing the read shows as
  // a different identity on the next load.
  const common::FileIdentity identity = look.identity(path_);
  if (identity.absent()) return missing();
  {
    std::lock_guard lock(mu_);
    if (identity_ && common::file_unchanged(*identity_, identity)) return cached_;
  }
  auto bytes = common::read_whole_file(path_);
  if (!bytes) {
    // The file can vanish between the identity check and the read. That counts as absent, while
    // any other read error fails closed; neither result replaces the cached policy.
    if (is_not_found(bytes.error())) return missing();
    return fail_closed_policy();
  }
  const auto digest = sha256(*bytes);
  {
    std::lock_guard lock(mu_);
    // Same bytes under a new identity, as after a rewrite with equal content: only the identity is
    // renewed, so the next load can stop at the first check. The verifier is not run again either.
    if (digest_ && *digest_ == digest) {
      identity_ = identity;
      return cached_;
    }
  }
  EffectivePolicy p = policy_from_bytes(*bytes, verifier_);
  std::lock_guard lock(mu_);
  digest_ = digest;
  identity_ = identity;
  cached_ = p;
  return p;
}

EffectivePolicy load_policy_cached(PolicyCache& cache) { return cache.load(); }

// Sorts by the settings alone. Rows are not parsed, so a file with malformed rows can still be
// `configured`.
PolicyFileClass read_policy_file(const fs::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) return is_not_found(bytes.error()) ? PolicyFileClass::absent : PolicyFileClass::unusable;
  auto file = parse_policy_file(*bytes);
  if (!file) return PolicyFileClass::unusable;
  if (file->state == "off") return PolicyFileClass::off;
  if (!file->mode) return PolicyFileClass::unusable;
  return PolicyFileClass::configured;
}

// Empty means there is nothing to complain of, which includes a file that does not exist.
std::optional<std::string> policy_file_problem(const fs::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::nullopt;
    return "it cannot be read: " + bytes.error().text();
  }
  const std::string_view text = *bytes;
  // The NUL search is needed besides the UTF-8 check: ASCII text saved as UTF-16 without a byte
  // order mark is valid UTF-8 full of NUL bytes.
  if (!common::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) {
    // Either a byte order mark or a NUL among the first two bytes points to UTF-16: the letter `m`
    // is stored there as 6D 00 or 00 6D, depending on byte order.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
        (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0')))
      return std::string("it is not UTF-8 text (it looks saved as UTF-16)");
    return std::string("it is not UTF-8 text");
  }
  auto file = parse_policy_file(text);
  if (!file) return "it is not valid: " + file.error().text();
  // Asks for the same thing as policy_from_bytes, so a file that fails closed for want of a mode
  // gets its reason named here.
  if (file->state != "off" && !file->mode) return std::string("it names no mode (and is not `state = \"off\"`)");
  return std::nullopt;
}

// The commands are built for the directory holding the file, so that they act on this install's
// configuration.
std::string policy_unreadable_message(const fs::path& path, std::string_view problem) {
  return "approval.toml at " + path.string() + " cannot be used: " + std::string(problem) +
         ". None of its settings or per-action overrides are in force: the install runs fail-closed STRICT with no "
         "provider, so gated calls are refused, and READ tools that its overrides would have gated run unasked. "
         "Save it again as UTF-8 TOML (or restore it from a backup), then check it with `" +
         command_in(path.parent_path(), "approval status") + "`; or write a new policy with `" +
         command_in(path.parent_path(), "approval edit --mode <level>") + "`.";
}

fs::path policy_path(const fs::path& config_dir) { return config_dir / "approval.toml"; }

}  // namespace quillmere::host::approval
