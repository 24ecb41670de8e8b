// The `demo` command through the built binary: the mode switch, its
// environment override, the status report, the reset across profiles.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "demo-pack/demo_pack.hpp"
#include "host/demo/demo_cli.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;
// A std::string, so the reset test can join it with + to the literal text before and after it.
const std::string NOW(quillmere::host::demo::demo_cli::kResetTakesEffectNow);

// One test's configuration directory. path() names a child of the temporary directory that Cfg
// itself does not create, so a test can check whether a command created it. Only overlay() makes
// it from the test's side, as a parent of the demo-state directory.
struct Cfg {
  TempDir dir;
  fs::path path() const { return dir / "cfg"; }
  // A null data_mode adds no QUILLMERE_DATA_MODE entry to the options. Any other value is passed
  // on unaltered, spaces and capitals included, which the environment test relies on.
  ProcessResult run(const std::vector<std::string>& args, const char* data_mode = nullptr) const {
    ProcessOptions opts;
    if (data_mode) opts.env["QUILLMERE_DATA_MODE"] = data_mode;
    return run_quillmere(args, path(), opts);
  }
  // The exit status is not checked here, so the refused reset can be read through it as well.
  // Output that is not JSON makes json::parse throw, which fails the test.
  json::object json_of(const std::vector<std::string>& args, const char* data_mode = nullptr) const {
    auto r = run(args, data_mode);
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    return json::parse(r.out).as_object();
  }
  // Puts an empty JSON object where the command looks for an overlay. The file's stem is the name
  // that status and reset print: slice "x360" becomes demo-state/x360.json and is reported as
  // x360.
  void overlay(const fs::path& root, const std::string& slice) const {
    fs::create_directories(root / "demo-state");
    write_file(root / "demo-state" / (slice + ".json"), "{}");
  }
};

// A warning's text as the run in `c` prints it: its command lines name the
// program by its path and that directory.
std::string named(const Cfg& c, std::string_view text) {
  // The backtick belongs to both the search text and the replacement, so only commands quoted in
  // backticks are rewritten and the plain word in a sentence stays as it is.
  const std::string program = "`" + quillmere::test::quillmere_line(c.path().string(), "");
  std::string s(text);
  // The search resumes after the inserted text. Starting again at the same place could find the
  // replacement itself when the program's path begins with the same word, and the loop would not
  // end.
  for (auto at = s.find("`quillmere "); at != std::string::npos; at = s.find("`quillmere ", at + program.size()))
    s.replace(at, std::string_view("`quillmere ").size(), program);
  return s;
}
// The warning that the running mode is unknown. It closes the text output of status, enable and
// disable, and is the value of running_mode_warning in their JSON.
std::string W(const Cfg& c) { return named(c, quillmere::host::demo::demo_cli::kRunningWarning); }
// The restart hint, which enable and disable print ahead of the running-mode warning even when
// nothing changed.
std::string H(const Cfg& c) { return named(c, quillmere::host::demo::demo_cli::kRestartHint); }

// Builds the complete expected output of `demo status`, so a changed label, space or line order
// fails the comparison. `overlays` is the literal text after its label, and `at` holds the roots
// in the order they must be printed, without their demo-state part.
std::string status_text(const Cfg& c, const std::string& mode, const std::string& source, bool marker,
                        const std::string& overlays, const std::vector<fs::path>& at) {
  std::string s = "Quillmere demo mode\n===================\nmode      : " + mode +
                  " (what a server started now would serve)\nsource    : " + source +
                  "\nrunning   : unknown (see the WARNING below)\npack      : demo-pack/v1\npack sha  : " +
                  quillmere::demo_pack::pack_sha256() + "\nmarker    : " + (c.path() / "data-mode.demo").string() +
                  (marker ? " (present)\n" : " (absent)\n") + "overlays  : " + overlays + "\n";
  // An empty `at` adds no line, which is the expected output when no root holds an overlay.
  for (const auto& p : at) s += "overlay at: " + (p / "demo-state").string() + "\n";
  return s + "\nWARNING: " + W(c) + "\n";
}

