/*
 * Reads, merges, edits and removes the per-profile TOML overlays that adjust the install's
 * approval policy. A lookup goes from file identity to cached parse, drops loosenings whose person
 * no longer holds the profile, and merges the rest over the base policy; a file that cannot be
 * read or parsed becomes a corrupt overlay, which merges to a fail-closed policy. Writers take one
 * shared file lock, compute the next overlay, replace or unlink the file, and then tell the change
 * watch so that later looks notice. The last part turns policies into snapshots and classes the
 * step between two of them as tighten, loosen or none.
 */
#include "host/approval/overlay.hpp"

#include "host/approval/grants.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "common/file.hpp"
#include "common/file_identity.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/change_watch.hpp"
#include "host/command_hint.hpp"
#include "host/file_lock.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/tunnel/propose.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
using common::record::Node;

// Whatever is not propose prints as "off", so the result is text that parse_remote_write accepts
// back.
std::string_view remote_write_name(RemoteWrite r) { return r == RemoteWrite::propose ? "propose" : "off"; }

// Matches exactly, without trimming or case folding: "Off" gives nothing, and parse_overlay_text
// then treats the file as corrupt.
std::optional<RemoteWrite> parse_remote_write(std::string_view text) {
  if (text == "off") return RemoteWrite::off;
  if (text == "propose") return RemoteWrite::propose;
  return std::nullopt;
}

// For config_dir "/cfg" and id "p1" the result is "/cfg/approval/overlays/p1.toml"; a trailing
// slash on config_dir is not doubled. The id goes in unescaped, so run overlay_profile_id_ok on it
// first.
fs::path overlay_path(const fs::path& config_dir, std::string_view profile_id) {
  // Joined as text (the id is one path component, checked by the callers):
  // this runs on every call, and joining path components one at a time re-splits
  // them each time.
  std::string text = config_dir.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += "approval/overlays/";
  text += profile_id;
  text += ".toml";
  return fs::path(std::move(text));
}

// Keeps an id to one path component below the overlays directory. The test is wider than path
// traversal needs: ".x" fails for its leading dot, and "a..b" fails although it names an ordinary
// file.
bool overlay_profile_id_ok(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
  return id.find("..") == std::string_view::npos;
}

// Reads the `actions` table into key-to-gated pairs, and fills `given_for`, when the caller passes
// one, with the subject a row records. One bad row refuses the whole table. Rows before the bad
// one may already be in `given_for` by then, so a caller must discard it on failure, as
// parse_overlay_text does by returning a fresh corrupt overlay.
std::optional<std::map<std::string, bool>> overlay_actions_from_table(const Node& table,
                                                                    std::map<std::string, ToolSubject>* given_for) {
  if (table.kind != Node::Kind::Table) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [key, value] : table.members) {
    // The colon is what tells an action key from the two named settings in the functions below, so
    // a key without one is refused here.
    if (key.empty() || key.find(':') == std::string::npos) return std::nullopt;
    if (value.kind != Node::Kind::Table) return std::nullopt;
    const Node* gated = value.find("gated");
    const Node* given_class = value.find("given_class");
    const Node* given_plan = value.find("given_plan");
    // `gated`, and the subject's two members together or neither.
    const std::size_t expected = 1 + (given_class ? 2 : 0);
    // The count also catches stray members. `gated` alone expects 1 and has 1; with given_class
    // the row must have 3. A given_plan without given_class makes 2 members against an expected 1,
    // and is refused.
    if (!gated || gated->kind != Node::Kind::Bool || value.members.size() != expected) return std::nullopt;
    if (given_class) {
      std::optional<RiskClass> risk;
      if (given_class->kind == Node::Kind::String) risk = parse_risk_class(given_class->s);
      if (!risk || !given_plan || given_plan->kind != Node::Kind::Bool) return std::nullopt;
      if (given_for) given_for->insert_or_assign(key, ToolSubject{*risk, given_plan->b});
    }
    out.insert_or_assign(key, gated->b);
  }
  return out;
}

