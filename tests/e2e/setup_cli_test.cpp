// `quillmere setup` (readiness, the completion marker, the headless steps)
// and `quillmere ui` as whole processes. Every JSON line is read back by
// Python's json module, which also checks the order of its members.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/local_registry.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::LocalRegistry;
using quillmere::test::mode_of;
using quillmere::test::PackageSpec;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Source of the demo plugins. stage_demo copies `psa/1.0.0` and `rmm/1.0.0` from here, and
// fs::copy throws if either directory is absent, which ends the test that staged them.
const fs::path kDemoPlugins = DEMO_PLUGIN_DIR;

// Reads one line of JSON with Python. `order` is "sorted" (members in
// ascending byte order at every depth) or the top-level keys in order,
// comma-separated. Gives the value re-serialised by Python.
constexpr const char* kLineCheck = R"PY(
import json, sys
data = sys.stdin.buffer.read().decode("utf-8")
order = sys.argv[1]
if not data.endswith("\n") or data.count("\n") != 1:
    sys.exit("not exactly one line: %r" % data)
top = []
def hook(pairs):
    keys = [k for k, _ in pairs]
    if order == "sorted" and keys != sorted(keys, key=lambda k: k.encode()):
        sys.exit("members out of order: %r" % keys)
    top[:] = keys
    return dict(pairs)
value = json.loads(data, object_pairs_hook=hook)
if order != "sorted" and top != order.split(","):
    sys.exit("top-level members %r, wanted %s" % (top, order))
print(json.dumps(value))
)PY";

