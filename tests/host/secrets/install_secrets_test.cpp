#include "host/secrets/install_secrets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "host/secrets/keychain.hpp"
#include "host/secrets/keychain_cache.hpp"
#include "host/secrets/secrets_broker.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/env.hpp"

namespace quillmere::test {
namespace {

namespace kc = host::secrets::keychain;
namespace vault = host::secrets::install_secrets;
using Op = kc::MemoryBackend::Op;
using std::chrono::seconds;

const std::string kVault(kc::kInstallSecretsService);

kc::KeychainError failure(std::string text) { return kc::KeychainError{kc::KeychainError::Kind::Platform, std::move(text)}; }

// ---- the blob document ------------------------------------------------------------------------------

TEST(BlobTest, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // nothing: corrupt
  };
  const std::string empty = R"({"schema":1,"expires_unix":0,"plugin_config":{},"http_tokens":{}})";
  const Case cases[] = {
      {"{}", empty},
      {std::string(vault::kEmptyDocument), empty},
      {" \n{\"schema\":7,\"extra\":[1,{\"x\":null}],\"more\":\"text\"}\t\n",
       R"({"schema":7,"expires_unix":0,"plugin_config":{},"http_tokens":{}})"},
      {R"({"schema":4294967295,"expires_unix":18446744073709551615})",
       R"({"schema":4294967295,"expires_unix":18446744073709551615,"plugin_config":{},"http_tokens":{}})"},
      {R"({"http_tokens":{"b":"2","a":"1"},"plugin_config":{"p":"{\"x\":1}"}})",
       R"({"schema":1,"expires_unix":0,"plugin_config":{"p":"{\"x\":1}"},"http_tokens":{"a":"1","b":"2"}})"},
      {R"({"http_tokens":{"a":1}})", std::nullopt},
      {R"({"http_tokens":{"a":null}})", std::nullopt},
      {R"({"http_tokens":[]})", std::nullopt},
      {R"({"schema":1,"schema":1})", std::nullopt},
      {R"({"http_tokens":{"a":"1","a":"2"}})", std::nullopt},
      {R"({"schema":-1})", std::nullopt},
      {R"({"schema":1.5})", std::nullopt},
      {R"({"schema":4294967296})", std::nullopt},
      {R"({"expires_unix":-3})", std::nullopt},
      {R"({"expires_unix":null})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"({"schema":1)", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto blob = vault::parse_blob(c.text);
    if (!c.written) {
      EXPECT_FALSE(blob) << c.text;
      continue;
    }
    ASSERT_TRUE(blob) << c.text << ": " << blob.error();
    EXPECT_EQ(vault::serialize_blob(*blob), *c.written) << c.text;
  }
  EXPECT_NE(vault::parse_blob("[]").error().find("struct Blob"), std::string::npos);
}

TEST(BlobTest, ErrorsNeverQuoteStoredValues) {
  // The reader quotes a misplaced string with escapes: a consolidated
  // configuration (JSON text) or a token with a quote, a backslash or a line
  // break must not come back through its escaped form either.
  struct Case {
    std::string document;
    std::string secret;
  };
  const Case cases[] = {
      {R"({"http_tokens":{"p":"tok-9f8e"},"plugin_config":"tok-9f8e"})", "tok-9f8e"},
      {R"({"plugin_config":"{\"api_key\":\"sk-live-7q\"}"})", "sk-live-7q"},
      {R"({"schema":"line1\nsk-live-8r"})", "sk-live-8r"},
      {R"({"expires_unix":"back\\slash-sk-9s"})", "slash-sk-9s"},
      {R"({"http_tokens":"tab\tsk-0t"})", "sk-0t"},
  };
  for (const auto& c : cases) {
    auto r = vault::parse_blob(c.document);
    ASSERT_FALSE(r) << c.document;
    EXPECT_NE(r.error().find("invalid type"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(c.secret), std::string::npos) << r.error();
  }
}

TEST(BlobTest, StringsRoundTripThroughTheWriter) {
  vault::Blob b;
  b.http_tokens["p"] = std::string("quote\" back\\slash\nnl\ttab\x01\x1f é ✓");
  b.plugin_config["q"] = "";
  auto back = vault::parse_blob(vault::serialize_blob(b));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->http_tokens, b.http_tokens);
  EXPECT_EQ(back->plugin_config, b.plugin_config);
}

// ---- the process vault ----------------------------------------------------------------------------------

class InstallSecretsTest : public SecretsTest {
 protected:
  std::string blob_with(std::string token, std::string config) {
    vault::Blob b;
    b.http_tokens["p"] = std::move(token);
    b.plugin_config["p"] = std::move(config);
    return vault::serialize_blob(b);
  }
  std::string session_copy() const { return read_file(vault::session_copy_path()); }
  void set_age(seconds age) {
    std::filesystem::last_write_time(vault::session_copy_path(), std::filesystem::file_time_type::clock::now() - age);
  }
};

