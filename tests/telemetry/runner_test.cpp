// The fetch-helper runner against stand-in helpers: what it hands over, how
// it reads the answer, and each way a helper can fail it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "telemetry/upload.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace up = quillmere::telemetry::upload;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Installs a shell script in place of the real helper. A script receives the job on standard input
// and answers on standard output.
fs::path helper(const TempDir& dir, const std::string& body) {
  const fs::path p = dir / "bin/quillmere-fetch";
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

std::expected<std::uint16_t, std::string> run(const fs::path& helper_path, const TempDir& dir,
                                               const json::value& body = json::object{},
                                               std::chrono::milliseconds limit = 5s) {
  up::FetchHelperRunner r(helper_path, dir.path());
  return r.run_fetch_job("https://127.0.0.1:9/", body, limit);
}

constexpr const char* kOk = R"({"op_index":0,"status":"ok","http_status":202})";

TEST(FetchHelperRunner, ReadsTheFirstNonBlankLineAsTheResult) {
  // The scripts first drain their input with cat, so that the runner can finish handing over the
  // job. An HTTP status in the answer is returned even if the helper says "fail" or exits with 1,
  // and op_index must be present but need not be 0. A missing or null status means a transport
  // failure. 70000 does not fit the 16-bit result and makes the line unparseable, as do a repeated
  // member and text after the object.
  const struct {
    const char* name;
    std::string script;
    std::expected<std::uint16_t, std::string> want;
  } cases[] = {
      {"blank lines first", std::string("cat >/dev/null; printf '\\n \\r\\n%s\\n' '") + kOk + "'", 202},
      {"a log line first", std::string("cat >/dev/null; echo 'starting'; echo '") + kOk + "'",
       std::unexpected("helper result not parseable")},
      {"garbage", "cat >/dev/null; echo '{{{'", std::unexpected("helper result not parseable")},
      {"failed with a status", R"(cat >/dev/null; echo '{"op_index":0,"status":"fail","http_status":503}')", 503},
      {"another index", R"(cat >/dev/null; echo '{"op_index":7,"status":"ok","http_status":200,"x":1}')", 200},
      {"exit 1 with a result", std::string("cat >/dev/null; echo '") + kOk + "'; exit 1", 202},
      {"no http status", R"(cat >/dev/null; echo '{"op_index":0,"status":"fail","error":"refused"}')",
       std::unexpected("helper reported a transport failure")},
      {"null http status", R"(cat >/dev/null; echo '{"op_index":0,"status":"fail","http_status":null}')",
       std::unexpected("helper reported a transport failure")},
      {"no op_index", R"(cat >/dev/null; echo '{"status":"ok","http_status":200}')",
       std::unexpected("helper result not parseable")},
      {"unknown status", R"(cat >/dev/null; echo '{"op_index":0,"status":"maybe","http_status":200}')",
       std::unexpected("helper result not parseable")},
      {"status out of range", R"(cat >/dev/null; echo '{"op_index":0,"status":"ok","http_status":70000}')",
       std::unexpected("helper result not parseable")},
      {"a member twice", R"(cat >/dev/null; echo '{"op_index":0,"op_index":0,"status":"ok","http_status":200}')",
       std::unexpected("helper result not parseable")},
      {"text after the object", std::string("cat >/dev/null; echo '") + kOk + " x'",
       std::unexpected("helper result not parseable")},
      {"no output", "cat >/dev/null; exit 0", std::unexpected("helper produced no result")},
  };
  for (const auto& c : cases) {
    // A directory per case keeps one script's files out of the next run.
    TempDir dir;
    EXPECT_EQ(run(helper(dir, c.script), dir), c.want) << c.name;
  }
}

// The helper is told this process is its parent (it ends with it), whatever
// the environment inherited names.
TEST(FetchHelperRunner, NamesThisProcessAsTheHelpersParent) {
  TempDir dir;
  const char* before = std::getenv("QUILLMERE_FETCH_PARENT");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("QUILLMERE_FETCH_PARENT", "1", 1);
  // The shell's $PPID is the process that started it. The script answers 599 if the variable still
  // holds the inherited "1", which tells a wrong parent apart from a runner error.
  const auto got = run(helper(dir, std::string("cat >/dev/null; [ \"$QUILLMERE_FETCH_PARENT\" = \"$PPID\" ] && echo '") +
                                       kOk + "' || echo '{\"op_index\":0,\"status\":\"fail\",\"http_status\":599}'"),
                       dir);
  // The environment belongs to the whole test process, so it is put back for the tests that run
  // later.
  if (saved) ::setenv("QUILLMERE_FETCH_PARENT", saved->c_str(), 1);
  else ::unsetenv("QUILLMERE_FETCH_PARENT");
  EXPECT_EQ(got, 202);
}

// A link at the telemetry directory is refused before anything is created
// or re-moded through it.
TEST(FetchHelperRunner, RefusesALinkAtTheTelemetryDirectory) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  // The mode is set outright, whatever the umask, so that a change made through the link would
  // show up below.
  fs::permissions(outside, fs::perms(0755));
  fs::create_directory_symlink(outside, dir / "telemetry");
  const auto got = run(helper(dir, std::string("cat >/dev/null; echo '") + kOk + "'"), dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("symbolic link"), std::string::npos) << got.error();
  // Had the runner followed the link, it would have left a staging directory in here or tightened
  // the mode from 0755.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0755));
}

