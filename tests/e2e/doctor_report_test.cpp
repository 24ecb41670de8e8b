// `quillmere doctor` as a whole process: the report frame (header, the
// fourteen sections in their order, the `--json` lines), the parser's scope
// rule, and the four sections the report renders itself (effect-plan
// integrity, skill-file integrity, alert suppressions, the HTTP/SSE
// transport) over fixture directories. Every JSON line is read back by
// Python's json module, which also checks the order of its members.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <boost/json.hpp>

#include "host/context/effect_journal.hpp"
#include "host/stats/store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ej = quillmere::host::context::effect_journal;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// The tree is used twice, copied into a fixture by `copy_skills` and counted by `manifest_files`,
// so the expected file count follows the source when skills are added or removed.
const fs::path kSkillsSource = SKILLS_SOURCE_DIR;

// Reads JSON lines with Python, one value per line. `sorted` demands members
// in ascending byte order at every depth. Prints the values re-serialised,
// one per line.
constexpr const char* kLinesCheck = R"PY(
import json, sys
data = sys.stdin.buffer.read().decode("utf-8")
sorted_keys = sys.argv[1] == "sorted"
if not data.endswith("\n"):
    sys.exit("no final line feed: %r" % data)
def hook(pairs):
    keys = [k for k, _ in pairs]
    if sorted_keys and keys != sorted(keys, key=lambda k: k.encode()):
        sys.exit("members out of order: %r" % keys)
    return dict(pairs)
for line in data[:-1].split("\n"):
    print(json.dumps(json.loads(line, object_pairs_hook=hook)))
)PY";

// Returns one value per input line. When the script exits non-zero, the failure is recorded here
// and the result is empty, so callers that only want the member order checked can ignore the
// return value. Empty input also fails, because the script demands a final line feed.
std::vector<json::value> python_lines(const std::string& text, bool sorted) {
  ProcessOptions opts;
  opts.stdin_data = text;
  auto r = run_process({"/usr/bin/python3", "-c", kLinesCheck, sorted ? "sorted" : "any"}, opts);
  EXPECT_EQ(r.status, 0) << r.err << text;
  std::vector<json::value> out;
  if (r.status != 0) return out;
  std::size_t p = 0;
  // `print` ends each value with a line feed and `json.dumps` escapes those inside strings, so
  // splitting on '\n' yields exactly one value per piece and leaves no tail behind.
  for (auto end = r.out.find('\n'); end != std::string::npos; p = end + 1, end = r.out.find('\n', p))
    out.push_back(json::parse(r.out.substr(p, end - p)));
  return out;
}

// The report's sections in order: the title line and the id of the JSON line
// (its single key, or its `section` member). `own` marks the sections whose
// members this report keeps sorted (the others keep their modules' layout).
struct SectionRow {
  // The expected underline is built from this string's size in bytes, which equals its length in
  // characters only while titles stay ASCII.
  std::string title;
  std::string id;
  bool own;
};
// The order of the rows is itself under test: the human report must show the titles in this
// sequence, and JSON line i must carry the id of row i. A new section therefore needs its row at
// the right position, not just anywhere in the table.
const std::vector<SectionRow> kSections = {
    {"Effect-plan integrity", "effect_integrity", true},
    {"Skill-file integrity", "skill_integrity", true},
    {"Stats journal", "stats_journal", false},
    {"Product telemetry", "telemetry", false},
    {"Approval overrides", "approval_overrides", false},
    {"Session grants", "session_grants", false},
    {"Alert suppressions (host ledger)", "suppression_ledger", true},
    {"HTTP/SSE transport", "http_transport", true},
    {"Plugin trust anchor", "trust_anchor", true},
    {"Registry channel", "registry_channel", true},
    {"Transport port owner", "transport_port_owner", true},
    {"MCP client configs", "client_config_drift", true},
    {"Gateway multi-user map", "gateway_multi_user", true},
    {"Demo data mode", "data_mode", true},
};

// Handles both line shapes: `{"effect_integrity":{...}}` gives its only key, while a flat line
// with several members gives the string in `section`. The member is tried first, and "?" is
// returned when neither shape fits, which matches no row.
std::string section_id(const json::value& v) {
  const auto& o = v.as_object();
  if (auto* s = o.if_contains("section"); s && s->is_string()) return std::string(s->as_string());
  return o.size() == 1 ? std::string(o.begin()->key()) : std::string("?");
}