namespace {

// Whether `setting` stands loosened in `o` (what a loosening may own).
bool stands_loosened(const Overlay& o, std::string_view setting) {
  // Comparing the optional with true makes an absent value count as not loosened. The same holds
  // for the remote write comparison below.
  if (setting == kDesktopSetting) return o.allow_desktop_for_intense == true;
  if (setting == kRemoteWriteSetting) return o.remote_write == RemoteWrite::propose;
  if (setting.find(':') == std::string_view::npos) return false;
  auto it = o.actions.find(std::string(setting));
  return it != o.actions.end() && !it->second;
}

// Whether `o` holds nothing for `setting` (it is inherited).
bool stands_absent(const Overlay& o, std::string_view setting) {
  if (setting == kDesktopSetting) return !o.allow_desktop_for_intense;
  if (setting == kRemoteWriteSetting) return !o.remote_write;
  return setting.find(':') != std::string_view::npos && !o.actions.contains(std::string(setting));
}

// Whether a loosening `l` of `setting` describes `o`: the setting holds its
// loose value, or a tight value was removed and it is inherited now.
bool loosening_stands(const Overlay& o, std::string_view setting, const Loosening& l) {
  return stands_loosened(o, setting) || (l.tight_before && stands_absent(o, setting));
}

// The `before` member of a loosening of `setting`: its tight value.
bool is_tight_value(std::string_view setting, const Node& v) {
  // The tight value differs by setting: false for the desktop permission, "off" for remote write,
  // but true for an action, where true means gated. render_overlay_text must write these same
  // values, or the file it produces reads back as corrupt.
  if (setting == kDesktopSetting) return v.kind == Node::Kind::Bool && !v.b;
  if (setting == kRemoteWriteSetting) return v.kind == Node::Kind::String && v.s == "off";
  return v.kind == Node::Kind::Bool && v.b;
}

// The `loosened` table: each member a setting `o` holds loosened (or whose
// tight value it no longer holds), with `by` (a person's id) and optionally
// `before` (its tight value). Nothing when any of it is malformed.
std::optional<std::map<std::string, Loosening, std::less<>>> loosenings_from_table(const Node& table, const Overlay& o) {
  if (table.kind != Node::Kind::Table) return std::nullopt;
  std::map<std::string, Loosening, std::less<>> out;
  for (const auto& [setting, entry] : table.members) {
    if (entry.kind != Node::Kind::Table) return std::nullopt;
    Loosening l;
    for (const auto& [name, v] : entry.members) {
      if (name == "by" && v.kind == Node::Kind::String && !v.s.empty()) {
        l.by = v.s;
      } else if (name == "before" && is_tight_value(setting, v)) {
        l.tight_before = true;
      } else {
        // An unknown member, a wrong type, an empty `by` and a `before` that is not the tight
        // value all end here, so nothing in an entry is silently ignored.
        return std::nullopt;
      }
    }
    // An entry must agree with the settings already parsed into `o`. If an action is gated = true
    // while a loosening is recorded for it, the two contradict each other and the file is refused.
    if (l.by.empty() || !loosening_stands(o, setting, l)) return std::nullopt;
    out.insert_or_assign(setting, std::move(l));
  }
  return out;
}

// Carries only the flag. Fields parsed before the failure are dropped with the half-filled
// overlay, so no part of a malformed file takes effect.
Overlay corrupt_overlay() {
  Overlay o;
  o.corrupt = true;
  return o;
}

// Serves two comparisons that must agree on what "the same bytes" means: the parse cache's, and
// the one write_profile_overlay makes against the digest its caller saw.
Digest sha256(std::string_view bytes) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

// Strict on purpose: invalid UTF-8, an unknown key, a wrong type or an unknown value makes the
// whole overlay corrupt rather than falling back to the inherited setting, which could be looser
// than the one meant. Missing keys are fine and mean "inherit". Each optional read has two layers:
// an empty outer result is a malformed value, an empty inner one an absent key.
Overlay parse_overlay_text(std::string_view text, std::string_view profile_id) {
  using common::record::Fields;
  if (!common::is_valid_utf8(text)) return corrupt_overlay();
  auto root = common::record::parse_toml(text);
  if (!root) return corrupt_overlay();
  auto fields = Fields::open(*root,
                             {"schema_version", "profile_id", "mode", "provider", "remote_write",
                              "allow_desktop_for_intense", "actions", "loosened"},
                             common::record::UnknownKeys::Refuse);
  if (!fields) return corrupt_overlay();
  Overlay o;
  auto schema = fields->opt_int("schema_version", 0, 4294967295LL, "u32");
  // A file without schema_version is accepted; one that states a version must state 1.
  if (!schema || (*schema && **schema != 1)) return corrupt_overlay();
  auto id = fields->opt_string("profile_id");
  // A stated profile_id must match the id the file was looked up by, so an overlay copied or
  // renamed to another profile's file name is refused instead of being applied there.
  if (!id || (*id && **id != profile_id)) return corrupt_overlay();
  auto mode = fields->opt_string("mode");
  if (!mode) return corrupt_overlay();
  if (*mode) {
    o.mode = parse_level(**mode);
    if (!o.mode) return corrupt_overlay();
  }
  auto provider = fields->opt_string("provider");
  if (!provider) return corrupt_overlay();
  if (*provider) {
    o.provider = parse_provider_kind(**provider);
    if (!o.provider) return corrupt_overlay();
  }
  auto remote = fields->opt_string("remote_write");
  if (!remote) return corrupt_overlay();
  if (*remote) {
    o.remote_write = parse_remote_write(**remote);
    if (!o.remote_write) return corrupt_overlay();
  }
  auto desktop = fields->opt_bool("allow_desktop_for_intense");
  if (!desktop) return corrupt_overlay();
  o.allow_desktop_for_intense = *desktop;
  if (const Node* actions = fields->get("actions")) {
    auto map = overlay_actions_from_table(*actions, &o.given_for);
    if (!map) return corrupt_overlay();
    o.actions = std::move(*map);
  }
  // Has to come after the remote write, desktop and action settings, because loosenings_from_table
  // checks each entry against the values already in `o`.
  if (const Node* loosened = fields->get("loosened")) {
    auto map = loosenings_from_table(*loosened, o);
    if (!map) return corrupt_overlay();
    o.loosened = std::move(*map);
  }
  return o;
}

namespace {

// The last parse of each overlay file, keyed by its path: reused without a
// read while the file's identity is unchanged, and without a parse while its
// bytes are.
class OverlayParseCache {
 public:
  // A hit needs no file read. An entry whose identity no longer matches is left in place, since
  // parse may still find that the bytes are the same.
  std::optional<Overlay> lookup(const fs::path& path, const common::FileIdentity& identity) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path.string());
    if (it == entries_.end() || !common::file_unchanged(it->second.identity, identity)) return std::nullopt;
    return it->second.overlay;
  }