TEST(FetchHelperRunner, DeadlinesKillTheHelper) {
  // More than the 65536 bytes that a Linux pipe holds by default, so a helper that does not read
  // keeps the job from being handed over in full.
  const std::string big(200000, 'x');
  // exec puts sleep in the shell's place, so killing the helper ends the sleeping process itself.
  // The error text tells which stage ran out of time: handing over the job or waiting for the
  // answer.
  const struct {
    const char* name;
    std::string script;
    json::value body;
    std::string want;
  } cases[] = {
      {"hangs after reading", "cat >/dev/null; exec sleep 30", json::object{}, "helper exceeded its deadline"},
      {"never reads a large job", "exec sleep 30", json::object{{"pad", big}},
       "helper did not read its job within the deadline"},
      // Ends while a grandchild still holds its output open: the output counts
      // as empty once the deadline has passed.
      {"grandchild holds stdout", "cat >/dev/null; sleep 30 2>/dev/null & exit 0", json::object{},
       "helper produced no result"},
  };
  // Every case would take 30 s if the deadline were not kept: a bound far
  // above the 400 ms deadline still tells the two apart on a loaded machine.
  for (const auto& c : cases) {
    TempDir dir;
    // A steady clock is used because a change of the system time must not affect the measured
    // span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(helper(dir, c.script), dir, c.body, 400ms), std::unexpected(c.want)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(FetchHelperRunner, RefusesHelpersItCannotTrust) {
  TempDir dir;
  // A bare name is refused as well, so it is not looked up along PATH.
  EXPECT_EQ(run("quillmere-fetch", dir), std::unexpected(std::string("helper path is not absolute")));
  EXPECT_EQ(run("bin/quillmere-fetch", dir), std::unexpected(std::string("helper path is not absolute")));
  EXPECT_FALSE(fs::exists(dir / "telemetry"));  // nothing created before the checks
  fs::create_directories(dir / "adir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A directory and a link to nothing get the same answer as a missing file.
  for (const char* name : {"adir", "dangling"})
    EXPECT_EQ(run(dir / name, dir), std::unexpected(std::string("fetch helper not present"))) << name;
  const fs::path real = helper(dir, std::string("cat >/dev/null; echo '") + kOk + "'");
  // A link to a regular helper is accepted, unlike a link at the telemetry directory.
  fs::create_symlink(real, dir / "linked");
  EXPECT_EQ(run(dir / "linked", dir), 202);
}

TEST(FetchHelperRunner, HandsOverTheJobAndCleansItsResponseFile) {
  TempDir dir;
  // The staging directory exists beforehand with mode 0755, so the check for 0700 below proves
  // that the runner tightens an existing directory and not just a new one.
  fs::create_directories(dir / "telemetry/staging");
  ::chmod((dir / "telemetry/staging").c_str(), 0755);
  // Kept outside the staging directory, which must be empty at the end.
  const fs::path job = dir / "job.txt";
  // The stand-in keeps the job, writes the response file the job names, then answers.
  const fs::path h = helper(dir, "cat > '" + job.string() + "'; echo ack > \"$(dirname '" + job.string() +
                                      "')/telemetry/staging/ack-$PPID.json\"; echo '" + kOk + "'");
  EXPECT_EQ(run(h, dir), 202);
  EXPECT_EQ(quillmere::test::mode_of(dir / "telemetry/staging"), 0700u);
  const fs::path staging = dir / "telemetry/staging";
  // The script builds this same name from $PPID, since the helper's parent is this test process.
  const std::string dest = (staging / ("ack-" + std::to_string(::getpid()) + ".json")).string();
  // The whole job is compared as text, member order included. The paths are pasted in without JSON
  // escaping, so this works as long as the temporary directory's path holds no quote or backslash.
  EXPECT_EQ(read_file(job), R"({"schema":"fetch-job-v1","base_url":"https://127.0.0.1:9/","staging_root":")" +
                                staging.string() +
                                R"(","connect_timeout_secs":10,"op_timeout_secs":30,"ops":[{"op":"post_json",)"
                                R"("path":"/v1/telemetry","body":{},"max_bytes":8192,"dest":")" +
                                dest + R"("}]})");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::is_empty(staging));
}

}  // namespace