// Hands the line to Python on standard input and the wanted order as its argument. The hook runs
// for inner objects before the outer one, so `top` ends up holding the outermost keys. With a key
// list, nested objects are therefore not checked for order. On failure the test is marked failed
// and a JSON null comes back, on which a later `at("key")` throws.
json::value setup_cli_python_json(const std::string& line, const std::string& order = "sorted") {
  ProcessOptions opts;
  opts.stdin_data = line;
  auto r = run_process({"/usr/bin/python3", "-c", kLineCheck, order}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return nullptr;
  return json::parse(r.out);
}

// The readiness report is not in byte order (`complete` comes before `blockers`), so it needs its
// own list. Python splits this on commas without trimming and compares for equality: a space after
// a comma, or a missing or extra member, fails the check.
constexpr const char* kReadinessOrder =
    "complete,wizard_marked,completed_at,identity_ready,identity_id,identity_display_name,blockers";

// The file stem serves as the identity's id; the TOML carries none. `bob.toml` is what makes the
// report say `identity_id` is "bob".
void write_identity(const fs::path& cfg, const std::string& id, const std::string& toml) {
  write_file(cfg / "identities" / (id + ".toml"), toml);
}

// ---- readiness and the marker ----

struct ReadinessCase {
  // Put into the failure trace, since all the cases run inside one test.
  std::string name;
  // Pairs of id and TOML text, written out as identity files before the run.
  std::vector<std::pair<std::string, std::string>> identities;
  // JSON values instead of strings, so that a case can expect null where no identity or name is
  // reported.
  json::value identity_id;
  json::value display_name;
  // Compared as a whole array, so the order counts. `wizard_not_marked` closes each list because
  // no case writes a marker.
  std::vector<std::string> blockers;
};

TEST(SetupReadiness, IdentityStoreFixtures) {
  // The one fully ready identity: an enabled human with a display name and a primary email. The
  // "disabled human" case reuses it with the `kind` line cut off the front, because the status
  // must stand before the `[person]` header to be a top-level key, and a second `kind` would be
  // invalid TOML.
  const std::string bob = "kind = \"human\"\ndisplay_name = \"Bob\"\n[person]\nprimary_email = \"bob@example.com\"\n";
  // In "complete one wins", alice sorts first but lacks a display name, so bob is reported. In the
  // next case nobody is complete: alice is reported with what she lacks, and carol, an agent, does
  // not count as a human.
  const std::vector<ReadinessCase> cases = {
      {"fresh", {}, nullptr, nullptr, {"no_human_identity", "wizard_not_marked"}},
      {"complete one wins",
       {{"alice", "kind = \"human\"\n[person]\nprimary_email = \"alice@example.com\"\n"}, {"bob", bob}},
       "bob",
       "Bob",
       {"wizard_not_marked"}},
      {"first incomplete reported",
       {{"alice", "kind = \"human\"\n"}, {"carol", "kind = \"agent\"\nowner_identity_id = \"alice\"\n"}},
       "alice",
       nullptr,
       {"identity_missing_display_name", "identity_missing_primary_email", "wizard_not_marked"}},
      {"disabled human",
       {{"dave", "kind = \"human\"\nstatus = \"disabled\"\n" + bob.substr(std::string("kind = \"human\"\n").size())}},
       nullptr,
       nullptr,
       {"no_human_identity", "wizard_not_marked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that identities of one case cannot satisfy the next.
    TempDir cfg;
    for (const auto& [id, toml] : c.identities) write_identity(cfg.path(), id, toml);
    auto r = run_quillmere({"setup", "--status", "--json"}, cfg.path().string());
    // Status 2 stands for "not complete". Even the case with a ready identity gets it, as the
    // marker is still missing.
    EXPECT_EQ(r.status, 2) << r.err;
    auto v = setup_cli_python_json(r.out, kReadinessOrder);
    // Stops here if the helper gave null; the lookups below would throw on it.
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("identity_id"), c.identity_id);
    EXPECT_EQ(v.at("identity_display_name"), c.display_name);
    json::array want;
    for (const auto& b : c.blockers) want.emplace_back(b);
    EXPECT_EQ(v.at("blockers"), json::value(want));
    // Derived from the blocker count: a single blocker can only be `wizard_not_marked`, so the
    // identity is ready. "complete one wins" has 1 and expects true; "fresh" has 2 and expects
    // false.
    EXPECT_EQ(v.at("identity_ready"), json::value(c.blockers.size() == 1));
    EXPECT_EQ(v.at("complete"), json::value(false));
  }
}

TEST(SetupReadiness, HumanTextAndSyncedFolder) {
  TempDir cfg;
  auto fresh = run_quillmere({"setup", "--status"}, cfg.path().string());
  EXPECT_EQ(fresh.status, 2);
  EXPECT_EQ(fresh.out,
            "setup complete: false (wizard_marked=false, identity_ready=false)\nblockers: no_human_identity, "
            "wizard_not_marked\n");

  // A configuration directory inside a synced folder of the home directory.
  TempDir home;
  // The folder is recognised relative to HOME, so the test points HOME at its own temporary
  // directory below and builds the synced path inside it.
  const fs::path synced = home.path() / "Dropbox" / "qlm";
  write_identity(synced, "bob", "kind = \"human\"\ndisplay_name = \"Bob\"\n");
  ProcessOptions opts;
  opts.env["HOME"] = home.path().string();
  auto r = run_quillmere({"setup", "--status", "--json"}, synced.string(), opts);
  EXPECT_EQ(r.status, 2);
  auto v = setup_cli_python_json(r.out, kReadinessOrder);
  // The store error takes the place of the identity findings. Read normally, this bob would be
  // reported by id with a missing primary email; here the id is null and no such blocker appears.
  EXPECT_EQ(v.at("blockers"), json::parse(R"(["identity_store_error","wizard_not_marked"])"));
  EXPECT_EQ(v.at("identity_id"), json::value(nullptr));
}

TEST(SetupMarker, MarkCompleteWritesThePrettyFormPrivately) {
  TempDir cfg;
  auto r = run_quillmere({"setup", "--mark-complete", "--app-version", "1.2.3"}, cfg.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "setup marked complete\n");
  const std::string text = read_file(cfg / "setup-complete.json");
  // Guards the substr below. In an empty file find gives npos, npos + 3 wraps round to 2, and
  // substr throws because 2 lies past the end.
  ASSERT_GT(text.size(), 30u);
  // Takes the date from the file itself, so the test needs no clock. The first `: "` belongs to
  // `completed_at`; skipping its 3 characters leads to the value, of which 10 are taken. The full
  // comparison below then proves that the value has no more than those 10.
  const std::string date = text.substr(text.find(": \"") + 3, 10);
  // Pins the exact bytes: two-space indent, no final line feed, and no `identity_id`, because no
  // identity is ready yet.
  EXPECT_EQ(text, "{\n  \"completed_at\": \"" + date + "\",\n  \"app_version\": \"1.2.3\"\n}");
  EXPECT_EQ(mode_of(cfg / "setup-complete.json"), 0600u);

  auto status = run_quillmere({"setup", "--status", "--json"}, cfg.path().string());
  // Being marked is not enough. The identity is still missing, so the status stays 2.
  EXPECT_EQ(status.status, 2);
  auto v = setup_cli_python_json(status.out, kReadinessOrder);
  EXPECT_EQ(v.at("wizard_marked"), json::value(true));
  EXPECT_EQ(v.at("completed_at"), json::value(date));
  EXPECT_EQ(v.at("blockers"), json::parse(R"(["no_human_identity"])"));

  // With a ready identity the marker records it and setup is complete.
  write_identity(cfg.path(), "bob",
                 "kind = \"human\"\ndisplay_name = \"Bob\"\n[person]\nprimary_email = \"bob@example.com\"\n");
  // Run without `--app-version`. The file expected below has no `app_version` any more, so marking
  // again replaces the marker and does not merge with the old one.
  auto marked = run_quillmere({"setup", "--mark-complete", "--json"}, cfg.path().string());
  EXPECT_EQ(marked.status, 0);
  auto m = setup_cli_python_json(marked.out, kReadinessOrder);
  EXPECT_EQ(m.at("complete"), json::value(true));
  EXPECT_EQ(read_file(cfg / "setup-complete.json"),
            "{\n  \"completed_at\": \"" + date + "\",\n  \"identity_id\": \"bob\"\n}");
  auto done = run_quillmere({"setup", "--status"}, cfg.path().string());
  // Status 0 needs both halves, the marker and a ready identity.
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "setup complete: true (wizard_marked=true, identity_ready=true)\nidentity: bob (Bob)\n");
}

TEST(SetupMarker, StatusWinsAndNothingIsWritten) {
  TempDir cfg;
  // In both argument lists `--status` comes with something that would act; the run must still only
  // report.
  for (auto args : std::vector<std::vector<std::string>>{{"setup", "--status", "--mark-complete"},
                                                         {"setup", "--status", "--step", "3", "--offline"}}) {
    auto r = run_quillmere(args, cfg.path().string());
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
    // same form is used further down.
    EXPECT_EQ(r.out.rfind("setup complete: false", 0), 0u) << r.out;
  }
  EXPECT_FALSE(fs::exists(cfg / "setup-complete.json"));
  // Between the two acting options the marker wins over the step: the output is the marker's
  // message and not a JSON line from step 3.
  auto marked = run_quillmere({"setup", "--mark-complete", "--step", "3"}, cfg.path().string());
  EXPECT_EQ(marked.out, "setup marked complete\n");
}

TEST(SetupMarker, UncreatableConfigDirectory) {
  TempDir t;
  // The configuration path leads through a regular file, so creating the directory fails whatever
  // rights the test runs with. Taking write permission away would not stop root.
  write_file(t / "file", "x");
  const std::string cfg = (t / "file" / "cfg").string();
  auto js = run_quillmere({"setup", "--mark-complete", "--json"}, cfg);
  EXPECT_EQ(js.status, 2);
  // With `--json` the error object goes to standard output, members sorted. In the text form
  // below, standard output stays empty and the message goes to standard error.
  auto v = setup_cli_python_json(js.out);
  EXPECT_EQ(v.at("error"), json::value("setup_incomplete"));
  EXPECT_EQ(v.at("status"), json::value("error"));
  EXPECT_TRUE(v.at("message").is_string());
  auto text = run_quillmere({"setup", "--mark-complete"}, cfg);
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err.rfind("quillmere setup: ", 0), 0u) << text.err;
}

