// `telemetry on|off|status` and the doctor's telemetry section, on planted
// telemetry directories.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/json.hpp>

#include "host/command_hint.hpp"
#include "host/telemetry/telemetry_cli.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/spool.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace tlc = quillmere::host::telemetry::telemetry_cli;
namespace consent = quillmere::telemetry::consent;
namespace spool = quillmere::telemetry::spool;
namespace json = boost::json;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Checks the text and JSON that the telemetry commands print, mostly as whole strings, so a change
// of wording or key order shows up here. Tests plant files in a temporary directory, or have the
// consent and spool functions write them. Then gather_status reads the directory into one status
// value, and the text, JSON, doctor and label functions render that value. The switch is run
// directly with two string streams, and its return code, output and resulting state are compared.
// The order of planting matters: a config written before an observation is in force, one written
// after it is merely requested.
const std::string kFooter =
    "\n"
    "Collected: tool names, call counts, error classes, latency buckets, approval counts.\n"
    "Never collected: tool arguments, results, customer or tenant data, licence identity.\n"
    "Change it with `quillmere telemetry on` / `quillmere telemetry off`.\n"
    "Editing the config file by hand changes what transmits from the next\n"
    "host start; it does not purge or rotate. Run `quillmere telemetry off`\n"
    "to purge and rotate.\n";

// Boost.JSON keeps object members in the order they were parsed, so the result reflects the key
// order of the line as well as its contents. Malformed JSON throws, which fails the calling test.
std::vector<std::string> telemetry_cli_keys(const std::string& line) {
  std::vector<std::string> out;
  const json::value v = json::parse(line);
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(TelemetryStatus, AFreshInstallationAndItsJson) {
  TempDir dir;
  // Nothing is planted: with no config file at all, telemetry counts as on and the consent change
  // is still pending.
  const auto s = tlc::gather_status(dir.path());
  EXPECT_EQ(tlc::status_text(s),
            "Product telemetry\n-----------------\n"
            "State           ON\n"
            "Install id      none yet\n"
            "Sends to        nowhere (no ingest endpoint configured)\n"
            "Pending         0 byte(s) in 0 file(s), 0 day(s)\n"
            "Your usage      0 call(s) recorded locally\n"
            "Next upload     not for 3 to 7 days. Consent changed, so a new\n"
            "                anonymous id and a randomized delay start at the next check.\n" +
                kFooter);
  // The keys are in alphabetical order and absent values are written as null, not left out, so a
  // reader finds the same keys here as in an installation with data. The line ends with one
  // newline.
  EXPECT_EQ(tlc::status_json(s),
            R"({"consent":"transition_pending","destination_host":null,"discarded_out_of_window_days":0,)"
            R"("discarded_oversized_days":0,"earliest_upload_day":null,"enabled":true,"endpoint_problem":null,)"
            R"("local_calls":0,"local_unknown_actions":0,"next_attempt_day":null,"observation_seq":0,)"
            R"("owed_transition":null,"pending_bytes":0,"pending_days":0,"pending_files":0,)"
            R"("requested_enabled":true,"telemetry_id":null})"
            "\n");
  EXPECT_EQ(telemetry_cli_keys(tlc::doctor_json(s)), std::vector<std::string>{"telemetry"});
  // Held by value, because the parsed document is a temporary that is gone after this statement.
  const auto inner = json::parse(tlc::doctor_json(s)).at("telemetry").as_object();
  std::vector<std::string> inner_keys;
  for (const auto& kv : inner) inner_keys.emplace_back(kv.key());
  // The doctor's section is a subset of the status keys. It leaves out telemetry_id,
  // earliest_upload_day, local_unknown_actions and pending_files, so the install id does not
  // appear in it.
  EXPECT_EQ(inner_keys, (std::vector<std::string>{"consent", "destination_host", "discarded_out_of_window_days",
                                                  "discarded_oversized_days", "enabled", "endpoint_problem",
                                                  "local_calls", "next_attempt_day", "observation_seq",
                                                  "owed_transition", "pending_bytes", "pending_days",
                                                  "requested_enabled"}));
  // The leading blank line separates this section from whatever is printed before it.
  EXPECT_EQ(tlc::doctor_text(s),
            "\nProduct telemetry\n-----------------\n"
            "ON: 0 call(s) recorded locally, 0 byte(s) pending over 0 day(s)\n"
            "Sends to nowhere (no ingest endpoint configured)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry"));  // reading created nothing
}

