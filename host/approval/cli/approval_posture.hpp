#pragma once
// What the approval commands share: their two output sinks and the
// conventions of printing to them, and the posture helpers of every command
// that changes the approval posture (effective posture and its JSON form, the
// native confirmation of a loosening, the journal line of a transition, the
// profile check of an overlay write, the rows a rewrite would drop).
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval::cli {

// The exit status of a command, or the failed write to one of its sinks.
using RunResult = std::expected<int, common::IoError>;

// `out` for results, `err` for refusals, failures and warnings. Either may be
// an in-memory stream.
struct Sinks {
  std::ostream& out;
  std::ostream& err;
};

// Flushes both sinks: the failure of any earlier write, else `status`.
RunResult finish(Sinks& sinks, int status);
// Flushes both sinks and returns `status` whether or not the writes reached
// them: for commands whose outcome does not depend on their output.
RunResult finish_ignoring_output(Sinks& sinks, int status);
// True while no write to either sink has failed.
bool sinks_ok(const Sinks& sinks);

// An optional argument as the optional view the approval library takes.
inline std::optional<std::string_view> view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// One compact line of JSON (object members sorted at every depth) and "\n".
std::string json_line(const boost::json::value& value);
// {"error": cls, "message": message, "status": "error"}.
boost::json::object error_object(std::string_view cls, std::string_view message);

// The value between double quotes with quotes, backslashes and control
// characters escaped, as refusals echo values typed on the command line.
std::string quote_arg(std::string_view value);

// The current UTC time as RFC 3339 text with whole seconds ("2026-01-31T08:05:09Z").
std::string now_seconds_text();

// Every error class the approval commands report besides those of the
// approval core (confirm_unavailable, the policy writer's classes).
inline constexpr std::string_view kApprovalCliErrorClasses[] = {
    "provider_unavailable", "write_failed",     "confirm_refused",     "unknown_profile",
    "not_configured",       "approval_off",     "policy_unparseable",  "invalid_key",
    "forbidden_action",     "plan_io",          "loosen_needs_confirm", "spool_unreadable",
    "invalid_id",           "not_pending",      "corrupt_request",     "spool_io_error",
    "invalid_limit",        "invalid_identity_filter", "identity_filter",
    "invalid_provider",     "rng",              "not_profile_holder", "identity_store_error",
};

// ---- postures ------------------------------------------------------------------

using EffectivePosture = approval::PostureSnapshot;

// The install posture (no profile), or one profile's with its overlay from
// disk or with `edited` in its place.
EffectivePosture effective_posture(approval::PolicyCache& source, std::optional<std::string_view> profile,
                                   const approval::Overlay* edited = nullptr);
boost::json::object posture_json(const EffectivePosture& posture);
// The mode and provider names a text line shows: "-" outside state C and for
// no provider.
std::string posture_mode_text(const EffectivePosture& posture);
std::string posture_provider_text(const EffectivePosture& posture);

// ---- confirmation of a loosening -------------------------------------------------

// Proceed, or stop with an exit status (the refusal has been reported).
struct Confirmation {
  std::optional<int> stop;
  std::optional<std::string> ceremony;  // "os_biometric", "manage_client", or none
};

// Runs the native confirmation with the biometric helper (120 seconds), or
// accepts a verified manage-plane child. Unavailable with `recovery` lets the
// change through without a ceremony (a warning in text mode).
// What makes a loosening on a build whose native prompt is unavailable: the
// same command run by an operator client of the manage plane, as its exec
// allowlist takes it (with --confirm and --json).
std::string loosen_through_manage_plane_text();

Confirmation confirm_posture_loosening(const std::filesystem::path& helper, std::string_view purpose,
                                       std::string_view prompt, bool recovery, bool json, Sinks& sinks);

// Appends the posture transition to the gating journal; a failed append is a
// warning on `err`.
void journal_posture_transition(const std::filesystem::path& config_dir, std::optional<std::string_view> profile,
                                std::string_view op, approval::ChangeClass change_class,
                                const std::optional<std::string>& ceremony, const EffectivePosture& before,
                                const EffectivePosture& after, Sinks& sinks);

// A slug [a-z0-9][a-z0-9-]{0,31}.
bool profile_slug_ok(std::string_view id);
// Nothing to proceed, or the exit status (2) after the refusal was reported.
std::optional<int> check_overlay_profile(const std::filesystem::path& config_dir, std::string_view profile,
                                         bool json, Sinks& sinks);
int refuse_unknown_profile(bool json, std::string_view message, Sinks& sinks);

// The previous text of approval.toml does not parse as a policy and holds
// "[actions": a rewrite loses its per-action rows.
bool detect_dropped_override_rows(std::string_view previous_text);

}  // namespace quillmere::host::cli