// ---- headless steps ----

class SetupSteps : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so both directories start empty. Within one
  // test the successive `step` calls share them: a plugin installed by step 4 is seen by step 9.
  TempDir cfg;
  TempDir work;

  // Runs one step and reads its line back with Python.
  std::pair<int, json::value> step(std::vector<std::string> args, ProcessOptions opts = {}) {
    // `args` and `opts` are taken by value, so the changes made here do not reach the caller and
    // one ProcessOptions can serve several steps.
    args.insert(args.begin(), "setup");
    // A temporary directory of the run's own: the binary under test may
    // itself live under /tmp, and registering a client refuses a binary
    // under the temporary directory.
    if (!opts.env.count("TMPDIR")) {
      fs::create_directories(work / "tmp");
      opts.env["TMPDIR"] = (work / "tmp").string();
    }
    auto r = run_quillmere(args, cfg.path().string(), std::move(opts));
    last_err = r.err;
    // The reading-back happens for failed steps too: whatever its status, a step must print
    // exactly one JSON line with sorted members.
    return {r.status, setup_cli_python_json(r.out)};
  }
  // A staged artifact directory: the demo plugins' signed version
  // directories, copied, and a tampered copy of one of them.
  fs::path stage_demo() {
    // Gives the artifacts directory, which holds `psa`, `rmm` and `tampered`. It can be called
    // once per test, because fs::copy refuses to overwrite the files of an earlier staging.
    const fs::path art = work / "artifacts";
    fs::create_directories(art);
    fs::copy(kDemoPlugins / "psa" / "1.0.0", art / "psa", fs::copy_options::recursive);
    fs::copy(kDemoPlugins / "rmm" / "1.0.0", art / "rmm", fs::copy_options::recursive);
    fs::copy(kDemoPlugins / "rmm" / "1.0.0", art / "tampered", fs::copy_options::recursive);
    std::string manifest = read_file(art / "tampered" / "manifest.json");
    // Finds the id with its quotes, which makes 5 characters, and swaps in one of the same length.
    // Only the manifest text changes, so the copied signature no longer fits it, and the new id
    // `rmx` lets a test select this copy apart from the genuine `rmm`. If the text were absent,
    // replace would throw.
    const auto at = manifest.find("\"rmm\"");
    manifest.replace(at, 5, "\"rmx\"");
    write_file(art / "tampered" / "manifest.json", manifest);
    return art;
  }
  // Standard error of the latest `step` call, kept for failure messages because `step` returns
  // only the status and the JSON value.
  std::string last_err;
};