  // Second chance after a failed lookup: if the bytes hash to the stored digest, for instance
  // after the file was rewritten with the same content, the old parse is kept and only its
  // identity is renewed, so the next lookup hits. Hashing and parsing run outside the lock; two
  // threads may then parse the same file at once, and the later insert replaces the earlier.
  Overlay parse(const fs::path& path, const common::FileIdentity& identity, std::string_view bytes,
                std::string_view profile_id) {
    const Digest digest = sha256(bytes);
    const std::string key = path.string();
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.digest == digest) {
        it->second.identity = identity;
        return it->second.overlay;
      }
    }
    Overlay o = parse_overlay_text(bytes, profile_id);
    std::lock_guard lock(mu_);
    // A plain bound on memory: at 256 entries the whole cache is emptied, and overlays still in
    // use are parsed again on their next load. Nothing but time is lost.
    if (entries_.size() >= 256) entries_.clear();
    entries_.insert_or_assign(key, Entry{digest, identity, o});
    return o;
  }

 private:
  struct Entry {
    Digest digest;
    // Taking it first matters: if the file changes between look and read, the stored identity is
    // the older one, the next lookup misses, and the file is read again. Taken afterwards, it
    // could vouch for bytes that were never read.
    common::FileIdentity identity;  // taken before the read that gave `digest`
    Overlay overlay;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// One cache for the process, built on first use. Its entries are keyed by the full path, so
// different config directories do not collide.
OverlayParseCache& overlay_parse_cache() {
  static OverlayParseCache cache;
  return cache;
}

}  // namespace

Overlay load_profile_overlay(const fs::path& config_dir, std::string_view profile_id) {
  change_watch::Look look;
  return load_profile_overlay(config_dir, profile_id, look);
}

namespace {

// The overlay at `path`, the file of `profile_id` (a checked id), whose
// identity is `identity`.
Overlay load_overlay_known(const fs::path& path, std::string_view profile_id, const common::FileIdentity& identity) {
  if (identity.absent()) return Overlay{};
  if (auto hit = overlay_parse_cache().lookup(path, identity)) return std::move(*hit);
  auto bytes = common::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return Overlay{};
    return corrupt_overlay();
  }
  return overlay_parse_cache().parse(path, identity, *bytes, profile_id);
}

Overlay load_overlay_at(const fs::path& path, std::string_view profile_id, change_watch::Look& look) {
  return load_overlay_known(path, profile_id, look.identity(path));
}

}  // namespace

// An id that fails the check gives a corrupt overlay rather than an empty one, so a bad id ends in
// the strict policy and not in the inherited one. The result is what the file says; whether its
// loosenings still count is for overlay_in_force to decide.
Overlay load_profile_overlay(const fs::path& config_dir, std::string_view profile_id, change_watch::Look& look) {
  if (!overlay_profile_id_ok(profile_id)) return corrupt_overlay();
  return load_overlay_at(overlay_path(config_dir, profile_id), profile_id, look);
}

// Remembers the path of the last profile asked for. The shared pointer keeps a caller's path alive
// while another thread, asking for a different profile, replaces the member.
std::shared_ptr<const fs::path> PolicyCache::overlay_path_of(std::string_view profile_id) {
  std::lock_guard lock(overlay_mu_);
  if (!overlay_path_ || overlay_id_ != profile_id) {
    overlay_path_ = std::make_shared<const fs::path>(overlay_path(config_dir_, profile_id));
    overlay_id_ = std::string(profile_id);
  }
  return overlay_path_;
}

// Holds a single merge, not one per profile, so alternating between two profiles misses each time.
// The answer stands only while the profile id, the base policy and the overlay file's identity are
// all unchanged.
std::optional<EffectivePolicy> PolicyCache::merged_for(std::string_view profile_id, const EffectivePolicy& base,
                                                       const common::FileIdentity& overlay) {
  std::lock_guard lock(merged_mu_);
  if (!merged_ || merged_->profile_id != profile_id || merged_->base != base ||
      !common::file_unchanged(merged_->overlay, overlay))
    return std::nullopt;
  return merged_->merged;
}