TEST_F(InstallSecretsTest, LoadFromTheKeychainLeavesOnlyASealedCopyOnDisk) {
  backend_->put(kVault, "default", blob_with("tok-secret-1", R"({"k":"cfg-secret-2"})"));
  EXPECT_EQ(vault::http_token("p").value(), "tok-secret-1");
  EXPECT_EQ(vault::plugin_config("p").value(), R"({"k":"cfg-secret-2"})");
  EXPECT_EQ(vault::http_token("other").value(), std::nullopt);

  ASSERT_TRUE(std::filesystem::exists(vault::session_copy_path()));
  EXPECT_EQ(mode_of(vault::session_copy_path()), 0600u);
  EXPECT_EQ(mode_of(config_dir() / "run"), 0700u);
  EXPECT_TRUE(session_copy().starts_with("quillmere-vault-v1:"));
  EXPECT_TRUE(stored(kc::kInstallSecretsSessionKeyService).has_value());
  EXPECT_EQ(files_holding(config_dir(), {"tok-secret-1", "cfg-secret-2"}), std::vector<std::string>{});

  // The next process takes the session copy and leaves the item alone.
  new_process();
  backend_->reset_counts();
  EXPECT_EQ(vault::http_token("p").value(), "tok-secret-1");
  EXPECT_EQ(reads(kVault), 0u);
  EXPECT_EQ(reads(kc::kInstallSecretsSessionKeyService), 1u);
}

TEST_F(InstallSecretsTest, EveryChangeIsWrittenThroughToTheKeychainItem) {
  const auto unix_seconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const auto before = unix_seconds();
  ASSERT_TRUE(vault::set_http_token("p", "bearer-abc"));
  ASSERT_TRUE(vault::set_plugin_config("q", "config-def"));
  auto item = stored(kVault);
  ASSERT_TRUE(item);
  auto doc = vault::parse_blob(*item);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->http_tokens.at("p"), "bearer-abc");
  EXPECT_EQ(doc->plugin_config.at("q"), "config-def");
  // Set by the real clock at the first write: between the clock read before
  // it and the one after, however long the writes took.
  EXPECT_GE(doc->expires_unix, before + vault::kSessionLifetimeSecs);
  EXPECT_LE(doc->expires_unix, unix_seconds() + vault::kSessionLifetimeSecs);
  EXPECT_EQ(files_holding(config_dir(), {"bearer-abc", "config-def"}), std::vector<std::string>{});

  // Without its session copy, a new process still finds everything.
  new_process();
  std::filesystem::remove(vault::session_copy_path());
  EXPECT_EQ(vault::http_token("p").value(), "bearer-abc");
}

TEST_F(InstallSecretsTest, ExpiryRecordsTheFirstPersist) {
  backend_->put(kVault, "default", R"({"expires_unix":1234,"schema":3})");
  ASSERT_TRUE(vault::set_http_token("p", "x"));
  auto doc = vault::parse_blob(*stored(kVault));
  EXPECT_EQ(doc->expires_unix, 1234u);
  EXPECT_EQ(doc->schema, 1u);
}

TEST_F(InstallSecretsTest, UnknownKeysAndSchemaAreKeptOnlyUntilThePersist) {
  backend_->put(kVault, "default", R"({"schema":7,"extra":{"a":1}})");
  EXPECT_EQ(vault::export_json().value(), R"({"schema":7,"expires_unix":0,"plugin_config":{},"http_tokens":{}})");
  ASSERT_TRUE(vault::delete_http_token("absent"));  // still persists
  EXPECT_EQ(writes(kVault), 1u);
  auto written = *stored(kVault);
  EXPECT_TRUE(written.starts_with(R"({"schema":1,"expires_unix":)")) << written;
  EXPECT_EQ(written.find("extra"), std::string::npos);
}

TEST_F(InstallSecretsTest, FailedKeychainWriteFailsTheChangeAndAppliesNothing) {
  backend_->put(kVault, "default", blob_with("old", "cfg"));
  ASSERT_TRUE(vault::ensure_loaded());
  const std::string copy_before = session_copy();
  backend_->fail(Op::Write, failure("keyring refused"), kVault);

  auto r = vault::set_http_token("p", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "keychain unavailable: keyring refused");
  EXPECT_EQ(session_copy(), copy_before);  // no sibling process sees an unstored change
  EXPECT_EQ(vault::parse_blob(*stored(kVault))->http_tokens.at("p"), "old");
  EXPECT_EQ(vault::http_token("p").value(), "old");  // nor does this one

  backend_->clear_failures();
  ASSERT_TRUE(vault::set_http_token("p", "new"));
  EXPECT_EQ(vault::parse_blob(*stored(kVault))->http_tokens.at("p"), "new");
  EXPECT_NE(session_copy(), copy_before);
}

TEST_F(InstallSecretsTest, EveryChangeStartsFromTheStoredBlobNotTheProcessCopy) {
  backend_->put(kVault, "default", blob_with("t", "c"));
  ASSERT_TRUE(vault::ensure_loaded());
  // Another process changes the stored blob after this one loaded it.
  vault::Blob other = *vault::parse_blob(blob_with("t", "c"));
  other.http_tokens["q"] = "from-elsewhere";
  other.plugin_config["q"] = "cfg-elsewhere";
  std::filesystem::remove(vault::session_copy_path());
  backend_->put(kVault, "default", vault::serialize_blob(other));

  ASSERT_TRUE(vault::set_plugin_config("p", "mine"));
  EXPECT_EQ(vault::delete_http_token("p").value(), true);
  EXPECT_EQ(vault::delete_http_token("p").value(), false);
  auto doc = vault::parse_blob(*stored(kVault));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->http_tokens, (std::map<std::string, std::string>{{"q", "from-elsewhere"}}));
  EXPECT_EQ(doc->plugin_config,
            (std::map<std::string, std::string>{{"p", "mine"}, {"q", "cfg-elsewhere"}}));
  // The process copy is the stored blob after the change.
  EXPECT_EQ(vault::http_token("q").value(), "from-elsewhere");
  EXPECT_EQ(vault::delete_plugin_config("q").value(), true);
  EXPECT_EQ(vault::plugin_config("q").value(), std::nullopt);

  // A change that declines writes nothing.
  const auto count = writes(kVault);
  auto r = vault::update([](vault::Blob&) { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(writes(kVault), count);
}

TEST_F(InstallSecretsTest, CorruptItemIsAnErrorAndIsNeverReplaced) {
  const std::string corrupt = R"({"http_tokens":{"p":42},"plugin_config":{"q":"keep-me"}})";
  backend_->put(kVault, "default", corrupt);
  auto r = vault::ensure_loaded();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("install-secrets blob corrupt")) << r.error().text();
  EXPECT_EQ(r.error().text().find("keep-me"), std::string::npos);
  EXPECT_FALSE(vault::set_http_token("p", "x"));
  EXPECT_EQ(vault::loaded_count(), 0u);
  EXPECT_EQ(stored(kVault), corrupt);
  EXPECT_EQ(writes(kVault), 0u);
  EXPECT_FALSE(std::filesystem::exists(vault::session_copy_path()));
}

