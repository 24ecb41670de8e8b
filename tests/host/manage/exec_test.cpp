// The exec endpoints against the stub program and, where the command's own
// behaviour matters, the built host executable.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "host/manage/child.hpp"
#include "host/manage/exec_run.hpp"
#include "host/manage/operators.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace m = quillmere::host::manage;
namespace s = quillmere::host::manage::server;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Builds the server state by hand and calls the exec handler's coroutine directly, with no socket
// or HTTP in between. Tests read results from three places: the reply, the audit rows, and the
// files the stub leaves in the config directory. The state is shared with the handler, so a change
// to runner.deadline between calls applies to the next call.
struct ExecPlane {
  // Declared first so that it is destroyed last, after the members whose paths point into it.
  TempDir dir;
  std::shared_ptr<s::ManageServerState> state = std::make_shared<s::ManageServerState>();
  s::Peer peer = *s::parse_peer("127.0.0.1:40000");
  std::string token;

  // SIGPIPE is ignored because writing stdin to a child that has already gone would otherwise end
  // the whole test process instead of returning an error.
  explicit ExecPlane(std::string program = MANAGE_STUB_BIN) {
    ::signal(SIGPIPE, SIG_IGN);
    state->store = *m::load_operator_store(dir.path());
    state->audit_path = dir / "manage" / "audit.jsonl";
    state->config_dir = dir.path();
    state->limits = std::make_shared<s::ManageLimits>();
    state->runner.program = std::move(program);
    state->runner.deadline = std::chrono::seconds(3);
    state->runner.stdin_deadline = std::chrono::seconds(3);
    // A token comes only from enrolment: a code is created in the store and then traded for an
    // operator's token, which call_raw sends as the bearer. This also leaves exactly one active
    // operator, a count the status test relies on.
    auto code = m::create_enroll_code(state->store, "t", 600);
    token = (*m::complete_enroll(state->store, code->code, std::nullopt))->token;
  }

  s::Reply call(const json::value& body, bool stdin_endpoint = false) {
    return call_raw(json::serialize(body), stdin_endpoint);
  }
  // Takes the body as text so that tests can send what a json::object cannot hold, such as a
  // repeated key or a wrongly built document.
  s::Reply call_raw(std::string body, bool stdin_endpoint = false) {
    asio::io_context io;
    std::optional<s::Reply> out;
    asio::co_spawn(io, s::handle_exec(state, peer, "Bearer " + token, std::move(body), stdin_endpoint),
                   [&](std::exception_ptr, s::Reply r) { out = std::move(r); });
    // Returns once the coroutine has finished and no work is left, so the reply is set before it
    // is read below.
    io.run();
    return *out;
  }
  s::Reply exec(std::vector<std::string> args) { return call(json::object{{"args", json::value_from(args)}}); }