// `overlay` must be the identity looked up before the overlay was loaded, for the same reason as
// in the parse cache: a change made in between then shows up as a mismatch on the next call.
void PolicyCache::keep_merged(std::string_view profile_id, const EffectivePolicy& base,
                              const common::FileIdentity& overlay, const EffectivePolicy& merged) {
  std::lock_guard lock(merged_mu_);
  merged_ = Merged{std::string(profile_id), base, overlay, merged};
}

// Lays the overlay's fields over a copy of the base; a field the overlay lacks keeps the base
// value. A corrupt overlay gives the fail-closed policy, built with the base's action rules. A
// base whose posture maps to no level is returned as it is, so an overlay cannot move it.
EffectivePolicy merge_overlay(const EffectivePolicy& base, const Overlay& overlay, const RuleVerifier& verify) {
  if (overlay.corrupt) return fail_closed_policy(base.actions);
  if (!posture_level(base.posture)) return base;
  EffectivePolicy p = base;
  if (overlay.mode) p.posture = posture_of_level(*overlay.mode);
  if (overlay.provider) p.provider = overlay.provider;
  if (overlay.allow_desktop_for_intense) p.allow_desktop_for_intense = *overlay.allow_desktop_for_intense;
  if (!overlay.actions.empty()) {
    // The base's rules are shared and const, so they are copied before rows are replaced. An
    // overlay row replaces the base row of the same key as a whole; members of the old rule do not
    // carry over.
    auto merged = base.actions ? ActionRules(*base.actions) : ActionRules{};
    for (const auto& [key, gated] : overlay.actions) {
      ActionRule rule;
      rule.gated = gated;
      if (auto it = overlay.given_for.find(key); it != overlay.given_for.end()) rule.given_for = it->second;
      // Only a row that frees an action is checked, since a gated row grants nothing. A row that
      // fails is marked and kept, not dropped: dropping it would let the base's row for that key
      // show through. With no verifier, no row is marked.
      if (!gated && verify && !verify(key, rule)) rule.unverified = true;
      merged.insert_or_assign(key, std::move(rule));
    }
    p.actions = std::make_shared<const ActionRules>(std::move(merged));
  }
  return p;
}

EffectivePolicy effective_policy_for_profile(PolicyCache& cache, std::optional<std::string_view> profile_id) {
  change_watch::Look look;
  return effective_policy_for_profile(cache, profile_id, look);
}

// Resolves the policy for one call. No profile, or an id that is blank after trimming, gives the
// install's policy; an id that is present but malformed goes through a corrupt overlay and fails
// closed. One `look` covers both the policy load and the overlay's identity.
EffectivePolicy effective_policy_for_profile(PolicyCache& cache, std::optional<std::string_view> profile_id,
                                             change_watch::Look& look) {
  EffectivePolicy base = cache.load(look);
  if (!profile_id) return base;
  const std::string_view id = common::trim_unicode_ws(*profile_id);
  if (id.empty()) return base;
  if (!overlay_profile_id_ok(id)) return merge_overlay(base, corrupt_overlay(), cache.verifier());
  const auto path = cache.overlay_path_of(id);
  // The merge copies the install's rows and checks each overlay row, so
  // while neither file changed the last merge is the answer.
  const common::FileIdentity identity = look.identity(*path);
  if (auto kept = cache.merged_for(id, base, identity)) return std::move(*kept);
  const Overlay overlay = load_overlay_known(*path, id, identity);
  // Whether a person's loosening stands depends on whom the profile binds
  // now, which the overlay's file does not tell: such an overlay is merged
  // afresh each time.
  if (!overlay.loosened.empty())
    return merge_overlay(base, overlay_in_force(cache.config_dir(), id, overlay), cache.verifier());
  EffectivePolicy merged = merge_overlay(base, overlay, cache.verifier());
  // A corrupt overlay may be a read that failed this time; it is read again.
  if (!overlay.corrupt) cache.keep_merged(id, base, identity, merged);
  return merged;
}

// The order decides: a corrupt overlay means off, whatever the install says; then the profile's
// own value; and only when it has none, the install-wide setting.
RemoteWrite effective_remote_write(const fs::path& config_dir, const Overlay& overlay) {
  if (overlay.corrupt) return RemoteWrite::off;
  if (overlay.remote_write) return *overlay.remote_write;
  return tunnel::propose::remote_write_is_propose(config_dir) ? RemoteWrite::propose : RemoteWrite::off;
}

// Unlike the overload above, this one loads the overlay itself and first drops loosenings that no
// longer hold. A malformed id loads as corrupt and so gives off; a blank one falls through to the
// install-wide setting.
RemoteWrite effective_remote_write(const fs::path& config_dir, std::string_view profile_id) {
  const std::string_view id = common::trim_unicode_ws(profile_id);
  if (id.empty()) return effective_remote_write(config_dir, Overlay{});
  return effective_remote_write(config_dir, overlay_in_force(config_dir, id, load_profile_overlay(config_dir, id)));
}

// ---- editing ---------------------------------------------------------------------------

