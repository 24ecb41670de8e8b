/*
 * Exercises a per-process cache in front of the OS keychain over an in-memory backend: which calls
 * reach the backend, which are answered from memory, and what a failed read, write or delete
 * leaves behind. The tests change backend_ directly to play another process, count the backend's
 * reads per service, and call new_process() to drop the cached state. The later tests set
 * QUILLMERE_SECRETS_SOCK, so that the vault item is asked of a broker over a socket before the OS
 * keychain, while other items still come from the keychain.
 */
#include "host/secrets/keychain_cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "host/secrets/secrets_broker.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace quillmere::test {
namespace {

namespace kc = host::secrets::keychain;
namespace cache = host::secrets::keychain_cache;
using KeychainCacheOp = kc::MemoryBackend::Op;

// Stands for the items other than the vault one. The broker's answers do not apply to it.
constexpr std::string_view kOther = "ca.quillmere.app.bundled-user-token.identity.alice";
const std::string kKeychainCacheVault(kc::kInstallSecretsService);

kc::KeychainError keychain_cache_failure(std::string text) { return kc::KeychainError{kc::KeychainError::Kind::Platform, std::move(text)}; }

using KeychainCacheTest = SecretsTest;

TEST_F(KeychainCacheTest, EachItemIsReadFromTheOsAtMostOncePerProcess) {
  for (std::string_view service : {std::string_view(kKeychainCacheVault), kOther}) {
    backend_->put(service, "default", "v1");
    EXPECT_EQ(cache::get(service, "default").value(), "v1");
    backend_->put(service, "default", "v2");  // changed by another process
    EXPECT_EQ(cache::get(service, "default").value(), "v1") << service;
    // The count covers both gets: v2 stays unseen because the second one was answered from the
    // cache.
    EXPECT_EQ(reads(service), 1u) << service;
  }
}

TEST_F(KeychainCacheTest, AbsentFirstReadIsNotRepeated) {
  // value() unwraps the success of the read; the nullopt inside it means there is no item. Absence
  // is an answer and is kept like a value, so the later put goes unseen.
  EXPECT_EQ(cache::get(kKeychainCacheVault, "default").value(), std::nullopt);
  backend_->put(kKeychainCacheVault, "default", "late");
  EXPECT_EQ(cache::get(kKeychainCacheVault, "default").value(), std::nullopt);
  EXPECT_EQ(reads(kKeychainCacheVault), 1u);
}

TEST_F(KeychainCacheTest, FailedOsReadIsRetriedNextTime) {
  backend_->put(kKeychainCacheVault, "default", "blob");
  backend_->fail(KeychainCacheOp::Read, keychain_cache_failure("dbus timeout"));
  auto first = cache::get(kKeychainCacheVault, "default");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "dbus timeout");
  backend_->clear_failures();
  EXPECT_EQ(cache::get(kKeychainCacheVault, "default").value(), "blob");
  // An error is not kept as an answer, but the failed attempt still counts: one read that failed
  // and one that returned the blob.
  EXPECT_EQ(reads(kKeychainCacheVault), 2u);
}

TEST_F(KeychainCacheTest, SetReachesTheOsKeychainForEveryItem) {
  ASSERT_TRUE(cache::set(kOther, "default", "tok"));
  EXPECT_EQ(stored(kOther), "tok");
  EXPECT_EQ(cache::get(kOther, "default").value(), "tok");
  EXPECT_EQ(reads(kOther), 0u);  // answered from the cache
  // With the cached state gone the value can come only from the backend, so this shows that set
  // wrote it there.
  new_process();
  EXPECT_EQ(cache::get(kOther, "default").value(), "tok");
}

TEST_F(KeychainCacheTest, FailedWritesAndDeletesLeaveTheCacheAsItWas) {
  ASSERT_TRUE(cache::set(kOther, "default", "old"));
  struct Case {
    KeychainCacheOp op;
    bool deleting;
  };
  // Open comes before both operations, so it is tried with each; Write and Remove fail only the
  // call they belong to.
  for (const Case c : {Case{KeychainCacheOp::Open, false}, Case{KeychainCacheOp::Write, false}, Case{KeychainCacheOp::Open, true}, Case{KeychainCacheOp::Remove, true}}) {
    backend_->clear_failures();
    backend_->fail(c.op, keychain_cache_failure("refused"));
    auto r = c.deleting ? cache::remove(kOther, "default") : cache::set(kOther, "default", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "refused");
    backend_->clear_failures();
    // No refused call changed "old", so the four cases can share one item without storing it
    // again.
    EXPECT_EQ(cache::get(kOther, "default").value(), "old");
  }
  EXPECT_EQ(stored(kOther), "old");
}