TEST_F(InstallSecretsTest, UnusableSessionCopiesAreRemovedAndTheItemIsRead) {
  backend_->put(kVault, "default", blob_with("good-token", "cfg"));
  ASSERT_TRUE(vault::ensure_loaded());
  std::string sealed = session_copy();
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

  const std::string cases[] = {
      blob_with("stale-cleartext", "cfg"),  // a cleartext copy is never trusted
      flipped,                              // tampered
      "quillmere-vault-v1:not base64!",
      "\xff\xfe",
  };
  for (const auto& bad : cases) {
    new_process();
    backend_->reset_counts();
    write_file(vault::session_copy_path(), bad);
    EXPECT_EQ(vault::http_token("p").value(), "good-token");
    EXPECT_EQ(reads(kVault), 1u);
    EXPECT_NE(session_copy(), bad);
    EXPECT_TRUE(session_copy().starts_with("quillmere-vault-v1:"));
  }
  // A copy sealed under a key this install no longer has is useless too.
  new_process();
  backend_->put(kc::kInstallSecretsSessionKeyService, "default", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(vault::http_token("p").value(), "good-token");
  EXPECT_EQ(files_holding(config_dir(), {"good-token"}), std::vector<std::string>{});
}

// A writer killed while it wrote the session copy leaves its temporary (a
// sealed secret) in `run/`: the next write removes it, and leaves the
// temporary of a writer still running alone.
TEST_F(InstallSecretsTest, TemporariesOfKilledCopyWritersGoAtTheNextWrite) {
  ASSERT_TRUE(vault::set_http_token("p", "first"));
  const std::filesystem::path run = vault::session_copy_path().parent_path();
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::filesystem::path of_dead = run / (".quillmere-tmp-" + std::to_string(dead) + "-0123456789abcdef");
  const std::filesystem::path of_live = run / (".quillmere-tmp-" + std::to_string(live) + "-0123456789abcdef");
  write_file(of_dead, "sealed");
  write_file(of_live, "sealed");
  ASSERT_TRUE(vault::set_http_token("p", "second"));
  EXPECT_FALSE(std::filesystem::exists(of_dead));
  EXPECT_TRUE(std::filesystem::exists(of_live));
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

// Restores the password database's home and the lock directory of the fixture.
struct HomeOverride {
  HomeOverride(std::filesystem::path home, std::filesystem::path fixture_dir) : fixture_dir_(std::move(fixture_dir)) {
    vault::testing::set_lock_dir({});
    vault::testing::set_home(std::move(home));
  }
  ~HomeOverride() {
    vault::testing::set_home(std::nullopt);
    vault::testing::set_lock_dir(fixture_dir_);
  }
  std::filesystem::path fixture_dir_;
};

// The lock directory is one that only this user can make: under the home of
// the password database (never HOME, which processes of one user may see
// differently), whatever is in /tmp, so another user who makes
// `/tmp/quillmere-<uid>` first blocks nothing. A user without a home of its
// own keeps `/tmp/quillmere-<uid>`. A lock directory there that is not this
// user's is refused by name, as in /tmp.
TEST_F(InstallSecretsTest, TheLockDirectoryIsUnderTheUsersOwnHome) {
  TempDir home, other;
  const std::filesystem::path in_tmp = "/tmp/quillmere-" + std::to_string(::geteuid());
  const std::filesystem::path locks = home / ".cache" / "quillmere" / "locks";
  {
    const HomeOverride h(home.path(), runtime_.path() / "quillmere");
    const EnvVar env_home("HOME", other.path().c_str());
    const EnvVar cache("XDG_CACHE_HOME", other.path().c_str());
    EXPECT_EQ(vault::testing::user_lock_dir(), locks);
    ASSERT_TRUE(vault::set_http_token("p", "t"));
    EXPECT_EQ(vault::lock_path().parent_path(), locks);
    EXPECT_TRUE(std::filesystem::exists(vault::lock_path()));
    struct stat st {};
    ASSERT_EQ(::lstat(locks.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(other.path()));
  }
  {
    const HomeOverride h(home / "missing", runtime_.path() / "quillmere");
    EXPECT_EQ(vault::testing::user_lock_dir(), in_tmp);
  }
  {
    const HomeOverride h(std::filesystem::path(), runtime_.path() / "quillmere");
    EXPECT_EQ(vault::testing::user_lock_dir(), in_tmp);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the other-user rows need root to chown a fixture to another uid";
  {
    // Another user's home (as a wrong database entry could give) is not used.
    TempDir theirs;
    ASSERT_EQ(::chown(theirs.path().c_str(), 4242, 4242), 0);
    const HomeOverride h(theirs.path(), runtime_.path() / "quillmere");
    EXPECT_EQ(vault::testing::user_lock_dir(), in_tmp);
  }
  {
    // The lock directory in the home taken by another user: refused by name.
    const HomeOverride h(home.path(), runtime_.path() / "quillmere");
    ASSERT_EQ(::chown(locks.c_str(), 4242, 4242), 0);
    new_process();
    auto r = vault::set_http_token("p", "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().class_name(), "secrets_lock_unusable");
    EXPECT_NE(r.error().text().find("the credential lock " + locks.string() +
                                    " cannot be used: it belongs to another user (uid 4242)"),
              std::string::npos)
        << r.error().text();
  }
}

// A lock directory that cannot be made is refused with the directory on its
// way that could not be made and the real cause, not as a lock directory
// gone missing: a file where `.cache` or `.cache/quillmere` would be, or one
// of them this user cannot write in (a read-only file system is the process
// test's). Nothing reaches the keychain.
TEST_F(InstallSecretsTest, ALockDirectoryThatCannotBeMadeIsNamedWithItsCause) {
  struct Case {
    const char* name;
    const char* made;      // directories made under the home first
    const char* blocker;   // a file, or (with `read_only`) the last directory made, left unwritable
    bool read_only;
    const char* at;        // the directory named, under the home
    const char* why;
  };
  const Case cases[] = {
      {".cache is a file", "", ".cache", false, ".cache", "it is not a directory"},
      {".cache/quillmere is a file", ".cache", ".cache/quillmere", false, ".cache/quillmere", "it is not a directory"},
      {".cache/quillmere is a link to nothing", ".cache", ".cache/quillmere", false, ".cache/quillmere",
       "it is a symbolic link to nothing"},
      {".cache cannot be written in", ".cache", ".cache", true, ".cache/quillmere", "Permission denied (os error 13)"},
      {".cache/quillmere cannot be written in", ".cache/quillmere", ".cache/quillmere", true,
       ".cache/quillmere/locks", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (*c.made) std::filesystem::create_directories(home / c.made);
    const std::filesystem::path blocker = home / c.blocker;
    if (c.read_only) {
      ASSERT_EQ(::chmod(blocker.c_str(), 0555), 0);
      if (::access(blocker.c_str(), W_OK) == 0) {
        ::chmod(blocker.c_str(), 0755);
        continue;  // this user writes there anyway (root)
      }
    } else if (std::string_view(c.why).find("link") != std::string_view::npos) {
      std::filesystem::create_symlink(home / "nowhere", blocker);
    } else {
      write_file(blocker, "not a directory");
    }
    const HomeOverride h(home.path(), runtime_.path() / "quillmere");
    new_process();
    backend_->reset_counts();
    auto r = vault::set_http_token("p", "t");
    ::chmod(blocker.c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().class_name(), "secrets_lock_unusable");
    const std::string locks = (home / ".cache" / "quillmere" / "locks").string();
    EXPECT_TRUE(r.error().text().starts_with("the credential lock directory " + locks + " cannot be made: " +
                                             (home / c.at).string() + ": " + c.why +
                                             ". Nothing was read or written."))
        << r.error().text();
    EXPECT_EQ(writes(kVault), 0u);
  }
}

TEST_F(InstallSecretsTest, SessionCopyLivesThirtyDaysAfterItsLastWrite) {
  backend_->put(kVault, "default", blob_with("in-copy", "cfg"));
  ASSERT_TRUE(vault::ensure_loaded());
  backend_->put(kVault, "default", blob_with("in-item", "cfg"));

  // Its age is measured by the real clock: short of the lifetime by more
  // than a loaded machine can take to read it.
  new_process();
  set_age(seconds(vault::kSessionLifetimeSecs - 10));
  EXPECT_EQ(vault::http_token("p").value(), "in-copy");

  new_process();
  set_age(seconds(vault::kSessionLifetimeSecs + 1));
  EXPECT_EQ(vault::http_token("p").value(), "in-item");

  new_process();
  set_age(-seconds(3600));  // written "in the future": not trusted
  backend_->put(kVault, "default", blob_with("in-item-2", "cfg"));
  EXPECT_EQ(vault::http_token("p").value(), "in-item-2");
}

TEST_F(InstallSecretsTest, NoItemStartsEmptyAndSparesTheNextProcessAKeychainRead) {
  EXPECT_EQ(vault::http_token("p").value(), std::nullopt);
  EXPECT_EQ(vault::loaded_count(), 0u);
  ASSERT_TRUE(std::filesystem::exists(vault::session_copy_path()));
  EXPECT_EQ(writes(kVault), 0u);

  new_process();
  backend_->reset_counts();
  backend_->put(kVault, "default", blob_with("late", "cfg"));
  EXPECT_EQ(vault::export_json().value(), R"({"schema":1,"expires_unix":0,"plugin_config":{},"http_tokens":{}})");
  EXPECT_EQ(reads(kVault), 0u);
}

TEST_F(InstallSecretsTest, CountingNeverLoads) {
  EXPECT_EQ(vault::loaded_count(), 0u);
  EXPECT_EQ(backend_->count(Op::Open), 0u);
}

TEST_F(InstallSecretsTest, KeychainReadFailureLeavesTheVaultUnloaded) {
  backend_->fail(Op::Read, failure("no bus"), kVault);
  auto r = vault::ensure_loaded();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "keychain unavailable: no bus");
  backend_->clear_failures();
  backend_->put(kVault, "default", blob_with("t", "c"));
  EXPECT_EQ(vault::http_token("p").value(), "t");
}

TEST_F(InstallSecretsTest, BrokerIsAskedFirstAndOnlyItsFailureReachesTheKeychain) {
  const std::string from_item = blob_with("item-token", "cfg");
  const std::string b64 = host::secrets::secrets_broker::base64_encode(blob_with("broker-token", "cfg"));
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // nothing: no broker at the path
    std::optional<std::string> token;  // the loaded token; nothing with `error`
    std::string error;                 // start of the load's error text
    std::size_t item_reads;
    bool session_copy;
  };
  const Case cases[] = {
      {"value", "OK " + b64 + "\n", "broker-token", "", 0, false},
      {"absent", "ABSENT\n", std::nullopt, "", 0, false},
      {"unreachable", std::nullopt, "item-token", "", 1, true},
      {"refusal", "ERR unknown-verb\n", "item-token", "", 1, true},
      {"corrupt", "OK " + host::secrets::secrets_broker::base64_encode(R"({"http_tokens":{"p":7}})") + "\n", std::nullopt,
       "install-secrets blob corrupt", 0, false},
  };
  for (const auto& c : cases) {
    new_process();
    std::filesystem::remove_all(config_dir() / "run");
    backend_->put(kVault, "default", from_item);
    backend_->reset_counts();
    const auto sock = config_dir() / ("broker-" + c.name + ".sock");
    std::optional<FakeBroker> fake;
    if (c.reply) fake.emplace(sock, *c.reply);
    ::setenv("QUILLMERE_SECRETS_SOCK", sock.c_str(), 1);

    auto loaded = vault::ensure_loaded();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << c.name << ": " << loaded.error().text();
      EXPECT_EQ(vault::loaded_count(), 0u) << c.name;
    } else {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
      EXPECT_EQ(vault::http_token("p").value(), c.token) << c.name;
    }
    EXPECT_EQ(reads(kVault), c.item_reads) << c.name;
    EXPECT_EQ(std::filesystem::exists(vault::session_copy_path()), c.session_copy) << c.name;
    EXPECT_EQ(stored(kVault), from_item) << c.name;  // loading never writes the item
    ::unsetenv("QUILLMERE_SECRETS_SOCK");
  }
}

TEST_F(InstallSecretsTest, ThreadsLoadingTogetherReadTheItemOnce) {
  backend_->put(kVault, "default", blob_with("threaded", "cfg"));
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      while (go.load() == 0) std::this_thread::yield();
      auto token = vault::http_token("p");
      if (token && *token == std::optional<std::string>("threaded")) ++right;
    });
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 6);
  EXPECT_EQ(reads(kVault), 1u);
}

