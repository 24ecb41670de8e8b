/*
 * Turns postures, refusals and confirmations into the output, exit statuses and journal records
 * that approval commands share. A posture change takes a snapshot before and after, asks for
 * confirmation when it loosens gating, and hands both snapshots to the journal. Helpers that
 * refuse write the reason to `err` themselves and give back a status, so the caller only has to
 * stop. No state is kept between calls; stream failures stay in the sinks until finish reads them.
 */
#include "host/approval/cli/approval_posture.hpp"

#include <cerrno>
#include <chrono>
#include <ostream>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/ceremony.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/approval/gating_journal.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/manage/exec.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

// errno is cleared first so that a stale value from unrelated work is not reported as the write
// error. Streams need not set errno when they fail, an in-memory one for example, and EIO then
// stands in.
RunResult finish(Sinks& sinks, int status) {
  errno = 0;
  sinks.out.flush();
  sinks.err.flush();
  if (!sinks.out || !sinks.err) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  return status;
}

RunResult finish_ignoring_output(Sinks& sinks, int status) {
  sinks.out.flush();
  sinks.err.flush();
  return status;
}

// Nothing is flushed here, so a write still sitting in a buffer may fail only later, in finish.
bool sinks_ok(const Sinks& sinks) { return sinks.out.good() && sinks.err.good(); }

std::string json_line(const json::value& value) { return common::to_sorted_compact_json(value) + "\n"; }

json::object error_object(std::string_view cls, std::string_view message) {
  return json::object{{"error", cls}, {"message", message}, {"status", "error"}};
}

std::string quote_arg(std::string_view value) { return common::debug_quote(value); }

// "2026-01-31T08:05:09.000Z" has its dot at index 19; erasing four characters from there keeps the
// "Z". Text without that ending passes unchanged.
std::string now_seconds_text() {
  std::string text = clock::rfc3339_from_unix(static_cast<std::int64_t>(clock::unix_now()));
  // The shared text carries a constant ".000" fraction; these records do not.
  if (auto dot = text.rfind(".000Z"); dot != std::string::npos) text.erase(dot, 4);
  return text;
}

// A given `edited` overlay wins and `profile` is then not looked at, which lets a caller see the
// posture an edit would give.
EffectivePosture effective_posture(approval::PolicyCache& source, std::optional<std::string_view> profile,
                                   const approval::Overlay* edited) {
  if (edited != nullptr) return approval::posture_snapshot(source, *edited);
  return approval::posture_snapshot(source, profile);
}

json::object posture_json(const EffectivePosture& posture) { return approval::gating_journal::posture_object(posture); }

std::string posture_mode_text(const EffectivePosture& posture) {
  auto level = approval::posture_level(posture.policy.posture);
  return level ? std::string(approval::level_name(*level)) : "-";
}

// The level is tested before the provider, so a provider that is still configured shows as "-"
// when the posture has no level.
std::string posture_provider_text(const EffectivePosture& posture) {
  auto level = approval::posture_level(posture.policy.posture);
  if (!level || !posture.policy.provider) return "-";
  return std::string(approval::provider_name(*posture.policy.provider));
}

std::string loosen_through_manage_plane_text() {
  return "Without a native prompt the change is made through the manage plane: start it (`" +
         quillmere::host::program_command("manage serve") + "`), enrol an operator client (`" + quillmere::host::program_command("manage enroll-start") +
         "`) and have it run the same command with --confirm --json through `POST /v1/manage/exec`.";
}

// An empty `stop` means go ahead, whatever `ceremony` holds. The plane check comes first because
// such a child needs no prompt; otherwise the helper's outcome decides.
Confirmation confirm_posture_loosening(const fs::path& helper, std::string_view purpose, std::string_view prompt,
                                       bool recovery, bool json, Sinks& sinks) {
  Confirmation c;
  // Only a child that proves its manage-plane parent skips the prompt; the
  // environment variable on its own can be set by anyone.
  if (manage::verified_plane_child()) {
    c.ceremony = "manage_client";
    return c;
  }
  // The steady clock keeps the 120 seconds unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  approval::HelperProvider provider(helper);
  auto outcome = approval::ceremony::confirm_posture_change(provider, purpose, prompt, deadline);
  using Kind = approval::ceremony::ConfirmOutcome::Kind;
  if (outcome.kind == Kind::Confirmed) {
    c.ceremony = "os_biometric";
    return c;
  }
  // Recovery covers an unavailable prompt only; one that ran without being confirmed still stops
  // below. `ceremony` stays empty here, so the caller can journal that no confirmation took place.
  if (outcome.kind == Kind::Unavailable && recovery) {
    if (!json)
      sinks.err << "Warning: native biometric confirm unavailable (" << outcome.message
                << "); applying recovery to the configured convenience provider (approval stays on).\n";
    return c;
  }
  const bool unavailable = outcome.kind == Kind::Unavailable;
  const std::string_view cls = unavailable ? "confirm_unavailable" : "confirm_refused";
  // Repairing a helper this build does not have fails too: say what works.
  const std::string elsewhere = unavailable ? " " + loosen_through_manage_plane_text() : std::string();
  if (json)
    sinks.err << json_line(error_object(cls, outcome.message + elsewhere));
  else
    sinks.err << "Refused: this change LOOSENS your approval policy, which requires a native confirmation (Touch ID "
                 "/ Windows Hello) that did not complete. "
              << outcome.message << " Nothing was changed." << elsewhere << "\n";
  c.stop = 1;
  return c;
}