TEST_F(KeychainCacheTest, DeleteOfAMissingItemSucceedsAndForgetsTheCachedValue) {
  // cache_put fills the cache alone, so the backend has nothing to delete here.
  cache::cache_put(kOther, "default", "only-cached");
  ASSERT_TRUE(cache::remove(kOther, "default"));
  EXPECT_EQ(cache::get(kOther, "default").value(), std::nullopt);
}

TEST_F(KeychainCacheTest, StaleEntriesAreIgnored) {
  backend_->put(kOther, "default", "from-os");
  cache::cache_put(kOther, "default", "cached");
  // Ageing adds up. The first step leaves the entry 5 seconds short of kEntryLifetime and still
  // valid; the second brings it to the full lifetime, where it already counts as stale.
  cache::testing::age_entry(kOther, "default", cache::kEntryLifetime - std::chrono::seconds(5));
  EXPECT_EQ(cache::get(kOther, "default").value(), "cached");
  cache::testing::age_entry(kOther, "default", std::chrono::seconds(5));
  EXPECT_EQ(cache::get(kOther, "default").value(), "from-os");
  EXPECT_EQ(reads(kOther), 1u);
}

TEST_F(KeychainCacheTest, OsReadBypassesTheGuard) {
  backend_->put(kKeychainCacheVault, "default", "a");
  EXPECT_EQ(cache::os_read_guarded(kKeychainCacheVault, "default").value(), "a");
  backend_->put(kKeychainCacheVault, "default", "b");
  EXPECT_EQ(cache::os_read_guarded(kKeychainCacheVault, "default").value(), "a");
  EXPECT_EQ(cache::os_read(kKeychainCacheVault, "default").value(), "b");
  // The two reads are the first guarded one and the direct one; the second guarded call made none.
  EXPECT_EQ(reads(kKeychainCacheVault), 2u);
}

TEST_F(KeychainCacheTest, ConcurrentFirstReadsTouchTheOsOnce) {
  backend_->put(kKeychainCacheVault, "default", "blob");
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (go.load() == 0) std::this_thread::yield();
      auto r = cache::get(kKeychainCacheVault, "default");
      EXPECT_TRUE(r);
      if (r && *r) {
        EXPECT_EQ(**r, "blob");
      }
    });
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads(kKeychainCacheVault), 1u);
}

// A first read that throws (a client fault, memory) still ends the read:
// the calls after it, which would otherwise wait for its answer for good,
// reach the keychain again.
TEST_F(KeychainCacheTest, AReadThatThrowsLetsTheNextCallReadAgain) {
  struct ThrowsOnce : kc::KeychainBackend {
    std::shared_ptr<kc::MemoryBackend> inner;
    std::atomic<bool> thrown{false};
    std::expected<std::unique_ptr<kc::KeychainEntry>, kc::KeychainError> open(std::string_view service,
                                                                          std::string_view account) override {
      // exchange returns the old flag, so only the first open throws, even with several threads;
      // later ones go to the inner backend.
      if (!thrown.exchange(true)) throw std::runtime_error("client fault");
      return inner->open(service, account);
    }
  };
  auto throwing = std::make_shared<ThrowsOnce>();
  throwing->inner = backend_;
  kc::set_backend(throwing);
  backend_->put(kOther, "default", "tok");
  EXPECT_THROW((void)cache::get(kOther, "default"), std::runtime_error);
  std::optional<std::string> later;
  // A second thread asks, which shows that the failed read has ended for the whole process and not
  // just for the thread that saw the exception.
  std::thread other([&] {
    auto r = cache::get(kOther, "default");
    if (r) later = *r;
  });
  other.join();
  EXPECT_EQ(later, "tok");
  // The exception came before the inner backend was opened, so only the later read is counted.
  EXPECT_EQ(reads(kOther), 1u);
  kc::set_backend(backend_);
}