// ---- the cross-process lock ---------------------------------------------------------------------------------

TEST_F(InstallSecretsTest, LiveLockHolderMakesTheLoadTimeOut) {
  std::filesystem::create_directories(vault::lock_path().parent_path());
  int fd = ::open(vault::lock_path().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  vault::testing::set_lock_wait(std::chrono::milliseconds(1), 5);
  auto r = vault::ensure_loaded();
  ::close(fd);
  ASSERT_FALSE(r);
  // Its own class, naming the lock and how to find its holder: no keychain fault.
  EXPECT_EQ(r.error().class_name(), "secrets_lock_held");
  const std::string path = vault::lock_path().string();
  EXPECT_NE(r.error().text().find("credential lock " + path + " stayed held"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("`fuser " + path + "`"), std::string::npos) << r.error().text();
  EXPECT_EQ(reads(kVault), 0u);
}

TEST_F(InstallSecretsTest, LockLeftByADeadProcessDoesNotBlock) {
  // The file alone is no lock: its holder is gone.
  write_file(vault::lock_path(), "");
  backend_->put(kVault, "default", blob_with("t", "c"));
  vault::testing::set_lock_wait(std::chrono::milliseconds(1), 5);
  EXPECT_EQ(vault::http_token("p").value(), "t");
}

// A lock file or directory that cannot be used is refused, naming the path,
// why, and what to do; nothing is read from the keychain.
TEST_F(InstallSecretsTest, LockThatCannotBeUsedIsRefusedByName) {
  const std::filesystem::path dir = vault::lock_path().parent_path();
  const std::filesystem::path elsewhere = dir.parent_path() / "elsewhere";
  const std::filesystem::path victim = dir.parent_path() / "victim";
  const std::string of_dir = "remove it (or have its owner remove it)";
  const std::string of_file = "It must be a regular file of its own, not a link, a directory or a FIFO: remove it";
  struct Case {
    std::string name;
    std::function<bool()> make;  // false: the case cannot be set up here
    std::filesystem::path named;
    std::string why;
    std::string remedy;
  };
  const std::vector<Case> cases = {
      {"a directory at the lock file", [&] { return std::filesystem::create_directories(vault::lock_path()); },
       vault::lock_path(), "Is a directory", of_file},
      {"a hard link at the lock file",
       [&] {
         write_file(victim, "v");
         std::filesystem::permissions(victim, std::filesystem::perms(0644));
         std::filesystem::create_directories(dir);
         std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
         std::filesystem::create_hard_link(victim, vault::lock_path());
         return true;
       },
       vault::lock_path(), "it has another name too (a hard link)", of_file},
      {"a symbolic link at the lock file",
       [&] {
         write_file(victim, "v");
         std::filesystem::permissions(victim, std::filesystem::perms(0644));
         std::filesystem::create_directories(dir);
         std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
         std::filesystem::create_symlink(victim, vault::lock_path());
         return true;
       },
       vault::lock_path(), "it is a symbolic link", of_file},
      {"a socket at the lock file",
       [&] {
         std::filesystem::create_directories(dir);
         std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strcpy(addr.sun_path, vault::lock_path().c_str());
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
         ::close(fd);
         return bound;
       },
       vault::lock_path(), "not a regular file", of_file},
      {"a link at the directory",
       [&] {
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, dir);
         return true;
       },
       dir, "it is a symbolic link", of_dir},
      {"a file at the directory", [&] { write_file(dir, ""); return true; }, dir, "it is not a directory", of_dir},
      {"a directory of another user's",
       [&] {
         std::filesystem::create_directories(dir);
         return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0;
       },
       dir, "it belongs to another user (uid 65534)", of_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::remove_all(victim);
    new_process();
    if (!c.make()) continue;
    auto r = vault::ensure_loaded();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().class_name(), "secrets_lock_unusable");
    EXPECT_NE(r.error().text().find("credential lock " + c.named.string() + " cannot be used: "), std::string::npos)
        << r.error().text();
    EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.remedy), std::string::npos) << r.error().text();
    EXPECT_EQ(reads(kVault), 0u);
    EXPECT_TRUE(!std::filesystem::exists(elsewhere) || std::filesystem::is_empty(elsewhere));
    if (std::filesystem::exists(victim))
      EXPECT_EQ(std::filesystem::status(victim).permissions(), std::filesystem::perms(0644)) << "never re-moded";
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(victim);
}

