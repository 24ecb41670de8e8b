// Process control against the stub program standing in for the two services
// (its `serve` mode: the transport runs until its standard input ends, the
// approval app surface for a minute), with the children looked at from
// outside through /proc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "host/manage/process.hpp"
#include "tests/host/manage/plane_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace json = boost::json;
namespace m = quillmere::host::manage;
namespace s = quillmere::host::manage::server;
using quillmere::test::body_of;
using quillmere::test::PlaneFixture;
using quillmere::test::read_file;
using quillmere::test::str;
using quillmere::test::write_file;

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when gone.
char process_proc_state(int pid) {
  // The second field is the command name in parentheses and may itself hold spaces or a ')', so
  // the search goes from the right. For "42 (a) b) S 1" the last ')' is followed by a space and
  // then the state, hence close + 2.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}
// A zombie keeps its /proc entry until its parent waits for it, so true here means the child was
// reaped, not merely that it died.
bool gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Polls every 20 ms and returns as soon as the check holds. The check may have side effects: one
// caller uses it to refresh a variable that is examined afterwards.
template <typename F>
bool process_eventually(F check, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return check();
}

// NUL-separated /proc texts as a list.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // "a\0b\0" gives {"a", "b"}: the final NUL ends an entry and does not open an empty one. Two
    // NULs in a row do give an empty entry, as an empty argument would. Without a closing NUL, end
    // is npos, the substr takes the rest and the loop stops.
    const auto end = text.find('\0', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// A plane whose runner and process table use the stub program. The mode file is written in the
// constructor, before a test can start a child, because the stub takes its behaviour from it. Each
// helper sends one request as the enrolled operator and waits for its reply.
struct ProcessPlane : PlaneFixture {
  ProcessPlane() : PlaneFixture(MANAGE_STUB_BIN) { write_file(dir / "stub-mode", "serve 60"); }

  // Takes the raw body, so that tests can also send settings, wrong types and text that is not
  // JSON.
  s::Reply start(std::string body) { return run(s::process_start(state, peer, bearer(), std::move(body)))[0]; }
  s::Reply start_kind(std::string_view kind) { return start(R"({"kind":")" + std::string(kind) + R"("})"); }
  s::Reply stop(std::string_view kind) {
    return run(s::process_stop(state, peer, bearer(), R"({"kind":")" + std::string(kind) + R"("})"))[0];
  }
  s::Reply status() { return run(s::process_status(state, bearer()))[0]; }

  // Whatever a failed test left running is killed and reaped with the table.
  ~ProcessPlane() {
    // Runs while the base's state, peer and token still exist. Dropping the table would not be
    // enough, since the approval app surface outlives it; a kind without a child just gets a reply
    // saying that nothing was stopped.
    for (const char* kind : {"transport_http_serve", "approval_app_serve"}) stop(kind);
  }
};

// For replies to a start or stop that carry a pid; at() throws on a refusal, which has none.
int pid_of(const s::Reply& r) { return body_of(r).at("pid").to_number<int>(); }

// Follows one child through start, repeated start, status, stop and repeated stop. Bodies are
// compared as whole text, so the order of the keys and the absence of further ones are checked as
// well.
TEST(ManageProcess, StartReportsStopsAndReaps) {
  ProcessPlane p;
  auto first = p.start_kind("transport_http_serve");
  ASSERT_EQ(first.status, 200u) << first.body;
  const int pid = pid_of(first);
  EXPECT_EQ(first.body, R"({"argv":["transport","http","serve"],"kind":"transport_http_serve","managed":true,)"
                        R"("note":"Child is owned by manage serve; it does not stop the manage plane. Use process/stop )"
                        R"(with the same kind to reap only this managed child.","ok":true,"pid":)" +
                            std::to_string(pid) + R"(,"running":true,"started":true})");

  // Another start, with settings the transport never reads, finds it running.
  auto again = p.start(R"({"kind":"transport_http_serve","bind":"[","port":0,"public_base_url":"ftp://x"})");
  // The same pid with started false shows that no second child was made. The unusable bind, port
  // and URL are not refused for this kind, and the note is left out because it belongs to the
  // reply that really starts a child.
  EXPECT_EQ(again.body, R"({"argv":["transport","http","serve"],"kind":"transport_http_serve","managed":true,)"
                        R"("ok":true,"pid":)" +
                            std::to_string(pid) + R"(,"running":true,"started":false})");

  const auto st = body_of(p.status());
  // Both kinds are listed in a fixed order, running or not; a kind without a child has neither
  // argv nor pid. Other tests here index this array by position, 0 for the transport and 1 for the
  // approval app.
  EXPECT_EQ(st.at("processes"),
            json::parse(R"([{"argv":["transport","http","serve"],"kind":"transport_http_serve","managed":true,"pid":)" +
                        std::to_string(pid) +
                        R"(,"running":true},{"kind":"approval_app_serve","managed":false,"running":false}])"));
  EXPECT_EQ(st.at("forbidden_via_exec"), json::parse(R"(["transport http serve","approval app-serve","manage serve",)"
                                                     R"("manage enroll-start","manage operator *"])"));
  EXPECT_TRUE(st.at("ok").as_bool());
  // The state letter is 0 once the process is gone and 'Z' when it has ended but was not reaped;
  // the child must be neither.
  EXPECT_EQ(process_proc_state(pid) != 0 && process_proc_state(pid) != 'Z', true);

  // Stop kills and reaps: the pid is gone from /proc when the reply comes.
  auto stopped = p.stop("transport_http_serve");
  EXPECT_EQ(stopped.body, R"({"kind":"transport_http_serve","managed":false,"ok":true,"pid":)" + std::to_string(pid) +
                              R"(,"running":false,"stopped":true})");
  EXPECT_TRUE(gone(pid));
  // Stopping again is no error: the reply is ok with stopped false, has no pid and explains itself
  // in a note.
  EXPECT_EQ(p.stop("transport_http_serve").body,
            R"({"kind":"transport_http_serve","managed":false,"note":"No manage-owned child for this kind; external )"
            R"(processes are never signalled.","ok":true,"running":false,"stopped":false})");

  // Per start and stop a begin row, written before it acts, then one allow
  // row; none for status.
  const auto all = p.rows();
  // Two starts and two stops at two rows each make 8, so the repeated start and stop, which
  // changed nothing, are recorded too.
  ASSERT_EQ(all.size(), 8u);
  std::vector<json::object> rows;
  // Rows come in pairs: 0 and 1 for the first start, 2 and 3 for the second, and so on. The begin
  // row must match its partner in arguments and tier; the outcome row is kept for the checks
  // below.
  for (std::size_t i = 0; i < all.size(); i += 2) {
    EXPECT_EQ(str(all[i].at("decision")), "begin");
    EXPECT_EQ(all[i].at("args"), all[i + 1].at("args"));
    EXPECT_EQ(all[i].at("confirm_tier"), all[i + 1].at("confirm_tier"));
    rows.push_back(all[i + 1]);
  }
  // In the order the requests were made. A start is recorded with the tier convenience, a stop
  // with none, whether or not it had something to do.
  const std::pair<const char*, const char*> expected[] = {
      {"start", "convenience"}, {"start", "convenience"}, {"stop", "none"}, {"stop", "none"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("args"),
              json::parse(std::string(R"(["manage-process",")") + expected[i].first + R"(","transport_http_serve"])"));
    EXPECT_EQ(str(rows[i].at("decision")), "allow");
    EXPECT_EQ(rows[i].at("exit_code").to_number<int>(), 0);
    EXPECT_EQ(str(rows[i].at("confirm_tier")), expected[i].second);
    EXPECT_EQ(str(rows[i].at("confirm_source")), "manage_operator");
    EXPECT_FALSE(rows[i].at("stdin_present").as_bool());
    EXPECT_EQ(str(rows[i].at("peer")), "127.0.0.1:40000");
  }
}

// Checks what a child really received, as the kernel shows it, instead of what the reply claims:
// command line, environment, open descriptors and process group. It then releases the table to see
// which child outlives it.
TEST(ManageProcess, ChildrenSeenFromOutside) {
  ProcessPlane p;
  const int transport = pid_of(p.start_kind("transport_http_serve"));
  const int app = pid_of(p.start(R"({"kind":"approval_app_serve","port":9093})"));
  // Both this path and the child's are resolved before they are compared, so a symbolic link in
  // either makes no difference.
  const std::string program = std::filesystem::canonical(MANAGE_STUB_BIN).string();
  // What one child should look like; managed_http says whether its environment must hold
  // QUILLMERE_APP_MANAGED_HTTP=1 or must be without it.
  struct Case {
    int pid;
    std::vector<std::string> args;
    bool managed_http;
    std::string stdin_kind;  // what descriptor 0 points at
  };
  const Case cases[] = {
      {transport, {"transport", "http", "serve"}, true, "pipe:"},
      {app, {"approval", "app-serve", "--bind", "127.0.0.1", "--port", "9093"}, false, "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string proc = "/proc/" + std::to_string(c.pid);
    // While the child is still inside exec its command line reads empty (or
    // as the parent's): wait until it shows the program it became.
    std::vector<std::string> cmdline;
    // The result is not looked at: the lambda leaves its latest reading in cmdline, and the
    // assertions after it judge that reading and show it when they fail.
    process_eventually([&] {
      cmdline = split_nul(read_file(proc + "/cmdline"));
      // With an error code, a path that cannot be resolved gives an empty path instead of an
      // exception. That differs from program, so the polling goes on.
      std::error_code ec;
      return !cmdline.empty() && std::filesystem::canonical(cmdline[0], ec).string() == program;
    });
    ASSERT_FALSE(cmdline.empty());
    EXPECT_EQ(std::filesystem::canonical(cmdline[0]).string(), program);
    // Entry 0 is the program itself; the remaining entries must equal the arguments exactly, with
    // none added.
    EXPECT_EQ(std::vector<std::string>(cmdline.begin() + 1, cmdline.end()), c.args);
    const auto env = split_nul(read_file(proc + "/environ"));
    // Compares whole NAME=value entries, so the right name with another value does not count.
    auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    EXPECT_TRUE(has("QUILLMERE_CONFIG_DIR=" + p.dir.path().string()));
    EXPECT_TRUE(has("QUILLMERE_MANAGE_RPC=1"));
    EXPECT_TRUE(has("QUILLMERE_MANAGE_RPC_FD=3"));
    // Compared with the flag, not just expected to be true, because the approval app must be
    // started without this entry.
    EXPECT_EQ(has("QUILLMERE_APP_MANAGED_HTTP=1"), c.managed_http);

    // The stub opens files of its own as it starts; what it inherited stays.
    auto fds = [&] {
      // A set, since the directory lists descriptors in no promised order.
      std::set<int> out;
      for (const auto& e : std::filesystem::directory_iterator(proc + "/fd"))
        out.insert(std::stoi(e.path().filename().string()));
      return out;
    };
    // Exactly these four: standard input, output and error, and 3, the number announced in
    // QUILLMERE_MANAGE_RPC_FD. A descriptor leaked from the plane would stay open in the child, so
    // the wait would run out and the check fail.
    EXPECT_TRUE(process_eventually([&] { return fds() == std::set<int>{0, 1, 2, 3}; })) << fds().size();
    // For a pipe or socket the link reads like "pipe:[1234]" with a number that varies, hence the
    // prefix checks for 0 and 3, while /dev/null is compared in full.
    auto target = [&](int fd) { return std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)).string(); };
    EXPECT_TRUE(target(0).starts_with(c.stdin_kind)) << target(0);
    EXPECT_EQ(target(1), "/dev/null");
    EXPECT_EQ(target(2), "/dev/null");
    EXPECT_TRUE(target(3).starts_with("socket:")) << target(3);
    // A group of its own: a Ctrl-C at the plane's terminal does not reach it.
    EXPECT_EQ(::getpgid(c.pid), c.pid);
  }

  // The plane ending (the table released) signals nobody: the transport ends
  // because its standard input does, the approval app surface runs on.
  p.state->processes.reset();
  // A zombie and not gone: with the table released nobody waits for the child, and its parent,
  // this test process, is still running.
  EXPECT_TRUE(process_eventually([&] { return process_proc_state(transport) == 'Z'; }));
  // Neither ended nor gone. The order matters: the transport's end has been seen by now, so the
  // release has had its effect.
  EXPECT_NE(process_proc_state(app), 'Z');
  EXPECT_NE(process_proc_state(app), 0);
  ::kill(app, SIGKILL);
  // The table that would have reaped them no longer exists, so the test, being the parent, has to
  // collect both itself.
  for (int pid : {transport, app}) ::waitpid(pid, nullptr, 0);
  // The destructor sends stop requests through this pointer, so it needs a table again; the new
  // one owns no child and has nothing to signal.
  p.state->processes = std::make_shared<m::process::ProcessTable>(MANAGE_STUB_BIN);
}

