#pragma once
// The approval policy writer: every change of approval.toml by the approval
// commands (posture, Desktop-for-INTENSE toggle, per-action rows) is an
// in-place edit that keeps comments and layout, written atomically and read
// back. Posture and row edits are planned (digest, change class, no-op) and
// then committed; a commit refuses with Conflict when the file changed since
// the plan. The digest check, the write and the read-back of a commit, and the
// whole read-edit-write of the toggle, run under an exclusive lock on
// `.approval.toml.lock` beside the file, so no writer undoes another's change.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/approval/configured_marker.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval::policy_writer {

using Digest = std::array<unsigned char, 32>;

struct PostureIntent {
  enum class Kind { set, off, unconfigure };
  Kind kind = Kind::set;
  GatekeepingLevel level = GatekeepingLevel::strict;
  static PostureIntent set(GatekeepingLevel l) { return {Kind::set, l}; }
  static PostureIntent off() { return {Kind::off, GatekeepingLevel::strict}; }
  static PostureIntent unconfigure() { return {Kind::unconfigure, GatekeepingLevel::strict}; }
  // 0..2 the level, 3 off, 4 unconfigure.
  int code() const;
};

struct PostureEditPlan {
  std::filesystem::path path;
  PostureIntent intent;
  std::optional<ProviderKind> provider;
  Posture current_posture = Posture::unconfigured;
  std::optional<ProviderKind> current_provider;
  bool no_op = false;
  std::optional<Digest> digest;
  ChangeClass change_class = ChangeClass::none;
};

struct PostureEditOutcome {
  bool sentinel_cleared = false;
  bool no_op = false;
  std::optional<SentinelBacking> backing;
  ChangeClass change_class = ChangeClass::none;
  Posture new_posture = Posture::unconfigured;
  std::optional<ProviderKind> provider;
};

struct OverrideRequest {
  std::string plugin;
  std::string action;
  std::string set_at;  // RFC 3339 with whole seconds and "Z"
  std::optional<std::string> ceremony;
  std::optional<bool> gated;  // nothing: clear the row
  // What a freeing row is given for: the installed tool's subject, filled in
  // by the plan (nothing when no installed plugin declares the action).
  std::optional<ToolSubject> given_for;
};

struct OverrideEditPlan {
  std::filesystem::path path;
  OverrideRequest request;
  std::optional<ActionRule> current;
  bool no_op = false;
  std::optional<Digest> digest;
  ChangeClass change_class = ChangeClass::none;
};

struct OverrideOutcome {
  std::string key;
  bool no_op = false;
  ChangeClass change_class = ChangeClass::none;
  std::optional<bool> requested;
  std::optional<bool> previous;
};

struct PolicyWriteError {
  // LockUnusable: the lock beside the file (`path`) cannot be opened or
  // taken (a FIFO, directory or link in its place); its class is Io's.
  enum class Kind { Conflict, Io, VerifyFailed, Sentinel, LockUnusable };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  common::IoError io;
  SentinelError sentinel;
  std::string text() const;
  std::string_view class_name() const;
};

// The lock that every writer of the policy file `path` takes.
std::filesystem::path lock_path(const std::filesystem::path& path);
// What is wrong with the policy's lock `lock` when it cannot be used, and
// what to do: it names the lock, not the policy file.
std::string lock_unusable_detail(const std::filesystem::path& lock, const common::IoError& why);

// Absent (no file), or the SHA-256 of its bytes; any other read failure is an error.
std::expected<std::optional<Digest>, common::IoError> policy_digest(const std::filesystem::path& path);
// Unconfigure renders nothing; Set and Off render the edited document (a
// missing or unparsable one is started afresh).
std::optional<std::string> render_posture(const std::optional<std::string>& existing, PostureIntent intent,
                                          std::optional<ProviderKind> provider);
std::optional<ActionRule> read_action_rule(const std::filesystem::path& path, std::string_view key);

std::expected<PostureEditPlan, common::IoError> plan_posture_edit(const std::filesystem::path& path,
                                                                  PostureIntent intent,
                                                                  std::optional<ProviderKind> provider,
                                                                  Posture current_posture,
                                                                  std::optional<ProviderKind> current_provider);
// `placed` runs once the new policy file is in place and before the sentinel
// is recorded or cleared in the keychain: a process stopped while the keychain
// answers slowly has already done what `placed` does (the journal line).
std::expected<PostureEditOutcome, PolicyWriteError> commit_posture_edit(const PostureEditPlan& plan,
                                                                        const ConfiguredMarker& sentinel,
                                                                        const std::function<void()>& placed = {});
std::expected<void, PolicyWriteError> set_desktop_for_intense(const std::filesystem::path& path, bool value);
std::expected<OverrideEditPlan, common::IoError> plan_action_overrides(const std::filesystem::path& path,
                                                                       const OverrideRequest& request);
std::expected<OverrideOutcome, PolicyWriteError> write_action_rules(const OverrideEditPlan& plan);

// The row text the writer emits for a set: `[actions."<key>"]` with gated,
// window_eligible (kept), set_at, ceremony and what a freeing row is given for.
std::string row_table_text(std::string_view key, bool gated, std::optional<bool> window_eligible,
                           std::string_view set_at, const std::optional<std::string>& ceremony,
                           const std::optional<ToolSubject>& given_for = std::nullopt);

}  // namespace quillmere::host::approval::policy_writer
