#pragma once
// Per-profile approval overlays `approval/overlays/<profile_id>.toml`: sparse
// replacements of single install-policy settings for one profile, their merge
// into the profile's effective policy (a corrupt overlay fails closed), the
// effective `remote_write`, and the editing of overlays under an optimistic
// digest check with the posture-change classifier.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

enum class RemoteWrite { off, propose };
std::string_view remote_write_name(RemoteWrite r);
// Exactly "off" or "propose"; anything else is invalid (nothing).
std::optional<RemoteWrite> parse_remote_write(std::string_view text);

// A setting loosened through the user plane (the person's phone ceremony) is a
// standing approval of that person, not of the profile: `by` names them, and
// `tight_before` says the setting stood at its tight value in the overlay
// before (an action `gated = true`, `allow_desktop_for_intense = false`,
// `remote_write = "off"`), which is put back when the loosening ends; else
// the setting is cleared (inherited again). Removing such a tight value is a
// loosening too: the setting is then absent and its record keeps the value to
// put back. What the operator sets is owned by nobody and stays with the
// profile.
struct Loosening {
  std::string by;
  bool tight_before = false;
  bool operator==(const Loosening&) const = default;
};
// The names of the settings a loosening may own besides action keys (which
// hold a colon).
inline constexpr std::string_view kDesktopSetting = "allow_desktop_for_intense";
inline constexpr std::string_view kRemoteWriteSetting = "remote_write";

struct Overlay {
  std::optional<GatekeepingLevel> mode;
  std::optional<ProviderKind> provider;
  std::optional<RemoteWrite> remote_write;
  std::optional<bool> allow_desktop_for_intense;
  std::map<std::string, bool> actions;  // action key -> gated
  // action key -> what a freeing entry was given for (entries written before
  // entries carried it have none)
  std::map<std::string, ToolSubject> given_for;
  // Setting (an action key, or one of the names above) -> who loosened it
  // through the user plane. Each names a setting the overlay holds loosened.
  std::map<std::string, Loosening, std::less<>> loosened;
  bool corrupt = false;

  bool empty() const {
    return !mode && !provider && !remote_write && !allow_desktop_for_intense && actions.empty() && loosened.empty() &&
           !corrupt;
  }
  bool operator==(const Overlay&) const = default;
};

std::filesystem::path overlay_path(const std::filesystem::path& config_dir, std::string_view profile_id);
// Refuses an empty id, a slash or backslash, two dots in a row, a leading dot.
bool overlay_profile_id_ok(std::string_view profile_id);
// Absent (no file), present, or corrupt (every other problem). Never fails.
// The file's identity is asked of `look` (the request's, see
// host/change_watch), or of a look of its own.
Overlay load_profile_overlay(const std::filesystem::path& config_dir, std::string_view profile_id,
                             change_watch::Look& look);
Overlay load_profile_overlay(const std::filesystem::path& config_dir, std::string_view profile_id);
// The overlay in `text` for `profile_id` (the file's checks after the read).
Overlay parse_overlay_text(std::string_view text, std::string_view profile_id);
// The action map of an overlay's `actions` table; nothing when an entry is
// malformed. `given_for`, when given, receives the entries' subjects.
std::optional<std::map<std::string, bool>> overlay_actions_from_table(
    const common::record::Node& table, std::map<std::string, ToolSubject>* given_for = nullptr);

// `overlay` with the loosenings whose person `ends` answers true for put back
// as they stood before (their names added to `ended` when given).
Overlay with_loosenings_ended(const Overlay& overlay, const std::function<bool(std::string_view person)>& ends,
                              std::vector<std::string>* ended = nullptr);
// The overlay as it is in force: a person's loosening stands only while they
// hold the profile (it binds them, and no release is owed them), so that one
// left behind by a release that did not run (a kill, a store that could not
// be written) approves nothing for whoever holds the profile after them.
Overlay overlay_in_force(const std::filesystem::path& config_dir, std::string_view profile_id, const Overlay& overlay);
// The profile's overlay file read, as it is in force. Every edit is made to
// this and judged against it: a loosening no longer in force is the tight
// value it replaced, so removing it is no tightening.
Overlay load_overlay_in_force(const std::filesystem::path& config_dir, std::string_view profile_id);