// Covers children that end without a stop request. The first is noticed by a status, the second by
// a start with no status in between, so both operations must look for ended children themselves.
TEST(ManageProcess, ChildKilledFromOutsideIsReapedAndReplaced) {
  ProcessPlane p;
  const int first = pid_of(p.start_kind("approval_app_serve"));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // kill returns before the process has ended. Waiting for the zombie makes sure that the status
  // below meets a child that has ended and is not yet reaped.
  ASSERT_TRUE(process_eventually([&] { return process_proc_state(first) == 'Z'; }));
  const auto st = body_of(p.status());
  EXPECT_EQ(st.at("processes").as_array()[1],
            json::parse(R"({"kind":"approval_app_serve","managed":false,"running":false})"));
  // The status request itself did the reaping; nothing else ran in between that could have.
  EXPECT_TRUE(gone(first));
  auto next = p.start_kind("approval_app_serve");
  EXPECT_TRUE(body_of(next).at("started").as_bool());
  EXPECT_NE(pid_of(next), first);
  // A child that ended on its own is found by the next start of its kind too.
  const int second = pid_of(next);
  ::kill(second, SIGKILL);
  // No status is asked for from here on: the next start alone has to find the zombie, reap it and
  // put a new child in its place.
  ASSERT_TRUE(process_eventually([&] { return process_proc_state(second) == 'Z'; }));
  auto third = p.start_kind("approval_app_serve");
  EXPECT_TRUE(body_of(third).at("started").as_bool());
  EXPECT_TRUE(gone(second));
}

