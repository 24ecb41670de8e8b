// `quillmere telemetry` through the built binary: the consent files it
// leaves, and its wait on another process's consent lock.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;

json::object ledger(const TempDir& dir) {
  return json::parse(read_file(dir / "telemetry/consent-epoch.json")).as_object();
}

TEST(TelemetryCommand, OffThenOnRotatesTheEpoch) {
  TempDir dir;
  auto status = run_quillmere({"telemetry", "status", "--json"}, dir.path());
  ASSERT_EQ(status.status, 0) << status.err;
  const auto s = json::parse(status.out).as_object();
  EXPECT_EQ(s.at("consent"), "transition_pending");
  EXPECT_EQ(s.at("enabled"), true);
  EXPECT_EQ(s.at("observation_seq"), 0);
  EXPECT_TRUE(s.at("owed_transition").is_null());
  EXPECT_FALSE(fs::exists(dir / "telemetry"));

  auto off = run_quillmere({"telemetry", "off"}, dir.path());
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(off.out.starts_with("Product telemetry is OFF (local-only).\n"));
  const auto first = ledger(dir);
  EXPECT_EQ(first.at("epoch_seq"), 1);
  EXPECT_EQ(first.at("observed_enabled"), false);
  for (const char* gone : {"telemetry_id", "state.json", "pending"}) EXPECT_FALSE(fs::exists(dir / "telemetry" / gone));

  const auto unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Three to seven days from the command's own reading of the real clock,
  // which falls between these two.
  const auto before = unix_seconds();
  auto on = run_quillmere({"telemetry", "on"}, dir.path());
  const auto after = unix_seconds();
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.out.find("A new anonymous install id was created"), std::string::npos) << on.out;
  const auto second = ledger(dir);
  EXPECT_EQ(second.at("epoch_seq"), 2);
  EXPECT_NE(second.at("epoch_id"), first.at("epoch_id"));
  const std::int64_t earliest = second.at("earliest_upload").to_number<std::int64_t>();
  EXPECT_GE(earliest, before + 3 * 86400);
  EXPECT_LE(earliest, after + 7 * 86400);
}

