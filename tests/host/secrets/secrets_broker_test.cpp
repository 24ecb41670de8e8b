/*
 * Tests the secrets broker in layers: the answer to one request line, base64 and argument parsing
 * come first, then brokers on real Unix sockets, then migrate and the command runner. The socket
 * tests share a fixture that runs serve_until in threads and takes a ready marker reading "ok\n"
 * as leave to connect. Raw traffic goes through exchange, which shows the reply bytes, while
 * broker::get is tested as the client that interprets them. Cases about a second uid fork a child
 * that gives up root, and are skipped when the test has no root to give up. The last test runs
 * migrate and a broker against a real keyring.
 */
#include "host/secrets/secrets_broker.hpp"
#include "host/secrets/secrets_broker_cli.hpp"

#include <CLI/CLI.hpp>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/process.hpp"

namespace quillmere::test {
namespace {

namespace kc = host::secrets::keychain;
namespace broker = host::secrets::secrets_broker;
namespace broker_cli = host::secrets::secrets_broker_cli;
namespace vault = host::secrets::install_secrets;

// The tests below also spell this service name out as a literal in requests and expected output,
// so changing the constant makes them fail instead of following along.
const std::string kSecretsBrokerVault(kc::kInstallSecretsService);

// ---- protocol -------------------------------------------------------------------------------------------

TEST(SecretsBrokerProtocolTest, Replies) {
  // The value contains a line feed on purpose: sent raw it would split a line-based reply in two,
  // and base64 keeps it on one line.
  const broker::ServedTable table{{broker::item_key(kSecretsBrokerVault, "default"), "{\"v\":1}\nline two"}};
  const std::string ok = "OK " + broker::base64_encode("{\"v\":1}\nline two");
  struct Case {
    std::string request;
    // nullopt means that nothing at all is sent back, which differs from an ERR reply.
    std::optional<std::string> reply;
  };
  // Trailing white space is dropped, Unicode blanks included, but leading and inner spaces count.
  // " PING" therefore has an empty verb and is unknown, and "GET  default" with two spaces has an
  // empty first argument and gives bad-args. Verbs are case-sensitive, and extra words after PING
  // are ignored.
  const Case cases[] = {
      {"PING", "PONG"},
      {"PING and more words\n", "PONG"},
      {"GET ca.quillmere.app.install-secrets default\n", ok},
      {"GET ca.quillmere.app.install-secrets default\r\n", ok},
      {"GET ca.quillmere.app.install-secrets default \t\u00a0\u3000\n", ok},
      {"GET ca.quillmere.app.install-secrets other account\n", "ABSENT"},
      {"GET ca.quillmere.app.other default\n", "ABSENT"},
      {"get ca.quillmere.app.install-secrets default\n", "ERR unknown-verb"},
      {"GET ca.quillmere.app.install-secrets\n", "ERR bad-args"},
      {"GET\n", "ERR bad-args"},
      {"GET  default\n", "ERR bad-args"},
      {" PING\n", "ERR unknown-verb"},
      {"PONG\n", "ERR unknown-verb"},
      {"   \n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::answer(c.request, table), c.reply) << c.request;
}

TEST(SecretsBrokerProtocolTest, Base64IsStandardAndStrict) {
  // Lengths 0 to 4 go through every padding form. The last string needs its explicit length of 4
  // because it begins with a NUL byte, which would otherwise end it at once.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                        std::string("\x00\xff\x10\n", 4)}) {
    auto back = broker::base64_decode(broker::base64_encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(broker::base64_encode("foob"), "Zm9vYg==");
  // Bytes fb ff split into the 6-bit groups 62, 63 and 60, which are '+', '/' and '8'. This pins
  // the standard alphabet, as the URL-safe one has '-' and '_' for the first two.
  EXPECT_EQ(broker::base64_encode("\xfb\xff"), "+/8=");
  // One broken rule per entry: padding too short, a character outside the alphabet, '=' in the
  // middle, unused bits that are not zero, data after the padding, and a trailing line feed. In
  // "Zm9vYh==" the 'h' is 33, binary 100001, and its low four bits belong to no byte; 'g', 100000,
  // is the only valid spelling there.
  for (const char* bad : {"Zm9vYg=", "Zm9v!g==", "Zm=vYg==", "Zm9vYh==", "Zg==Zg==", "Zm9vYg==\n"})
    EXPECT_FALSE(broker::base64_decode(bad)) << bad;
}

TEST(SecretsBrokerCommandLineTest, Subcommands) {
  struct Case {
    std::vector<std::string> argv;
    broker_cli::SecretsBrokerArgs::Command command;
    std::vector<std::string> profiles;
    std::optional<std::string> sock;
    bool confirm;
  };
  using C = broker_cli::SecretsBrokerArgs::Command;
  const Case cases[] = {
      {{"serve"}, C::serve, {}, std::nullopt, false},
      {{"serve", "--profile", "a", "--profile", "b", "--sock", "rel/s.sock"}, C::serve, {"a", "b"}, "rel/s.sock", false},
      {{"migrate"}, C::migrate, {}, std::nullopt, false},
      {{"migrate", "--profile", "x", "--confirm"}, C::migrate, {"x"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    CLI::App app{"test", "secrets-broker"};
    broker_cli::SecretsBrokerArgs args;
    broker_cli::define(app, args);
    // CLI11's parse overload for a vector takes the arguments from the back, so they have to be
    // handed over in reverse order.
    std::vector<std::string> rev(c.argv.rbegin(), c.argv.rend());
    ASSERT_NO_THROW(app.parse(rev));
    EXPECT_EQ(args.command, c.command);
    const auto& profiles = c.command == C::serve ? args.serve.profiles : args.migrate.profiles;
    EXPECT_EQ(profiles, c.profiles);
    if (c.command == C::serve) {
      EXPECT_EQ(args.serve.sock ? std::optional<std::string>(args.serve.sock->string()) : std::nullopt, c.sock);
    }
    // Checked for serve as well, where the flag has to keep its default of false.
    EXPECT_EQ(args.migrate.confirm, c.confirm);
  }
  // No subcommand, a stray word, and an unknown subcommand. The "b" in the second list is refused
  // because one --profile takes a single value; further profiles need the option repeated.
  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"serve", "--profile", "a", "b"}, {"frob"}}) {
    CLI::App app{"test", "secrets-broker"};
    broker_cli::SecretsBrokerArgs args;
    broker_cli::define(app, args);
    std::vector<std::string> rev(bad.rbegin(), bad.rend());
    EXPECT_THROW(app.parse(rev), CLI::ParseError);
  }
}

TEST(SecretsBrokerCommandLineTest, HelpShowsTheCommandsUsageLine) {
  CLI::App app{"test", "secrets-broker"};
  broker_cli::SecretsBrokerArgs args;
  broker_cli::define(app, args);
  EXPECT_NE(app.help().find("Usage: `quillmere secrets-broker serve --profile <id>… [--sock <path>]` (app-owned)\n"),
            std::string::npos)
      << app.help();
  EXPECT_NE(app.get_subcommand("serve")->help().find("--sock <SOCK>"), std::string::npos);
}

TEST(SecretsBrokerCommandLineTest, SocketPath) {
  EXPECT_EQ(broker::socket_path(std::nullopt, "/cfg"), std::filesystem::path("/cfg/run/secrets.sock"));
  // A given path comes back untouched. Path comparison is lexical, so a result normalised to
  // "y.sock" would fail here.
  EXPECT_EQ(broker::socket_path(std::filesystem::path("./x/../y.sock"), "/cfg"), std::filesystem::path("./x/../y.sock"));
  // The suffix is added to the whole file name; replacing the extension would give "s.ready".
  EXPECT_EQ(broker::ready_marker_path("/a/s.sock"), std::filesystem::path("/a/s.sock.ready"));
}

// ---- a broker on a real socket -----------------------------------------------------------------------

// Connects, sends `bytes` (then shuts the sending side when asked) and reads
// everything until the broker closes.
std::string exchange(const std::filesystem::path& sock, std::string_view bytes, bool shut = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes leaves the last byte of the zeroed struct as the terminator.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A failed connect is returned as text, so the caller's comparison with the expected reply
    // fails and prints the reason.
    return "connect: " + std::string(std::strerror(errno));
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Gives the broker its end of input while the reading side stays open. It also completes a last
  // request that has no line feed.
  if (shut) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  // Ends on a close (0) and on an error (-1) alike, so a connection that is reset yields whatever
  // arrived before it.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Runs any number of brokers in threads of the test process. Each start appends one entry to
// threads_, stops_ and statuses_, so the back of each belongs to the broker started last. stop_all
// leaves statuses_ alone, which does no harm to wait_status, since that reads only the back.
class SecretsBrokerTest : public SecretsTest {
 protected:
  void SetUp() override {
    SecretsTest::SetUp();
    sock_ = config_dir() / "run" / "secrets.sock";
  }
  void TearDown() override {
    // Runs even after a failed ASSERT. The threads have to be joined before the fixture goes away,
    // because destroying a joinable std::thread terminates the program.
    stop_all();
    SecretsTest::TearDown();
  }
  // Starts a broker on `sock` in a thread; true once its ready marker exists.
  bool start(const std::filesystem::path& sock) {
    // The flag lives on the heap so that the thread's raw pointer stays valid when stops_ grows
    // and moves its elements.
    auto stop = std::make_unique<std::atomic<bool>>(false);
    auto* flag = stop.get();
    // -1 stands for "still running"; the return value of serve_until overwrites it.
    statuses_.push_back(std::make_shared<std::atomic<int>>(-1));
    auto status = statuses_.back();
    threads_.emplace_back([sock, flag, status] { *status = broker::serve_until({"a", "b"}, sock, *flag); });
    stops_.push_back(std::move(stop));
    // Polls for at most 500 × 10 ms, about five seconds. The marker's content is compared and not
    // just its existence, so a leftover marker with other text does not count as ready.
    for (int i = 0; i < 500; ++i) {
      if (read_file(broker::ready_marker_path(sock)) == "ok\n") return true;
      // A broker that has already returned will not become ready, so a failed start is reported at
      // once and not after the full wait.
      if (*status != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Joins the broker started last without setting its stop flag, so call it only for one that ends
  // by itself, as after a failed start; with a serving broker the join would block. The status is
  // read after the join and is therefore final.
  int wait_status() {
    threads_.back().join();
    threads_.pop_back();
    stops_.pop_back();
    int s = *statuses_.back();
    statuses_.pop_back();
    return s;
  }
  void stop_all() {
    // Every flag is set before the first join, so the brokers wind down side by side and not one
    // after the other.
    for (auto& s : stops_) *s = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    stops_.clear();
  }
  std::filesystem::path sock_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<std::atomic<bool>>> stops_;
  std::vector<std::shared_ptr<std::atomic<int>>> statuses_;
};

TEST_F(SecretsBrokerTest, ServesTheBlobToAClientOfTheSameUser) {
  backend_->put(kSecretsBrokerVault, "default", R"({"http_tokens":{"p":"hop-token-1"}})");
  ASSERT_TRUE(start(sock_));
  EXPECT_EQ(read_file(broker::ready_marker_path(sock_)), "ok\n");
  EXPECT_EQ(mode_of(sock_), 0600u);
  EXPECT_EQ(mode_of(sock_.parent_path()), 0700u);

  auto got = broker::get(sock_, kSecretsBrokerVault, "default");
  ASSERT_TRUE(got) << got.error().text();
  // The stored item has only http_tokens, yet the reply carries all four fields: the broker serves
  // the parsed document written out again with defaults, not the stored text.
  EXPECT_EQ(*got, R"({"schema":1,"expires_unix":0,"plugin_config":{},"http_tokens":{"p":"hop-token-1"}})");
  // An absent item is a successful result holding no value, not an error.
  EXPECT_EQ(broker::get(sock_, "ca.quillmere.app.other", "default").value(), std::nullopt);

  // Several requests on one connection, the last without a line feed, and a
  // blank line that gets no reply.
  EXPECT_EQ(exchange(sock_, "PING\n  \nGET ca.quillmere.app.other default\r\nget x y\nPING"),
            "PONG\nABSENT\nERR unknown-verb\nPONG\n");
  // Bytes that are not UTF-8, and a request line without end, end the
  // connection without a reply; the broker goes on serving.
  EXPECT_EQ(exchange(sock_, "\xff\xfe\nPING\n"), "");
  // 81920 bytes without a line feed. A short unfinished line is answered at the half-close, like
  // the last PING above, so an empty result here comes from the length.
  const std::string endless(80 * 1024, 'P');
  EXPECT_EQ(exchange(sock_, endless.c_str()), "");  // a std::string argument would find std::exchange
  EXPECT_EQ(exchange(sock_, "PING\n"), "PONG\n");

  // A process given the socket loads its vault from the broker alone.
  new_process();
  // Counting starts afresh here, so the zero checked below covers only the token lookup. The
  // broker's own reading of the item when it started is left out.
  backend_->reset_counts();
  ::setenv("QUILLMERE_SECRETS_SOCK", sock_.c_str(), 1);
  EXPECT_EQ(vault::http_token("p").value(), "hop-token-1");
  EXPECT_EQ(reads(kSecretsBrokerVault), 0u);
  EXPECT_EQ(files_holding(config_dir(), {"hop-token-1"}), std::vector<std::string>{});
}

TEST_F(SecretsBrokerTest, EmptyTableAnswersAbsentAndTheClientStartsEmpty) {
  ASSERT_TRUE(start(sock_));  // no keychain item: the broker serves an empty blob
  auto got = broker::get(sock_, kSecretsBrokerVault, "default");
  ASSERT_TRUE(got);
  // The client gets a complete document with empty maps, and not an absent item.
  EXPECT_EQ(*got, R"({"schema":1,"expires_unix":0,"plugin_config":{},"http_tokens":{}})");
}

TEST_F(SecretsBrokerTest, HydrateFailureEndsTheStart) {
  backend_->fail(kc::MemoryBackend::Op::Read, kc::KeychainError{kc::KeychainError::Kind::Locked, "locked"});
  // This false comes from the status turning 2 and not from a timeout, so the thread has ended and
  // wait_status can join it.
  EXPECT_FALSE(start(sock_));
  EXPECT_EQ(wait_status(), 2);
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

TEST_F(SecretsBrokerTest, StaleSocketIsReplacedButNothingElseIsRemoved) {
  // A socket left by a broker that died.
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is a path that nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::filesystem::create_directories(sock_.parent_path());
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // The text differs from "ok\n", so start can return true only after the new broker has rewritten
  // the marker.
  write_file(broker::ready_marker_path(sock_), "stale");
  ASSERT_TRUE(start(sock_));
  EXPECT_EQ(exchange(sock_, "PING\n"), "PONG\n");
  stop_all();

  // A regular file (or a directory) at the path is not ours to delete.
  const auto file = config_dir() / "not-a-socket";
  write_file(file, "precious");
  EXPECT_FALSE(start(file));
  EXPECT_EQ(wait_status(), 2);
  EXPECT_EQ(read_file(file), "precious");
  const auto dir = config_dir() / "a-dir";
  // The nested directory would show a recursive delete, and it makes the outer one non-empty.
  std::filesystem::create_directories(dir / "inside");
  EXPECT_FALSE(start(dir));
  EXPECT_EQ(wait_status(), 2);
  EXPECT_TRUE(std::filesystem::exists(dir / "inside"));
}

TEST_F(SecretsBrokerTest, DirectoriesItDidNotCreateKeepTheirMode) {
  const auto shared = config_dir() / "shared";
  // The mode is set by an explicit chmod because the umask affects what create_directories gives.
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  ASSERT_TRUE(start(shared / "s.sock"));
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "s.sock"), 0600u);
  stop_all();
  // Two levels are missing here, and both must come out as 0700, not just the innermost one.
  ASSERT_TRUE(start(config_dir() / "new1" / "new2" / "s.sock"));
  EXPECT_EQ(mode_of(config_dir() / "new1"), 0700u);
  EXPECT_EQ(mode_of(config_dir() / "new1" / "new2"), 0700u);
}

TEST_F(SecretsBrokerTest, SecondBrokerOnThePathTakesItOver) {
  ASSERT_TRUE(start(sock_));
  // The first broker has not been told to stop, so this start meets a socket in use and not a
  // stale one. TearDown joins both threads.
  ASSERT_TRUE(start(sock_));
  EXPECT_EQ(exchange(sock_, "PING\n"), "PONG\n");
}

TEST_F(SecretsBrokerTest, SocketPathThatDoesNotFitIsABindFailure) {
  // On Linux sun_path holds 108 bytes including the terminator, so 120 characters are too long
  // whatever directory comes before them.
  const auto long_path = config_dir() / std::string(120, 's');
  EXPECT_FALSE(start(long_path));
  EXPECT_EQ(wait_status(), 2);
  auto got = broker::get(long_path, kSecretsBrokerVault, "default");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("secrets broker connect " + long_path.string() + ": "));
}

TEST_F(SecretsBrokerTest, ClientReadsRepliesStrictly) {
  struct Case {
    std::string reply;
    std::optional<std::string> value;  // when ok
    std::string error;                 // when not
  };
  // An ERR line is passed on within the client's error text, and a close without any bytes gives
  // the same prefix with nothing after it. ABSENT may carry trailing blanks.
  const Case cases[] = {
      {"OK " + broker::base64_encode("line1\nline2") + "\n", "line1\nline2", ""},
      {"OK " + broker::base64_encode("last") , "last", ""},  // no line feed before the close
      {"ABSENT   \n", std::nullopt, ""},
      {"ERR unknown-verb\n", std::nullopt, "secrets broker: ERR unknown-verb"},
      {"ERR bad-args\n", std::nullopt, "secrets broker: ERR bad-args"},
      {"OK not*base64\n", std::nullopt, "bad base64"},
      {"\xff\n", std::nullopt, "stream did not contain valid UTF-8"},
      {"", std::nullopt, "secrets broker: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each case a path of its own, so no fake broker has to bind where an
    // earlier one did.
    const auto path = config_dir() / ("fake" + std::to_string(i++) + ".sock");
    FakeBroker fake(path, c.reply);
    auto got = broker::get(path, kSecretsBrokerVault, "default");
    // An empty error marks a case that must succeed; a nullopt value then means absent.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error().text();
      EXPECT_EQ(*got, c.value) << c.reply;
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().text(), c.error) << c.reply;
    }
  }
  auto none = broker::get(config_dir() / "nobody-here.sock", kSecretsBrokerVault, "default");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "secrets broker connect " + (config_dir() / "nobody-here.sock").string() +
                                     ": No such file or directory (os error 2)");
}

// ---- another uid ------------------------------------------------------------------------------------------

constexpr uid_t kNobody = 65534;

// Runs `fn` in a child process that has become uid/gid 65534; its exit status.
template <class Fn>
int as_nobody(Fn fn) {
  // The child holds only the forking thread, so brokers started by the fixture go on serving in
  // the parent and the child can connect to them. It leaves through _exit, which skips the exit
  // handlers and destructors copied from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid have to go first, since after the uid change the process may no longer alter
    // them. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 99 means the change of identity failed and 128 that the child did not exit normally, so
  // neither can pass for the 0 or 1 that the callers' functions return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(SecretsBrokerTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under a second uid";
  backend_->put(kSecretsBrokerVault, "default", R"({"http_tokens":{"p":"not-for-nobody"}})");
  ASSERT_TRUE(start(sock_));
  ::chmod(config_dir().c_str(), 0755);  // the temporary directory itself
  ::chmod(sock_.parent_path().c_str(), 0777);
  if (!quillmere::test::unprivileged_can_reach(sock_.parent_path()))
    GTEST_SKIP() << "nobody cannot reach " << sock_.parent_path() << " (a private TMPDIR above it)";

  // The socket's own mode keeps the other user out.
  EXPECT_EQ(as_nobody([&] {
              // The verdict travels as an exit status, because a gtest failure recorded in the
              // child would never reach the parent.
              auto got = broker::get(sock_, kSecretsBrokerVault, "default");
              return !got && got.error().text().find("Permission denied") != std::string::npos ? 0 : 1;
            }),
            0);

  // With every file-system door opened, the peer credential check still refuses.
  ::chmod(sock_.c_str(), 0777);
  // The request is well formed and the item exists, so this reply can depend only on who is
  // asking.
  EXPECT_EQ(as_nobody([&] { return exchange(sock_, "GET ca.quillmere.app.install-secrets default\n") ==
                                           "ERR forbidden\n"
                                       ? 0
                                       : 1; }),
            0);
  // The broker is still serving its own user.
  EXPECT_EQ(exchange(sock_, "PING\n"), "PONG\n");
}

TEST_F(SecretsBrokerTest, ClientRefusesABrokerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a broker under a second uid";
  const auto dir = config_dir() / "other";
  std::filesystem::create_directories(dir);
  ::chmod(config_dir().c_str(), 0755);
  ::chmod(dir.c_str(), 0777);
  if (!quillmere::test::unprivileged_can_reach(dir))
    GTEST_SKIP() << "nobody cannot reach " << dir << " (a private TMPDIR above it)";
  const auto path = dir / "evil.sock";
  // The child writes one byte here once it is listening, which keeps the parent from connecting
  // too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The identity changes before the socket is made, because on Linux a client sees the
    // credentials its peer had when it called listen.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(99);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::umask(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(98);
    (void)::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    // The reply is valid in itself, so a client that skipped the ownership check would return
    // "planted".
    const std::string reply = "OK " + broker::base64_encode("planted") + "\n";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::sleep(2);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own writing end, so if the child exits early this read returns 0 and
  // the test fails; with that end open it would wait forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto got = broker::get(path, kSecretsBrokerVault, "default");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Asserted only after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("another user"), std::string::npos) << got.error().text();
}

// ---- migrate and the command runner ---------------------------------------------------------------------

TEST_F(SecretsBrokerTest, MigrateImportsLegacyItemsWithoutReplacingPresentOnes) {
  backend_->put(kSecretsBrokerVault, "default", R"({"http_tokens":{"b":"current-b"}})");
  backend_->put("ca.quillmere.app.plugin-config.profile.a", "default", "legacy-config-a");
  backend_->put("ca.quillmere.app.http-transport-token.v2.profile.a", "default", "legacy-token-a");
  backend_->put("ca.quillmere.app.http-transport-token.v2.profile.b", "default", "legacy-token-b");
  backend_->put("ca.quillmere.app.plugin-config.profile.Bad", "default", "never");

  auto moved = broker::migrate({"a", "b", "Bad", "missing"});
  ASSERT_TRUE(moved) << moved.error();
  // Profile a brings a config and a token, which makes 2. The token of b is already in the item
  // and is kept, nothing is taken over for "Bad", and "missing" has no legacy item; none of these
  // makes the call fail.
  EXPECT_EQ(*moved, 2u);
  auto doc = vault::parse_blob(*stored(kSecretsBrokerVault));
  EXPECT_EQ(doc->plugin_config.at("a"), "legacy-config-a");
  EXPECT_EQ(doc->http_tokens.at("a"), "legacy-token-a");
  EXPECT_EQ(doc->http_tokens.at("b"), "current-b");
  EXPECT_EQ(doc->plugin_config.count("Bad"), 0u);
  EXPECT_EQ(files_holding(config_dir(), {"legacy-config-a", "legacy-token-a", "current-b"}), std::vector<std::string>{});

  new_process();
  EXPECT_EQ(broker::migrate({"a", "b"}).value(), 0u);  // nothing new the second time
}

TEST_F(SecretsBrokerTest, CommandRunnerTextsAndStatuses) {
  struct Case {
    bool confirm;
    bool fail_keychain;
    int status;
    std::string out;
    std::string err;
  };
  // Status 2 is the refusal without --confirm, 0 is success even with nothing to move, and 1 is a
  // keychain failure. Each run writes to one stream only, and the other must stay empty.
  const Case cases[] = {
      {false, false, 2, "", std::string(broker::kMigrateNeedsConfirm)},
      {true, false, 0, "Migrated 0 legacy keychain entries into ca.quillmere.app.install-secrets (single item).\n", ""},
      {true, true, 1, "", "migrate failed: keychain unavailable: no session bus\n"},
  };
  for (const auto& c : cases) {
    // Both resets keep state and injected failures of one case out of the next.
    new_process();
    backend_->clear_failures();
    if (c.fail_keychain)
      backend_->fail(kc::MemoryBackend::Op::Open, kc::KeychainError{kc::KeychainError::Kind::Unavailable, "no session bus"});
    broker_cli::SecretsBrokerArgs args;
    args.command = broker_cli::SecretsBrokerArgs::Command::migrate;
    args.migrate.confirm = c.confirm;
    std::ostringstream out, err;
    auto status = broker_cli::run_command(args, out, err);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_EQ(stored(kSecretsBrokerVault), std::nullopt);  // the refusal and the empty run wrote no item
}

TEST_F(SecretsBrokerTest, ServeCommandListensOnTheDefaultOrTheGivenPath) {
  for (bool given : {false, true}) {
    broker_cli::SecretsBrokerArgs args;
    args.command = broker_cli::SecretsBrokerArgs::Command::serve;
    args.serve.profiles = {"a"};
    // The given path lies in a directory the test does not create, so the serve command has to
    // make it.
    const auto expected = given ? config_dir() / "elsewhere" / "b.sock" : config_dir() / "run" / "secrets.sock";
    if (given) args.serve.sock = expected;
    // A process is used here, not a thread, because run_command gets no stop flag and a serving
    // broker has to be ended by a signal.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ostringstream out, err;
      auto status = broker_cli::run_command(args, out, err);
      ::_exit(status ? *status : 1);
    }
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
      ready = read_file(broker::ready_marker_path(expected)) == "ok\n";
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT and not ASSERT: leaving the loop here would skip the kill below and leave the child
    // running.
    EXPECT_TRUE(ready) << expected;
    EXPECT_EQ(exchange(expected, "PING\n"), "PONG\n");
    // With WNOHANG, 0 says that the child exists and has not exited; an ended child would give its
    // pid.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still serving
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// ---- the real keyring ---------------------------------------------------------------------------------------

using SecretsBrokerKeyringTest = RealKeyringTest;

TEST_F(SecretsBrokerKeyringTest, MigrateMovesLegacyItemsOfARealKeyring) {
  // The install-secrets item and its session key are this keyring's own: keep
  // whatever was there and put it back afterwards.
  auto saved = secret_tool({"lookup", "service", kSecretsBrokerVault, "account", "default"});
  auto saved_key = secret_tool({"lookup", "service", std::string(kc::kInstallSecretsSessionKeyService), "account", "default"});
  secret_tool({"clear", "service", kSecretsBrokerVault, "account", "default"});

  // The process id keeps the names of parallel runs on the same keyring apart.
  const std::string profile = "mig-" + std::to_string(::getpid());
  const std::string config_item = "ca.quillmere.app.plugin-config.profile." + profile;
  const std::string token_item = "ca.quillmere.app.http-transport-token.v2.profile." + profile;
  // Both names are registered before the first store, so an ASSERT that ends the test early finds
  // them already on record.
  forget_later(config_item);
  forget_later(token_item);
  ASSERT_EQ(secret_tool({"store", "--label=legacy", "service", config_item, "account", "default"}, "{\"k\":\"v-123\"}").status, 0);
  ASSERT_EQ(secret_tool({"store", "--label=legacy", "service", token_item, "account", "default"}, "hop-456").status, 0);

  broker_cli::SecretsBrokerArgs args;
  args.command = broker_cli::SecretsBrokerArgs::Command::migrate;
  args.migrate.confirm = true;
  args.migrate.profiles = {profile};
  std::ostringstream out, err;
  auto status = broker_cli::run_command(args, out, err);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << err.str();
  // The 2 is one config item plus one token item of the same profile.
  EXPECT_EQ(out.str(), "Migrated 2 legacy keychain entries into ca.quillmere.app.install-secrets (single item).\n");

  auto item = secret_tool({"lookup", "service", kSecretsBrokerVault, "account", "default"});
  ASSERT_EQ(item.status, 0);
  auto doc = vault::parse_blob(item.out);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->plugin_config.at(profile), "{\"k\":\"v-123\"}");
  EXPECT_EQ(doc->http_tokens.at(profile), "hop-456");
  EXPECT_EQ(files_holding(config_dir(), {"v-123", "hop-456"}), std::vector<std::string>{});

  // A broker started on this keyring serves what migrate stored.
  new_process();
  // With this file gone, the broker below cannot take the document from it.
  std::filesystem::remove(vault::session_copy_path());
  const auto sock = config_dir() / "run" / "secrets.sock";
  std::atomic<bool> stop{false};
  std::thread t([&] { broker::serve_until({profile}, sock, stop); });
  for (int i = 0; i < 500 && !std::filesystem::exists(broker::ready_marker_path(sock)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto served = broker::get(sock, kSecretsBrokerVault, "default");
  // The broker is stopped and joined before anything is asserted, because a return from the test
  // with the thread still joinable would terminate the program.
  stop = true;
  t.join();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_NE(served->value_or("").find("hop-456"), std::string::npos);

  // A lookup status of 0 means there was an item before, and its text is stored again. Otherwise
  // the item that migrate made is cleared.
  if (saved.status == 0) {
    secret_tool({"store", "--label=" + kSecretsBrokerVault, "service", kSecretsBrokerVault, "account", "default"}, saved.out);
  } else {
    secret_tool({"clear", "service", kSecretsBrokerVault, "account", "default"});
  }
  // The session key is removed only if there was none at the start; one that was already there is
  // left in place.
  if (saved_key.status != 0)
    secret_tool({"clear", "service", std::string(kc::kInstallSecretsSessionKeyService), "account", "default"});
}

}  // namespace
}  // namespace quillmere::test