// The environment of a doctor run: the configuration directory (also HOME)
// and the session bus, so that keychain-backed fixtures work.
ProcessOptions env_for(const fs::path& cfg) {
  ProcessOptions o;
  // A variable that is unset here is left out of the map, so the child does not receive it as an
  // empty string.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) o.env[name] = v;
  o.env["QUILLMERE_CONFIG_DIR"] = cfg.string();
  o.env["HOME"] = cfg.string();
  return o;
}

// Takes the arguments without the program name and puts the binary in front of its own copy of the
// vector. Each call is a fresh process, so what one run leaves for the next passes through `cfg`
// or the keyring.
ProcessResult quillmere(const fs::path& cfg, std::vector<std::string> args) {
  args.insert(args.begin(), quillmere::test::quillmere_bin());
  return run_process(args, env_for(cfg));
}

// The body of one section of the human report: the lines after its title
// and underline, up to the blank line that starts the next section.
std::string human_section(const std::string& report, const std::string& title) {
  // The line feeds on both sides make the title match only as a whole line, not where its words
  // occur inside another section's text.
  const std::string head = "\n" + title + "\n";
  const auto at = report.find(head);
  if (at == std::string::npos) return "(no section " + title + ")";
  // `at + head.size()` is the first character of the underline, so the next line feed ends the
  // underline and the body begins one past it.
  const auto body = report.find('\n', at + head.size()) + 1;
  const auto end = report.find("\n\n", body);
  // The `+ 1` keeps the body's own final line feed and drops the blank line: for "OK\n\nNext",
  // `end` is 2 past `body` and three characters, "OK\n", are returned. The last section has no
  // blank line after it and runs to the end of the report.
  return report.substr(body, end == std::string::npos ? std::string::npos : end + 1 - body);
}

// The JSON line of one section, as printed.
std::string json_section(const std::string& lines, const std::string& id) {
  // Parsing serves only to identify the line. The original text is returned, without its line
  // feed, so that callers can compare it byte for byte and check the printed member order. Text
  // after the last line feed is not examined.
  std::size_t p = 0;
  for (auto end = lines.find('\n'); end != std::string::npos; p = end + 1, end = lines.find('\n', p)) {
    const std::string line = lines.substr(p, end - p);
    if (section_id(json::parse(line)) == id) return line;
  }
  return "(no line " + id + ")";
}

// ---- the report frame ----------------------------------------------------------------------

