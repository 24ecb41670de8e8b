/*
 * Runs a harmless approval request through one provider and turns whatever happens into a message,
 * outcome words and an exit status. The provider name is parsed first, the matching provider is
 * built, and its preflight must pass before a nonce is drawn and the payload is filled in. Text
 * mode then prints instructions, since the request that follows waits for a person. The result
 * passes through `outcome_of` to `report`, which also handles the cases where the provider is
 * unavailable. An unknown provider name and a failed nonce draw are reported separately, as error
 * objects in JSON mode.
 */
#include "host/approval/cli/approval_test.hpp"

#include <algorithm>
#include <memory>
#include <ostream>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/approval/mobile_provider.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/spool.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/profile/profile.hpp"
#include "host/settings.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using approval::ProviderKind;

// Bounds in seconds for the requested timeout; a value outside them is moved to the nearer bound,
// not refused.
constexpr std::uint64_t kMinTimeoutSecs = 5;
constexpr std::uint64_t kMaxTimeoutSecs = 90;

// How one run ended: its message, the outcome object's words and the exit status.
struct Outcome {
  std::string message;
  std::string_view outcome;
  // Coarser than `outcome`: "approved" and "denied" both have the status "ok".
  std::string_view status;
  // Stays true when the ceremony began and then failed or timed out; it becomes false when the
  // test could not start.
  bool available = true;
  bool to_out = false;  // text mode: standard output (a completed ceremony) or the error stream
  int exit = 1;
};

// JSON goes to standard output for failures as well, so a caller reads one stream and tells the
// cases apart by the fields. The exit status is the same in both modes.
RunResult report(const Outcome& o, std::string_view kind, bool json, Sinks& sinks) {
  if (json) {
    sinks.out << json_line(json::object{{"availability", o.available ? "available" : "unavailable"},
                                        {"message", o.message},
                                        {"outcome", o.outcome},
                                        {"provider", kind},
                                        {"status", o.status}});
  } else {
    // A refusal's detail can carry what the phone sent: escaped on the terminal.
    (o.to_out ? sinks.out : sinks.err) << common::escape_for_terminal(o.message) << "\n";
  }
  return finish(sinks, o.exit);
}

// For a provider that cannot start the ceremony; `outcome_of` reuses it and sets `available` back
// to true.
Outcome unavailable(std::string message) {
  return Outcome{std::move(message), "unavailable", "unavailable", false, false, 1};
}

// Any verdict gives exit status 0 and any error gives 1. `timeout` must be the clamped value,
// since the messages quote it as the time that was waited.
Outcome outcome_of(const approval::ProviderResult& result, ProviderKind kind, std::uint64_t timeout) {
  const std::string name(approval::provider_name(kind));
  const bool mobile = kind == ProviderKind::mobile_app;
  if (result) {
    // Only the decision counts: a denial proves the method works as well.
    if (result->decision == approval::Decision::denied)
      return Outcome{"Provider '" + name + "' completed the ceremony — you denied the smoke test (method works).",
                     "denied", "ok", true, true, 0};
    return Outcome{"Provider '" + name + "' accepted the smoke test (approved).", "approved", "ok", true, true, 0};
  }
  const approval::ProviderError& e = result.error();
  using Kind = approval::ProviderError::Kind;
  switch (e.kind) {
    case Kind::Unavailable: {
      Outcome o = unavailable("Provider '" + name + "' became unavailable mid-test: " + e.detail);
      // A request is made only after preflight passed, so the provider was available at the start.
      // The JSON therefore says "available" beside an outcome and status of "unavailable".
      o.available = true;
      return o;
    }
    case Kind::Failed:
      if (mobile)
        return Outcome{"Provider 'mobile_app': the phone DID answer and the host REFUSED its verdict (" + e.detail +
                           "). Pairing and connectivity are working, so do not re-pair. Match that error class "
                           "against the `quillmere approval app-serve` log for this request_id.",
                       "failed", "error", true, false, 1};
      return Outcome{"Provider '" + name + "' failed: " + e.detail, "failed", "error", true, false, 1};
    case Kind::FramingViolation:
      return Outcome{"Provider '" + name + "' failed: " + e.text(), "failed", "error", true, false, 1};
    case Kind::Expired:
      // The phone gets its own text because the general advice about an installed helper does not
      // apply to it.
      if (mobile)
        return Outcome{"Provider 'mobile_app' received no verdict within " + std::to_string(timeout) +
                           "s: the phone never submitted an answer. Check that `" +
                           program_command("approval app-serve") +
                           "` is running and reachable from the phone, that a device is enrolled for this profile, "
                           "and that the request appeared in the app. There is no helper binary for this provider.",
                       "timeout", "timeout", true, false, 1};
      return Outcome{"Provider '" + name + "' did not complete within " + std::to_string(timeout) +
                         "s (timeout). Try again or check the helper is installed.",
                     "timeout", "timeout", true, false, 1};
  }
  // Catches an error kind that no case above returns for, so that it still ends as a failure with
  // exit status 1.
  return Outcome{"Provider '" + name + "' failed: " + e.text(), "failed", "error", true, false, 1};
}