// The number of this process's descriptors open on the file `path` names now.
int descriptors_on(const std::filesystem::path& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return 0;
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino) ++n;
  }
  return n;
}

// Holds an exclusive flock on the file at the lock's name, as another
// process's writer would.
struct OtherHolder {
  explicit OtherHolder(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  }
  ~OtherHolder() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

// Waits (without a time limit of its own: the test's run has one) until `done` holds.
void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A writer waiting on the lock file when it is removed, and a new writer
// holding the file made afresh at the name: once the first holder lets go,
// the waiter's lock is on a file nobody else opens, and it must wait for the
// new holder rather than write beside it.
TEST_F(InstallSecretsTest, AWaiterWhoseLockFileWasRemovedWaitsForTheNewHolder) {
  ASSERT_TRUE(vault::set_http_token("seed", "s"));
  new_process();
  vault::testing::set_lock_wait(std::chrono::milliseconds(250), 400);
  std::atomic<bool> waiting{false};
  vault::set_lock_wait_notice([&](const std::filesystem::path&) { waiting = true; });
  const std::filesystem::path lock = vault::lock_path();
  auto first = std::make_unique<OtherHolder>(lock);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(vault::set_http_token("w", "written"));
    done = true;
  });
  wait_until([&] { return waiting.load(); });  // the writer waits on the first file
  std::filesystem::remove(lock);
  OtherHolder second(lock);  // a writer that came since, on a file of its own
  first.reset();
  // The writer takes the removed file's lock, then finds the name's file and waits on it.
  wait_until([&] { return done.load() || descriptors_on(lock) >= 2; });
  EXPECT_FALSE(done.load()) << "wrote while the lock's present file was held";
  second.release();
  writer.join();
  vault::set_lock_wait_notice(nullptr);
  new_process();
  EXPECT_EQ(vault::http_token("w").value(), "written");
  EXPECT_EQ(vault::http_token("seed").value(), "s");
}

