// The issued-token store shared by processes: the OAuth harness (a process of
// its own) and this test process, each with its own server object, on one
// configuration directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/tokens.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/oauth_listener.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;
using quillmere::test::http_call;

namespace {

// A child process with its standard output on a pipe; killed (SIGTERM) and
// reaped when dropped.
class OauthProcessesChild {
 public:
  explicit OauthProcessesChild(const std::vector<std::string>& argv, const std::string& stderr_file = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~OauthProcessesChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  // The first line the child prints.
  std::string line() {
    std::string s;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class OAuthProcesses : public ::testing::Test {
 protected:
  quillmere::test::TempDir tmp;
  std::unique_ptr<OauthProcessesChild> harness;
  std::uint16_t port = 0;
  std::string audience;
  std::shared_ptr<lo::LocalOAuthServer> server;  // this process's own

  void SetUp() override {
    fs::create_directories(tmp / "identities");
    std::ofstream(tmp / "identities" / "ann.toml") << "kind = \"human\"\nstatus = \"active\"\n";
    harness = std::make_unique<OauthProcessesChild>(std::vector<std::string>{QUILLMERE_OAUTH_HARNESS, tmp.path().string()},
                                      (tmp / "harness.log").string());
    port = static_cast<std::uint16_t>(std::stoi(harness->line()));
    audience = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    server = lo::open_issued_token_store(tmp.path());
  }

  lo::TokenResponse family() { return lo::start_token_family(*server, "ann", audience, "", "convenience").value(); }

  int bearer(const std::string& token) {
    return http_call(port, "POST", "/test/bearer", "", "", {{"Authorization", "Bearer " + token}}).status;
  }
  quillmere::test::HttpAnswer refresh_via_harness(const std::string& token) {
    return http_call(port, "POST", "/oauth/token", "grant_type=refresh_token&refresh_token=" + token,
                     "application/x-www-form-urlencoded");
  }
};

}  // namespace

TEST_F(OAuthProcesses, OneRefreshTokenPresentedByTwoProcessesAtOnce) {
  std::size_t reuse_lines = 0;
  for (int round = 0; round < 5; ++round) {
    const lo::TokenResponse first = family();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto remote = std::async(std::launch::async, [&] {
      start.wait();
      return refresh_via_harness(*first.refresh_token);
    });
    go.set_value();
    auto local = lo::refresh_grant(*server, *first.refresh_token, "", {});
    const quillmere::test::HttpAnswer answer = remote.get();

    // Exactly one process consumed the token; the other took the reuse path
    // (and revoked the family, so the consumer's new pair may not even be
    // minted).
    const bool local_reuse = !local && local.error().kind == lo::LocalOAuthError::Kind::RefreshReuse;
    const std::string log = quillmere::test::read_file(tmp / "harness.log");
    std::size_t remote_reuse = 0;
    for (auto p = log.find("refresh-token reuse detected"); p != std::string::npos;
         p = log.find("refresh-token reuse detected", p + 1))
      ++remote_reuse;
    remote_reuse -= reuse_lines;
    reuse_lines += remote_reuse;
    EXPECT_EQ(int(local_reuse) + int(remote_reuse), 1) << "round " << round << ": " << answer.body;
    EXPECT_FALSE(local && answer.status == 200) << "round " << round;
    if (answer.status != 200) {
      EXPECT_EQ(answer.body, R"({"error":"invalid_grant"})");
    }
    // Nothing of the family validates afterwards, in either process.
    std::vector<std::string> access{first.access_token};
    std::vector<std::string> refresh;
    if (local) {
      access.push_back(local->access_token);
      refresh.push_back(*local->refresh_token);
    } else if (answer.status == 200) {
      auto doc = boost::json::parse(answer.body).as_object();
      access.emplace_back(doc["access_token"].as_string());
      refresh.emplace_back(doc["refresh_token"].as_string());
    }
    for (const auto& t : access) {
      EXPECT_EQ(bearer(t), 401);
      EXPECT_FALSE(lo::validate_access_token(*server, t, audience));
    }
    for (const auto& t : refresh) EXPECT_EQ(refresh_via_harness(t).status, 400);
    EXPECT_TRUE(lo::read_issued_token_file(tmp.path()));
  }
}

TEST_F(OAuthProcesses, ARevocationElsewhereIsSeenByTheNextValidation) {
  const lo::TokenResponse tokens = family();
  EXPECT_EQ(bearer(tokens.access_token), 200);
  EXPECT_EQ(bearer(tokens.access_token), 200);  // served from the harness's cache
  EXPECT_GE(lo::revoke_identity_tokens(*server, "ann").value(), 2u);
  EXPECT_EQ(bearer(tokens.access_token), 401);
}

TEST_F(OAuthProcesses, AMintWaitsForTheStoreLockHeldFromOutside) {
  const lo::TokenResponse tokens = family();
  const fs::path lock = tmp / "local_oauth" / "issued_tokens.json.lock";
  OauthProcessesChild holder({"/usr/bin/flock", lock.string(), "-c", "echo locked; sleep 1.5"});
  ASSERT_EQ(holder.line(), "locked");
  const auto start = std::chrono::steady_clock::now();
  const quillmere::test::HttpAnswer answer = refresh_via_harness(*tokens.refresh_token);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 200) << answer.body;
  // It completed only once flock(1) let go.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(holder.wait(), 0);
}