std::optional<Digest> overlay_file_digest(const fs::path& config_dir, std::string_view profile_id) {
  auto bytes = common::read_whole_file(overlay_path(config_dir, profile_id));
  if (!bytes) return std::nullopt;
  return sha256(*bytes);
}

namespace {

// Clear and set are different requests: clear empties the slot so that the setting is inherited,
// while set stores a value even when it equals the inherited one.
template <typename T, typename F>
void apply_field(std::optional<T>& slot, const FieldEdit<F>& edit) {
  switch (edit.op) {
    case FieldEdit<F>::Op::keep: break;
    case FieldEdit<F>::Op::clear: slot.reset(); break;
    case FieldEdit<F>::Op::set: slot = edit.value; break;
  }
}

std::string toml_quoted(std::string_view text) {
  // Overlay values are names and ids we checked; an id that is not UTF-8
  // cannot reach here (it would not be a valid path component on the way in),
  // but fall back to a lossy form rather than writing an unreadable file.
  if (auto q = common::toml_basic_string(text)) return *q;
  return *common::toml_basic_string(common::utf8_lossy(text));
}

}  // namespace

// Computes the next overlay without touching the disk. A corrupt overlay is edited as if it were
// empty, so the result holds just what the edit sets. Ownership is tracked for remote write, the
// desktop permission and actions; mode and provider have no owner.
Overlay apply_overlay_edit(const Overlay& overlay, const OverlayEdit& edit) {
  Overlay o = overlay.corrupt ? Overlay{} : overlay;
  o.corrupt = false;
  // Who owns each setting the edit names: the edit's person for one it
  // leaves looser than it stood before any person loosened it (a loose value
  // set, or a tight value removed, through the user plane), nobody for any
  // other change, and the operator's for one the operator sets, even to the
  // value it has (it then stays with the profile). A setting a person's edit
  // leaves as it was keeps its owner.
  const auto owner_after = [&](std::string_view setting, bool was_loose, bool was_tight, bool changed) {
    const std::string key(setting);
    if (!edit.person) {
      o.loosened.erase(key);
      return;
    }
    if (!changed) return;
    const auto held = o.loosened.find(key);
    // The operator's loose value stays the operator's.
    if (held == o.loosened.end() && was_loose) return;
    // The tight value to put back is the one that stood before the first
    // loosening, which an earlier one of this setting already recorded.
    const Loosening l{*edit.person, held != o.loosened.end() ? held->second.tight_before : was_tight};
    if (loosening_stands(o, setting, l))
      o.loosened.insert_or_assign(key, l);
    else
      o.loosened.erase(key);
  };
  apply_field(o.mode, edit.mode);
  apply_field(o.provider, edit.provider);
  if (edit.remote_write.op != FieldEdit<RemoteWrite>::Op::keep) {
    const auto before = o.remote_write;
    apply_field(o.remote_write, edit.remote_write);
    owner_after(kRemoteWriteSetting, before == RemoteWrite::propose, before == RemoteWrite::off,
                before != o.remote_write);
  }
  if (edit.allow_desktop_for_intense.op != FieldEdit<bool>::Op::keep) {
    const auto before = o.allow_desktop_for_intense;
    apply_field(o.allow_desktop_for_intense, edit.allow_desktop_for_intense);
    owner_after(kDesktopSetting, before == true, before == false, before != o.allow_desktop_for_intense);
  }
  for (const auto& [key, gated] : edit.actions) {
    // Dropped even if the row stays free, because the recorded subject belonged to the earlier
    // decision. write_profile_overlay fills it in again for the rows this edit frees.
    o.given_for.erase(key);
    const auto it = o.actions.find(key);
    const std::optional<bool> before = it == o.actions.end() ? std::nullopt : std::optional<bool>(it->second);
    if (gated) {
      o.actions.insert_or_assign(key, *gated);
    } else {
      o.actions.erase(key);
    }
    // Here `gated` is the optional after the edit, so clearing a row that did not exist compares
    // nothing with nothing and counts as unchanged.
    owner_after(key, before == false, before == true, before != gated);
  }
  return o;
}

// The inverse of parse_overlay_text: key names, value spellings and table shapes must change in
// both together. The plain keys come first because in TOML a key after a table header belongs to
// that table. The maps are ordered, so equal overlays render to equal bytes and equal digests.
std::string render_overlay_text(std::string_view profile_id, const Overlay& o) {
  std::string text = "schema_version = 1\n";
  text += "profile_id = " + toml_quoted(profile_id) + "\n";
  if (o.mode) text += "mode = " + toml_quoted(level_name(*o.mode)) + "\n";
  if (o.provider) text += "provider = " + toml_quoted(provider_name(*o.provider)) + "\n";
  if (o.remote_write) text += "remote_write = " + toml_quoted(remote_write_name(*o.remote_write)) + "\n";
  if (o.allow_desktop_for_intense)
    text += std::string("allow_desktop_for_intense = ") + (*o.allow_desktop_for_intense ? "true" : "false") + "\n";
  for (const auto& [key, gated] : o.actions) {
    // The key is quoted because it contains a colon, which a bare TOML key may not.
    text += "\n[actions." + toml_quoted(key) + "]\ngated = " + (gated ? "true" : "false") + "\n";
    // Writes given_class and given_plan as a pair, since the reader refuses one without the other.
    if (auto it = o.given_for.find(key); it != o.given_for.end())
      text += "given_class = " + toml_quoted(risk_class_name(it->second.risk)) +
              "\ngiven_plan = " + (it->second.plan_required ? "true" : "false") + "\n";
  }
  for (const auto& [setting, l] : o.loosened) {
    text += "\n[loosened." + toml_quoted(setting) + "]\nby = " + toml_quoted(l.by) + "\n";
    if (l.tight_before)
      text += std::string("before = ") +
              (setting == kDesktopSetting ? "false" : setting == kRemoteWriteSetting ? "\"off\"" : "true") + "\n";
  }
  return text;
}