// ---- with a broker ------------------------------------------------------------------------------------

class KeychainCacheBrokerTest : public SecretsTest {
 protected:
  // Runs the broker on a thread and returns once its ready marker exists, after at most about 5
  // seconds (500 polls of 10 ms). The blob is stored before the thread starts. The counts are
  // reset and the socket variable set only at the end, so that the reads a test sees are the
  // client's own.
  void start_broker(std::optional<std::string> blob) {
    if (blob) backend_->put(kKeychainCacheVault, "default", *blob);
    sock_ = config_dir() / "run" / "secrets.sock";
    thread_ = std::thread([this] { status_ = host::secrets::secrets_broker::serve_until({}, sock_, stop_); });
    for (int i = 0; i < 500 && !std::filesystem::exists(host::secrets::secrets_broker::ready_marker_path(sock_)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(host::secrets::secrets_broker::ready_marker_path(sock_)));
    // The broker's own process state is not the client's.
    new_process();
    backend_->reset_counts();
    ::setenv("QUILLMERE_SECRETS_SOCK", sock_.c_str(), 1);
  }
  // The thread uses members of this object, and destroying a std::thread that is still joinable
  // ends the program, so it is stopped and joined first.
  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    SecretsTest::TearDown();
  }
  std::filesystem::path sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int status_ = -1;
};

TEST_F(KeychainCacheBrokerTest, BrokerAnswersBeforeTheOsKeychain) {
  start_broker(R"({"schema":1})");
  auto blob = cache::get(kKeychainCacheVault, "default");
  ASSERT_TRUE(blob) << blob.error().text();
  // The broker sends the parsed document written out again with its missing fields filled in, so
  // this text cannot be the raw blob from the backend.
  EXPECT_EQ(*blob, R"({"schema":1,"expires_unix":0,"plugin_config":{},"http_tokens":{}})");
  EXPECT_EQ(reads(kKeychainCacheVault), 0u);
}

TEST_F(KeychainCacheBrokerTest, BrokerAbsentIsFinalForTheVaultItem) {
  const auto sock = config_dir() / "absent.sock";
  FakeBroker fake(sock, "ABSENT\n");
  ::setenv("QUILLMERE_SECRETS_SOCK", sock.c_str(), 1);
  backend_->put(kKeychainCacheVault, "default", "held by the OS keychain");
  cache::cache_put(kKeychainCacheVault, "default", "stale");
  // Aged by its whole lifetime, the entry no longer counts, so get has to ask the broker.
  cache::testing::age_entry(kKeychainCacheVault, "default", cache::kEntryLifetime);
  EXPECT_EQ(cache::get(kKeychainCacheVault, "default").value(), std::nullopt);
  EXPECT_EQ(reads(kKeychainCacheVault), 0u);
  ::unsetenv("QUILLMERE_SECRETS_SOCK");
  // The same process now finds the item, so the broker's ABSENT was not kept as the answer.
  EXPECT_EQ(cache::get(kKeychainCacheVault, "default").value(), "held by the OS keychain");
}

TEST_F(KeychainCacheBrokerTest, OtherItemsComeFromTheOsKeychain) {
  const auto sock = config_dir() / "absent.sock";
  FakeBroker fake(sock, "ABSENT\n");
  ::setenv("QUILLMERE_SECRETS_SOCK", sock.c_str(), 1);
  backend_->put(kOther, "default", "tok");
  EXPECT_EQ(cache::get(kOther, "default").value(), "tok");
}

TEST_F(KeychainCacheBrokerTest, UnreachableOrEmptySocketFallsBackToTheOs) {
  backend_->put(kKeychainCacheVault, "default", "os-blob");
  for (const char* sock : {"/nonexistent/quillmere.sock", ""}) {
    new_process();
    ::setenv("QUILLMERE_SECRETS_SOCK", sock, 1);
    EXPECT_EQ(cache::get(kKeychainCacheVault, "default").value(), "os-blob") << sock;
  }
  // new_process() clears the cache before each socket value, so each of the two costs one read.
  EXPECT_EQ(reads(kKeychainCacheVault), 2u);
}

}  // namespace
}  // namespace quillmere::test