  // Reads the log afresh on each call. A missing file gives no rows, which lets the refusal table
  // count from zero, and a line that is not whole JSON throws and fails the test.
  std::vector<json::object> rows() const {
    std::vector<json::object> out;
    std::ifstream in(state->audit_path);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
  std::vector<int> stub_pids() const {
    std::vector<int> out;
    std::istringstream in(read_file(dir / "stub-pids"));
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
};

json::object exec_body_of(const s::Reply& r) { return json::parse(r.body).as_object(); }
// The stub's dump from an exec reply.
json::object dump_of(const s::Reply& r) {
  // Output may come before the dump, so the search finds "argv" first and then steps back to the
  // brace that opens its object. With xx{"argv": the key is at 3 and the brace at 2. This needs
  // argv to come before any nested object in the dump.
  const std::string out(exec_body_of(r).at("stdout").as_string());
  return json::parse(out.substr(out.rfind('{', out.find("\"argv\"")))).as_object();
}
std::string exec_str(const json::value& v) { return std::string(v.as_string()); }

TEST(ManageExec, ChildSeesItsArgumentsEnvironmentAndOnlyItsDescriptors) {
  ExecPlane p;
  const auto cwd = std::filesystem::current_path();
  // If a shell ever expanded the third argument, touch would create x in the working directory;
  // moving there puts it where the check below looks.
  std::filesystem::current_path(p.dir.path());
  auto r = p.exec({"settings", "get", "$(touch x); y"});
  // Restored before the first ASSERT, which would leave the function early and keep later tests in
  // a directory that is about to be deleted.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto d = dump_of(r);
  EXPECT_EQ(d.at("argv"), json::parse(R"(["settings","get","$(touch x); y"])"));
  EXPECT_FALSE(std::filesystem::exists(p.dir / "x"));
  const auto& env = d.at("env").as_object();
  EXPECT_EQ(exec_str(env.at("QUILLMERE_CONFIG_DIR")), p.dir.path().string());
  EXPECT_EQ(exec_str(env.at("QUILLMERE_MANAGE_RPC")), "1");
  EXPECT_EQ(exec_str(env.at("QUILLMERE_MANAGE_RPC_FD")), "3");
  // The list is compared whole, so a descriptor leaked from this process, such as one of the event
  // loop's, fails the test.
  EXPECT_EQ(d.at("fds"), json::parse("[0,1,2,3]"));
  // Descriptor 3 is a stream socket whose other end the plane (here: this process) holds.
  EXPECT_EQ(exec_str(d.at("fd3").at("type")), "stream");
  EXPECT_EQ(d.at("fd3").at("peer_pid").to_number<int>(), ::getpid());
  // The child's parent is this process itself, so no shell or helper stands between them.
  EXPECT_EQ(d.at("ppid").to_number<int>(), ::getpid());
  EXPECT_EQ(exec_str(d.at("stdin")), "");

  const auto b = exec_body_of(r);
  EXPECT_EQ(exec_str(b.at("confirm_source")), "manage_operator");
  EXPECT_EQ(exec_str(b.at("confirm_tier")), "none");
  EXPECT_EQ(b.at("exit_code").to_number<int>(), 0);
  // The row written before the child ran, then its outcome.
  const auto rows = p.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(exec_str(rows[0].at("decision")), "begin");
  // The outcome is not known yet when this row is written, so it has no exit code; the equal args
  // tie it to the row that follows.
  EXPECT_FALSE(rows[0].contains("exit_code"));
  EXPECT_EQ(rows[0].at("args"), rows[1].at("args"));
  EXPECT_EQ(exec_str(rows[1].at("decision")), "allow");
  EXPECT_EQ(rows[1].at("exit_code").to_number<int>(), 0);
  EXPECT_TRUE(rows[1].contains("duration_ms"));
  EXPECT_EQ(exec_str(rows[1].at("peer")), "127.0.0.1:40000");
}

TEST(ManageExec, RefusalsAndTheirRows) {
  ExecPlane p;
  struct Case {
    std::string body;
    bool stdin_endpoint;
    unsigned status;
    std::string code;
    bool row;  // a deny row is written
  };
  // One byte over 1 MiB. StdinIsWrittenWhileOutputDrains sends exactly 1,048,576 bytes and is
  // accepted.
  const std::string big(1'048'577, 'x');
  // In this table the 403 refusals, where a well-formed command is not permitted, leave a deny
  // row; the 400 and 413 ones, where the request itself is unusable, leave none. The endpoint
  // matters as well: "manage status" is answered on /exec but denied on the stdin endpoint, and
  // stdin is refused on the first and required on the second, where null does not count as given.
  const Case cases[] = {
      {R"({"args":[]})", false, 400, "bad_shape", false},
      // A NUL would cut the child's argument short of what was checked.
      {R"({"args":["settings","list\u0000x"]})", false, 400, "bad_shape", false},
      {R"({"args":["plugin","install","manage/staging/p\u0000/../../../tmp/x","--json"]})", false, 400, "bad_shape",
       false},
      {R"({"args":["plugin","config","set","a\u0000","--profile","p","--json"],"stdin":"x"})", true, 400, "bad_shape",
       false},
      {R"({"args":["plugin","list"],"args":[]})", false, 400, "bad_request", false},
      {R"({"args":"plugin list"})", false, 400, "bad_request", false},
      {R"({"args":["manage"]})", false, 403, "self_stop_forbidden", true},
      {R"({"args":["manage","serve"]})", false, 403, "self_stop_forbidden", true},
      {R"({"args":["sh","-c","id"]})", false, 403, "shape_denied", true},
      {R"({"args":["manage","status"]})", true, 403, "shape_denied", true},
      {R"({"args":["plugin","install","/tmp/x","--json"]})", false, 403, "sideload_staging_required", true},
      {R"({"args":["settings","list"],"stdin":"x"})", false, 400, "bad_request", false},
      {R"({"args":["plugin","config","set","a","--profile","p","--json"]})", true, 400, "bad_request", false},
      {R"({"args":["plugin","config","set","a","--profile","p","--json"],"stdin":null})", true, 400, "bad_request",
       false},
      {R"({"args":["plugin","config","set","a","--profile","p","--json"],"stdin":")" + big + "\"}", true, 413,
       "body_too_large", false},
  };
  // The cases share one plane and so one log; this is the number of rows expected so far, not per
  // case.
  std::size_t rows = 0;
  for (const auto& c : cases) {
    auto r = p.call_raw(c.body, c.stdin_endpoint);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " " << r.body;
    EXPECT_EQ(exec_str(exec_body_of(r).at("error")), c.code) << c.body.substr(0, 80);
    if (c.row) ++rows;
    // Must be an ASSERT, because back() below needs at least one row.
    ASSERT_EQ(p.rows().size(), rows) << c.body.substr(0, 80);
    if (c.row) {
      EXPECT_EQ(exec_str(p.rows().back().at("decision")), "deny");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(p.dir / "stub-pids"));  // nothing ran

  // A null stdin on /exec counts as absent; cwd_hint and unknown members are ignored.
  auto ok = p.call_raw(R"({"args":["settings","list"],"stdin":null,"cwd_hint":"/","env":{"A":"1"}})");
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_FALSE(p.rows().back().at("stdin_present").as_bool());
}

TEST(ManageExec, ManageStatusIsAnsweredByThePlane) {
  ExecPlane p;
  auto r = p.exec({"manage", "status", "--json"});
  ASSERT_EQ(r.status, 200u);
  const auto b = exec_body_of(r);
  // No child is started, so the duration is a fixed 0 and the stub leaves no pid file.
  EXPECT_EQ(b.at("duration_ms").to_number<int>(), 0);
  EXPECT_FALSE(b.contains("operator_id"));
  const auto out = exec_str(b.at("stdout"));
  // The operator id is generated, so only the text around it is compared. It appears inside
  // stdout, as the command would print it, and not as a member of the reply.
  EXPECT_TRUE(out.starts_with(R"({"operator_id":"op_)")) << out;
  EXPECT_TRUE(out.ends_with(R"(","operators_active":1,"operators_total":1,"plane":"manage"})")) << out;
  EXPECT_FALSE(std::filesystem::exists(p.dir / "stub-pids"));
  EXPECT_EQ(p.rows().back().at("duration_ms").to_number<int>(), 0);
}

TEST(ManageExec, TimeoutsSignalsAndLargeOutput) {
  ExecPlane p;
  // Far shorter than the 30 seconds the stub is told to sleep, so the deadline has to end the
  // child.
  p.state->runner.deadline = std::chrono::milliseconds(500);
  auto slow = p.exec({"settings", "get", "sleep", "30"});
  EXPECT_EQ(slow.status, 500u);
  EXPECT_EQ(slow.body, R"({"error":"exec_failed","message":"manage exec timed out"})");
  const auto row = p.rows().back();
  EXPECT_EQ(exec_str(row.at("decision")), "error");
  EXPECT_EQ(exec_str(row.at("reason")), "manage exec timed out");
  // A child killed at the deadline has no exit code of its own to report, so the row carries the
  // reason instead.
  EXPECT_FALSE(row.contains("exit_code"));
  ASSERT_EQ(p.stub_pids().size(), 1u);
  // Killed and reaped: not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(p.stub_pids()[0])));

  // Raised again so that moving 9 MiB through the pipes does not run into the short deadline
  // above.
  p.state->runner.deadline = std::chrono::seconds(20);
  auto killed = p.exec({"settings", "get", "signal"});
  ASSERT_EQ(killed.status, 200u);
  // Death by a signal is still a completed run: status 200, with exit code 1 standing for the
  // missing one.
  EXPECT_EQ(exec_body_of(killed).at("exit_code").to_number<int>(), 1);

  // 9 MiB with a 3-byte character across the limit: the cut moves back to it.
  auto big = p.exec({"settings", "get", "print", "9", "8388607"});
  ASSERT_EQ(big.status, 200u);
  const auto out = exec_str(exec_body_of(big).at("stdout"));
  // Compared with == inside EXPECT_TRUE so that a failure prints the size and not megabytes of
  // text.
  EXPECT_TRUE(out == std::string(8'388'607, 'a') + std::string(m::exec::kTruncationMarker)) << out.size();
  auto plain = p.exec({"settings", "get", "print", "9"});
  // Plain ASCII can be cut exactly at the limit; the other 31 bytes are the truncation marker.
  EXPECT_EQ(exec_str(exec_body_of(plain).at("stdout")).size(), 8'388'608u + 31u);
}

// A child's end asked of its pidfd: a look that would block (a pidfd whose
// description is non-blocking, as the event loop leaves it, says EAGAIN) is
// "still running", never a failure, and the blocking reap reaps the child on
// either kind of pidfd: no zombie is left.
TEST(ManageChild, AReapThatWouldBlockIsRunningAndTheChildIsAlwaysReaped) {
  namespace child = quillmere::host::manage::child;
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking pidfd" : "blocking pidfd");
    // The pipe controls the child's lifetime without sleeps: the child blocks in read until the
    // last write end is closed, then sees end of file and exits with 7.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the write end first, or its read would never reach end of
    // file. It leaves through _exit so that the test program's exit handlers do not run twice.
    if (pid == 0) {
      char b;
      ::close(go[1]);
      while (::read(go[0], &b, 1) < 0) {
      }
      ::_exit(7);
    }
    ::close(go[0]);
    // Called through syscall, so no libc wrapper is needed. O_NONBLOCK has the same value as
    // PIDFD_NONBLOCK, the flag the kernel expects here.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, nonblocking ? O_NONBLOCK : 0));
    ASSERT_GE(pidfd, 0);
    // This process still holds the write end, so the child is certainly alive and the answer
    // cannot depend on timing.
    const auto running = child::try_reap(pidfd);
    EXPECT_EQ(running.state, child::Ended::State::running) << running.error;
    ::close(go[1]);  // the child exits now
    const auto code = child::reap(pidfd);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 7);
    int status = 0;
    // -1 means that the pid is no longer a child to wait for. A zombie would return its pid here,
    // and a running child 0.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "reaped: not a zombie";
    // The pidfd stays open after the reap, but asking again is a failure and must not be mistaken
    // for "running".
    const auto after = child::try_reap(pidfd);
    EXPECT_EQ(after.state, child::Ended::State::failed) << "nothing left to wait for";
    ::close(pidfd);
  }
}

TEST(ManageExec, StdinIsWrittenWhileOutputDrains) {
  ExecPlane p;
  // With a child that puts out before it reads, a plane that sent all of stdin before reading
  // output would deadlock: both pipes fill up and both sides block until the deadline.
  write_file(p.dir / "stub-mode", "write-first");
  // Much more than a pipe buffer holds, so the write cannot finish in one go, and exactly the
  // largest stdin that is accepted.
  const std::string input(1'048'576, 'i');
  auto r = p.call(json::object{{"args", json::parse(R"(["plugin","config","set","acme","--profile","p","--json"])")},
                               {"stdin", input}},
                  true);
  ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
  EXPECT_EQ(exec_str(dump_of(r).at("stdin")), input);
  EXPECT_TRUE(p.rows().back().at("stdin_present").as_bool());
  EXPECT_EQ(exec_str(p.rows().back().at("confirm_tier")), "none");
}

TEST(ManageExec, PasswordTravelsOnStdinAndIsMaskedInTheRow) {
  ExecPlane p;
  // At 15 characters and with no marker in it, this would pass the general secret rule. Masking it
  // has to come from its place after --password.
  const std::string pw = "Correct-Horse-7";
  auto r = p.exec({"identity", "local-auth", "set-password", "bob", "--password", pw, "--temporary", "--json"});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto d = dump_of(r);
  // Both the option and its value are gone from argv, since other processes on the machine can
  // read a command line. The value arrives on stdin exactly as given, with no line feed added.
  EXPECT_EQ(d.at("argv"), json::parse(R"(["identity","local-auth","set-password","bob","--temporary","--json"])"));
  EXPECT_EQ(exec_str(d.at("stdin")), pw);
  const auto row = p.rows().back();
  EXPECT_EQ(row.at("args"),
            json::parse(R"(["identity","local-auth","set-password","bob","--password","***redacted***","--temporary","--json"])"));
  // Searches the raw file, so the row written before the run is covered along with the last one.
  EXPECT_EQ(read_file(p.state->audit_path).find(pw), std::string::npos);
}

TEST(ManageExec, TheHostExecutableAnswersAsWhenRunDirectly) {
  ExecPlane p(QUILLMERE_BIN);
  auto r = p.exec({"plugin", "list", "--json"});
  ASSERT_EQ(r.status, 200u) << r.body;
  // Uses the same config directory, so both runs see the same plugins and their output can be
  // compared byte for byte.
  auto direct = quillmere::test::run_quillmere({"plugin", "list", "--json"}, p.dir.path().string());
  EXPECT_EQ(exec_str(exec_body_of(r).at("stdout")), direct.out);
  EXPECT_EQ(exec_body_of(r).at("exit_code").to_number<int>(), direct.status);
}

// Plugin and request ids that would climb out of their directories are
// refused by the commands themselves, and nothing outside the store changes.
TEST(ManageExec, IdsNeverBecomePaths) {
  ExecPlane p(QUILLMERE_BIN);
  std::filesystem::create_directories(p.dir / "profiles");
  // This file and x below are what the ids in the list would reach if they were joined to a
  // directory one level down.
  write_file(p.dir / "profiles" / "keep.toml", "id = \"keep\"\n");
  write_file(p.dir / "x", "keep");
  // Maps the tree to a set of strings, path alone for a directory and path plus content for a
  // file, such as "x:keep", so a removed, added or edited file changes the set. The audit log
  // under manage grows with each call, so manage is left out, as are store and approval.
  auto snapshot = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p.dir.path())) {
      const auto rel = std::filesystem::relative(e.path(), p.dir.path()).string();
      if (rel.starts_with("manage") || rel.starts_with("store") || rel.starts_with("approval")) continue;
      out.insert(rel + (e.is_regular_file() ? ":" + read_file(e.path()) : ""));
    }
    return out;
  };
  const auto before = snapshot();
  // The first element spells out its type because the loop's list type cannot be deduced from
  // nested braces alone.
  for (std::vector<std::string> args : {std::vector<std::string>{"plugin", "remove", "..", "--json"},
                                        {"plugin", "enable", "../profiles", "--json"},
                                        {"plugin", "disable", "../x", "--json"},
                                        {"plugin", "rollback", "..", "1.0.0", "--json"},
                                        {"approve", "../x"},
                                        {"deny", "../x", "--json"}}) {
    auto r = p.exec(args);
    // The plane accepts these commands and runs them, hence 200; the refusal shows in the exit
    // code.
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(exec_body_of(r).at("exit_code").to_number<int>(), 0) << args[1] << " " << r.body;
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