namespace {

constexpr std::string_view kInvalidId = "invalid profile_id for overlay path";

// One lock covers the overlays of all profiles in this config directory. Its file sits beside the
// overlays directory, not in it, and the private parent directory must exist before the lock file
// can be opened. The caller has to keep the returned lock alive until its write is finished.
std::expected<file_lock::FileLock, std::string> lock_overlays(const fs::path& config_dir) {
  const fs::path dir = config_dir / "approval";
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected("create overlays dir: " + common::IoError::from_code(ec).text());
  auto lock = file_lock::FileLock::acquire(dir / ".overlays.lock");
  if (!lock) return std::unexpected("lock overlays: " + lock.error().text());
  return std::move(*lock);
}

// Writes `next` as the profile's overlay (removes the file when it is empty);
// the caller holds the overlays' lock.
std::expected<fs::path, std::string> write_overlay_locked(const fs::path& config_dir, std::string_view profile_id,
                                                          const Overlay& next);

}  // namespace

// Applies an edit only if the file still has the digest the caller planned against; an empty
// `expected` means the caller found no readable file. On a mismatch nothing is written.
std::expected<fs::path, std::string> write_profile_overlay(const fs::path& config_dir, std::string_view profile_id,
                                                           const OverlayEdit& edit,
                                                           const std::optional<Digest>& expected) {
  if (!overlay_profile_id_ok(profile_id)) return std::unexpected(std::string(kInvalidId));
  const fs::path path = overlay_path(config_dir, profile_id);
  // The digest comparison, the write and the read-back run under one lock, so
  // that no other overlay writer can slip in between them.
  auto lock = lock_overlays(config_dir);
  if (!lock) return std::unexpected(lock.error());
  if (overlay_file_digest(config_dir, profile_id) != expected)
    return std::unexpected("the approval overlay at " + path.string() +
                           " changed since it was read for this command (a concurrent write, or the file was edited "
                           "underneath us) — refusing to overwrite it. Re-run the command to plan against the "
                           "current file.");
  // Starts from the overlay in force, not the raw file, so a loosening whose person no longer
  // holds the profile is taken out of the file for good by the next edit, whatever that edit
  // changes.
  const Overlay current = load_overlay_in_force(config_dir, profile_id);
  Overlay next = apply_overlay_edit(current, edit);
  // What each entry freed by this edit is given for, as the tool is installed now.
  std::optional<std::map<std::string, ToolSubject>> installed;
  for (const auto& [key, gated] : edit.actions) {
    // An empty optional also differs from false, so this skips cleared rows as well as gated ones
    // and leaves only rows being freed.
    if (gated != false) continue;
    // Looked up once, and only if the edit frees something; edits that only tighten do without it.
    if (!installed) installed = installed_subjects(config_dir);
    if (auto it = installed->find(key); it != installed->end()) {
      next.given_for.insert_or_assign(key, it->second);
    } else if (auto was = current.actions.find(key); !current.corrupt && was != current.actions.end() && !was->second) {
      // No tool to record: an entry freed again keeps what it was given for,
      // so it reaches no further than before.
      if (auto g = current.given_for.find(key); g != current.given_for.end()) next.given_for.insert_or_assign(key, g->second);
    }
  }
  return write_overlay_locked(config_dir, profile_id, next);
}

namespace {

// An overlay with nothing in it is stored as no file, and a file already gone counts as success.
// Otherwise the text is written atomically and read back through the normal loader. A failed
// read-back returns an error but leaves the new file in place, so the profile is strict from then
// on, as the message says.
std::expected<fs::path, std::string> write_overlay_locked(const fs::path& config_dir, std::string_view profile_id,
                                                          const Overlay& next) {
  const fs::path path = overlay_path(config_dir, profile_id);
  if (next.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("remove overlay: " + common::last_io_error().text());
    // Announced after the file has changed, so that a later look does not go on reporting the old
    // identity. The write path below and remove_profile_overlay do the same.
    change_watch::changed(path);
    return path;
  }
  const std::string text = render_overlay_text(profile_id, next);
  std::error_code ec;
  common::create_private_dirs(path.parent_path(), ec);
  if (ec) return std::unexpected("create overlays dir: " + common::IoError::from_code(ec).text());
  ::chmod(path.parent_path().c_str(), 0700);
  if (auto w = atomic_file::write_atomic(path, text); !w) return std::unexpected("write overlay: " + w.error().text());
  ::chmod(path.c_str(), 0600);
  change_watch::changed(path);  // its mode too, before it is read back
  if (load_profile_overlay(config_dir, profile_id).corrupt)
    return std::unexpected("the overlay written at " + path.string() +
                           " reads back CORRUPT (this cell is now fail-closed strict until it is repaired or "
                           "cleared)");
  return path;
}

}  // namespace