// Returns nothing, so a failed append cannot stop the command. The caller must take `before` ahead
// of its write, since a snapshot taken later would already show the change.
void journal_posture_transition(const fs::path& config_dir, std::optional<std::string_view> profile,
                                std::string_view op, approval::ChangeClass change_class,
                                const std::optional<std::string>& ceremony, const EffectivePosture& before,
                                const EffectivePosture& after, Sinks& sinks) {
  approval::gating_journal::PostureRecord record;
  record.ceremony = ceremony;
  record.scope = approval::gating_journal::scope_for(profile);
  record.op = std::string(op);
  record.change_class = change_class;
  record.ts = now_seconds_text();
  record.before = before;
  record.after = after;
  if (auto r = approval::gating_journal::record_posture(config_dir, record); !r)
    sinks.err << "Warning: the transition could not be journaled (" << r.error().text() << ").\n";
}

// One leading character plus up to 31 more gives the limit of 32. "a-1" and "a-" pass; "-a",
// "Work" and "a_b" do not. The explicit ranges keep the test independent of the locale.
bool profile_slug_ok(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id.substr(1))
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

// The sinks are not flushed here; the caller passes the status to finish, which also detects a
// failed write.
int refuse_unknown_profile(bool json, std::string_view message, Sinks& sinks) {
  if (json)
    sinks.err << json_line(error_object("unknown_profile", message));
  else
    sinks.err << "Refused: " << message << "\n";
  return 2;
}

// The slug is checked before the store is opened, and untrimmed, so " work" is refused. A profile
// that exists but fails to load is refused too, with the load error in the message.
std::optional<int> check_overlay_profile(const fs::path& config_dir, std::string_view profile, bool json,
                                         Sinks& sinks) {
  const std::string list_hint =
      " Nothing was changed. List your profiles with `" + quillmere::host::command_in(config_dir, "profile list") + "`.";
  if (!profile_slug_ok(profile))
    return refuse_unknown_profile(
        json, "invalid --profile " + quote_arg(profile) + ": expected a slug [a-z0-9][a-z0-9-]{0,31}." + list_hint,
        sinks);
  auto store = profile::ProfileStore::open(config_dir);
  if (!store)
    return refuse_unknown_profile(json, "cannot read the profile store (" + store.error().text() + ")." +
                                            list_hint, sinks);
  if (auto loaded = store->load(profile); !loaded)
    return refuse_unknown_profile(json, "no instance profile " + quote_arg(profile) + " on this install (" +
                                            loaded.error().text() +
                                            "): refusing to write an orphan approval overlay." + list_hint,
                                  sinks);
  return std::nullopt;
}

// Text that parses loses no rows, so the search runs on unreadable text only. The missing closing
// bracket lets "[actions" match both "[actions]" and "[actions.name]".
bool detect_dropped_override_rows(std::string_view previous_text) {
  if (approval::parse_policy_file(previous_text)) return false;
  if (previous_text.find("[actions") != std::string_view::npos) return true;
  // A policy saved as UTF-16 or UTF-32 (a byte-order mark and zero bytes
  // between its characters) is unreadable alike: its rows are looked for in
  // its ASCII characters.
  std::string ascii;
  // In UTF-16 the eight characters of "[actions" take 16 bytes, half of them zero; dropping the
  // zeros makes them adjacent again. If none was dropped, the sizes match and the search above has
  // already answered.
  ascii.reserve(previous_text.size());
  for (const char c : previous_text)
    if (c != '\0') ascii += c;
  return ascii.size() != previous_text.size() && ascii.find("[actions") != std::string::npos;
}

}  // namespace quillmere::host::cli