namespace {

TEST(FetchHelperRunner, TheRealHelperPostsTheEnvelopeAndNothingElse) {
  quillmere::test::HttpServer server;
  server.route("/v1/telemetry", {202, "{}", "application/json", {}});
  TempDir dir;
  const json::value body = json::object{{"schema", "telemetry-1"}, {"events", json::array{}}};
  // This is the built helper binary, so the job format is checked from both ends.
  up::FetchHelperRunner runner(QUILLMERE_FETCH_BIN, dir.path());
  EXPECT_EQ(runner.run_fetch_job(server.base_url(), body, 10s), 202);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/telemetry");
  // The server must receive the bare envelope, without the job that wrapped it on the way to the
  // helper.
  EXPECT_EQ(r.body, json::serialize(body));
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  // The post carries no credentials: neither an authorization header nor a cookie.
  EXPECT_FALSE(r.headers.contains("authorization"));
  EXPECT_FALSE(r.headers.contains("cookie"));
  EXPECT_EQ(r.headers.at("user-agent"), "quillmere-fetch/1");
  EXPECT_TRUE(fs::is_empty(dir / "telemetry/staging"));

  // A redirect is answered with its status, never followed with the body.
  quillmere::test::HttpServer moved;
  // 307 asks a client to repeat the same method and body at the new place. The location points to
  // the first server, so a redirect that was followed would show in its list of requests.
  moved.route("/v1/telemetry", {307, "", "text/plain", {{"Location", server.base_url() + "/elsewhere"}}});
  EXPECT_EQ(runner.run_fetch_job(moved.base_url(), body, 10s), 307);
  EXPECT_FALSE(server.was_requested("/elsewhere"));
}

// An ingest that takes the post and never answers: the helper is cut off at
// the deadline while it holds a partial answer in the staging directory, and
// nothing of the attempt is left there afterwards. The deadline is generous:
// the helper only has to start and open its temporary before it.
TEST(FetchHelperRunner, AnAttemptCutOffAtItsDeadlineLeavesNothingStaged) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, which lets the system pick a free one. getsockname reads the choice back
  // into the same structure, and the base address is built from that.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, never answered
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TempDir dir;
  const fs::path staging = dir / "telemetry/staging";
  up::FetchHelperRunner runner(QUILLMERE_FETCH_BIN, dir.path());
  // The job runs on its own thread so that this one can watch the staging directory meanwhile. The
  // lambda refers to locals declared before the future, which therefore outlive it.
  auto result = std::async(std::launch::async, [&] { return runner.run_fetch_job(base, json::object{}, 5s); });
  bool held = false;
  // The 10 ms wait is also the polling interval. The loop ends once a file has been seen or the
  // attempt is over, so a helper that stages nothing cannot hang the test.
  while (!held && result.wait_for(10ms) != std::future_status::ready)
    held = fs::exists(staging) && !fs::is_empty(staging);
  EXPECT_TRUE(held) << "no partial answer was ever staged";
  // get() waits for the attempt to finish, so the listing below sees the directory after the
  // runner's cleanup.
  EXPECT_EQ(result.get(), std::unexpected(std::string("helper exceeded its deadline")));
  // The names are collected so that a failure can print what was left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  ::close(listener);
}

}  // namespace
