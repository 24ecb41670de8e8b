// The doctor's "Demo data mode" section over real marker files and demo state
// directories, with QUILLMERE_DATA_MODE set as each case says.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <sstream>

#include <boost/json.hpp>

#include "demo-pack/demo_pack.hpp"
#include "host/command_hint.hpp"
#include "host/demo/demo_cli.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace dr = quillmere::host::doctor::doctor_runtime;
namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Its command lines name this program by its path.
const std::string kWarning = quillmere::host::commands_named(quillmere::host::demo::demo_cli::kRunningWarning);

// Changes the environment of the whole test process. An empty optional removes the variable, which
// is a different input from a blank string, and the tests that call this end by clearing it so
// that later ones start unset.
void set_mode_env(const std::optional<std::string>& value) {
  if (value)
    ::setenv("QUILLMERE_DATA_MODE", value->c_str(), 1);
  else
    ::unsetenv("QUILLMERE_DATA_MODE");
}

// Runs the section once and hands back what it wrote. The expectation is non-fatal, so a failed
// section still returns its partial output for the caller to compare. The parameter hides the
// `json` namespace alias inside this function.
std::string render(const fs::path& config, bool json) {
  std::ostringstream out;
  EXPECT_TRUE(dr::demo_mode_section(config, json, out).has_value());
  return out.str();
}

// Creates one overlay file under `root`'s demo-state directory. The file's stem is the name the
// section later lists, so "rmm" here shows up as rmm under overlays.
void doctor_demo_overlay(const fs::path& root, const std::string& slice) {
  write_file(root / "demo-state" / (slice + ".json"), "{}");
}

struct DemoCase {
  std::string name;
  std::optional<std::string> env;
  bool marker = false;
  bool overlays = false;       // psa under the config dir, rmm and psa under profile-data/ops
  bool broken_state = false;   // profile-data/zz/demo-state is a file
  // A "%...%" entry is a placeholder: the overlay case overwrites it once its paths are known, and
  // the broken case does not compare it.
  std::string middle;          // the lines between "running:" and the running-server warning
  // Also decides the expected mode line, since a tail starting with "NOTICE" means demo and
  // anything else means live.
  std::string tail;            // the status line and what follows it
  bool nominal = false;
};