// The profile's effective policy: the install policy with the overlay merged;
// a corrupt overlay gives fail-closed strict keeping the install rows; the
// overlay is ignored when the install posture is not a configured level.
// Every file is asked of one look: `look`, or one of its own.
EffectivePolicy effective_policy_for_profile(PolicyCache& cache, std::optional<std::string_view> profile_id,
                                             change_watch::Look& look);
EffectivePolicy effective_policy_for_profile(PolicyCache& cache, std::optional<std::string_view> profile_id);
// The merge itself, for a base policy and an already read overlay.
EffectivePolicy merge_overlay(const EffectivePolicy& base, const Overlay& overlay, const RuleVerifier& verify);

// Corrupt overlay: off; else the overlay's value; else the install-wide value.
RemoteWrite effective_remote_write(const std::filesystem::path& config_dir, const Overlay& overlay);
RemoteWrite effective_remote_write(const std::filesystem::path& config_dir, std::string_view profile_id);

// ---- editing ---------------------------------------------------------------------------

// One field of an edit: keep it, clear it (inherit), or set it.
template <typename T>
struct FieldEdit {
  enum class Op { keep, clear, set };
  Op op = Op::keep;
  T value{};
  static FieldEdit keep() { return {}; }
  static FieldEdit clear() { return {Op::clear, T{}}; }
  static FieldEdit set(T v) { return {Op::set, std::move(v)}; }
};

struct OverlayEdit {
  FieldEdit<GatekeepingLevel> mode;
  FieldEdit<ProviderKind> provider;
  FieldEdit<RemoteWrite> remote_write;
  FieldEdit<bool> allow_desktop_for_intense;
  // action key -> gated value to set, or nothing to remove the entry.
  std::map<std::string, std::optional<bool>> actions;
  // The person making the edit through the user plane: each setting it
  // loosens is recorded as theirs. A tightening takes a setting back from its
  // owner, and so does any setting the operator's edit names (nothing here).
  std::optional<std::string> person;
};

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the overlay file's bytes; nothing when it cannot be read.
std::optional<Digest> overlay_file_digest(const std::filesystem::path& config_dir, std::string_view profile_id);
// The edited overlay (a corrupt one is edited from empty); never corrupt.
Overlay apply_overlay_edit(const Overlay& overlay, const OverlayEdit& edit);
// The overlay's file text as the writer renders it.
std::string render_overlay_text(std::string_view profile_id, const Overlay& overlay);
// Applies the edit to the overlay in force and writes the result, under
// `approval/.overlays.lock`, refusing when the file's digest differs from
// `expected`. Each entry the edit frees records the subject of the installed
// tool it frees (none when no installed plugin declares it). Returns the path.
std::expected<std::filesystem::path, std::string> write_profile_overlay(const std::filesystem::path& config_dir,
                                                                        std::string_view profile_id,
                                                                        const OverlayEdit& edit,
                                                                        const std::optional<Digest>& expected);
// Ends the user-plane loosenings of the profile's overlay whose person `ends`
// answers true for, under the overlays' lock: each setting goes back to what
// stood before it. The settings ended, in order; nothing is created when there
// is no overlay. An overlay that cannot be read is a failure (what it holds
// is not known), as is one that cannot be written.
std::expected<std::vector<std::string>, std::string> end_loosenings_if(
    const std::filesystem::path& config_dir, std::string_view profile_id,
    const std::function<bool(std::string_view person)>& ends);
// The same for every profile's overlay, ending `person`'s loosenings (a
// person deleted). Each failure is one line naming the profile.
std::expected<std::vector<std::string>, std::string> end_loosenings_of(const std::filesystem::path& config_dir,
                                                                       std::string_view person);
// True when a file was removed, false when there was none.
std::expected<bool, std::string> remove_profile_overlay(const std::filesystem::path& config_dir,
                                                        std::string_view profile_id);

// ---- posture snapshots and the change classifier ----------------------------------------

struct PostureSnapshot {
  EffectivePolicy policy;
  RemoteWrite remote_write = RemoteWrite::off;
  bool overlay_corrupt = false;
};

// The snapshot of a profile with a given overlay (the file's, or an edited one).
PostureSnapshot posture_snapshot(PolicyCache& cache, const Overlay& overlay);
// The snapshot of a profile as its files stand now (no profile: install-wide).
PostureSnapshot posture_snapshot(PolicyCache& cache, std::optional<std::string_view> profile_id);

ChangeClass classify_posture_change(const PostureSnapshot& current, const PostureSnapshot& proposed);

}  // namespace quillmere::host::approval