// `spool`: the terminal spool the test request waits in.
std::string intro(ProviderKind kind, const fs::path& spool) {
  switch (kind) {
    case ProviderKind::cli_confirm:
      // `spool` is `<config>/approvals`, so its parent is the configuration directory that the
      // suggested command has to use.
      return "Testing terminal confirm — in another terminal run:\n  " + quillmere::host::command_in(spool.parent_path(), "approvals") +
             "\n  then approve or deny the SMOKE TEST request.\n";
    case ProviderKind::app_dialog: return "Testing Quillmere UI approval dialog…\n";
    case ProviderKind::os_biometric: return "Testing biometrics (Touch ID / Windows Hello)…\n";
    case ProviderKind::mobile_app:
      return "Testing mobile_app — pair a device and keep `approval app-serve` running;\n  smoke test needs an "
             "enrolled device for the active profile.\n";
  }
  return "";
}

// The profile whose phones answer a `mobile_app` test: the trimmed option,
// else `default_profile` of settings.toml exactly as stored.
std::optional<std::string> mobile_profile(const ApprovalTestArgs& args, const fs::path& config_dir) {
  // A blank option counts as not given: " work " selects "work", while "   " falls back to the
  // settings.
  if (args.profile) {
    const std::string_view trimmed = common::trim_unicode_ws(*args.profile);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Settings that fail to load are treated like settings without a default: the caller gets
  // nothing and asks for --profile.
  auto settings = settings::load_settings(config_dir);
  if (settings && settings->default_profile) return settings->default_profile;
  return std::nullopt;
}

}  // namespace