// Returns a copy in which each loosening whose person satisfies `ends` is undone: the setting goes
// back to its tight value if one stood before, else it is removed and inherited. Example: a freed
// action with tight_before becomes gated = true, one without it loses its row. The loop walks the
// input while erasing from the copy, so its iterators stay valid.
Overlay with_loosenings_ended(const Overlay& overlay, const std::function<bool(std::string_view)>& ends,
                              std::vector<std::string>* ended) {
  Overlay next = overlay;
  for (const auto& [setting, l] : overlay.loosened) {
    if (!ends(l.by)) continue;
    if (ended) ended->push_back(setting);
    next.loosened.erase(setting);
    // The subject was recorded for the freed row; a restored gated row has no use for it, and a
    // removed row must not leave one behind.
    next.given_for.erase(setting);
    if (setting == kDesktopSetting) {
      next.allow_desktop_for_intense = l.tight_before ? std::optional<bool>(false) : std::nullopt;
    } else if (setting == kRemoteWriteSetting) {
      next.remote_write = l.tight_before ? std::optional<RemoteWrite>(RemoteWrite::off) : std::nullopt;
    } else if (l.tight_before) {
      next.actions.insert_or_assign(setting, true);
    } else {
      next.actions.erase(setting);
    }
  }
  return next;
}

// Turns what the file says into what counts now, in memory only. A person's loosening lasts while
// that person holds the profile; a lookup that gives no clear "held" ends it, so doubt falls on
// the tight side.
Overlay overlay_in_force(const fs::path& config_dir, std::string_view profile_id, const Overlay& overlay) {
  if (overlay.loosened.empty()) return overlay;
  // Remembers the answer per person, so someone who owns five loosenings costs one lookup, and
  // their entries are judged alike within this call.
  std::map<std::string, bool, std::less<>> holds;
  return with_loosenings_ended(overlay, [&](std::string_view by) {
    auto it = holds.find(by);
    if (it == holds.end()) {
      const auto hold = identity::profile_hold(config_dir, profile_id, by);
      it = holds.emplace(std::string(by), hold && *hold == identity::ProfileHold::held).first;
    }
    return !it->second;
  });
}

Overlay load_overlay_in_force(const fs::path& config_dir, std::string_view profile_id) {
  return overlay_in_force(config_dir, profile_id, load_profile_overlay(config_dir, profile_id));
}

// Makes the end of loosenings permanent in the file and returns the names of the settings put
// back. With nothing to end, the file is left untouched. A corrupt overlay is an error, because
// reporting "none ended" would claim knowledge of entries that could not be read.
std::expected<std::vector<std::string>, std::string> end_loosenings_if(
    const fs::path& config_dir, std::string_view profile_id, const std::function<bool(std::string_view)>& ends) {
  if (!overlay_profile_id_ok(profile_id)) return std::unexpected(std::string(kInvalidId));
  const fs::path path = overlay_path(config_dir, profile_id);
  // No overlay, nothing to end: neither the lock nor its directory is made.
  if (!common::entry_exists(path)) return std::vector<std::string>{};
  auto lock = lock_overlays(config_dir);
  if (!lock) return std::unexpected(lock.error());
  // Read again under the lock, and raw rather than in force: the in-force view would already have
  // dropped lapsed loosenings, and they would be missing from both the result and the write.
  const Overlay now = load_profile_overlay(config_dir, profile_id);
  if (now.corrupt)
    return std::unexpected("the approval overlay at " + path.string() +
                           " cannot be read, so the loosenings it may hold are not known (repair or clear it: "
                           "`" +
                           command_in(config_dir, "approval overlay clear --profile " + shell_word(profile_id) +
                                                      " --confirm") +
                           "`)");
  std::vector<std::string> ended;
  const Overlay next = with_loosenings_ended(now, ends, &ended);
  if (ended.empty()) return ended;
  if (auto w = write_overlay_locked(config_dir, profile_id, next); !w) return std::unexpected(w.error());
  return ended;
}