TEST_F(SetupSteps, DispatchAndModes) {
  // 2 lies within the range that the message prints but is answered as unknown all the same, like
  // 0 and 10.
  for (const std::string n : {"0", "2", "10"}) {
    auto r = run_quillmere({"setup", "--step", n}, cfg.path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown setup step " + n + " (valid range: 1-9)\n");
  }
  // These are refused with a different message from 10's. 256 is a number but does not fit in 8
  // bits, and `x` is no number at all; only the `error:` part of the text is checked.
  for (const std::string n : {"256", "x"}) {
    auto r = run_quillmere({"setup", "--step", n}, cfg.path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error:"), std::string::npos) << r.err;
  }
  // Step 1 just reports the chosen mode; without `--offline` that is "online".
  auto online = step({"--step", "1"});
  EXPECT_EQ(online.first, 0);
  EXPECT_EQ(online.second, json::parse(R"({"mode":"online","step":1})"));
  auto offline = step({"--step", "1", "--offline"});
  EXPECT_EQ(offline.second, json::parse(R"({"mode":"offline","step":1})"));
}

TEST_F(SetupSteps, OfflineListingAndInstall) {
  const fs::path art = stage_demo();
  // Not listed: no signature; listed with a null id: a manifest without one.
  fs::create_directories(art / "unsigned");
  // Has an id but no `manifest.json.sig` beside it, which is what keeps it off the list.
  write_file(art / "unsigned" / "manifest.json", R"({"id":"unsigned"})");
  fs::create_directories(art / "anonymous");
  write_file(art / "anonymous" / "manifest.json", R"({"name":"x"})");
  // The signature is plain text, yet the directory is still listed. Listing asks whether a
  // signature file is there; checking it is left to the install in step 4.
  write_file(art / "anonymous" / "manifest.json.sig", "sig");
  write_file(art / "loose-file", "x");

  auto [st, v] = step({"--step", "3", "--offline", "--artifacts", art.string()});
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(v.as_object().contains("note"));
  // Keyed by the last part of each reported path, so the checks do not depend on the order in
  // which directories are listed.
  std::map<std::string, json::value> by_dir;
  for (const auto& a : v.at("artifacts_found").as_array())
    by_dir[fs::path(std::string(a.at("dir").as_string())).filename()] = a.at("id");
  // `psa`, `rmm`, `tampered` and `anonymous`; the unsigned directory and the loose file are left
  // out. The count has to be checked before the lookups, because operator[] inserts a null for a
  // missing key and null is just what `anonymous` is expected to hold.
  EXPECT_EQ(by_dir.size(), 4u);
  EXPECT_EQ(by_dir["psa"], json::value("psa"));
  EXPECT_EQ(by_dir["anonymous"], json::value(nullptr));
  EXPECT_FALSE(by_dir.contains("unsigned"));

  fs::create_directories(work / "empty");
  auto empty = step({"--step", "3", "--offline", "--artifacts", (work / "empty").string()});
  // A directory that was given but is empty yields an empty list and no `note`. The note appears
  // when no artifact directory was given, as in the next call.
  EXPECT_EQ(empty.second, json::parse(R"({"artifacts_found":[],"mode":"offline","step":3})"));
  auto none = step({"--step", "3", "--offline"});
  EXPECT_TRUE(none.second.as_object().contains("note"));

  // Step 4: a signed directory installs; a tampered one is refused by the
  // install; an id with nothing staged says so.
  auto probe = step({"--step", "4", "--offline", "--artifacts", art.string()});
  // Without `--select` nothing is installed, even though artifacts are staged.
  EXPECT_EQ(probe.second, json::parse(R"({"action":"none","results":[],"step":4})"));
  auto [st4, v4] = step({"--step", "4", "--offline", "--artifacts", art.string(), "--select", "psa", "--select",
                         "rmx", "--select", "ghost"});
  // One of three installs succeeds. The step goes on after a failure and reports status 1 for the
  // mixture.
  EXPECT_EQ(st4, 1) << last_err;
  const auto& results = v4.at("results").as_array();
  // An assertion that ends the test, since the lines below index into the array. Results come in
  // the order of the `--select` options.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("id"), json::value("psa"));
  EXPECT_EQ(results[0].at("ok"), json::value(true)) << json::serialize(results[0]);
  EXPECT_EQ(results[1].at("ok"), json::value(false));
  // `rmx` is no directory name, only the id in the tampered manifest. The error inside `result`
  // shows that the directory was found by that id and refused during the install, whereas `ghost`
  // has just a `message` and no `result`.
  EXPECT_EQ(results[1].at("result").at("status"), json::value("error")) << json::serialize(results[1]);
  EXPECT_EQ(results[2], json::parse(
                            R"({"id":"ghost","message":"no staged artifact directory found for this id","ok":false})"));

  // Step 9 lists the inventory, a disabled plugin with `enabled` false.
  ASSERT_EQ(run_quillmere({"plugin", "disable", "psa"}, cfg.path().string()).status, 0);
  auto [st9, v9] = step({"--step", "9"});
  EXPECT_EQ(st9, 0);
  // Only `psa` is in the inventory: `rmm` was never selected and the refused `rmx` left no entry
  // behind.
  EXPECT_EQ(v9.at("installed"), json::parse(R"([{"enabled":false,"id":"psa","version":"1.0.0"}])"));
}

TEST_F(SetupSteps, OnlineCatalogAgainstTheLocalRegistry) {
  LocalRegistry registry;
  // The default build publishes a single plugin, which the catalogue below shows as `acme`.
  registry.publish({});
  auto [st, v] = step({"--step", "3", "--registry", registry.base_url()});
  EXPECT_EQ(st, 0) << last_err;
  EXPECT_EQ(v.at("mode"), json::value("online"));
  EXPECT_EQ(v.at("plugins").as_array().size(), 1u);
  EXPECT_EQ(v.at("plugins").at(0).at("id"), json::value("acme"));
  EXPECT_TRUE(v.at("skills_not_yet_installable").is_array());

  auto [st4, v4] = step({"--step", "4", "--registry", registry.base_url(), "--select", "acme"});
  EXPECT_EQ(st4, 0) << json::serialize(v4);
  // Tells this install apart from one made from staged artifacts.
  EXPECT_EQ(v4.at("results").at(0).at("result").at("source"), json::value("registry"));
}

TEST_F(SetupSteps, ApprovalProbeWritesNothing) {
  // A probe that fails (a corrupt policy) still leaves the step at status 0
  // and the file untouched.
  write_file(cfg / "approval.toml", "this is = = not toml");
  auto [st, v] = step({"--step", "6"});
  EXPECT_EQ(st, 0);
  EXPECT_EQ(v.at("action"), json::value("declined"));
  EXPECT_TRUE(v.at("probe").is_object());
  EXPECT_EQ(read_file(cfg / "approval.toml"), "this is = = not toml");
  fs::remove(cfg / "approval.toml");
  // The result is not needed here. What counts is that looking for a policy does not create one.
  step({"--step", "6"});
  EXPECT_FALSE(fs::exists(cfg / "approval.toml"));
}

TEST_F(SetupSteps, QuickStartBlock) {
  const fs::path hints = work / "CLAUDE.md";
  // `target` is the file the step proposes to write, and `extra` carries the consent. Keeping them
  // apart lets a test give consent for a path other than the proposed one.
  auto run7 = [&](std::vector<std::string> extra, const fs::path& target) {
    std::vector<std::string> args = {"--step", "7", "--hints-path", target.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return step(args);
  };
  // Consent must name the candidate exactly: a relative spelling of the same
  // file is another path.
  ProcessOptions in_work;
  auto declined = run7({"--write-hint", "CLAUDE.md"}, hints);
  // The answer names the proposed path, not the one in the consent.
  EXPECT_EQ(declined.second, json::parse("{\"action\":\"declined\",\"path\":\"" + hints.string() + "\",\"step\":7}"));
  EXPECT_FALSE(fs::exists(hints));

  // A missing file is created holding exactly the block, 0666 less the umask.
  auto created = run7({"--write-hint", hints.string() + "/"}, hints);
  // The consent above had a slash after the name. That spelling is still accepted as the
  // candidate, unlike the relative one.
  EXPECT_EQ(created.second.at("action"), json::value("written"));
  // Kept as the reference for the rest of the test, where the file must hold this same text next
  // to the operator's own.
  const std::string block = read_file(hints);
  EXPECT_EQ(block.rfind("<!-- quillmere:quick-start (generated by `quillmere setup`; safe to edit or remove) -->\n"
                        "Quillmere MCP tools are available. Quick-start jobs:\n- ",
                        0),
            0u);
  EXPECT_TRUE(block.ends_with("\n<!-- /quillmere:quick-start -->\n"));
  // umask can be read only by setting it, so the old value is put back at once. With a mask of 022
  // the file must have mode 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(mode_of(hints), 0666u & ~mask);

  // A file that already holds the marker is left byte for byte.
  write_file(hints, "mine\n" + block + "tail");
  ::chmod(hints.c_str(), 0640);
  auto kept = run7({"--write-hint", hints.string()}, hints);
  // "written" is also the answer when the block was already there and nothing had to change; the
  // comparison below is what shows that the file was left alone.
  EXPECT_EQ(kept.second.at("action"), json::value("written"));
  EXPECT_EQ(read_file(hints), "mine\n" + block + "tail");

  // No final line feed: one is added before the block; the mode is kept.
  write_file(hints, "notes");
  auto appended = run7({"--write-hint", hints.string()}, hints);
  EXPECT_EQ(appended.first, 0);
  // Exactly one line feed joins the two. "notes" has none of its own, while "agents\n" further
  // down gets no second one.
  EXPECT_EQ(read_file(hints), "notes\n" + block);
  // 0640 was set by the chmod above. A file put in place with the default mode would show 0666
  // less the umask.
  EXPECT_EQ(mode_of(hints), 0640u);

  // A symbolic link stays a link; the file it leads to gets the block.
  const fs::path real = work / "AGENTS.md";
  write_file(real, "agents\n");
  const fs::path link = work / "linked" / "CLAUDE.md";
  fs::create_directories(link.parent_path());
  // The target is resolved from the link's own directory: `linked/../AGENTS.md` is the `AGENTS.md`
  // created above.
  fs::create_symlink("../AGENTS.md", link);
  auto linked = run7({"--write-hint", link.string()}, link);
  EXPECT_EQ(linked.second.at("action"), json::value("written"));
  // Replacing the path by renaming a new file over it would turn the link into a regular file and
  // leave `AGENTS.md` without the block.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "agents\n" + block);

  // Not UTF-8: never overwritten, "failed" with status 2.
  write_file(hints, "\xff\xfe");
  auto bad = run7({"--write-hint", hints.string()}, hints);
  EXPECT_EQ(bad.first, 2);
  EXPECT_EQ(bad.second.at("action"), json::value("failed"));
  EXPECT_EQ(read_file(hints), "\xff\xfe");
}

TEST_F(SetupSteps, HintFileSurvivesAWriteCutShort) {
  // The process may not grow any file past 64 bytes: the new text cannot be
  // written whole. The operator's file must stay exactly as it was.
  const fs::path hints = work / "CLAUDE.md";
  // 20 bytes, well under the limit of 64. The first line of the block is longer than 64 bytes by
  // itself, so the combined text cannot fit.
  const std::string original = "my own instructions\n";
  write_file(hints, original);
  ProcessOptions opts;
  // The program is started through prlimit and not by run_quillmere, so the configuration
  // directory is passed in the environment here.
  opts.env = {{"QUILLMERE_CONFIG_DIR", cfg.path().string()}, {"HOME", cfg.path().string()}};
  // prlimit sets the limit and then runs the command, which inherits it.
  auto r = run_process({"/usr/bin/prlimit", "--fsize=64", "--", quillmere::test::quillmere_bin(), "setup", "--step",
                        "7", "--hints-path", hints.string(), "--write-hint", hints.string()},
                       opts);
  // The exact status is left open: going over the limit can end the process by a signal or show up
  // as a failed write. Either way it must not report success.
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(read_file(hints), original);
}

TEST_F(SetupSteps, ClientRegistration) {
  const fs::path client_file = work / "claude_desktop_config.json";
  write_file(client_file, "{\"mcpServers\":{}}\n");
  ProcessOptions opts;
  // Sends the client's configuration to a file of the test's own. The same `opts` serves all three
  // steps, so they look at the same file.
  opts.env["QUILLMERE_CONNECT_CONFIG_PATH"] = client_file.string();
  auto probe = step({"--step", "8"}, opts);
  EXPECT_EQ(probe.first, 0);
  // Without `--client` the step only looks for clients, and the file must keep its bytes.
  EXPECT_EQ(probe.second.at("action"), json::value("probed_only"));
  EXPECT_TRUE(probe.second.at("detected").is_array());
  EXPECT_EQ(read_file(client_file), "{\"mcpServers\":{}}\n");

  // A registration that fails (no profile to register) says so.
  auto refused = step({"--step", "8", "--client", "claude-desktop"}, opts);
  EXPECT_NE(refused.first, 0) << json::serialize(refused.second);
  EXPECT_EQ(refused.second.at("action"), json::value("failed")) << json::serialize(refused.second);
  EXPECT_EQ(read_file(client_file), "{\"mcpServers\":{}}\n");

  // A default profile bound to an identity, then the registration.
  write_file(cfg / "identities" / "op.toml", "kind = \"human\"\ndisplay_name = \"Operator\"\n");
  // The settings name the profile `work`, and the profile names the identity `op`. That chain is
  // what the refused call lacked. The identity has no primary email, so registering does not
  // depend on full readiness.
  write_file(cfg / "profiles" / "work.toml", "kind = \"instance\"\nidentity_id = \"op\"\n");
  write_file(cfg / "settings.toml", "default_profile = \"work\"\n");
  auto [st, v] = step({"--step", "8", "--client", "claude-desktop"}, opts);
  EXPECT_EQ(st, 0) << json::serialize(v);
  EXPECT_EQ(v.at("action"), json::value("registered"));
  EXPECT_EQ(v.at("client"), json::value("claude-desktop"));
  EXPECT_EQ(v.at("result").at("status"), json::value("ok"));
  // The registered entry names the profile, which ties the client to `work`.
  EXPECT_NE(read_file(client_file).find("\"work\""), std::string::npos) << read_file(client_file);
}

// ---- ui ----

class Ui : public ::testing::Test {
 protected:
  TempDir t;
  // A PATH given by the test is kept; otherwise the system directories are used, so that a
  // launched script finds its tools.
  ProcessResult ui(std::vector<std::string> args, std::map<std::string, std::string> env) {
    args.insert(args.begin(), "ui");
    if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
    ProcessOptions opts;
    opts.env = std::move(env);
    return run_quillmere(args, (t / "cfg").string(), opts);
  }
};

TEST_F(Ui, UnsupportedWithoutOverride) {
  // With no QUILLMERE_APP_BIN there is nothing to start. That is status 1, while an app that was
  // named but cannot be started gives 2 in the tests below.
  auto text = ui({}, {});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err,
            "The Quillmere app is not yet packaged for this platform. Set QUILLMERE_APP_BIN to a local `npm run tauri "
            "build` output if you're developing against it.\n");
  auto js = ui({"--json"}, {});
  EXPECT_EQ(js.status, 1);
  // This error object goes to standard error, unlike the errors of `setup --json`.
  EXPECT_EQ(js.err, "{\"error\":\"unsupported_platform\",\"status\":\"error\"}\n");
}

TEST_F(Ui, LaunchesTheOverride) {
  const fs::path app = t / "app.sh";
  const fs::path touched = t / "touched";
  // The script waits in `read` for a line or the end of its input before it writes the file. The
  // file therefore appears only if the launched app is not left hanging on its standard input.
  write_file(app, "#!/bin/sh\nread line; echo \"$line\" > " + touched.string() + "\n");
  ::chmod(app.c_str(), 0755);
  auto r = ui({}, {{"QUILLMERE_APP_BIN", app.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Launched the Quillmere app (" + app.string() + ").\n");
  bool seen = false;
  // The command can return before the script has run, so the file is polled for: up to 500 waits
  // of 20 ms, about 10 seconds. The loop ends as soon as the file is seen.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = fs::exists(touched);
    if (!seen) ::usleep(20000);
  }
  EXPECT_TRUE(seen);

  auto missing = ui({"--json"}, {{"QUILLMERE_APP_BIN", (t / "nothing-here").string()}});
  EXPECT_EQ(missing.status, 2);
  auto v = setup_cli_python_json(missing.err);
  EXPECT_EQ(v.at("error"), json::value("spawn_failed"));
  EXPECT_EQ(v.at("path"), json::value((t / "nothing-here").string()));
  auto missing_text = ui({}, {{"QUILLMERE_APP_BIN", (t / "nothing-here").string()}});
  // Only the text before the system's own reason is compared.
  EXPECT_EQ(missing_text.err.rfind("Found the Quillmere app at " + (t / "nothing-here").string() +
                                       " but could not start it: ",
                                   0),
            0u)
      << missing_text.err;
}

TEST_F(Ui, AppBundleGoesThroughOpen) {
  const fs::path bin = t / "bin";
  fs::create_directories(bin);
  const fs::path record = t / "open-args";
  // Records its arguments one per line. The text goes to a `.tmp` name first and is then renamed,
  // so the polling below cannot read a half-written file.
  write_file(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + ".tmp; mv " + record.string() +
                               ".tmp " + record.string() + "\n");
  ::chmod((bin / "open").c_str(), 0755);
  // This bundle is not created on disk. A path ending in `.app` is handed to `open`, which here is
  // the recording script.
  const std::string bundle = (t / "Quillmere.app").string();
  // The test's own directory comes first so that its `open` is the one found; the system
  // directories stay on PATH because the script needs `mv`.
  auto r = ui({"--json"}, {{"QUILLMERE_APP_BIN", bundle}, {"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(setup_cli_python_json(r.out), json::parse("{\"launched\":\"" + bundle + "\",\"status\":\"ok\"}"));
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = fs::exists(record);
    if (!seen) ::usleep(20000);
  }
  ASSERT_TRUE(seen);
  // `open` gets exactly two arguments, `-a` and the bundle path.
  EXPECT_EQ(read_file(record), "-a\n" + bundle + "\n");

  // No `open` anywhere on PATH: start-failed.
  const fs::path empty = t / "empty";
  fs::create_directories(empty);
  auto none = ui({}, {{"QUILLMERE_APP_BIN", bundle}, {"PATH", empty.string()}});
  // The same status and message as for a missing program, although here it is `open` that cannot
  // be found.
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("Found the Quillmere app at " + bundle + " but could not start it: ", 0), 0u) << none.err;
}

}  // namespace
