// The "Demo data mode" section as the last section of `quillmere doctor`,
// through the built binary: the environment, the marker written by `demo
// enable` and demo state left under the profiles' data directories. Its JSON
// line is read back by Python's json module, which checks the member order.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "demo-pack/demo_pack.hpp"
#include "tests/support/json_check.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

json::value python_json(const std::string& line) { return quillmere::test::python_sorted_json(line); }

// With no `mode` the test sets no variable of its own, which differs from setting an empty one.
// `args` is taken by value since the subcommand is put in front. Exit status 0 is expected even
// when the section warns.
ProcessResult doctor(const fs::path& cfg, std::vector<std::string> args, std::optional<std::string> mode) {
  ProcessOptions opts;
  if (mode) opts.env["QUILLMERE_DATA_MODE"] = *mode;
  args.insert(args.begin(), "doctor");
  auto r = run_quillmere(args, cfg.string(), opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// The last line of the report's JSON form, which is the demo section's.
std::string last_line(const std::string& out) {
  // Guards the subtraction below, which would wrap around for an output shorter than two
  // characters.
  if (out.size() < 2) return out;
  // Starts before the final character so that the closing newline is not the one found: in
  // "a\nb\n" the search from 2 finds 1, and the result is "b\n".
  const auto start = out.rfind('\n', out.size() - 2);
  return start == std::string::npos ? out : out.substr(start + 1);
}

// `env`, `marker` and `overlays` set up the install; the other fields are what the section must
// then say. `status_line` may be just the start of the line.
struct Case {
  std::string name;
  std::optional<std::string> env;
  bool marker = false;
  bool overlays = false;
  std::string mode, source, status_line;
  bool nominal = false;
};

TEST(DoctorDemoThroughBinary, LastSectionFollowsModeAndState) {
  const std::string off = "live vendor data (demo mode off)\n";
  // The word is accepted despite its spaces and capital letter. An unknown word does not fall back
  // to the marker: the mode is live and its source `default`.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, false, false, "live", "default", "status:   " + off, true},
      {"env word", " Demo ", false, false, "demo", "env", "NOTICE:   DEMO data mode is active (source: env).", false},
      {"marker", std::nullopt, true, false, "demo", "marker", "NOTICE:   DEMO data mode is active (source: marker).",
       false},
      {"unknown word beats the marker", "staging", true, false, "live", "default",
       "WARNING:  " + off +
           "WARNING:  QUILLMERE_DATA_MODE is set to \"staging\", which is neither \"demo\" nor \"live\". It was "
           "ignored and live vendor data is being served.\n",
       false},
      {"overlays while live", std::nullopt, false, true, "live", "default",
       "WARNING:  live vendor data. Demo write state is still on disk for: psa, rmm.", false},
  };
  TempDir root;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a configuration directory of its own, so a marker or overlay cannot carry
    // over into the next.
    const fs::path cfg = root / std::to_string(n++);
    if (c.marker) {
      auto enable = run_quillmere({"demo", "enable"}, cfg.string());
      ASSERT_EQ(enable.status, 0) << enable.err;
    }
    if (c.overlays) {
      // State is placed in the configuration directory and in one profile's data. The report
      // merges the plugin names, psa before rmm, but lists the two directories separately.
      write_file(cfg / "demo-state" / "rmm.json", "{}");
      write_file(cfg / "profile-data" / "ops" / "demo-state" / "psa.json", "{}");
    }
    auto text = doctor(cfg, {}, c.env);
    // The block runs to the end of the output, as this section is the last, so the searches below
    // cannot match text of an earlier one.
    const auto at = text.out.rfind("\nDemo data mode\n--------------\n");
    ASSERT_NE(at, std::string::npos) << text.out;
    const std::string block = text.out.substr(at);
    EXPECT_TRUE(block.starts_with("\nDemo data mode\n--------------\nmode:     " + c.mode +
                                  " (what a server started now would serve)\nsource:   " + c.source +
                                  "\nrunning:  unknown\n"))
        << block;
    EXPECT_NE(block.find("\n" + c.status_line), std::string::npos) << block;
    // The text shows the pack hash in demo mode or when overlays remain, so the live case with
    // overlays has it too; the JSON record carries it in every case.
    EXPECT_EQ(block.find("pack sha: ") != std::string::npos, c.mode == "demo" || c.overlays) << block;
    if (c.overlays) {
      EXPECT_NE(block.find("overlays: psa, rmm\nstate at: " + (cfg / "demo-state").string() + "\nstate at: " +
                           (cfg / "profile-data" / "ops" / "demo-state").string() + "\n"),
                std::string::npos)
          << block;
    }

    auto js = doctor(cfg, {"--json"}, c.env);
    const auto line = python_json(last_line(js.out));
    ASSERT_TRUE(line.is_object());
    // The record has `data_mode` as its single member and no `section` key.
    ASSERT_EQ(line.as_object().size(), 1u);
    const auto& record = line.at("data_mode");
    EXPECT_EQ(record.at("mode"), json::value(c.mode));
    EXPECT_EQ(record.at("source"), json::value(c.source));
    EXPECT_EQ(record.at("nominal"), c.nominal);
    EXPECT_EQ(record.at("running_mode"), "unknown");
    EXPECT_EQ(record.at("pack_sha256"), json::value(quillmere::demo_pack::pack_sha256()));
    EXPECT_EQ(record.at("overlay_plugins").as_array().size(), c.overlays ? 2u : 0u);
  }
}

}  // namespace