TEST(DemoCommand, FreshDirectoryThenEnableDisable) {
  Cfg c;
  auto st = c.run({"demo", "status"});
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(st.out, status_text(c, "live", "default", false, "none (reads serve the shipped seed pack)", {}));
  // Has to be checked before the first enable, which creates the directory for its marker file.
  EXPECT_FALSE(fs::exists(c.path())) << "status creates nothing";
  auto a = c.run({"demo", "status", "--json"});
  // The --json flag is accepted before or after the subcommand, with identical bytes as the
  // result.
  auto b = c.run({"demo", "--json", "status"});
  EXPECT_EQ(a.out, b.out);
  // Comparing parsed values ignores the order of keys but not their number: an added or dropped
  // key fails the test. Fields with nothing to report must be present as null or as an empty
  // array.
  EXPECT_EQ(json::parse(a.out),
            json::parse(json::serialize(json::object{
                {"env_invalid", nullptr}, {"marker_path", (c.path() / "data-mode.demo").string()},
                {"marker_present", false}, {"mode", "live"}, {"overlay_error", nullptr},
                {"overlay_roots", json::array{}}, {"overlays", json::array{}},
                {"pack_sha256", quillmere::demo_pack::pack_sha256()}, {"pack_version", "demo-pack/v1"},
                {"running_mode", "unknown"}, {"running_mode_warning", W(c)}, {"source", "default"}})));
  // Resetting a directory that does not exist is a success with its own message, not an error.
  auto rs = c.run({"demo", "reset"});
  EXPECT_EQ(rs.status, 0);
  EXPECT_EQ(rs.out,
            "Nothing to reset: there is no demo write state on disk. Reads already serve the shipped demo-pack/v1 seed "
            "pack.\n");

  struct Step {
    const char* verb;
    std::string out;
  };
  // The marker carries over from step to step, so the order matters. Each verb runs twice: the
  // first call changes the state, the second must report that nothing changed and still exit with
  // 0.
  const std::vector<Step> steps = {
      {"enable",
       "Demo mode enabled. Quillmere will serve the offline demo-pack/v1 dataset: fictional data, no vendor "
       "credentials, no outbound vendor calls.\n"},
      {"enable", "Demo mode was already enabled. Nothing changed.\n"},
      {"disable", "Demo mode disabled. Quillmere will serve live vendor data.\n"},
      {"disable", "Demo mode was already disabled. Nothing changed.\n"},
  };
  for (const auto& s : steps) {
    auto r = c.run({"demo", s.verb});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out + "WARNING: " + H(c) + "\nWARNING: " + W(c) + "\n");
    // Checked after the repeated enable too, to show that it left the marker in place.
    if (std::string(s.verb) == "enable") {
      auto now = c.run({"demo", "status"});
      EXPECT_EQ(now.out, status_text(c, "demo", "marker", true, "none (reads serve the shipped seed pack)", {}));
    }
  }
  // The steps above end with demo mode disabled, so this enable reports changed as true and the
  // one after it as false.
  auto j = c.json_of({"demo", "enable", "--json"});
  EXPECT_EQ(j, json::parse(json::serialize(json::object{
                   {"action", "enable"}, {"changed", true}, {"effective_mode", "demo"}, {"effective_source", "marker"},
                   {"env_override", nullptr}, {"marker_present", true}, {"pack_version", "demo-pack/v1"},
                   {"restart_required", true}, {"running_mode", "unknown"}, {"running_mode_warning", W(c)}})));
  EXPECT_EQ(c.json_of({"demo", "--json", "enable"}).at("changed"), false);

  // `demo` alone shows its help instead of running.
  auto bare = c.run({"demo"});
  // The help goes to the error stream and the exit status is 2, so a script cannot take a bare
  // `demo` for a success.
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("status"), std::string::npos);
  EXPECT_NE(bare.err.find("reset"), std::string::npos);
}

TEST(DemoCommand, EnvironmentDecidesOverTheMarker) {
  Cfg c;
  // The command still succeeds and writes the marker, although the environment keeps the effective
  // mode at live. The warning is what tells the user that the file has no say yet.
  auto r = c.run({"demo", "enable"}, "live");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(
      "\nWARNING: QUILLMERE_DATA_MODE=live is set in the environment and OVERRIDES the marker file, so the effective "
      "mode is live. Unset it for the file to decide.\n"))
      << r.out;
  EXPECT_TRUE(fs::is_regular_file(c.path() / "data-mode.demo"));
  // Surrounding spaces and capitals are accepted: " DEMO " is reported as "demo". The marker is
  // gone after disable, yet the environment still decides.
  auto j = c.json_of({"demo", "disable", "--json"}, " DEMO ");
  EXPECT_EQ(j.at("env_override"), "demo");
  EXPECT_EQ(j.at("effective_source"), "env");
  EXPECT_EQ(j.at("marker_present"), false);

  // An unrecognised value is no failure: the status is 0 and the usual report comes first,
  // followed by a second warning that quotes the value. That is why the start and the end are
  // matched separately.
  auto maybe = c.run({"demo", "status"}, "maybe");
  EXPECT_EQ(maybe.status, 0);
  EXPECT_TRUE(maybe.out.starts_with(
      status_text(c, "live", "default", false, "none (reads serve the shipped seed pack)", {})));
  EXPECT_TRUE(maybe.out.ends_with(
      "\n\nWARNING: QUILLMERE_DATA_MODE is set to \"maybe\", which is not \"demo\" or \"live\". It was ignored and "
      "LIVE vendor data is being served.\n"))
      << maybe.out;
  EXPECT_EQ(c.json_of({"demo", "status", "--json"}, "maybe").at("env_invalid"), "maybe");
  // An unrecognised value does not hand the decision to the marker. Even right after enable the
  // mode is live with source "default", and env_override is null because the value decided
  // nothing.
  auto en = c.json_of({"demo", "enable", "--json"}, "maybe");
  EXPECT_EQ(en.at("effective_mode"), "live");
  EXPECT_EQ(en.at("effective_source"), "default");
  EXPECT_EQ(en.at("env_override"), nullptr);
}