TEST(DoctorReport, FreshDirectoryHeaderAndSectionsInOrder) {
  TempDir cfg;
  auto r = quillmere(cfg.path(), {"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The second line feed after the header rule doubles as the leading "\n" that the first
  // section's block is searched with below.
  ASSERT_TRUE(r.out.starts_with("Quillmere doctor\n================\n\n")) << r.out;
  std::size_t last = 0;
  for (const auto& s : kSections) {
    // Title, then an underline as long as the title in characters.
    const std::string block = "\n" + s.title + "\n" + std::string(s.title.size(), '-') + "\n";
    // The search starts at the beginning of the report instead of at `last`, so a section in the
    // wrong place is reported as out of order and not as missing.
    const auto at = r.out.find(block);
    ASSERT_NE(at, std::string::npos) << s.title << "\n" << r.out;
    EXPECT_GT(at, last) << s.title << " out of order";
    last = at;
  }
  // With nothing in the directory, two of the self-rendered sections are pinned down to their
  // text. The second underline is 32 dashes, the length of its title.
  EXPECT_NE(r.out.find("\nEffect-plan integrity\n---------------------\nOK — no unresolved effect-plan dispatches.\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nAlert suppressions (host ledger)\n" + std::string(32, '-') + "\n0 open / ledger empty\n"),
            std::string::npos);
}

TEST(DoctorReport, JsonIsOneLinePerSectionInOrder) {
  TempDir cfg;
  auto r = quillmere(cfg.path(), {"doctor", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.starts_with("Quillmere doctor"));
  // The whole output is read without the sorting demand, because the rows with `own` false may use
  // another member order. The loop below repeats the check with sorting on, line by line, for the
  // others.
  const auto values = python_lines(r.out, false);
  // This has to be an ASSERT: the loop indexes `values` by the row number and would read past the
  // end if lines were missing.
  ASSERT_EQ(values.size(), kSections.size()) << r.out;
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    EXPECT_EQ(section_id(values[i]), kSections[i].id) << i;
    // Sorted members at every depth, checked on the line as printed.
    if (kSections[i].own) python_lines(json_section(r.out, kSections[i].id) + "\n", true);
  }
  // Object equality in Boost.JSON ignores the order of members, so this checks content only.
  EXPECT_EQ(values.front(), json::parse(R"({"effect_integrity":{"unresolved_pending":[]}})"));
}

TEST(DoctorReport, ProfileScopesExcludeEachOther) {
  TempDir cfg;
  auto r = quillmere(cfg.path(), {"doctor", "--profile", "x", "--all-profiles"});
  // The conflict must be caught before anything is reported: stdout stays empty and only stderr
  // explains it.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("excludes"), std::string::npos) << r.err;
  // A scope replaces the report: neither its header nor a section of its own
  // is printed (the view shows the demo data mode block itself).
  for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor", "--profile", "x"},
                                               std::vector<std::string>{"doctor", "--all-profiles"}}) {
    auto scoped = quillmere(cfg.path(), args);
    // The argument count tells the two runs apart. Three arguments means `--profile x`, which must
    // exit with 1 in this empty directory; two means `--all-profiles`, which succeeds even with no
    // profile there.
    EXPECT_EQ(scoped.status, args.size() == 3 ? 1 : 0) << args.back() << scoped.err;
    for (const auto& s : kSections) {
      if (s.title != "Demo data mode") {
        EXPECT_EQ(scoped.out.find("\n" + s.title + "\n"), std::string::npos) << s.title;
      }
    }
    EXPECT_FALSE(scoped.out.starts_with("Quillmere doctor\n")) << scoped.out;
  }
  auto help = quillmere(cfg.path(), {"doctor", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"--profile <PROFILE>", "Restrict the report to one agent profile's posture",
                           "--all-profiles", "Report posture for every profile in the store, one section each",
                           "--json", "Emit machine-readable JSON instead of human text"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
}

// ---- the host sections ---------------------------------------------------------------------

// A `transport http serve` child, stopped (SIGTERM) and reaped when dropped.
class Serve {
 public:
  // Spawns the server directly instead of through `run_process`, since it has to keep running
  // while the doctor runs are made. The constructor returns as soon as the child is spawned, so
  // the caller must still wait for it to listen.
  Serve(const fs::path& cfg, const std::string& profile, int port) {
    std::vector<std::string> argv = {quillmere::test::quillmere_bin(), "transport", "http", "serve", "--profile",
                                     profile, "--port", std::to_string(port)};
    // `posix_spawn` hands the child exactly this list and nothing inherited, so PATH, which
    // `env_for` does not set, is added by hand.
    std::vector<std::string> env;
    for (const auto& [k, v] : env_for(cfg).env) env.push_back(k + "=" + v);
    env.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    // The pointers are taken only after `argv` and `env` are complete. A later `push_back` could
    // reallocate the strings and leave these pointers dangling.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    // Both arrays must end in a null pointer, which is how `posix_spawn` finds their length.
    args.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child's stderr goes to a file in the fixture directory, which the serving case prints if
    // the transport never comes up.
    const std::string log = (cfg / "serve.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // `posix_spawn` returns an error number instead of setting a pid. Storing -1 makes `started()`
    // false and turns the destructor into a no-op.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Serve() {
    // The guard matters beyond tidiness: `kill` with pid -1 would signal every process this user
    // may signal, and with 0 the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The wait blocks until the child has exited, so by the time the destructor returns it no
    // longer holds the port or writes to its log.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and reap the same pid a second time, so the object has a single owner and
  // is shared through a pointer.
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;
  // True once the process exists, which says nothing about the port being open; `wait_running`
  // establishes that.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The identity, instance profile and test plugin of the MCP fixture, with the
// profile renamed to one of this process (bearer tokens are keychain items
// named by profile, and the keyring is shared) and a local listener allowed.
std::string transport_fixture(const fs::path& cfg) {
  // For pid 4321 the profile is "doc4321", so test processes running at the same time do not
  // overwrite each other's bearer.
  const std::string profile = "doc" + std::to_string(::getpid());
  auto made = run_process({MCP_FIXTURE_BIN, cfg.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  // The profile file and its data directory are both renamed, because each is found by the
  // profile's name.
  fs::rename(cfg / "profiles" / "p1.toml", cfg / "profiles" / (profile + ".toml"));
  fs::rename(cfg / "profile-data" / "p1", cfg / "profile-data" / profile);
  // The line is appended, so in TOML it belongs to whichever table was opened last in the
  // generated profile.
  std::ofstream(cfg / "profiles" / (profile + ".toml"), std::ios::app) << "localhost = true\n";
  // Naming the profile here lets the later `enable` calls omit `--profile`. It is also why the
  // expected remediation carries no `--profile <id>`, unlike in the case without a profile.
  write_file(cfg / "transport.toml", "profile = \"" + profile + "\"\n");
  return profile;
}

void copy_skills(const fs::path& cfg) {
  // The iterator yields a directory before its contents, so each subdirectory exists before files
  // are copied into it. `rel` is compared as a whole path, so only the top-level README.md is
  // skipped and one in a subdirectory would be copied.
  for (const auto& entry : fs::recursive_directory_iterator(kSkillsSource)) {
    const fs::path rel = fs::relative(entry.path(), kSkillsSource);
    if (entry.is_directory()) fs::create_directories(cfg / "skills" / rel);
    else if (rel != "README.md") fs::copy_file(entry.path(), cfg / "skills" / rel);
  }
}

// Counts the `.md` files below the source tree, leaving out the top-level README.md just as
// `copy_skills` does. The result is the `manifest_files` number expected in the report.
std::size_t manifest_files() {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSkillsSource))
    if (entry.is_regular_file() && entry.path().extension() == ".md" && fs::relative(entry.path(), kSkillsSource) != "README.md")
      ++n;
  return n;
}

// One id is shared by the pending record, its preview, the journal row and the expected output.
// The settled case depends on this, since the id is what links the row to the record.
constexpr const char* kDispatch = "0123456789abcdef0123456789abcdef";
constexpr const char* kDigest = "sha256:5e1f";

// Only the outcome and the correlation id vary. The line feed is included, so a ledger of several
// records is made by plain concatenation.
std::string ledger_line(const std::string& outcome, const std::string& id) {
  return R"({"ts":"2026-01-01T00:00:00Z","plugin":"rmm","action":"maintenance","op":"open","scope_digest":"d1",)"
         R"("correlation_id":")" + id + R"(","outcome":")" + outcome + "\"}\n";
}

// One fixture with the output it must produce in both formats. The loop at the end of the test
// runs each row in its own directory and on its own port, which is why the expected strings use
// placeholders instead of real values.
struct SectionCase {
  std::string name;
  std::string title;  // the section's title; its JSON id comes from kSections
  // Lays out the directory; what it returns lives until the case ends.
  std::function<std::shared_ptr<void>(const fs::path& cfg, int port)> setup;
  // The body after the title block and the section's line: "{cfg}",
  // "{port}" and "{quillmere}" (the program by its path, in this directory)
  // are replaced.
  std::string text;
  std::string json;
};

std::string fill(std::string s, const fs::path& cfg, int port) {
  // The helper is called with empty arguments and its last character is dropped, because the
  // templates write their own space after "{quillmere}".
  std::string program = quillmere::test::quillmere_line(cfg.string(), "");
  program.pop_back();
  // Each search resumes after the inserted value, so a value that contained its own placeholder
  // could not cause an endless loop. The program is substituted last, so its text is not scanned
  // for the other two keys.
  for (auto [key, value] : {std::pair<std::string, std::string>{"{cfg}", cfg.string()},
                            {"{port}", std::to_string(port)}, {"{quillmere}", program}})
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) s.replace(at, key.size(), value);
  return s;
}

// Waits (generously) until the transport on `port` answers its health probe.
bool wait_running(const fs::path& cfg) {
  // The steady clock keeps the limit independent of changes to the system time. The deadline is
  // checked between probes, so a slow last probe can run past it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = quillmere(cfg, {"transport", "http", "status", "--json"});
    // Matches the compact form the program prints, with no space after the colon.
    if (r.out.find("\"running\":true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(DoctorReport, HostSectionCases) {
  // `transport http enable` stores the bearer in the run's shared keyring,
  // which other tests clear: the serving case reads it back under the lock.
  const quillmere::test::KeyringLock keyring_lock;
  // The path is made canonical because the report prints the resolved binary here. "{cfg}" stays
  // in the text until `fill` replaces it for the case's own directory.
  const std::string warn_effect =
      "WARNING — 1 unresolved effect-plan dispatch(es). A crash/timeout occurred between executing the action and "
      "recording its outcome; the effect MAY OR MAY NOT have run. Verify each vendor-side, then clear with:\n"
      "`QUILLMERE_CONFIG_DIR={cfg} " + fs::canonical(quillmere::test::quillmere_bin()).string() +
      " effect-journal ack --dispatch-id <id> --confirm`\n";
  const std::string n = std::to_string(manifest_files());
  // The table is built before any fixture exists; the setup functions run later, one per
  // iteration. Since they return to the loop, failures inside them use EXPECT and do not stop the
  // case.
  const std::vector<SectionCase> cases = {
      {"pending dispatch with its preview", "Effect-plan integrity",
       [](const fs::path& cfg, int) {
         const fs::path dir = cfg / "effect-journal";
         // The pending record carries the digest and the count of 2. The preview written next,
         // under the same id, supplies the plugin and tool names that the report shows as
         // "acme/wipe".
         EXPECT_TRUE(ej::write_pending(dir, kDispatch, kDigest, 2));
         ej::write_preview(dir, kDispatch, "acme", "wipe", kDigest, 2);
         return nullptr;
       },
       warn_effect + "  - acme/wipe — 2 target(s) — outcome not recorded (dispatch " + kDispatch + ")\n" +
           "      plan_digest=" + kDigest + "  count=2\n",
       std::string(R"({"effect_integrity":{"unresolved_pending":[{"count":2,"dispatch_id":")") + kDispatch +
           R"(","plan_digest":")" + kDigest + R"(","plugin":"acme","tool":"wipe"}]}})"},
      // Killed between its row's commit and its record's removal: the call
      // ran to its end, and its record is settled, not reported.
      {"pending dispatch whose call has its row", "Effect-plan integrity",
       [](const fs::path& cfg, int) {
         EXPECT_TRUE(ej::write_pending(cfg / "effect-journal", kDispatch, kDigest, 2));
         auto journal = quillmere::host::stats::store::open_journal(cfg);
         EXPECT_TRUE(journal);
         // EXPECT does not stop the function, so this test keeps a failed open from being
         // dereferenced.
         if (journal) {
           quillmere::host::stats::store::JournalRow row;
           row.ts_ms = 1;
           row.session_id = "s";
           row.tool = "wipe";
           row.outcome = "ok";
           // This id ties the row to the pending record; with a different one the dispatch would
           // still be reported as unresolved.
           row.dispatch_id = kDispatch;
           // `value_or(0)` turns a failed insert into a mismatch with 1, so the error shows up as
           // an ordinary test failure.
           EXPECT_EQ(quillmere::host::stats::store::insert_batch(**journal, {row}, std::nullopt, 0).value_or(0), 1u);
         }
         return nullptr;
       },
       "OK — no unresolved effect-plan dispatches.\n", R"({"effect_integrity":{"unresolved_pending":[]}})"},
      {"no journal directory", "Effect-plan integrity", [](const fs::path&, int) { return nullptr; },
       "OK — no unresolved effect-plan dispatches.\n", R"({"effect_integrity":{"unresolved_pending":[]}})"},
      {"no skills directory", "Skill-file integrity", [](const fs::path&, int) { return nullptr; },
       "Skills not deployed — no managed skill directory at {cfg}/skills.\n",
       R"({"skill_integrity":{"baseline":"embedded","deployed":false,"managed_dir":"{cfg}/skills"}})"},
      {"deployed skills as released", "Skill-file integrity",
       [](const fs::path& cfg, int) {
         copy_skills(cfg);
         return nullptr;
       },
       "OK — " + n + " managed skill file(s) verified against the skill hash baseline (embedded).\n",
       R"({"skill_integrity":{"baseline":"embedded","deployed":true,"managed_dir":"{cfg}/skills","manifest_files":)" + n +
           R"(,"missing":[],"modified":[],"orphan":[]}})"},
      {"one changed, one deleted, one extra skill file", "Skill-file integrity",
       [](const fs::path& cfg, int) {
         copy_skills(cfg);
         // The three edits give one file to each kind of drift: changed content, a missing file
         // and an unknown one. The expected `manifest_files` stays at `n`, since it counts the
         // baseline and not what is on disk.
         std::ofstream(cfg / "skills" / "tickets" / "add-ticket-note.md", std::ios::app) << "\nedited\n";
         fs::remove(cfg / "skills" / "devices" / "device-health-check.md");
         write_file(cfg / "skills" / "tickets" / "mine.md", "# mine\n");
         return nullptr;
       },
       "WARNING — skill-file drift vs the release hash manifest (the installer re-verifies at the next "
       "deploy/update):\n"
       "  modified: tickets/add-ticket-note.md\n"
       "  missing:  devices/device-health-check.md\n"
       "  unknown:  tickets/mine.md\n",
       R"({"skill_integrity":{"baseline":"embedded","deployed":true,"managed_dir":"{cfg}/skills","manifest_files":)" + n +
           R"(,"missing":["devices/device-health-check.md"],"modified":["tickets/add-ticket-note.md"],)"
           R"("orphan":["tickets/mine.md"]}})"},
      {"no ledger", "Alert suppressions (host ledger)", [](const fs::path&, int) { return nullptr; },
       "0 open / ledger empty\n",
       R"({"suppression_ledger":{"file":"suppression_ledger.jsonl","ledgered":0,"open_or_requested":0,"present":false}})"},
      {"a ledger without a valid record", "Alert suppressions (host ledger)",
       [](const fs::path& cfg, int) {
         // An empty line, a line that is not JSON and an object lacking the record's fields: none
         // is counted, yet `present` is true because the file exists. That member alone separates
         // this result from the case with no ledger.
         write_file(cfg / "suppression_ledger.jsonl", "\nnot json\n{\"ts\":1}\n");
         return nullptr;
       },
       "0 open / ledger empty\n",
       R"({"suppression_ledger":{"file":"suppression_ledger.jsonl","ledgered":0,"open_or_requested":0,"present":true}})"},
      {"an open suppression", "Alert suppressions (host ledger)",
       [](const fs::path& cfg, int) {
         // Of the three records, "opened" and "requested" count as open while "closed" does not,
         // which gives 2 open-or-requested out of 3 ledgered.
         write_file(cfg / "suppression_ledger.jsonl", ledger_line("opened", "c1") + ledger_line("closed", "c2") +
                                                          ledger_line("requested", "c3"));
         return nullptr;
       },
       "2 open-or-requested / 3 ledgered record(s) (suppression_ledger.jsonl)\n"
       "  NOTE: open suppressions mute RMM→PSA alerting for their scope. Audit with `rmm_maintenance_query`; close "
       "stale windows via the curated tool once shipped (or the Asio console).\n",
       R"({"suppression_ledger":{"file":"suppression_ledger.jsonl","ledgered":3,"open_or_requested":2,"present":true}})"},
      {"transport enabled, nothing listening", "HTTP/SSE transport",
       [](const fs::path& cfg, int port) {
         transport_fixture(cfg);
         // Enabling stores a token and the setting but starts no server, hence "configured"
         // together with `running` false.
         auto r = quillmere(cfg, {"transport", "http", "enable", "--confirm", "--port", std::to_string(port)});
         EXPECT_EQ(r.status, 0) << r.err;
         return nullptr;
       },
       "enabled:   true\nport:      {port}\nrunning:   false\ntoken:     configured\n"
       "WARNING:   enabled but not running — MCP HTTP clients get 502.\n"
       "remediation: {quillmere} transport http serve\n",
       R"({"enabled":true,"healthy":false,"port":{port},"remediation":"{quillmere} transport http serve",)"
       R"("running":false,"section":"http_transport","token_set":true,"token_state":"set"})"},
      {"transport enabled and serving", "HTTP/SSE transport",
       [](const fs::path& cfg, int port) -> std::shared_ptr<void> {
         const std::string profile = transport_fixture(cfg);
         auto r = quillmere(cfg, {"transport", "http", "enable", "--confirm", "--port", std::to_string(port)});
         EXPECT_EQ(r.status, 0) << r.err;
         // The server starts only after `enable` has succeeded in storing its bearer and port.
         // Returning the pointer keeps the child alive through the doctor runs; `shared_ptr<void>`
         // still runs the `Serve` destructor, because the deleter is fixed when the object is
         // made.
         auto serve = std::make_shared<Serve>(cfg, profile, port);
         EXPECT_TRUE(serve->started());
         EXPECT_TRUE(wait_running(cfg)) << read_file(cfg / "serve.log");
         return serve;
       },
       "enabled:   true\nport:      {port}\nrunning:   true\ntoken:     configured\n"
       "status:    OK — listening on 127.0.0.1:{port}\n",
       R"({"enabled":true,"healthy":true,"port":{port},"remediation":null,"running":true,"section":"http_transport",)"
       R"("token_set":true,"token_state":"set"})"},
      {"transport disabled", "HTTP/SSE transport",
       [](const fs::path& cfg, int port) {
         // Only the port is set, so the transport counts as disabled. That state is reported as
         // healthy with no remediation, and the configured port is still shown.
         write_file(cfg / "transport.toml", "port = " + std::to_string(port) + "\n");
         return nullptr;
       },
       "enabled:   false\nport:      {port}\nrunning:   false\ntoken:     not set\nstatus:    disabled (stdio-only)\n",
       R"({"enabled":false,"healthy":true,"port":{port},"remediation":null,"running":false,"section":"http_transport",)"
       R"("token_set":false,"token_state":"not_set"})"},
      {"no transport profile, markers on disk", "HTTP/SSE transport",
       [](const fs::path& cfg, int port) {
         write_file(cfg / "transport.toml", "enabled = true\nport = " + std::to_string(port) + "\n");
         // Marker files for two profiles are present but the configuration names none, so neither
         // may be taken as proof of a token: the state must stay "not_set".
         write_file(cfg / ".http-transport-token-set.ops", "configured\n");
         write_file(cfg / ".http-transport-token-set.default", "configured\n");
         return nullptr;
       },
       "enabled:   true\nport:      {port}\nrunning:   false\ntoken:     not set\n"
       "WARNING:   enabled but not running — MCP HTTP clients get 502.\n"
       // Serving needs a profile named: the line names it.
       "remediation: {quillmere} transport http serve --profile <id>\n",
       R"({"enabled":true,"healthy":false,"port":{port},"remediation":"{quillmere} transport http serve --profile <id>",)"
       R"("running":false,"section":"http_transport","token_set":false,"token_state":"not_set"})"},
      {"unreadable transport.toml", "HTTP/SSE transport",
       [](const fs::path& cfg, int) {
         // A key the reader does not accept must become an error in the section's output, while
         // the doctor run itself still exits with 0.
         write_file(cfg / "transport.toml", "bogus = 1\n");
         return nullptr;
       },
       "error: {cfg}/transport.toml",
       R"({"error":"{cfg}/transport.toml)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before `held`, so it is destroyed after it: the server is stopped and reaped before
    // its directory is removed.
    TempDir cfg;
    const int port = quillmere::test::free_loopback_port();
    auto held = c.setup(cfg.path(), port);
    // A case whose title matches no row leaves `id` empty; `json_section` then finds no line and
    // the comparison fails visibly.
    std::string id;
    for (const auto& s : kSections)
      if (s.title == c.title) id = s.id;
    const std::string text = fill(c.text, cfg.path(), port);
    const std::string line = fill(c.json, cfg.path(), port);

    // The health probe allows 300 ms per step: on a loaded machine a serving
    // transport may miss one, so a run that shows it idle is tried again.
    const bool serving = c.name == "transport enabled and serving";
    const bool prefix = c.name == "unreadable transport.toml";  // the reader's own detail follows
    std::string body, got;
    // Both formats come from separate processes, so they must match within the same attempt. Cases
    // other than the serving one run once, and after the last attempt the most recent output is
    // compared below, so a lasting mismatch still fails.
    for (int attempt = 0; attempt < (serving ? 5 : 1); ++attempt) {
      auto human = quillmere(cfg.path(), {"doctor"});
      EXPECT_EQ(human.status, 0) << human.err;
      body = human_section(human.out, c.title);
      auto machine = quillmere(cfg.path(), {"doctor", "--json"});
      EXPECT_EQ(machine.status, 0) << machine.err;
      got = json_section(machine.out, id);
      if (body == text && got == line) break;
    }
    if (prefix) EXPECT_TRUE(body.starts_with(text)) << body;
    else EXPECT_EQ(body, text);
    if (prefix) EXPECT_TRUE(got.starts_with(line)) << got;
    else EXPECT_EQ(got, line);
    // `json_section` strips the line feed that the script requires, so it is put back. For the
    // prefix case this is also the only check that the rest of the line is valid JSON with sorted
    // members.
    python_lines(got + "\n", true);
  }
}

}  // namespace