// The order matters: nothing is shown or requested until the provider is known, its profile is
// accepted and preflight has passed. Exit status 2 is for an unknown provider name; later failures
// give 1.
RunResult run_approval_test(const ApprovalTestArgs& args, const fs::path& config_dir, const fs::path& biometric_helper,
                            Sinks& sinks) {
  const auto kind = approval::parse_provider_kind(common::trim_unicode_ws(args.provider));
  if (!kind) {
    const std::string message =
        "Unknown provider " + args.provider + ". Valid: cli_confirm, app_dialog, os_biometric, mobile_app.";
    if (args.json)
      sinks.out << json_line(error_object("invalid_provider", message));
    else
      sinks.err << message << "\n";
    return finish(sinks, 2);
  }
  const std::string_view name = approval::provider_name(*kind);

  std::unique_ptr<approval::ApprovalProvider> provider;
  const fs::path spool = config_dir / "approvals";
  switch (*kind) {
    // Both kinds wait on the same spool directory, and the kind passed in tells the provider which
    // of them it serves.
    case ProviderKind::cli_confirm:
    case ProviderKind::app_dialog:
      provider = std::make_unique<approval::SpoolProvider>(*kind, spool, std::chrono::milliseconds(50));
      break;
    case ProviderKind::os_biometric: provider = std::make_unique<approval::HelperProvider>(biometric_helper); break;
    case ProviderKind::mobile_app: {
      auto profile = mobile_profile(args, config_dir);
      // Without a profile there is no phone to address, so the test ends here before a provider is
      // built.
      if (!profile)
        return report(unavailable("mobile_app test needs a profile: pass --profile <id> (`" +
                                  command_in(config_dir, "profile list") +
                                  "` shows the profiles) and pair the iPhone to that same profile."),
                      name, args.json, sinks);
      // A profile given to a person answers through that person's phones, as
      // a call served under it would: one whose person is gone (deleted,
      // created again under the id, an agent owned by nobody) acts for
      // nobody, and the test says so, as `serve` refuses it, rather than
      // name whoever holds the id now.
      // A profile that is there but cannot be read is refused likewise, as
      // `serve` refuses it: who it acts for is not known. One that does not
      // exist is left to the phone's preflight, which names it.
      const auto refused = [&](const std::string& why) {
        return report(unavailable("Provider 'mobile_app' is unavailable: " + why + "."), name, args.json, sinks);
      };
      // Migration is switched off, so a smoke test does not set off a change to the stored
      // profiles.
      auto profiles = profile::ProfileStore::open(config_dir, /*run_migration=*/false);
      if (!profiles) return refused(profiles.error().text());
      auto loaded = profiles->load(*profile);
      // Only a missing profile or an invalid slug passes this test; any other load error ends the
      // run. With either of those two, `loaded` holds no profile, so the check below is skipped
      // too.
      if (!loaded && loaded.error().kind != profile::ProfileError::Kind::NotFound &&
          loaded.error().kind != profile::ProfileError::Kind::InvalidSlug)
        return refused(loaded.error().text());
      if (loaded)
        if (auto runnable = profile::check_runnable_for_operator(*loaded, config_dir); !runnable)
          return refused(runnable.error().text());
      provider = std::make_unique<approval::MobileProvider>(config_dir, *profile);
      break;
    }
  }

  // Checked before the instructions are printed, so nobody is told to go and approve a request
  // that cannot be made.
  if (auto ready = provider->preflight(); !ready)
    return report(unavailable("Provider '" + std::string(name) + "' is unavailable: " + ready.error()), name,
                  args.json, sinks);

  auto nonce = approval::draw_nonce();
  if (!nonce) {
    constexpr std::string_view kNoNonce = "Could not mint a random nonce for the smoke test.";
    if (args.json)
      sinks.out << json_line(error_object("rng", kNoNonce));
    else
      sinks.err << kNoNonce << "\n";
    return finish(sinks, 1);
  }

  const auto now = static_cast<std::int64_t>(clock::unix_now());
  // The one value used for the payload's expiry, the deadline and the timeout message, so the
  // three agree. A request for 2 seconds becomes 5, and 600 becomes 90.
  const std::uint64_t timeout = std::clamp(args.timeout_secs, kMinTimeoutSecs, kMaxTimeoutSecs);
  approval::payload::RenderPayload payload;
  payload.nonce = std::move(*nonce);
  payload.plugin = "quillmere";
  payload.action = "approval_smoke_test";
  payload.risk_class = "WRITE";
  payload.summary = "SMOKE TEST — not a real action. Provider: " + std::string(name) +
                    ". Approve to verify this method works; deny to cancel.";
  payload.params_preview = "(smoke test — no parameters)";
  // The hash of an empty JSON object in canonical form, in keeping with a request that has no
  // parameters.
  payload.params_hash = common::canonical::sha256_hex(common::canonical::to_canonical_json(json::object{}));
  // Wall-clock seconds, because the payload carries this moment as data: at 1000 with a timeout of
  // 60 it is 1060.
  payload.expires_at = now + static_cast<std::int64_t>(timeout);
  // Rendered once every field is set; a field changed after this line would make `payload` and
  // `canonical` disagree in the request below.
  const std::string canonical = approval::payload::render_payload_canonical(payload);
  // The local wait uses the steady clock, so setting the system time does not lengthen or shorten
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);

  // JSON mode skips the instructions to keep the output a single object. The flush is needed
  // because `request` may wait for the whole timeout, and the reader must see what to do before
  // then. If the output has failed, the run stops rather than wait for someone who was never told.
  if (!args.json) {
    sinks.out << intro(*kind, spool);
    sinks.out.flush();
    if (!sinks_ok(sinks)) return finish(sinks, 1);
  }
  const approval::ProviderResult result = provider->request(payload, canonical, deadline);
  return report(outcome_of(result, *kind, timeout), name, args.json, sinks);
}

}  // namespace quillmere::host::cli