TEST(DemoCommand, OverlaysAcrossProfilesAndTheirReset) {
  Cfg c;
  // A profile has its own root below profile-data, with a demo-state directory of its own.
  const fs::path prof = c.path() / "profile-data" / "ops";
  // psa exists in both roots and x360 only in the profile. The names are merged, so psa is
  // expected once, while both roots are listed.
  c.overlay(c.path(), "psa");
  c.overlay(prof, "psa");
  c.overlay(prof, "x360");
  auto st = c.run({"demo", "status"});
  EXPECT_EQ(st.out, status_text(c, "live", "default", false, "psa, x360", {c.path(), prof}));
  auto j = c.json_of({"demo", "status", "--json"});
  EXPECT_EQ(j.at("overlays"), (json::array{"psa", "x360"}));
  EXPECT_EQ(j.at("overlay_roots"),
            (json::array{(c.path() / "demo-state").string(), (prof / "demo-state").string()}));
  auto rs = c.run({"demo", "reset"});
  EXPECT_EQ(rs.status, 0);
  EXPECT_EQ(rs.out, "Demo state reset for: psa, x360. Reads now serve the shipped demo-pack/v1 seed pack.\n" + NOW + "\n");
  EXPECT_FALSE(fs::exists(prof / "demo-state" / "x360.json"));
  // Only the profile has an overlay now, so `cleared` holds rmm alone, but demo_state_dirs still
  // names both directories.
  c.overlay(prof, "rmm");
  auto rj = c.json_of({"demo", "reset", "--json"});
  EXPECT_EQ(rj, json::parse(json::serialize(json::object{
                    {"action", "reset"}, {"cleared", json::array{"rmm"}},
                    {"demo_state_dir", (c.path() / "demo-state").string()},
                    {"demo_state_dirs", json::array{(c.path() / "demo-state").string(), (prof / "demo-state").string()}},
                    {"pack_version", "demo-pack/v1"}})));

  // An unreadable demo state: status says UNKNOWN, reset is refused.
  fs::remove_all(prof / "demo-state");
  // A regular file in the directory's place makes the listing fail with "Not a directory" whatever
  // the user's permissions are. The real directory has to be removed first, or the file could not
  // take its name.
  write_file(prof / "demo-state", "not a directory");
  const std::string why = "could not read " + (prof / "demo-state").string() + ": Not a directory";
  EXPECT_NE(c.run({"demo", "status"}).out.find("overlays  : UNKNOWN (" + why + ")\n"), std::string::npos);
  auto refused = c.run({"demo", "reset"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "REFUSED: could not reset demo state: " + why + "\n");
  auto rjf = c.json_of({"demo", "reset", "--json"});
  // The JSON error is the bare reason, without the "could not reset demo state: " that the text
  // form puts before it.
  EXPECT_EQ(rjf.at("error"), json::value(why));
  EXPECT_EQ(rjf.at("demo_state_dirs").as_array().size(), 2u);
}

TEST(DemoCommand, RefusedWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The parent of this path is a regular file, so no directory can be created below it.
  const fs::path config = dir / "file" / "cfg";
  auto r = run_quillmere({"demo", "enable"}, config);
  EXPECT_EQ(r.status, 2);
  // Only the start and the end are matched; the system's reason between them is left open.
  EXPECT_TRUE(r.err.starts_with("REFUSED: could not enable demo mode: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n  marker file: " + (config / "data-mode.demo").string() + "\n")) << r.err;
  auto j = run_quillmere({"demo", "enable", "--json"}, config);
  EXPECT_EQ(j.status, 2);
  auto o = json::parse(j.out).as_object();
  EXPECT_EQ(o.at("action"), "enable");
  EXPECT_TRUE(o.at("error").as_string().starts_with("could not enable demo mode: "));
}

}  // namespace