// A change of another shared item (a plugin's own keychain item) whose lock
// file is removed while it holds it is made again under the file now at the
// name, once that file's holder (a writer that came since) lets go: whether
// the file went before its write (nothing written that round) or while it
// wrote (its edit made again on the item as the other left it).
TEST_F(InstallSecretsTest, AChangeWhoseLockFileWentIsMadeAgainUnderTheNewHolder) {
  for (const bool before_the_write : {true, false}) {
    SCOPED_TRACE(before_the_write ? "gone before the write" : "gone while it wrote");
    const std::filesystem::path lock = vault::lock_path();
    std::unique_ptr<OtherHolder> newer;
    std::atomic<bool> released{false};
    std::thread letting_go;
    std::vector<int> rounds;
    auto r = vault::with_keychain_lock([&](int round, const std::function<bool()>& stands) {
      rounds.push_back(round);
      if (round > 0) {
        EXPECT_TRUE(released.load()) << "ran again while the newer holder held the lock";
        EXPECT_TRUE(stands());
        return vault::Round::written;
      }
      EXPECT_TRUE(stands());
      std::filesystem::remove(lock);
      newer = std::make_unique<OtherHolder>(lock);
      letting_go = std::thread([&] {
        wait_until([&] { return descriptors_on(lock) >= 2; });  // the change waits on the new file
        released = true;
        newer.reset();
      });
      if (before_the_write) return stands() ? vault::Round::written : vault::Round::lock_lost;
      return vault::Round::written;
    });
    letting_go.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(rounds, (std::vector<int>{0, 1}));
  }
  // A newer holder that keeps the lock past the wait: a change already
  // written is not reported as one that wrote nothing.
  vault::testing::set_lock_wait(std::chrono::milliseconds(20), 10);
  const std::filesystem::path lock = vault::lock_path();
  std::unique_ptr<OtherHolder> newer;
  auto r = vault::with_keychain_lock([&](int, const std::function<bool()>&) {
    std::filesystem::remove(lock);
    newer = std::make_unique<OtherHolder>(lock);
    return vault::Round::written;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "secrets_lock_held");
  EXPECT_NE(r.error().text().find("This command's change was written"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("Nothing was read or written"), std::string::npos) << r.error().text();
}

// The lock's directory removed with the file while a writer waits on it: the
// writer makes both afresh and writes, rather than failing on a missing
// directory.
TEST_F(InstallSecretsTest, AWaiterWhoseLockDirectoryWasRemovedMakesItAfresh) {
  ASSERT_TRUE(vault::set_http_token("seed", "s"));
  new_process();
  vault::testing::set_lock_wait(std::chrono::milliseconds(250), 400);
  std::atomic<bool> waiting{false};
  vault::set_lock_wait_notice([&](const std::filesystem::path&) { waiting = true; });
  const std::filesystem::path lock = vault::lock_path();
  OtherHolder first(lock);
  std::thread writer([&] { EXPECT_TRUE(vault::set_http_token("w", "written")); });
  wait_until([&] { return waiting.load(); });
  std::filesystem::remove_all(lock.parent_path());
  first.release();
  writer.join();
  vault::set_lock_wait_notice(nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(lock));
  EXPECT_EQ(mode_of(lock.parent_path()), 0700u);
  new_process();
  EXPECT_EQ(vault::http_token("w").value(), "written");
  EXPECT_EQ(vault::http_token("seed").value(), "s");
}

// The lock file removed while a write holds it, and another writer taking the
// file made afresh and storing its entry: the first write has not written
// yet, so it waits for the other and starts again from the item as the other
// left it. Neither entry is lost.
TEST_F(InstallSecretsTest, AWriteWhoseLockFileWasRemovedWhileHeldStartsAgain) {
  ASSERT_TRUE(vault::set_http_token("seed", "s"));
  new_process();
  const std::filesystem::path lock = vault::lock_path();
  std::unique_ptr<OtherHolder> other;
  std::atomic<bool> other_holds{false};
  std::atomic<int> rounds{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto r = vault::update([&](vault::Blob& doc) {
      if (++rounds == 1) {
        // While this holds the lock: removed, and taken by another writer.
        std::filesystem::remove(lock);
        other = std::make_unique<OtherHolder>(lock);
        other_holds = true;
      }
      doc.http_tokens["mine"] = "m";
      return true;
    });
    EXPECT_TRUE(r && *r);
    done = true;
  });
  wait_until([&] { return done.load() || (other_holds.load() && descriptors_on(lock) >= 2); });
  EXPECT_FALSE(done.load()) << "wrote while another held the lock's present file";
  if (!other_holds.load()) {
    writer.join();
    FAIL() << "the change never ran";
  }
  // The other writer stores its entry and lets go.
  auto doc = vault::parse_blob(*stored(kVault));
  ASSERT_TRUE(doc);
  doc->http_tokens["theirs"] = "t";
  backend_->put(kVault, "default", vault::serialize_blob(*doc));
  other->release();
  writer.join();
  EXPECT_EQ(rounds.load(), 2);
  auto after = vault::parse_blob(*stored(kVault));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->http_tokens["mine"], "m");
  EXPECT_EQ(after->http_tokens["theirs"], "t");
  EXPECT_EQ(after->http_tokens["seed"], "s");
}