TEST(ManageProcess, AppServeSettings) {
  const std::string host253(253, 'h'), host254(254, 'h');
  const std::string url512 = "http://" + std::string(505, 'u'), url513 = url512 + "u";
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string expect;  // the argv after `app-serve` as JSON, or the refusal message
  };
  // Null counts as not given, and a blank bind falls back to the default. Port 70000 or -1 does
  // not fit a port and spoils the whole body, while 0 and 9092 fit and get refusals of their own.
  // With both bind and port bad, the bind is reported, so it is checked first. An unknown kind, a
  // repeated key or text after the object is no valid body.
  const std::vector<Case> cases = {
      {"defaults", R"({"kind":"approval_app_serve"})", 200, R"(["--bind","127.0.0.1","--port","9091"])"},
      {"nulls", R"({"kind":"approval_app_serve","bind":null,"port":null,"public_base_url":null})", 200,
       R"(["--bind","127.0.0.1","--port","9091"])"},
      {"blank bind, trimmed url", R"({"kind":"approval_app_serve","bind":"   ","public_base_url":"  http://a  "})", 200,
       R"(["--bind","127.0.0.1","--port","9091","--public-base-url","http://a"])"},
      {"upper-case scheme kept", R"({"kind":"approval_app_serve","port":9093,"public_base_url":"HTTPS://Phone.Example/"})",
       200, R"(["--bind","127.0.0.1","--port","9093","--public-base-url","HTTPS://Phone.Example/"])"},
      {"bare scheme", R"({"kind":"approval_app_serve","public_base_url":"http://"})", 200,
       R"(["--bind","127.0.0.1","--port","9091","--public-base-url","http://"])"},
      {"ipv6", R"({"kind":"approval_app_serve","bind":"::1"})", 200,
       R"(["--bind","::1","--port","9091"])"},
      {"253-byte host", R"({"kind":"approval_app_serve","bind":")" + host253 + R"("})", 200,
       R"(["--bind",")" + host253 + R"(","--port","9091"])"},
      {"512-byte url", R"({"kind":"approval_app_serve","public_base_url":")" + url512 + R"("})", 200,
       R"(["--bind","127.0.0.1","--port","9091","--public-base-url",")" + url512 + R"("])"},
      {"254-byte host", R"({"kind":"approval_app_serve","bind":")" + host254 + R"("})", 400, "invalid bind host"},
      {"bracket", R"({"kind":"approval_app_serve","bind":"[::1]"})", 400, "invalid bind host"},
      {"slash", R"({"kind":"approval_app_serve","bind":"a/b"})", 400, "invalid bind host"},
      {"port 0", R"({"kind":"approval_app_serve","port":0})", 400, "port must be non-zero"},
      {"plane port", R"({"kind":"approval_app_serve","port":9092})", 400,
       "port 9092 is reserved for the manage plane; choose another port for app-serve"},
      {"bad host before bad port", R"({"kind":"approval_app_serve","bind":"[","port":0})", 400, "invalid bind host"},
      {"513-byte url", R"({"kind":"approval_app_serve","public_base_url":")" + url513 + R"("})", 400,
       "invalid public_base_url"},
      {"other scheme", R"({"kind":"approval_app_serve","public_base_url":"ftp://a"})", 400, "invalid public_base_url"},
      {"space in url", R"({"kind":"approval_app_serve","public_base_url":"http://a b"})", 400, "invalid public_base_url"},
      {"port too large", R"({"kind":"approval_app_serve","port":70000})", 400, "invalid JSON body"},
      {"negative port", R"({"kind":"approval_app_serve","port":-1})", 400, "invalid JSON body"},
      {"port as text", R"({"kind":"approval_app_serve","port":"9093"})", 400, "invalid JSON body"},
      {"unknown kind", R"({"kind":"manage_serve"})", 400, "invalid JSON body"},
      {"no kind", R"({"port":9093})", 400, "invalid JSON body"},
      {"kind twice", R"({"kind":"approval_app_serve","kind":"approval_app_serve"})", 400, "invalid JSON body"},
      {"text after", R"({"kind":"approval_app_serve"} x)", 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plane per row: on a shared one the second accepted row would find the first child
    // running and report its argv, and the audit rows would add up.
    ProcessPlane p;
    auto r = p.start(c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    const auto b = body_of(r);
    const auto rows = p.rows();
    if (c.status == 200) {
      // The table gives the part after these two words, which are the same in each accepted row.
      json::array expect{"approval", "app-serve"};
      const json::value rest = json::parse(c.expect);
      for (const auto& v : rest.as_array()) expect.push_back(v);
      EXPECT_EQ(b.at("argv"), expect);
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(str(rows[0].at("decision")), "begin");
      EXPECT_EQ(str(rows[1].at("decision")), "allow");
      continue;
    }
    EXPECT_EQ(str(b.at("error")), "bad_request");
    EXPECT_EQ(str(b.at("message")), c.expect);
    // The message separates two kinds of refusal. A body that cannot be read leaves no trace in
    // the log; a readable request with bad settings gets a begin row and then a deny row whose
    // reason is the text the client saw.
    if (c.expect == "invalid JSON body") {
      EXPECT_TRUE(rows.empty());  // a body that is no request writes no row
    } else {
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(str(rows[0].at("decision")), "begin");
      EXPECT_EQ(str(rows[1].at("decision")), "deny");
      EXPECT_EQ(str(rows[1].at("reason")), c.expect);
    }
    EXPECT_TRUE(p.stub_pids().empty());  // nothing was started
  }
}

TEST(ManageProcess, AuthenticationComesFirstAndWritesNoRow) {
  ProcessPlane p;
  // The stop carries both a wrong token and a body that is no JSON. It must answer 401 and not
  // 400, which shows that the token is judged before the body is parsed.
  auto replies = PlaneFixture::run(s::process_start(p.state, p.peer, std::nullopt, R"({"kind":"approval_app_serve"})"),
                                   s::process_stop(p.state, p.peer, "Bearer nope", "not json"),
                                   s::process_status(p.state, std::nullopt));
  for (const auto& r : replies) EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_TRUE(p.rows().empty());
  EXPECT_TRUE(p.stub_pids().empty());
}

// Six requests share one io_context and one table. Whatever their order, one start may create the
// child and the other three must report it.
TEST(ManageProcess, ConcurrentRequestsTakeTurns) {
  ProcessPlane p;
  // Makes a new coroutine per call, since a coroutine object can be run just once.
  auto start = [&] { return s::process_start(p.state, p.peer, p.bearer(), R"({"kind":"transport_http_serve"})"); };
  auto replies = PlaneFixture::run(start(), s::process_status(p.state, p.bearer()), start(), start(),
                                   s::process_status(p.state, p.bearer()), start());
  std::set<int> pids;
  int started = 0;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto b = body_of(r);
    // Status replies have no such key, so this picks out the four starts.
    if (b.contains("started")) {
      pids.insert(b.at("pid").to_number<int>());
      started += b.at("started").as_bool() ? 1 : 0;
    }
  }
  EXPECT_EQ(started, 1);
  // Four starts put four pids into the set; a size of 1 means they all named the same child.
  EXPECT_EQ(pids.size(), 1u);
  // The stub's pid file may appear later than the reply to the start, so it is waited for before
  // its entries are counted.
  EXPECT_TRUE(process_eventually([&] { return !p.stub_pids().empty(); }));
  EXPECT_EQ(p.stub_pids().size(), 1u);
  // And a status right after a start answers.
  EXPECT_TRUE(body_of(p.status()).at("processes").as_array()[0].at("running").as_bool());
}

// Sets two failures against each other: a spawn that reports an error leaves the table usable,
// while an exception in the middle of an operation makes it refuse from then on.
TEST(ManageProcess, SpawnFailureAndAPoisonedTable) {
  ProcessPlane p;
  // The table was given its program when it was made, so changing the program means putting
  // another table in place.
  p.state->processes = std::make_shared<m::process::ProcessTable>(p.dir / "no-such-program");
  auto r = p.start_kind("transport_http_serve");
  EXPECT_EQ(r.body,
            R"({"error":"spawn_failed","message":"spawn transport_http_serve: No such file or directory"})");
  EXPECT_EQ(r.status, 500u);
  const auto rows = p.rows();
  // The begin row is written before the spawn is tried, so even a start that fails leaves two
  // rows, the second with the reason the client was given.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(str(rows[0].at("decision")), "begin");
  EXPECT_EQ(str(rows[1].at("decision")), "deny");
  EXPECT_EQ(str(rows[1].at("reason")), "spawn transport_http_serve: No such file or directory");
  // The failed start left no entry behind, and the table still answers.
  EXPECT_FALSE(body_of(p.status()).at("processes").as_array()[0].at("running").as_bool());

  // An operation that breaks half-way leaves the table refusing every operation.
  p.state->processes = std::make_shared<m::process::ProcessTable>(
      MANAGE_STUB_BIN, [](const m::child::Spec&) -> std::expected<m::child::Spawned, std::string> {
        // The return type has room for an error text, which is the ordinary way to report a failed
        // spawn. Throwing leaves the operation unfinished instead.
        throw std::runtime_error("broken");
      });
  const std::string poisoned = R"({"error":"unavailable","message":"process lock poisoned"})";
  // The request that broke the table already gets this answer, and so do the status and the stop
  // after it. The destructor's stops are refused as well, but this spawner has started no child
  // that could be left over.
  EXPECT_EQ(p.start_kind("approval_app_serve").body, poisoned);
  EXPECT_EQ(p.status().body, poisoned);
  auto stop = p.stop("approval_app_serve");
  EXPECT_EQ(stop.status, 500u);
  EXPECT_EQ(stop.body, poisoned);
}

}  // namespace
