// The transport port owner: parsing `lsof` LISTEN rows, the kernel's socket
// tables, the verdict and its texts, and the probe against a fake `lsof`
// placed first on PATH and against the real one with this process listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/command_hint.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "tests/support/env.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace dr = quillmere::host::doctor::doctor_runtime;
namespace fs = std::filesystem;
using quillmere::test::EnvVar;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Checks how the holder of the transport port is found and reported, from raw text up to the
// finished message. The parsers of `lsof` rows and kernel socket tables are fed fixed strings,
// then probe results are classified into a verdict, and verdicts are rendered as text or JSON.
// After that the probe itself runs, first against a scripted `lsof` and then against the real one
// while this process holds sockets. A probe yields either a list of holders or an error text,
// which keeps a failed check distinct from a free port. Listening sockets last for one scope,
// because later checks bind the same port again.
std::string own_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- parsing ----

TEST(LsofListenParse, RowsHeadersWarningsAndUnreadableRows) {
  // The parser appends the offending row with its surrounding blanks trimmed: the row "   (LISTEN)
  // " is quoted as "(LISTEN)". The whole text is compared, so a change of wording in the parser
  // has to be made here too.
  const std::string unreadable = "could not read this `lsof` LISTEN row, so the port cannot be reported as free: ";
  struct Case {
    std::string name;
    std::string text;
    std::vector<dr::ListenRow> rows;
    std::string error;  // empty: parses
  };
  // Only lines that end in (LISTEN) count as rows, so the header, the warning and the ESTABLISHED
  // connection are skipped without an error. A row that does count must yield a PID and a NAME
  // with a colon, or the whole parse fails. "+77" reads as 77, while 4294967296 is one more than a
  // 32-bit unsigned number holds (4294967295) and is refused rather than wrapped to 0.
  const std::vector<Case> cases = {
      {"empty output", "", {}, ""},
      {"header, tool warnings, blank and non-LISTEN lines",
       "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
       "lsof: WARNING: can't stat() fuse.gvfsd-fuse file system /run/user/1000/gvfs\n"
       "\n"
       "curl     4242 u      5u  IPv4  99   0t0  TCP 127.0.0.1:50000->127.0.0.1:9090 (ESTABLISHED)\n"
       "python3  1234 u      3u  IPv4  123456      0t0  TCP 127.0.0.1:9090 (LISTEN)\n",
       {{"127.0.0.1:9090", 1234}},
       ""},
      {"CRLF, surrounding blanks, tabs, a plus sign, both wildcards in order",
       "  node\t+77 u 20u IPv4 1 0t0 TCP *:9090 (LISTEN)\r\n"
       "node 77 u 21u IPv6 2 0t0 TCP *:9090 (LISTEN)  \r\n"
       "node 78 u 22u IPv6 3 0t0 TCP [::1]:9090 (LISTEN)",
       {{"*:9090", 77}, {"*:9090", 77}, {"[::1]:9090", 78}},
       ""},
      {"a PID that is not a number", "svc abc u 3u IPv4 1 0t0 TCP 127.0.0.1:9090 (LISTEN)\n", {},
       unreadable + "svc abc u 3u IPv4 1 0t0 TCP 127.0.0.1:9090 (LISTEN)"},
      {"a negative PID", "svc -5 u 3u IPv4 1 0t0 TCP *:9090 (LISTEN)", {},
       unreadable + "svc -5 u 3u IPv4 1 0t0 TCP *:9090 (LISTEN)"},
      {"a PID beyond 32 bits", "svc 4294967296 u 3u IPv4 1 0t0 TCP *:9090 (LISTEN)", {},
       unreadable + "svc 4294967296 u 3u IPv4 1 0t0 TCP *:9090 (LISTEN)"},
      {"one field", "   (LISTEN)  \n", {}, unreadable + "(LISTEN)"},
      {"a NAME without a colon", "svc 5 u 3u IPv4 1 0t0 TCP localhost (LISTEN)", {},
       unreadable + "svc 5 u 3u IPv4 1 0t0 TCP localhost (LISTEN)"},
      {"the bad row stops the parse even after good ones",
       "svc 5 u 3u IPv4 1 0t0 TCP *:1 (LISTEN)\nsvc x u 3u IPv4 1 0t0 TCP *:1 (LISTEN)\n", {},
       unreadable + "svc x u 3u IPv4 1 0t0 TCP *:1 (LISTEN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dr::parse_lsof_listen(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // Vector equality also fixes order and repeats: the two wildcard rows of pid 77, one IPv4
      // and one IPv6, stay two entries at this stage.
      EXPECT_EQ(*got, c.rows);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(LsofListenParse, OnlyLoopbackAndWildcardNamesBlockTheBind) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:9090", true},  {"*:9090", true},          {"[::1]:9090", false}, {"192.168.1.5:9090", false},
      {"127.0.0.2:9090", false}, {"127.0.0.1:90900", false}, {"127.0.0.1:909", false}, {"127.0.0.1:19090", false},
      {"**:9090", false},        {":9090", false},           {"*:9091", false},     {"0.0.0.0:9090", false},
  };
  for (const auto& [name, blocks] : cases) EXPECT_EQ(dr::name_binds_loopback_port(name, 9090), blocks) << name;
}

TEST(KernelListeners, LoopbackAndWildcardListenersAtThePortOnly) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 9090 is 2382 in hex; 127.0.0.1 is 0100007F on this (little-endian) machine.
  auto v4 = [&](std::string local, std::string st, std::string uid) {
    // State 0A is LISTEN and 01 is an established connection, so the state column alone separates
    // the first case from the third. The uid is the column the function has to return.
    return head + "   0: " + local + " 00000000:0000 " + st + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 12345 1 0000000000000000 100 0 0 10 0\n";
  };
  auto v6 = [&](std::string local, std::string uid) {
    // IPv6 rows differ in having 32 hex digits per address, so the parser cannot rely on fixed
    // character offsets shared with IPv4 rows.
    return head + "   0: " + local + " 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
           "00000000  " + uid + "        0 999 1 0000000000000000 100 0 0 10 0\n";
  };
  struct Case {
    std::string name;
    std::string table;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1 listening", v4("0100007F:2382", "0A", "0"), 0u},
      {"0.0.0.0 listening", v4("00000000:2382", "0A", "1000"), 1000u},
      {"127.0.0.1 connected, not listening", v4("0100007F:2382", "01", "0"), std::nullopt},
      {"another port", v4("0100007F:2383", "0A", "0"), std::nullopt},
      {"192.168.1.5", v4("0501A8C0:2382", "0A", "0"), std::nullopt},
      {"127.0.0.2", v4("0200007F:2382", "0A", "0"), std::nullopt},
      {":: listening", v6("00000000000000000000000000000000:2382", "65534"), 65534u},
      {"::1 listening", v6("00000000000000000000000001000000:2382", "0"), std::nullopt},
      {"header only", head, std::nullopt},
      {"garbage", "nonsense\nmore nonsense\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dr::kernel_listener_uid(c.table, 9090), c.uid) << c.name;
}

// ---- the verdict and its texts ----

struct DoctorPortBinaries : ::testing::Test {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in declaration order.
  TempDir dir;
  fs::path self = dir / "bin" / "quillmere";
  fs::path hard = dir / "other" / "hardlink";
  fs::path soft = dir / "other" / "symlink";
  // Has the same bytes as `self` but is a separate file, so it counts as foreign. The hard link
  // and the symbolic link lead to the same file and count as this binary.
  fs::path copy = dir / "old" / "quillmere-0.7.5";
  fs::path upper = dir / "old" / "Quillmere";
  fs::path unrelated = dir / "usr" / "listener";
  void SetUp() override {
    // The files are written before the links, because a hard link can only be made to a file that
    // already exists. `hard` and `soft` share one parent directory, so creating it once serves
    // both.
    for (const auto& p : {self, copy, upper, unrelated}) write_file(p, "#!/bin/sh\n");
    fs::create_directories(hard.parent_path());
    fs::create_hard_link(self, hard);
    fs::create_symlink(self, soft);
  }
  // Wraps the holders as a successful probe, so a failed probe cannot be expressed through this
  // helper. Cases that need one, or an unknown own path, call classify_port_owner directly.
  dr::PortOwnerReport classify(std::vector<dr::PortHolder> holders) {
    return dr::classify_port_owner(9090, self, dr::PortProbe(std::move(holders)));
  }
};

// The rules are tried in a fixed order: a failed probe, no holders, an unknown own path, a foreign
// holder, an unreadable holder, and last this binary. No holders comes before the unknown path
// because an empty port needs no comparison, so it is free even then.
TEST_F(DoctorPortBinaries, ClassifyFirstMatchWins) {
  struct Case {
    std::string name;
    dr::PortProbe probe;
    std::optional<fs::path> this_binary;
    dr::PortOwnerVerdict verdict;
  };
  // Holders {4, unreadable} and {8, unrelated} give a stale verdict that names only 8, as one
  // proven foreign process settles the matter. Holders 4 and 5 unreadable beside this binary give
  // an unresolved verdict with {4, 5}: an own process in the list does not vouch for the others.
  const std::vector<Case> cases = {
      {"probe failed", std::unexpected(std::string("why")), self, dr::PortProbeUnavailable{"why"}},
      {"no holders", dr::PortProbe{}, self, dr::PortFree{}},
      {"no holders, this binary unknown", dr::PortProbe{}, std::nullopt, dr::PortFree{}},
      {"this binary unknown", dr::PortProbe{{{7, self}}}, std::nullopt,
       dr::PortProbeUnavailable{"the path of the running binary is unknown, so no comparison is possible"}},
      {"same path, hard link, symbolic link", dr::PortProbe{{{7, self}, {8, hard}, {9, soft}}}, self,
       dr::PortOwnedByThisBinary{}},
      {"this binary and a foreign one: only the foreign one", dr::PortProbe{{{7, self}, {8, unrelated}}}, self,
       dr::PortStaleForeignBinary{{{8, unrelated}}}},
      {"foreign holders keep their order and duplicates", dr::PortProbe{{{9, copy}, {3, unrelated}, {9, copy}}}, self,
       dr::PortStaleForeignBinary{{{9, copy}, {3, unrelated}, {9, copy}}}},
      {"an unreadable holder beside a foreign one", dr::PortProbe{{{4, std::nullopt}, {8, unrelated}}}, self,
       dr::PortStaleForeignBinary{{{8, unrelated}}}},
      {"unreadable holders beside this binary", dr::PortProbe{{{4, std::nullopt}, {7, self}, {5, std::nullopt}}},
       self, dr::PortUnresolvedHolder{{4, 5}}},
      {"a path that no longer exists is foreign", dr::PortProbe{{{6, fs::path(self.string() + " (deleted)")}}}, self,
       dr::PortStaleForeignBinary{{{6, fs::path(self.string() + " (deleted)")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = dr::classify_port_owner(9090, c.this_binary, c.probe);
    EXPECT_EQ(report.verdict, c.verdict) << dr::port_owner_verdict_name(report.verdict);
    EXPECT_EQ(report.port, 9090);
    // The own path is handed on unchanged, nullopt included, because the rendered report shows it
    // whatever the verdict is.
    EXPECT_EQ(report.own_exe, c.this_binary);
  }
}

TEST_F(DoctorPortBinaries, MessagesAndTheAdviceByFileName) {
  const std::string me = self.string();
  // Ends inside an open backtick after `kill `, so each case appends its pids and closes the
  // command itself, as in "41`, then start the current binary".
  const std::string tail =
      " Confirm first that you are not looking at a HEALTHY transport served by a second copy of the same version - "
      "the macOS pkg installs both /usr/local/bin/quillmere and Quillmere.app/Contents/Resources/quillmere, and "
      "either can be the one running (`quillmere transport http status`). If it is stale: stop the launch agent "
      "first so it cannot respawn the process you are about to kill (`launchctl bootout "
      "gui/$(id -u)/ca.quillmere.app.http-transport`), then `kill ";
  const std::string host_advice =
      "That path is a Quillmere binary, so this is very likely another generation of the host: under launchd every "
      "relaunch then fails identically and loops (the 2026-07-27 incident: 14446 failed relaunches, 15035 phantom "
      "sessions, 47.7 MB of log)." + tail;
  // Used when none of the holders has a host file name. It contains no kill command, so the reader
  // is not led to end a program that has nothing to do with this one.
  const std::string other_advice =
      "That path is NOT a Quillmere binary, so nothing about the Quillmere launch agent applies here and killing it "
      "is not this doctor's call to make - port 9090 is also the default of several other tools. Either stop that "
      "service, or move the transport to a free port (`quillmere transport http enable --confirm --port <n>`, then "
      "restart the transport).";
  // Builds the opening shared by both kinds of advice. Several holders are joined with a comma and
  // a blank, pids and paths in the same order, so the first pid belongs to the first path.
  auto stale = [&](std::string pids, std::string exes) {
    return "ANOTHER PROCESS HOLDS THE TRANSPORT PORT - pid " + pids + " is listening on 127.0.0.1:9090 but runs " +
           exes + ", not this binary (" + me + "), so this binary cannot bind that port. ";
  };
  // Linux adds " (deleted)" to the target of /proc/<pid>/exe once the file has been unlinked,
  // which happens when a binary is replaced while it runs. No such file is created here, so the
  // advice has to come from the name alone.
  const fs::path replaced = (dir / "bin" / "quillmere (deleted)").string();
  struct Case {
    std::string name;
    dr::PortOwnerReport report;
    std::string message;
  };
  // With pid 44 unrelated and pid 45 a host generation, one host name is enough to select the host
  // advice, and its kill command then lists both pids. The capitalised name gets the other advice,
  // so the name comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"free", classify({}),
       "OK - nothing that could take 127.0.0.1:9090 is listening (a listener on another address does not block the "
       "transport's loopback bind)"},
      {"owned", classify({{1, hard}}), "OK - port 9090 is held by this very binary (" + me + ")"},
      {"a host generation", classify({{41, copy}}),
       stale("41", copy.string()) + host_advice + "41`, then start the current binary (`quillmere transport http "
                                                  "serve`)."},
      {"a capitalised name is another program", classify({{42, upper}}), stale("42", upper.string()) + other_advice},
      {"an unrelated program", classify({{43, unrelated}}), stale("43", unrelated.string()) + other_advice},
      {"one host generation among two holders names every pid", classify({{44, unrelated}, {45, copy}}),
       stale("44, 45", unrelated.string() + ", " + copy.string()) + host_advice +
           "44, 45`, then start the current binary (`quillmere transport http serve`)."},
      {"a replaced host binary keeps its shown suffix and gets the host advice", classify({{46, replaced}}),
       stale("46", replaced.string()) + host_advice +
           "46`, then start the current binary (`quillmere transport http serve`)."},
      {"unresolved", classify({{47, std::nullopt}, {48, std::nullopt}}),
       "could not check: pid 47, 48 is listening on transport port 9090 but its binary path is unreadable, so it "
       "cannot be compared with this binary (" + me + "). Inspect it by hand before assuming the port is yours."},
      {"unavailable", dr::classify_port_owner(9090, std::nullopt, std::unexpected(std::string("no lsof"))),
       "could not check who holds transport port 9090: no lsof. Treat the port as unverified, not as free."},
  };
  // Each command line it names is this program's, by its path.
  for (const auto& c : cases)
    EXPECT_EQ(dr::port_owner_message(c.report), quillmere::host::commands_named(c.message)) << c.name;

  // Only the exact name or a hyphenated generation is the host.
  for (const char* name : {"quillmere2", "quillmere.old", "xquillmere", "quillmere (deleted) (deleted)"}) {
    const auto p = dir / "misc" / name;
    write_file(p, "x");
    EXPECT_NE(dr::port_owner_message(classify({{50, p}})), stale("50", p.string()) + host_advice +
                                                               "50`, then start the current binary (`quillmere "
                                                               "transport http serve`).")
        << name;
  }
}

TEST_F(DoctorPortBinaries, TheSectionsTextAndJsonForms) {
  const std::string me = self.string();
  // Pid 7 runs this binary and therefore drops out of the report. The remaining pids differ in
  // length on purpose: 88 is padded with blanks so that both paths start in the same column.
  const auto stale = classify({{7, self}, {1234567, unrelated}, {88, copy}});
  std::ostringstream text;
  ASSERT_TRUE(dr::render_port_owner(stale, false, text));
  EXPECT_EQ(text.str(), "\nTransport port owner\n--------------------\nport:      9090\nthis binary: " + me +
                            "\n  holder pid 1234567  " + unrelated.string() + "\n  holder pid 88       " +
                            copy.string() + "\nWARNING:   " + dr::port_owner_message(stale) + "\n");

  std::ostringstream line;
  ASSERT_TRUE(dr::render_port_owner(stale, true, line));
  // The JSON form is one line with its keys in alphabetical order. Paths and message are pasted in
  // without escaping, which holds only as long as they contain no quote or backslash.
  EXPECT_EQ(line.str(), R"({"healthy":false,"holders":[{"exe":")" + unrelated.string() +
                            R"(","pid":1234567},{"exe":")" + copy.string() + R"(","pid":88}],"message":")" +
                            dr::port_owner_message(stale) + R"(","own_exe":")" + me +
                            R"(","port":9090,"section":"transport_port_owner","unknown":false,)"
                            R"("verdict":"stale_foreign_binary"})"
                            "\n");

  struct Case {
    dr::PortOwnerReport report;
    std::string label, verdict, healthy, unknown;
  };
  // Healthy and unknown are separate flags. Free and owned are healthy, and the two undecided
  // verdicts are unhealthy and unknown, whereas the stale verdict above is unhealthy but known.
  // `holders` is empty in each of these, even where pid 3 was given, because it lists foreign
  // processes only.
  const std::vector<Case> cases = {
      {classify({}), "status:    ", "free", "true", "false"},
      {classify({{3, soft}}), "status:    ", "owned_by_this_binary", "true", "false"},
      {classify({{3, std::nullopt}}), "UNKNOWN:   ", "unresolved_holder", "false", "true"},
      {dr::classify_port_owner(9090, std::nullopt, std::unexpected(std::string("r"))), "UNKNOWN:   ",
       "probe_unavailable", "false", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    // An unknown own path is a bare null in JSON, not a quoted string, while the text form prints
    // a placeholder.
    const std::string shown = c.report.own_exe ? "\"" + c.report.own_exe->string() + "\"" : "null";
    std::ostringstream t, j;
    ASSERT_TRUE(dr::render_port_owner(c.report, false, t));
    ASSERT_TRUE(dr::render_port_owner(c.report, true, j));
    EXPECT_EQ(t.str(), "\nTransport port owner\n--------------------\nport:      9090\nthis binary: " +
                           dr::display_path_or_unknown(c.report.own_exe) + "\n" + c.label +
                           dr::port_owner_message(c.report) + "\n");
    EXPECT_EQ(j.str(), "{\"healthy\":" + c.healthy + ",\"holders\":[],\"message\":\"" +
                           dr::port_owner_message(c.report) + "\",\"own_exe\":" + shown +
                           ",\"port\":9090,\"section\":\"transport_port_owner\",\"unknown\":" + c.unknown +
                           ",\"verdict\":\"" + c.verdict + "\"}\n");
  }

  std::ostringstream broken;
  // A stream with badbit set drops what is written to it, so the function has to report the
  // failure through its return value.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(dr::render_port_owner(stale, true, broken));
}

// ---- the probe, with a fake `lsof` first on PATH ----

// A listening TCP socket of this process, closed at the end of the scope.
struct Listener {
  // Stays -1 when the socket could not be set up. The constructor does not report failure in any
  // other way, so a test has to check this before it relies on the port being held.
  int fd = -1;
  Listener(const char* address, std::uint16_t port) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Both steps must succeed, since a socket that is bound but not listening appears in no LISTEN
    // row. A failed socket() call ends up here as well, because bind refuses descriptor -1.
    if (rc != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

struct FakeLsof : ::testing::Test {
  TempDir dir;
  // Free at the moment it was picked, but nothing reserves it. Most tests here leave it unbound
  // and let the script claim a holder.
  std::uint16_t port = static_cast<std::uint16_t>(quillmere::test::free_loopback_port());
  std::optional<EnvVar> path;
  // Installs `body` as the shell script `lsof`, first on PATH; the script
  // also records its arguments in `args`.
  void fake(const std::string& body) {
    // The arguments are recorded before `body` runs, so they are kept even if the body exits at
    // once or hangs. The redirection truncates the file, which leaves just the latest call in it.
    // The exit status is that of the body.
    write_file(dir / "bin" / "lsof", "#!/bin/sh\necho \"$@\" > '" + (dir / "args").string() + "'\n" + body);
    fs::permissions(dir / "bin" / "lsof", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // The new value is built from the current PATH before emplace destroys the previous override.
    // Calling this twice in one test therefore puts the same directory in front again, and the
    // script found is still the newest one.
    path.emplace("PATH", ((dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
  }
  // Returns shell code, not output. printf repeats its format for each argument, so row("12ab",
  // "*:9090") prints the header and then "prog 12ab u 3u IPv4 1 0t0 TCP *:9090 (LISTEN)". The
  // arguments sit inside single quotes and must not contain one.
  std::string row(const std::string& pid, const std::string& name) {
    return "printf '%s\\n' 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME' 'prog " + pid +
           " u 3u IPv4 1 0t0 TCP " + name + " (LISTEN)'\n";
  }
  dr::PortOwnerReport probe() { return dr::classify_port_owner(port, dr::this_binary_path(), dr::probe_listeners(port)); }
};

TEST_F(FakeLsof, CannedRowsGiveTheirVerdicts) {
  const std::string self = std::to_string(::getpid());
  const std::string p = std::to_string(port);
  // A process that has ended: its pid, reaped.
  const pid_t gone = ::fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it copied
  // from the test process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::string name;
    std::string script;
    dr::PortOwnerVerdict verdict;
  };
  // A silent exit status of 1 means that nothing was found, so the port is free. Text on standard
  // error turns into a failed probe only when standard output is empty; next to the readable [::1]
  // row the complaint is ignored. The ended process has no readable executable and becomes an
  // unresolved holder. `\377` makes printf emit the byte 0xFF, which is not valid UTF-8.
  const std::vector<Case> cases = {
      {"this process on both wildcards", row(self, "*:" + p) + row(self, "*:" + p), dr::PortOwnedByThisBinary{}},
      {"this process on 127.0.0.1", row(self, "127.0.0.1:" + p), dr::PortOwnedByThisBinary{}},
      {"only [::1]", row(self, "[::1]:" + p), dr::PortFree{}},
      {"only 192.168.1.5", row("1", "192.168.1.5:" + p), dr::PortFree{}},
      {"nothing, failing silently", "exit 1\n", dr::PortFree{}},
      {"a PID that is not a number", row("12ab", "*:" + p),
       dr::PortProbeUnavailable{"could not read this `lsof` LISTEN row, so the port cannot be reported as free: prog "
                                "12ab u 3u IPv4 1 0t0 TCP *:" + p + " (LISTEN)"}},
      {"standard error only", "echo '  lsof: status error on /x: Permission denied  ' >&2\nexit 1\n",
       dr::PortProbeUnavailable{"`lsof` reported: lsof: status error on /x: Permission denied"}},
      {"standard error beside a non-blocking row", row("1", "[::1]:" + p) + "echo complaint >&2\n", dr::PortFree{}},
      {"an ended process", row(std::to_string(gone), "*:" + p),
       dr::PortUnresolvedHolder{{static_cast<std::uint32_t>(gone)}}},
      {"invalid UTF-8 is replaced, not fatal", "printf 'prog\\377 " + self + " u 3u IPv4 1 0t0 TCP *:" + p +
                                                   " (LISTEN)\\n'\n", dr::PortOwnedByThisBinary{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.script);
    const auto report = probe();
    EXPECT_EQ(report.verdict, c.verdict) << dr::port_owner_message(report);
    EXPECT_EQ(quillmere::test::read_file(dir / "args"), "-nP -iTCP:" + p + " -sTCP:LISTEN\n");
  }
}

TEST_F(FakeLsof, AForeignProcessIsNamedWithItsExecutable) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  // Until the child has replaced its image, /proc/<pid>/exe is this binary.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dr::process_exe(child) == dr::this_binary_path() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto exe = dr::process_exe(child);
  // This process is listed first and the child second, so the verdict shows that a foreign holder
  // is found behind an own one.
  fake(row(std::to_string(::getpid()), "127.0.0.1:" + std::to_string(port)) +
       row(std::to_string(child), "*:" + std::to_string(port)));
  // The probe must run while the child is alive, since its executable is read from /proc. The
  // assertions wait until the child is killed and reaped, because a failing ASSERT leaves the test
  // at once and would leave the process running.
  const auto report = probe();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(exe);
  // Both sides are resolved because /bin may itself be a symbolic link, as on systems that merge
  // it into /usr/bin. The verdict below keeps the path as /proc showed it.
  EXPECT_EQ(fs::canonical(*exe), fs::canonical("/bin/sleep"));
  EXPECT_EQ(report.verdict, (dr::PortOwnerVerdict{dr::PortStaleForeignBinary{{{static_cast<std::uint32_t>(child), exe}}}}));
}

TEST_F(FakeLsof, MissingOrSilentLsofIsNeverAFreePort) {
  // Not found on PATH at all.
  {
    // Limited to this block, so the script installed afterwards runs with a PATH on which `sleep`
    // can be found.
    EnvVar empty("PATH", (dir / "nothing").c_str());
    EXPECT_EQ(dr::probe_listeners(port),
              dr::PortProbe(std::unexpected(std::string("could not run `lsof`: No such file or directory (os error 2)"))));
  }
  // No answer: killed after 5 s together with what it started.
  fake("sleep 60 &\necho $! > '" + (dir / "grandchild").string() + "'\nwait\n");
  // The script starts `sleep` in the background and waits for it, so two processes have to end.
  // Killing only the shell would leave `sleep` running with the inherited output still open.
  const auto start = std::chrono::steady_clock::now();
  const auto report = probe();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(report.verdict, (dr::PortOwnerVerdict{dr::PortProbeUnavailable{"could not run `lsof`: no answer within 5 s"}}));
  // The lower bound shows that the probe used its 5 s and did not fail early. The upper one leaves
  // room for a slow machine, yet stays below the 60 s after which the script would finish by
  // itself.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));
  std::string pid = quillmere::test::read_file(dir / "grandchild");
  // Removes the newline written by echo. For an empty file find_last_not_of gives npos, and npos +
  // 1 wraps to 0, so the call is still valid.
  pid.erase(pid.find_last_not_of('\n') + 1);
  const std::string grandchild = "/proc/" + pid + "/stat";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // In /proc/<pid>/stat the state letter follows the bracketed command name, as in "123 (sleep) Z
  // 1". A zombie is already dead and merely waits to be reaped by its new parent, so it does not
  // count as alive.
  auto alive = [&] {
    const std::string stat = fs::exists(grandchild) ? quillmere::test::read_file(grandchild) : "";
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  };
  while (alive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the time limit also ends what the probe started";
}

TEST_F(FakeLsof, AListenerLsofCannotSeeIsReportedFromTheKernelTables) {
  // The fake shows nothing; the kernel lists this process's listener.
  Listener held("127.0.0.1", port);
  ASSERT_GE(held.fd, 0);
  fake("exit 1\n");
  // The same silent exit gives a free port when nothing listens. Here the kernel table contradicts
  // it, and the probe returns an error with the owner's uid instead of an empty list. That covers
  // a holder `lsof` may not be allowed to see.
  EXPECT_EQ(dr::probe_listeners(port),
            dr::PortProbe(std::unexpected("`lsof` shows no process, but the kernel lists a listener on port " +
                                          std::to_string(port) + " (owned by uid " + std::to_string(::getuid()) +
                                          ")")));
  // A listener on another loopback address does not block the bind: still free.
  const auto next = static_cast<std::uint16_t>(quillmere::test::free_loopback_port());
  Listener aside("127.0.0.2", next);
  ASSERT_GE(aside.fd, 0);
  EXPECT_EQ(dr::probe_listeners(next), dr::PortProbe{});
}

// ---- the probe with the real `lsof` ----

TEST(RealLsof, ThisProcessListeningIsThisBinaryAndOtherAddressesAreFree) {
  const auto port = static_cast<std::uint16_t>(quillmere::test::free_loopback_port());
  const auto self = dr::this_binary_path();
  ASSERT_TRUE(self);
  {
    Listener held("127.0.0.1", port);
    ASSERT_GE(held.fd, 0);
    const auto probe = dr::probe_listeners(port);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, (std::vector<dr::PortHolder>{{static_cast<std::uint32_t>(::getpid()), fs::path(own_exe())}}));
    EXPECT_EQ(dr::classify_port_owner(port, self, probe).verdict, dr::PortOwnerVerdict{dr::PortOwnedByThisBinary{}});
  }
  {
    Listener wildcard("0.0.0.0", port);
    ASSERT_GE(wildcard.fd, 0);
    const auto probe = dr::probe_listeners(port);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->size(), 1u);
  }
  {
    Listener aside("127.0.0.2", port);
    ASSERT_GE(aside.fd, 0);
    EXPECT_EQ(dr::probe_listeners(port), dr::PortProbe{});
  }
  {
    Listener v6("::1", port);
    // Skipping leaves the test at this point, which is why the IPv6 check comes last, after the
    // IPv4 ones have run.
    if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(dr::probe_listeners(port), dr::PortProbe{});
  }
}

TEST(RealLsof, TheBindConflictReport) {
  const auto port = static_cast<std::uint16_t>(quillmere::test::free_loopback_port());
  const std::string p = std::to_string(port);
  const std::string head = "FATAL: the HTTP/SSE transport cannot bind 127.0.0.1:" + p +
                           " because another process already holds that port. This is terminal, not transient: every "
                           "relaunch of this binary will fail identically until an operator resolves the conflict, so "
                           "a supervisor that restarts on failure only loops. ";
  // Passed through commands_named so that the `quillmere doctor` command appears in the form the
  // report uses for this program.
  const std::string foot = quillmere::host::commands_named(
      " Then re-check with `quillmere doctor`, whose transport-port-owner section reports the same comparison.");
  const std::string invisible =
      "no foreign holder is visible now, which means the port was released after the bind failed, or the holder runs "
      "the same binary path as this process (a binary replaced in place). Identify it by hand: `lsof -nP -iTCP:" + p +
      " -sTCP:LISTEN`.";
  // Released, and held by this very binary: the same detail.
  EXPECT_EQ(dr::transport_bind_conflict_report(port), head + invisible + foot);
  // A holder that runs this same binary is not foreign, so the report cannot tell it from a port
  // released in the meantime and prints the same text for both.
  Listener held("127.0.0.1", port);
  ASSERT_GE(held.fd, 0);
  EXPECT_EQ(dr::transport_bind_conflict_report(port), head + invisible + foot);
  // Any other verdict: its message.
  TempDir dir;
  // The row goes to standard error, so it must be quoted as a complaint and not parsed as a
  // holder. `held` is still listening, which shows that the complaint takes precedence over the
  // kernel's own listing.
  write_file(dir / "lsof", "#!/bin/sh\nprintf 'x 1 u 3u IPv4 1 0t0 TCP *:" + p + " (LISTEN)\\n' >&2\n");
  fs::permissions(dir / "lsof", fs::perms::owner_all);
  EnvVar path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(dr::transport_bind_conflict_report(port),
            head + "could not check who holds transport port " + p + ": `lsof` reported: x 1 u 3u IPv4 1 0t0 TCP *:" +
                p + " (LISTEN). Treat the port as unverified, not as free." + foot);
}

TEST(PortOwnerSection, ChecksThePortOfTransportTomlOr9090) {
  TempDir dir;
  const auto port = static_cast<std::uint16_t>(quillmere::test::free_loopback_port());
  Listener held("127.0.0.1", port);
  ASSERT_GE(held.fd, 0);
  // The section reads its port from this file, so it has to find the listener opened above on a
  // port other than the default.
  write_file(dir / "transport.toml", "enabled = true\nport = " + std::to_string(port) + "\n");
  std::ostringstream out;
  ASSERT_TRUE(dr::port_owner_section(dir.path(), false, out));
  EXPECT_NE(out.str().find("port:      " + std::to_string(port) + "\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("status:    OK - port " + std::to_string(port) + " is held by this very binary ("),
            std::string::npos)
      << out.str();

  // A port that is not a number falls back to 9090 without failing the section. Only the port
  // field is checked, because whether something listens on 9090 depends on the machine.
  write_file(dir / "transport.toml", "port = \"nine\"\n");
  std::ostringstream fallback;
  ASSERT_TRUE(dr::port_owner_section(dir.path(), true, fallback));
  EXPECT_NE(fallback.str().find("\"port\":9090,"), std::string::npos) << fallback.str();
}

}  // namespace
