#pragma once
// Shared set-up for the keychain, vault and broker tests: a fresh
// configuration directory, an in-memory keychain, and the process-wide caches
// reset before and after each test, as if each test were a new process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/secrets/keychain_cache.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {

// Forgets every process-wide secret state: the next call behaves as in a new process.
inline void new_process() {
  host::secrets::keychain_cache::testing::reset();
  host::secrets::install_secrets::testing::reset();
}

// Every regular file under `dir` whose bytes contain one of `secrets`.
inline std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::vector<std::string>& secrets) {
  std::vector<std::string> hits;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string content = read_file(it->path());
    for (const auto& s : secrets)
      if (!s.empty() && content.find(s) != std::string::npos) hits.push_back(it->path().string() + " holds " + s);
  }
  return hits;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<host::secrets::keychain::MemoryBackend>();
    previous_ = host::secrets::keychain::set_backend(backend_);
    ::setenv("QUILLMERE_CONFIG_DIR", dir_.path().c_str(), 1);
    ::unsetenv("QUILLMERE_SECRETS_SOCK");
    ::unsetenv("QUILLMERE_SYNC_KEYCHAIN");
    // The user's keychain locks are taken in a runtime directory of the test's own.
    if (const char* rt = ::getenv("XDG_RUNTIME_DIR")) runtime_before_ = rt;
    std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    host::secrets::install_secrets::testing::set_lock_dir(runtime_.path() / "quillmere");
    new_process();
  }

  void TearDown() override {
    new_process();
    host::secrets::keychain::set_backend(previous_);
    ::unsetenv("QUILLMERE_CONFIG_DIR");
    ::unsetenv("QUILLMERE_SECRETS_SOCK");
    host::secrets::install_secrets::testing::set_lock_dir({});
    if (runtime_before_)
      ::setenv("XDG_RUNTIME_DIR", runtime_before_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }



  std::filesystem::path config_dir() const { return dir_.path(); }
  std::optional<std::string> stored(std::string_view service) const {
    return backend_->peek(service, host::secrets::keychain::kAccount);
  }
  std::size_t reads(std::string_view service) const {
    return backend_->count(host::secrets::keychain::MemoryBackend::Op::Read, service);
  }
  std::size_t writes(std::string_view service) const {
    return backend_->count(host::secrets::keychain::MemoryBackend::Op::Write, service);
  }

  TempDir dir_;
  std::shared_ptr<host::secrets::keychain::MemoryBackend> backend_;
  std::shared_ptr<host::secrets::keychain::KeychainBackend> previous_;
  TempDir runtime_;
  std::optional<std::string> runtime_before_;
};

// Whether the Secret Service answers on the session bus, asked again for up
// to 15 s: on a loaded machine the bus can take longer than one check's 2 s to
// answer, which is not the same as the service being gone.
inline bool wait_for_secret_service() {
  for (int i = 0; i < 30; ++i) {
    if (host::secrets::keychain::secret_service_running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// A test against the real Secret Service of the session bus: skipped when
// there is none (run the suite under scripts/with-keyring to get one).
class RealKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the throw-away keyring of scripts/with-keyring is written to, never
    // a desktop user's own.
    const char* home = ::getenv("QUILLMERE_KEYRING_HOME");
    if (home == nullptr) GTEST_SKIP() << "no throw-away Secret Service; run under scripts/with-keyring";
    lock_.emplace();
    // Under scripts/with-keyring a missing Secret Service is a broken test
    // environment, not a reason to pass quietly.
    if (!wait_for_secret_service()) GTEST_FAIL() << "no Secret Service on the session bus of scripts/with-keyring";
    previous_ = host::secrets::keychain::set_backend(nullptr);
    ::setenv("QUILLMERE_CONFIG_DIR", dir_.path().c_str(), 1);
    ::unsetenv("QUILLMERE_SECRETS_SOCK");
    new_process();
  }
  void TearDown() override {
    for (const auto& s : cleanup_) secret_tool({"clear", "service", s, "account", "default"});
    new_process();
    host::secrets::keychain::set_backend(previous_);
    ::unsetenv("QUILLMERE_CONFIG_DIR");
    lock_.reset();
  }

  // A service name unique to this test run; deleted at the end of the test.
  std::string unique_service(std::string_view purpose) {
    std::string s = "ca.quillmere.app.test-" + std::string(purpose) + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter_++);
    cleanup_.push_back(s);
    return s;
  }
  void forget_later(std::string service) { cleanup_.push_back(std::move(service)); }
  // Removes the install vault item and its session key from this keyring,
  // and again at the end of the test: the vault is this keyring's own, so a
  // test starts without it and leaves none. False when a removal failed.
  bool wipe_install_vault() {
    bool removed = true;
    for (std::string_view s :
         {host::secrets::keychain::kInstallSecretsService, host::secrets::keychain::kInstallSecretsSessionKeyService}) {
      removed = secret_tool({"clear", "service", std::string(s), "account", "default"}).status == 0 && removed;
      forget_later(std::string(s));
    }
    return removed;
  }
  std::filesystem::path config_dir() const { return dir_.path(); }

  // Runs secret-tool on the same bus.
  static ProcessResult secret_tool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv{"/usr/bin/secret-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR"})
      if (const char* v = ::getenv(name)) opts.env[name] = v;
    opts.stdin_data = std::move(input);
    return run_process(argv, opts);
  }

  TempDir dir_;
  std::shared_ptr<host::secrets::keychain::KeychainBackend> previous_;
  std::vector<std::string> cleanup_;
  int counter_ = 0;
  std::optional<KeyringLock> lock_;
};

// A test that disturbs the Secret Service itself (locks the keyring, restarts
// its daemon) must not do so to the keyring the rest of the suite is using in
// parallel: while the daemon is locked or between two daemons, their calls
// fail. Such a test starts its own executable again under a nested
// scripts/with-keyring, filtered to itself, and takes that run's outcome; the
// nested run finds its own test name in the environment and does the work.
// The body starts with `if (delegated()) return;`.
class OwnKeyringTest : public RealKeyringTest {
 protected:
  static constexpr const char* kOwnKeyringTest = "QUILLMERE_OWN_KEYRING_TEST";

  void SetUp() override {
    if (::getenv("QUILLMERE_KEYRING_HOME") == nullptr) GTEST_SKIP() << "no throw-away Secret Service; run under scripts/with-keyring";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (const char* mine = ::getenv(kOwnKeyringTest); mine != nullptr && name == mine) {
      RealKeyringTest::SetUp();
      return;
    }
    delegated_ = true;
    ProcessOptions opts;
    opts.env[kOwnKeyringTest] = name;
    if (const char* tmp = ::getenv("TMPDIR")) opts.env["TMPDIR"] = tmp;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto run =
        run_process({std::string(QUILLMERE_SOURCE_DIR) + "/scripts/with-keyring", self, "--gtest_filter=" + name}, opts);
    // A filter that matches nothing passes too: the test must have run.
    EXPECT_EQ(run.status, 0) << "the run in a keyring of its own failed:\n" << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out << run.err;
  }
  void TearDown() override {
    if (!delegated_) RealKeyringTest::TearDown();
  }
  bool delegated() const { return delegated_; }

 private:
  bool delegated_ = false;
};

// A stand-in broker with one fixed reply (same user as the test).
// Answers the first connection after reading one request.
class FakeBroker {
 public:
  FakeBroker(std::filesystem::path path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      (void)::read(c, buf, sizeof buf);
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FakeBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::filesystem::path path_;
  std::string reply_;
  int fd_;
  std::thread thread_;
};

}  // namespace quillmere::test