// A keychain whose vault item runs `after_write` once, after a write lands.
class HookedBackend final : public kc::KeychainBackend {
 public:
  HookedBackend(std::shared_ptr<kc::KeychainBackend> inner, std::function<void()> after_write)
      : inner_(std::move(inner)), after_write_(std::move(after_write)) {}
  std::string scope() const override { return inner_->scope(); }
  std::expected<std::unique_ptr<kc::KeychainEntry>, kc::KeychainError> open(std::string_view service,
                                                                            std::string_view account) override {
    auto entry = inner_->open(service, account);
    if (!entry || service != kVault) return entry;
    return std::unique_ptr<kc::KeychainEntry>(new Entry(std::move(*entry), this));
  }

 private:
  struct Entry final : kc::KeychainEntry {
    Entry(std::unique_ptr<kc::KeychainEntry> inner, HookedBackend* owner) : inner(std::move(inner)), owner(owner) {}
    std::expected<std::optional<std::string>, kc::KeychainError> read() override { return inner->read(); }
    std::expected<void, kc::KeychainError> write(std::string_view value) override {
      auto r = inner->write(value);
      if (auto hook = std::exchange(owner->after_write_, nullptr)) hook();
      return r;
    }
    std::expected<bool, kc::KeychainError> remove() override { return inner->remove(); }
    std::unique_ptr<kc::KeychainEntry> inner;
    HookedBackend* owner;
  };
  std::shared_ptr<kc::KeychainBackend> inner_;
  std::function<void()> after_write_;
};