TEST(DoctorDemoSection, TextFormFollowsModeSourceAndState) {
  // Asked of the pack at run time, so a change to the pack's contents does not break these
  // expectations.
  const std::string sha = quillmere::demo_pack::pack_sha256();
  const std::string pack = "pack:     demo-pack/v1\npack sha: " + sha + "\n";
  const std::string demo_message =
      "DEMO data mode is active (source: %s). Every plugin serves the fictional demo-pack/v1 dataset: no vendor "
      "credentials are used and no vendor is contacted. Nothing you see here is real client data. Run `quillmere "
      "demo disable` to return to live.\n";
  // Works on a copy because replace edits in place and the template serves several cases. With
  // "marker" the two characters "%s" become "(source: marker)" within the sentence.
  auto demo_notice = [&](const std::string& source) {
    std::string m = demo_message;
    return "NOTICE:   " + quillmere::host::commands_named(m.replace(m.find("%s"), 2, source));
  };
  const std::string off = "live vendor data (demo mode off)\n";

  TempDir root;
  int n = 0;
  // The rows fix the precedence: a non-blank variable decides first, then the marker file, then
  // live. Case and surrounding whitespace are ignored, so " Demo\t" means demo. An unknown word
  // gives live even with a marker present, and is quoted with its quote and backslash escaped.
  // Nominal is expected just for plain live mode with nothing left over, so running in demo mode
  // is not nominal.
  const std::vector<DemoCase> cases = {
      {"fresh", std::nullopt, false, false, false, "", "status:   " + off, true},
      {"capitalised env word", " Demo\t", false, false, false, pack, demo_notice("env")},
      {"marker", std::nullopt, true, false, false, pack, demo_notice("marker")},
      {"blank env leaves it to the marker", "   ", true, false, false, pack, demo_notice("marker")},
      {"env live beats the marker", "LIVE", true, false, false, "", "status:   " + off, true},
      {"unknown env word beats the marker", "Dem\"o\\", true, false, false, "",
       "WARNING:  " + off +
           "WARNING:  QUILLMERE_DATA_MODE is set to \"Dem\\\"o\\\\\", which is neither \"demo\" nor \"live\". It was "
           "ignored and live vendor data is being served.\n"},
      {"overlays while live", std::nullopt, false, true, false, "%root%",
       quillmere::host::commands_named("WARNING:  live vendor data. Demo write state is still on disk for: psa, rmm. "
                                       "It is inert while live; `quillmere demo reset` clears it.\n")},
      {"unreadable state", std::nullopt, false, false, true, "%broken%", "WARNING:  " + off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered directory, so a marker or overlay from one row cannot affect
    // the next.
    const fs::path config = root / std::to_string(n++);
    fs::create_directories(config);
    set_mode_env(c.env);
    // The marker is written empty: its presence is enough to switch the mode.
    if (c.marker) write_file(config / "data-mode.demo", "");
    std::string middle = c.middle;
    // psa exists under both roots but is expected once, in sorted order with rmm, while both
    // directories get their own "state at" line. The profile named empty has no demo-state and
    // must add no line.
    if (c.overlays) {
      doctor_demo_overlay(config, "psa");
      doctor_demo_overlay(config / "profile-data" / "ops", "rmm");
      doctor_demo_overlay(config / "profile-data" / "ops", "psa");
      fs::create_directories(config / "profile-data" / "empty");
      middle = pack + "overlays: psa, rmm\nstate at: " + (config / "demo-state").string() +
               "\nstate at: " + (config / "profile-data" / "ops" / "demo-state").string() + "\n";
    }
    // A regular file stands where a directory is expected, so the state cannot be listed and the
    // section has to say so instead of reporting no overlays.
    if (c.broken_state) {
      write_file(config / "profile-data" / "zz" / "demo-state", "not a directory");
    }
    const std::string text = render(config, false);
    const std::string head = "\nDemo data mode\n--------------\nmode:     " +
                             std::string(c.tail.starts_with("NOTICE") ? "demo" : "live") +
                             " (what a server started now would serve)\n";
    EXPECT_TRUE(text.starts_with(head)) << text;
    // The match stops after the path and a colon because the error text that follows is left open.
    // The pack lines must be absent in this case.
    if (c.broken_state) {
      const std::string dir = (config / "profile-data" / "zz" / "demo-state").string();
      EXPECT_NE(text.find("\nrunning:  unknown\noverlays: UNKNOWN (could not read " + dir + ": "), std::string::npos)
          << text;
      EXPECT_EQ(text.find("pack:"), std::string::npos) << text;
    } else {
      // One continuous string is searched, so an empty middle also proves that no pack or overlay
      // lines were printed between the running line and the warning.
      EXPECT_NE(text.find("\nrunning:  unknown\n" + middle + "WARNING:  " + kWarning + "\n" + c.tail),
                std::string::npos)
          << text;
    }
    // Pins the end of the output, so nothing may follow the status text.
    EXPECT_TRUE(text.ends_with(c.tail)) << text;

    // The same directory is rendered again as JSON, while the variable is still set for this case.
    const json::value line = json::parse(render(config, true));
    EXPECT_EQ(line.as_object().size(), 1u);
    EXPECT_EQ(line.at("data_mode").at("nominal").as_bool(), c.nominal);
    EXPECT_EQ(line.at("data_mode").at("overlay_error").is_null(), !c.broken_state);
  }
  set_mode_env(std::nullopt);
}

// Compares the raw line instead of a parsed document, because parsing would hide the key order and
// spacing.
TEST(DoctorDemoSection, JsonLineIsSortedAndCarriesTheState) {
  // The other expectations are built from this constant and would follow an edit to it unnoticed;
  // the length makes such an edit show up here.
  EXPECT_EQ(quillmere::host::demo::demo_cli::kRunningWarning.size(), 519u);
  TempDir config;
  doctor_demo_overlay(config.path(), "rmm");
  // The bad word is reported in env_invalid while source stays "default", and the message speaks
  // of the leftover rmm state rather than of the word.
  set_mode_env("nonsense");
  const std::string line = render(config.path(), true);
  set_mode_env(std::nullopt);
  const std::string sha = quillmere::demo_pack::pack_sha256();
  const std::string message = quillmere::host::commands_named(
      "live vendor data. Demo write state is still on disk for: rmm. It is inert while live; `quillmere demo reset` "
      "clears it.");
  EXPECT_EQ(line, "{\"data_mode\":{\"env_invalid\":\"nonsense\",\"message\":" + json::serialize(json::value(message)) +
                  ",\"mode\":\"live\",\"nominal\":false,\"overlay_error\":null,\"overlay_plugins\":[\"rmm\"],"
                  "\"overlay_roots\":[" +
                      json::serialize(json::value((config / "demo-state").string())) + "],\"pack_sha256\":\"" + sha +
                      "\",\"pack_version\":\"demo-pack/v1\",\"running_mode\":\"unknown\",\"running_mode_warning\":" +
                      json::serialize(json::value(kWarning)) + ",\"source\":\"default\"}}\n");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(sha.size(), 64u);
}

TEST(DoctorDemoSection, FailedWriteIsReturned) {
  TempDir config;
  std::ostringstream out;
  // With badbit set, each write to the stream fails, and the section must return that as an error
  // rather than a value.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(dr::demo_mode_section(config.path(), false, out).has_value());
}

}  // namespace