TEST(TelemetryCommand, OnWaitsForTheConsentLock) {
  TempDir dir;
  fs::create_directories(dir / "telemetry");
  const std::string lock = (dir / "telemetry/consent-epoch.lock").string();
  std::thread holder([&] { run_process({"/usr/bin/flock", lock, "sleep", "1.5"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto on = run_quillmere({"telemetry", "on"}, dir.path());
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  EXPECT_EQ(ledger(dir).at("observed_enabled"), true);
}

// A write that fails (here past a zero file size limit, EFBIG) removes its
// temporary: failed `on` and `off` runs, before and after a first successful
// one, leave nothing beside the consent files.
TEST(TelemetryCommand, AFailedWriteLeavesNoTemporary) {
  TempDir dir;
  quillmere::test::ProcessOptions opts;
  opts.env = {{"QUILLMERE_CONFIG_DIR", dir.path().string()}, {"HOME", dir.path().string()}};
  // `on` always writes a new epoch, so it always fails here; `off` may find
  // nothing to change.
  const auto failing = [&](const char* verb) {
    auto r = run_process({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" telemetry \"$1\"",
                          quillmere::test::quillmere_bin(), verb},
                         opts);
    if (std::string_view(verb) == "on") {
      EXPECT_NE(r.status, 0) << r.out;
    }
  };
  const auto left = [&] {
    std::vector<std::string> names;
    if (!fs::exists(dir / "telemetry")) return names;
    for (const auto& e : fs::directory_iterator(dir / "telemetry"))
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
    return names;
  };
  for (const char* verb : {"on", "off"}) failing(verb);
  EXPECT_EQ(left(), std::vector<std::string>{});
  ASSERT_EQ(run_quillmere({"telemetry", "off"}, dir.path()).status, 0);
  for (const char* verb : {"on", "off", "on"}) failing(verb);
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// A run killed between writing a temporary and renaming it leaves the
// temporary; the next write in that folder removes those whose writer is
// gone (and only those).
TEST(TelemetryCommand, TemporariesOfKilledRunsAreRemovedByTheNextWrite) {
  TempDir dir;
  ASSERT_EQ(run_quillmere({"telemetry", "off"}, dir.path()).status, 0);
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  const std::vector<std::string> killed = {".config.toml." + dead + ".0.tmp", ".consent-epoch.json." + dead + ".3.tmp",
                                           ".config.toml." + dead + ".1.staged"};
  const std::string live = ".config.toml." + alive + ".0.tmp";
  for (const auto& name : killed) quillmere::test::write_file(dir / "telemetry" / name, "partial");
  quillmere::test::write_file(dir / "telemetry" / live, "in progress");
  for (const char* verb : {"on", "off"}) {
    auto r = run_quillmere({"telemetry", verb}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const auto& name : killed) EXPECT_FALSE(fs::exists(dir / "telemetry" / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "telemetry" / live));
}

// A dangling link at config.toml is not replaced by a file of the command's
// own: the switch is refused and the link left, as for settings.toml.
TEST(TelemetryCommand, ADanglingLinkAtTheConfigurationIsRefused) {
  TempDir dir, elsewhere;
  fs::create_directories(dir / "telemetry");
  fs::create_symlink(elsewhere / "absent.toml", dir / "telemetry" / "config.toml");
  for (const char* verb : {"on", "off"}) {
    auto r = run_quillmere({"telemetry", verb}, dir.path());
    EXPECT_NE(r.status, 0) << verb << r.out;
    EXPECT_NE((r.out + r.err).find("dangling symbolic link"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "telemetry" / "config.toml"));
    EXPECT_FALSE(fs::exists(elsewhere / "absent.toml"));
  }
  auto status = run_quillmere({"telemetry", "status", "--json"}, dir.path());
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(json::parse(status.out).at("consent"), "unprovable") << status.out;
}

}  // namespace

// Links in the place of the telemetry directory's own files, each to a name
// in another directory: a serving process neither creates nor writes any of
// their targets (the consent lock and the owed-transition marker were opened
// through them), and still serves.
TEST(TelemetryCommand, LinksAtItsFilesAreNeverWrittenThrough) {
  TempDir dir;
  ASSERT_EQ(run_process({MCP_FIXTURE_BIN, dir.path().string()}).status, 0);
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir / "telemetry");
  for (const char* name : {"consent-epoch.lock", "consent-epoch.owed", "consent-epoch.json", "upload.lock",
                           "telemetry_id", "state.json", "pending"})
    fs::create_symlink(outside / name, dir / "telemetry" / name);
  quillmere::test::ProcessOptions opts;
  opts.stdin_data =
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})") +
      "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})" "\n";
  auto r = run_quillmere({"serve", "--profile", "p1"}, dir.path(), opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("id":2,"result")"), std::string::npos) << r.out;
  for (const auto& made : fs::directory_iterator(outside)) ADD_FAILURE() << "written through a link: " << made.path();
}

namespace {

// The rewritten config.toml, escaped endpoint included, read back by
// Python's tomllib.
// A symbolic link at the telemetry directory: the switch commands refuse it,
// and a serving process still serves a call, says once which path it
// refuses, and makes nothing (consent lock, spool, ids) in the link's target.
TEST(TelemetryCommand, ALinkAtTheDirectoryIsNeverWrittenThrough) {
  TempDir dir;
  ASSERT_EQ(run_process({MCP_FIXTURE_BIN, dir.path().string()}).status, 0);
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir / "telemetry");
  const std::string link = (dir / "telemetry").string();
  const std::string call =
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})") +
      "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})" "\n";
  struct Case {
    std::vector<std::string> args;
    bool serves;
  };
  for (const Case& c : std::vector<Case>{{{"telemetry", "on"}, false},
                                         {{"telemetry", "off"}, false},
                                         {{"serve", "--profile", "p1"}, true}}) {
    quillmere::test::ProcessOptions opts;
    if (c.serves) {
      opts.stdin_data = call;
      opts.env["QUILLMERE_LOG"] = "warn";
    }
    auto r = run_quillmere(c.args, dir.path(), opts);
    if (c.serves) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(R"("id":2,"result")"), std::string::npos) << r.out;
      std::size_t warnings = 0;
      for (std::size_t at = r.err.find("symbolic link"); at != std::string::npos; at = r.err.find("symbolic link", at + 1))
        ++warnings;
      EXPECT_EQ(warnings, 1u) << r.err;
      EXPECT_NE(r.err.find(link), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.status, 0) << c.args[1];
      EXPECT_NE((r.out + r.err).find("is a symbolic link; refusing to use it"), std::string::npos) << r.out << r.err;
    }
    EXPECT_TRUE(fs::is_empty(outside)) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(fs::is_symlink(dir / "telemetry"));
  }
}

TEST(TelemetryCommand, IndependentReadersAgreeWithWhatIsWritten) {
  TempDir dir;
  const std::string endpoint = std::string(" https://h/v1/telemetry?a=\"b\"\\c\td") + "\x01" + "\x7F" + "\xC2\x85" + "é";
  quillmere::test::write_file(dir / "telemetry/config.toml",
                              "# mine\n[telemetry]\nendpoint = \"" +
                                  std::string(" https://h/v1/telemetry?a=\\\"b\\\"\\\\c\\td\\u0001\\u007F\\u0085é") +
                                  "\"\n");
  ASSERT_EQ(run_quillmere({"telemetry", "off"}, dir.path()).status, 0);
  const std::string config = (dir / "telemetry/config.toml").string();
  auto toml = run_process({"/usr/bin/python3", "-c",
                           "import sys, tomllib; t = tomllib.load(open(sys.argv[1], 'rb'))['telemetry']; "
                           "sys.stdout.buffer.write(repr(t['enabled']).encode() + b'|' + t['endpoint'].encode())",
                           config});
  ASSERT_EQ(toml.status, 0) << toml.err;
  EXPECT_EQ(toml.out, "False|" + endpoint);
}

}  // namespace