// The lock file removed while a write was landing, and another writer that
// read the item before it landed putting back what it read (without this
// write's entry): the first writer, finding its lock gone after writing,
// waits for the other and makes its edits again where they are missing.
TEST_F(InstallSecretsTest, AWriteWhoseLockFileWentWhileItWroteMakesItsEditsAgain) {
  ASSERT_TRUE(vault::set_http_token("seed", "s"));
  ASSERT_TRUE(vault::set_http_token("gone", "g"));
  const std::string read_by_other = *stored(kVault);
  new_process();
  const std::filesystem::path lock = vault::lock_path();
  std::unique_ptr<OtherHolder> other;
  std::atomic<bool> other_holds{false};
  kc::set_backend(std::make_shared<HookedBackend>(backend_, [&] {
    std::filesystem::remove(lock);
    other = std::make_unique<OtherHolder>(lock);
    other_holds = true;
  }));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto r = vault::update([&](vault::Blob& doc) {
      doc.http_tokens["mine"] = "m";
      doc.http_tokens.erase("gone");
      return true;
    });
    EXPECT_TRUE(r && *r);
    done = true;
  });
  wait_until([&] { return done.load() || (other_holds.load() && descriptors_on(lock) >= 2); });
  EXPECT_FALSE(done.load()) << "returned while its write may have been overwritten";
  if (!other_holds.load()) {
    writer.join();
    kc::set_backend(backend_);
    FAIL() << "the write never landed";
  }
  // The other writer puts back the item as it read it, plus its own entry.
  auto doc = vault::parse_blob(read_by_other);
  ASSERT_TRUE(doc);
  doc->http_tokens["theirs"] = "t";
  backend_->put(kVault, "default", vault::serialize_blob(*doc));
  other->release();
  writer.join();
  kc::set_backend(backend_);
  auto after = vault::parse_blob(*stored(kVault));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->http_tokens["mine"], "m");
  EXPECT_EQ(after->http_tokens["theirs"], "t");
  EXPECT_EQ(after->http_tokens["seed"], "s");
  EXPECT_FALSE(after->http_tokens.contains("gone"));
}

// A keychain that two processes share: one file per item, every read logged.
class DirBackend final : public kc::KeychainBackend {
 public:
  explicit DirBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<std::unique_ptr<kc::KeychainEntry>, kc::KeychainError> open(std::string_view service,
                                                                            std::string_view account) override {
    return std::unique_ptr<kc::KeychainEntry>(new Entry(dir_, std::string(service) + "@" + std::string(account)));
  }
  std::size_t reads_of(std::string_view service) const {
    std::ifstream in(dir_ / "reads.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line == std::string(service) + "@default") ++n;
    return n;
  }

 private:
  struct Entry final : kc::KeychainEntry {
    Entry(std::filesystem::path dir, std::string name) : dir(std::move(dir)), name(std::move(name)) {}
    std::expected<std::optional<std::string>, kc::KeychainError> read() override {
      int fd = ::open((dir / "reads.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const std::string line = name + "\n";
      if (::write(fd, line.data(), line.size()) < 0) return std::unexpected(kc::KeychainError{});
      ::close(fd);
      // A slow keychain: the other process arrives while this one reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (!std::filesystem::exists(dir / name)) return std::nullopt;
      return std::optional<std::string>(read_file(dir / name));
    }
    std::expected<void, kc::KeychainError> write(std::string_view value) override {
      write_file(dir / (name + ".tmp"), value);
      std::filesystem::rename(dir / (name + ".tmp"), dir / name);
      return {};
    }
    std::expected<bool, kc::KeychainError> remove() override { return std::filesystem::remove(dir / name); }
    std::filesystem::path dir;
    std::string name;
  };
  std::filesystem::path dir_;
};

TEST_F(InstallSecretsTest, TwoProcessesStartingTogetherReadTheItemOnce) {
  TempDir keychain_dir;
  auto shared = std::make_shared<DirBackend>(keychain_dir.path());
  kc::set_backend(shared);
  ASSERT_TRUE(shared->open(kVault, "default").value()->write(blob_with("shared-token", "cfg")));

  int barrier[2];
  ASSERT_EQ(::pipe(barrier), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(barrier[1]);
      char c;
      (void)::read(barrier[0], &c, 1);  // returns when the parent closes its end
      auto token = vault::http_token("p");
      ::_exit(token && *token == std::optional<std::string>("shared-token") ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(barrier[0]);
  ::close(barrier[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared->reads_of(kVault), 1u);
  EXPECT_EQ(files_holding(config_dir(), {"shared-token"}), std::vector<std::string>{});
  kc::set_backend(backend_);
}

TEST_F(InstallSecretsTest, ProcessesWritingTogetherKeepEachOthersEntries) {
  TempDir keychain_dir;
  auto shared = std::make_shared<DirBackend>(keychain_dir.path());
  kc::set_backend(shared);
  ASSERT_TRUE(shared->open(kVault, "default").value()->write(blob_with("t", "c")));

  int barrier[2];
  ASSERT_EQ(::pipe(barrier), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(barrier[1]);
      // Every process loads its own copy before any of them writes.
      bool ok = vault::ensure_loaded().has_value();
      char c;
      (void)::read(barrier[0], &c, 1);
      const std::string id = "w" + std::to_string(i);
      ok = ok && vault::set_http_token(id, "token-" + id) && vault::set_plugin_config(id, "cfg-" + id);
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ::close(barrier[0]);
  ::close(barrier[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  new_process();
  auto doc = vault::parse_blob(*shared->open(kVault, "default").value()->read().value());
  ASSERT_TRUE(doc);
  for (const std::string id : {"w0", "w1", "w2"}) {
    EXPECT_EQ(doc->http_tokens[id], "token-" + id);
    EXPECT_EQ(doc->plugin_config[id], "cfg-" + id);
  }
  EXPECT_EQ(doc->http_tokens["p"], "t");
  kc::set_backend(backend_);
}

}  // namespace
}  // namespace quillmere::test