TEST(TelemetryStatus, EachStateShowsItsLines) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> plant;
    std::string state;             // the State line's label
    std::vector<std::string> has;  // lines the text report holds
    std::string json_has;          // a fragment of the JSON line
  } cases[] = {
      {"refused endpoint",
       [](const TempDir& d) {
         // The query string makes the whole endpoint unusable. The address is not trimmed and
         // used: the host stays null and the reason is shown, while the switch itself remains on.
         write_file(d / "telemetry/config.toml", "[telemetry]\nendpoint = \"https://h/v1/telemetry?x=1\"\n");
       },
       "ON",
       {"Sends to        nowhere (no ingest endpoint configured)\n",
        "                configured endpoint REFUSED: contains a query string, which is never sent\n"},
       R"("destination_host":null,)"},
      {"unreadable request",
       [](const TempDir& d) { write_file(d / "telemetry/config.toml", "[telemetry]\nenabled = \"no\"\n"); },
       "ON (requested value unreadable)",
       {"Next upload     blocked: the current consent state could not be confirmed.\n"},
       R"("consent":"unprovable",)"},
      {"garbage marker",
       [](const TempDir& d) {
         // The observation comes first so that a known state, on and delayed, exists before the
         // marker is damaged. An ASSERT in a lambda leaves just the lambda, so after a failure
         // here the loop would still run its checks.
         ASSERT_EQ(consent::advance_observation(d.path(), 1'700'000'000), consent::ConsentState::delayed);
         // Contents that cannot be read count as an interrupted change to off, hence to_enabled is
         // false below, although no config file ever asked for off. Sending stays blocked until
         // that change finishes.
         write_file(d / "telemetry/consent-epoch.owed", "??");
       },
       "ON requested - not yet in force (still ON)",
       {"ACTION NEEDED   Turning telemetry off did not finish: the change was interrupted before it finished.\n",
        "                Nothing is being sent until it does. It retries on its own;\n"},
       R"("owed_transition":{"detail":"the change was interrupted before it finished","reason":"interrupted","to_enabled":false})"},
      {"hand edit not yet observed",
       [](const TempDir& d) {
         ASSERT_EQ(consent::advance_observation(d.path(), 1'700'000'000), consent::ConsentState::delayed);
         // Written after the observation and not observed again, so the request says off while the
         // state in force is still on. The JSON therefore keeps enabled at true.
         write_file(d / "telemetry/config.toml", "[telemetry]\nenabled = false\n");
       },
       "OFF requested - not yet in force (still ON)",
       {},
       R"("enabled":true,)"},
      {"switched off",
       [](const TempDir& d) {
         write_file(d / "telemetry/config.toml", "[telemetry]\nenabled = false\nendpoint = \"https://h/v1/telemetry\"\n");
         // Here the observation follows the edit, which brings the off into force. The valid
         // endpoint shows that off wins over a usable destination.
         ASSERT_EQ(consent::advance_observation(d.path(), 1'700'000'000), consent::ConsentState::disabled);
       },
       "OFF (local-only)",
       {"Next upload     never. Nothing leaves this machine.\n"},
       R"("requested_enabled":false,)"},
      {"superseded spool",
       [](const TempDir& d) {
         ASSERT_EQ(consent::advance_observation(d.path(), 1'700'000'000), consent::ConsentState::delayed);
         quillmere::telemetry::recorder::DayMap m;
         m["2026-01-30"].actions["t"].calls = 2;
         // The file carries an epoch other than the current one, so it is counted as a file but
         // not as a pending day: pending_files is 1 and pending_days 0. Its 2 calls do not reach
         // the local usage either, which stays at 0.
         spool::write_delta(d.path(), "2026-01-30", m, "an-earlier-epoch");
       },
       "ON",
       {"                (queued under a superseded consent epoch: it will\n",
        "Your usage      0 call(s) recorded locally\n"},
       R"("pending_days":0,"pending_files":1,)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.plant(dir);
    const auto s = tlc::gather_status(dir.path());
    const std::string text = tlc::status_text(s);
    // The label is matched together with the line's prefix and its newline. Otherwise plain "ON"
    // would also be found in "ON (requested value unreadable)".
    EXPECT_NE(text.find("State           " + c.state + "\n"), std::string::npos) << c.name << "\n" << text;
    for (const auto& line : c.has) EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << text;
    EXPECT_NE(tlc::status_json(s).find(c.json_has), std::string::npos) << c.name << "\n" << tlc::status_json(s);
  }
}

TEST(TelemetrySwitch, OnAndOffPrintTheirTextsAndFailOnOneLine) {
  TempDir dir;
  std::ostringstream out, err;
  // Switching on with no earlier off prints the short text. The paragraph about a new install id
  // appears further down, once an off has deleted the old state.
  ASSERT_EQ(tlc::set_switch(dir.path(), true, out, err), 0);
  EXPECT_EQ(out.str(),
            "Product telemetry is ON.\n"
            "  Sent: tool names, call counts, error classes, latency buckets, approval counts.\n"
            "  Never sent: tool arguments, results, customer or tenant data, licence identity.\n");
  // The stream collects output across calls, so it is emptied before each switch whose text is
  // compared.
  out.str("");
  ASSERT_EQ(tlc::set_switch(dir.path(), false, out, err), 0);
  // Its command lines name this program by its path, in this directory.
  EXPECT_EQ(out.str(), quillmere::host::commands_named_in(
                           dir.path(),
                           "Product telemetry is OFF (local-only).\n"
                           "  Nothing leaves this machine. Counters keep accumulating locally so\n"
                           "  `quillmere telemetry status` and `quillmere doctor` still show your own usage.\n"
                           "  The anonymous install id and everything queued for upload were deleted.\n"));
  out.str("");
  ASSERT_EQ(tlc::set_switch(dir.path(), true, out, err), 0);
  EXPECT_TRUE(out.str().ends_with("\n  A new anonymous install id was created, and nothing collected before now\n"
                                  "  will be sent. The first upload is delayed by a few days on purpose.\n"));
  // One error stream served the three successful switches, so this covers them together.
  EXPECT_EQ(err.str(), "");

  // This puts a non-empty directory at the install id's path, and deleting a single file cannot
  // remove that.
  write_file(dir / "telemetry/telemetry_id/keep", "x");  // the purge cannot finish
  out.str("");
  // The setting is saved before the purge is tried, so this failure leaves a half-finished change:
  // code 1, nothing on the normal output and one line on the error stream.
  EXPECT_EQ(tlc::set_switch(dir.path(), false, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "the telemetry setting was written, but the change could not be completed: the anonymous "
                       "install id could not be deleted. Nothing will be sent until it is. Run `" +
                           quillmere::host::command_in(dir.path(), "telemetry status") + "` for detail.\n");
  const auto s = tlc::gather_status(dir.path());
  // The saved request says off, but the change does not count as in force until the id is gone.
  EXPECT_EQ(tlc::state_label(s), "OFF requested - not yet in force (still ON)");

  TempDir blocked;
  // With a plain file in place of the directory, the config file cannot be created beneath it.
  // Unlike the case above, the setting itself is not written, and the message says so.
  write_file(blocked / "telemetry", "a file where the directory belongs");
  std::ostringstream out2, err2;
  EXPECT_EQ(tlc::set_switch(blocked.path(), true, out2, err2), 1);
  EXPECT_TRUE(err2.str().starts_with("Could not write the telemetry setting: ")) << err2.str();
}

}  // namespace