// Goes through the overlay files of the directory, deriving the id from the name: "p1.toml" gives
// "p1". A profile that fails does not stop the others, but one failure makes the whole result an
// error. Loosenings ended in other profiles by then stay ended, although the error text does not
// list them; running it again is harmless for those.
std::expected<std::vector<std::string>, std::string> end_loosenings_of(const fs::path& config_dir,
                                                                       std::string_view person) {
  constexpr std::string_view suffix = ".toml";
  std::vector<std::string> ended, failures;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config_dir / "approval" / "overlays", ec)) {
    const std::string name = e.path().filename().string();
    // The size test drops a file named just ".toml", which would give an empty id.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string id = name.substr(0, name.size() - suffix.size());
    if (!overlay_profile_id_ok(id)) continue;
    auto r = end_loosenings_if(config_dir, id, [&](std::string_view by) { return by == person; });
    if (!r) {
      failures.push_back("profile " + id + ": " + r.error());
      continue;
    }
    for (auto& setting : *r) ended.push_back(id + " " + setting);
  }
  if (!failures.empty()) {
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
    return std::unexpected(text);
  }
  return ended;
}

// True when a file was removed, false when there was none. The contents are not parsed, so this
// also clears a corrupt overlay.
std::expected<bool, std::string> remove_profile_overlay(const fs::path& config_dir, std::string_view profile_id) {
  if (!overlay_profile_id_ok(profile_id)) return std::unexpected(std::string(kInvalidId));
  auto lock = lock_overlays(config_dir);
  if (!lock) return std::unexpected(lock.error());
  const fs::path path = overlay_path(config_dir, profile_id);
  if (::unlink(path.c_str()) == 0) {
    change_watch::changed(path);
    return true;
  }
  if (errno == ENOENT) return false;
  return std::unexpected("remove overlay: " + common::last_io_error().text());
}

// ---- posture snapshots and the change classifier ----------------------------------------

PostureSnapshot posture_snapshot(PolicyCache& cache, const Overlay& overlay) {
  PostureSnapshot s;
  s.policy = merge_overlay(cache.load(), overlay, cache.verifier());
  s.remote_write = effective_remote_write(cache.config_dir(), overlay);
  s.overlay_corrupt = overlay.corrupt;
  return s;
}

PostureSnapshot posture_snapshot(PolicyCache& cache, std::optional<std::string_view> profile_id) {
  Overlay overlay;
  if (profile_id) {
    const std::string_view id = common::trim_unicode_ws(*profile_id);
    if (!id.empty()) overlay = load_profile_overlay(cache.config_dir(), id);
  }
  return posture_snapshot(cache, overlay);
}

namespace {

// `tighten_when_true` says which direction is the strict one. For the desktop permission it is
// false, so going from false to true is a loosening; for the corrupt flag it is true, because a
// corrupt overlay means the strict policy.
ChangeClass bool_step(bool current, bool proposed, bool tighten_when_true) {
  if (current == proposed) return ChangeClass::none;
  return (proposed == tighten_when_true) ? ChangeClass::tighten : ChangeClass::loosen;
}

// Nothing means there is no rule for the key, which is a third state beside gated and free. The
// value comes from effective_gated and not from the raw flag, so the classifier compares what a
// rule amounts to.
std::optional<bool> gating_of(const SharedRules& rules, const std::string& key) {
  if (!rules) return std::nullopt;
  auto it = rules->find(key);
  if (it == rules->end()) return std::nullopt;
  return effective_gated(it->second);
}

}  // namespace

// Compares the two snapshots setting by setting and reduces the steps to one class. A single
// loosening decides the result: an edit that gates three actions and frees one is a loosening.
ChangeClass classify_posture_change(const PostureSnapshot& current, const PostureSnapshot& proposed) {
  std::vector<ChangeClass> steps;
  steps.push_back(compare_strength(posture_strength(current.policy.posture, current.policy.provider),
                                   posture_strength(proposed.policy.posture, proposed.policy.provider)));
  steps.push_back(bool_step(current.overlay_corrupt, proposed.overlay_corrupt, true));
  steps.push_back(bool_step(current.policy.allow_desktop_for_intense, proposed.policy.allow_desktop_for_intense,
                            false));
  steps.push_back(bool_step(current.remote_write == RemoteWrite::propose,
                            proposed.remote_write == RemoteWrite::propose, false));
  // The union of both sides' keys, since a rule that exists on one side only is a change too.
  std::set<std::string> keys;
  for (const auto* rules : {current.policy.actions.get(), proposed.policy.actions.get()})
    if (rules)
      for (const auto& [k, r] : *rules) keys.insert(k);
  for (const auto& key : keys) {
    const auto before = gating_of(current.policy.actions, key);
    const auto after = gating_of(proposed.policy.actions, key);
    if (before == after) continue;
    if (after == true) {
      steps.push_back(ChangeClass::tighten);
    } else if (after == false) {
      steps.push_back(ChangeClass::loosen);
    } else {
      // The rule is gone. Removing a gated one takes a restriction away and counts as loosening;
      // removing a free one takes a permission away and counts as tightening.
      steps.push_back(before == true ? ChangeClass::loosen : ChangeClass::tighten);
    }
  }
  bool tighten = false;
  for (auto s : steps) {
    if (s == ChangeClass::loosen) return ChangeClass::loosen;
    if (s == ChangeClass::tighten) tighten = true;
  }
  return tighten ? ChangeClass::tighten : ChangeClass::none;
}

}  // namespace quillmere::host::approval
