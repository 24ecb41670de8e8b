/*
 * Checks how keychain items are named, stored and reported, first over the in-memory backend and
 * then against a running Secret Service on D-Bus, where secret-tool and busctl give a view that
 * does not pass through the client. The last part is about which session bus the client reaches:
 * the credential lock is named by that bus, and a socket that another user serves or could have
 * put there is refused. Tests that lock the keyring or replace its daemon use a keyring of their
 * own, and those that swap the process-wide backend set the earlier one again at their end.
 */
#include "host/secrets/keychain.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <cstddef>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain_cache.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/sockets.hpp"

namespace quillmere::test {
namespace {

namespace kc = host::secrets::keychain;
using KeychainOp = kc::MemoryBackend::Op;

kc::KeychainError keychain_failure(std::string text) { return kc::KeychainError{kc::KeychainError::Kind::Platform, std::move(text)}; }

// ---- item naming ---------------------------------------------------------------------------

TEST(HttpTransportTokenItemTest, ProfileIdFollowsEitherPerProfilePrefix) {
  struct Case {
    std::string service;
    // No value means the name is not a per-profile one; an empty string means it is, with an empty
    // id.
    std::optional<std::string> profile;
  };
  const std::string legacy46 = "ca.quillmere.app.http-transport-token.profile.";
  // Pins the prefix length, so that substr(0, 45) below cuts exactly the last dot and leaves a
  // name that no longer matches.
  ASSERT_EQ(legacy46.size(), 46u);
  // Whatever follows the prefix is the id as it stands, dots and spaces included, as "a.b c"
  // shows. A name that ends in ".v2" without ".profile." is un-profiled.
  const Case cases[] = {
      {"ca.quillmere.app.http-transport-token.v2.profile.acme", "acme"},
      {"ca.quillmere.app.http-transport-token.profile.acme", "acme"},
      {"ca.quillmere.app.http-transport-token.v2.profile.", ""},
      {legacy46, ""},
      {legacy46.substr(0, 45), std::nullopt},
      {"ca.quillmere.app.http-transport-token.v2", std::nullopt},
      {"ca.quillmere.app.http-transport-token", std::nullopt},
      {"ca.quillmere.app.http-transport-token.v2.profile.a.b c", "a.b c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kc::HttpTransportTokenItem(c.service).profile_id(), c.profile) << c.service;
  }
}

TEST(BundledUserTokenItemTest, NamesTheIdentityItem) {
  EXPECT_EQ(kc::BundledUserTokenItem::for_identity("alice").service(),
            "ca.quillmere.app.bundled-user-token.identity.alice");
}

TEST(KeychainWipeTest, ClearsTheWholeAllocation) {
  std::string s(100, 'x');
  // Shortening keeps the allocation, with most of the 100 old characters still lying behind the
  // new end. Those are the bytes a wipe of size() characters alone would miss.
  s.resize(10);
  // The pointer and the capacity are taken before the wipe, since the emptied string no longer
  // tells how much it held.
  const char* data = s.data();
  const std::size_t cap = s.capacity();
  kc::wipe(s);
  EXPECT_TRUE(s.empty());
  // This has to be an ASSERT: had wipe let go of the buffer, the loop below would read memory that
  // is no longer the string's.
  ASSERT_EQ(s.data(), data);  // same allocation, now zero
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(data[i], '\0') << i;
}

// ---- items over the in-memory keychain -------------------------------------------------------------

using KeychainItemTest = SecretsTest;

TEST_F(KeychainItemTest, BothPerProfileNamesAddressOneVaultEntry) {
  kc::HttpTransportTokenItem v2("ca.quillmere.app.http-transport-token.v2.profile.acme");
  kc::HttpTransportTokenItem old("ca.quillmere.app.http-transport-token.profile.acme");
  ASSERT_TRUE(v2.store("tok-1"));
  EXPECT_EQ(old.load().value(), "tok-1");
  // The token is kept in the install secrets under the profile id, so it is found there whichever
  // of the two item names stored it.
  EXPECT_EQ(host::secrets::install_secrets::http_token("acme").value(), "tok-1");
  // Removing through the older name also empties the newer one, because both lead to the id
  // "acme".
  ASSERT_TRUE(old.remove());
  EXPECT_EQ(v2.load().value(), std::nullopt);
  // The per-profile token never has an OS keychain item of its own.
  EXPECT_EQ(stored("ca.quillmere.app.http-transport-token.v2.profile.acme"), std::nullopt);
}

TEST_F(KeychainItemTest, UnprofiledTokenReachesTheOsKeychainAndANewProcess) {
  kc::HttpTransportTokenItem base(std::string(kc::kHttpTransportTokenBase));
  ASSERT_TRUE(base.store("bearer-xyz"));
  EXPECT_EQ(base.load().value(), "bearer-xyz");
  EXPECT_EQ(stored(kc::kHttpTransportTokenBase), "bearer-xyz");

  // Before this the cache could have answered the load; after it the value has to come from the
  // backend.
  new_process();
  EXPECT_EQ(base.load().value(), "bearer-xyz");
  ASSERT_TRUE(base.remove());
  EXPECT_EQ(stored(kc::kHttpTransportTokenBase), std::nullopt);
  EXPECT_EQ(base.load().value(), std::nullopt);
}

TEST_F(KeychainItemTest, DeletingAbsentItemsSucceeds) {
  // The three items take different routes: an item of its own in the keychain, a profile entry
  // inside the vault, and an identity item. Having nothing to delete counts as success on each.
  EXPECT_TRUE(kc::HttpTransportTokenItem(std::string(kc::kHttpTransportTokenBase)).remove());
  EXPECT_TRUE(kc::HttpTransportTokenItem("ca.quillmere.app.http-transport-token.v2.profile.p").remove());
  EXPECT_TRUE(kc::BundledUserTokenItem::for_identity("bob").remove());
}

TEST_F(KeychainItemTest, KeychainFailuresCarryTheClientText) {
  // A failing Open stops remove and store alike, so one setting serves both halves of the test.
  backend_->fail(KeychainOp::Open, keychain_failure("bus gone"));
  const kc::BundledUserTokenItem item = kc::BundledUserTokenItem::for_identity("bob");
  auto r = item.remove();
  ASSERT_FALSE(r);
  // text() puts a fixed prefix before the client's message, while detail holds the message alone.
  EXPECT_EQ(r.error().text(), "keychain unavailable: bus gone");
  EXPECT_EQ(r.error().detail, "bus gone");
  auto s = item.store("v");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "keychain unavailable: bus gone");
}

TEST_F(KeychainItemTest, VaultFailuresAreReportedUnchanged) {
  // The failure is limited to the vault's service, because that is the item a per-profile load
  // reads; nothing is read under the profile's own name.
  backend_->fail(KeychainOp::Read, keychain_failure("locked"), std::string(kc::kInstallSecretsService));
  auto r = kc::HttpTransportTokenItem("ca.quillmere.app.http-transport-token.v2.profile.p").load();
  ASSERT_FALSE(r);
  // The prefix appears once: the vault's error already carries it, and the item passes the text on
  // without adding another. Kind::Vault records where the failure arose.
  EXPECT_EQ(r.error().text(), "keychain unavailable: locked");
  EXPECT_EQ(r.error().kind, kc::KeychainItemError::Kind::Vault);
}

TEST_F(KeychainItemTest, ApprovalSentinelReportsPresenceNotValues) {
  // The sentinel has no value to hand out. store() takes no argument and writes a fixed text, and
  // load() answers only whether an item is there.
  kc::ApprovalSentinelItem sentinel;
  EXPECT_EQ(sentinel.load(), kc::KeychainPresence::absent);
  EXPECT_TRUE(sentinel.remove());  // nothing to delete
  ASSERT_TRUE(sentinel.store());
  EXPECT_EQ(stored(kc::kApprovalSentinelService), "configured");
  EXPECT_EQ(sentinel.load(), kc::KeychainPresence::present);

  backend_->put(kc::kApprovalSentinelService, kc::kAccount, "something else");
  // The stored text is not compared with "configured": whatever the item holds, it counts as
  // present.
  EXPECT_EQ(sentinel.load(), kc::KeychainPresence::present);
  // Read every time from the OS keychain, never from a cache.
  backend_->put(kc::kApprovalSentinelService, kc::kAccount, "x");
  ASSERT_TRUE(sentinel.remove());
  EXPECT_EQ(sentinel.load(), kc::KeychainPresence::absent);
}

TEST_F(KeychainItemTest, ApprovalSentinelFailuresFailClosed) {
  // What each call gives while one backend operation fails: load answers with a presence, store
  // and remove with a success flag.
  struct Case {
    KeychainOp op;
    kc::KeychainPresence load;
    bool store;
    bool remove;
  };
  // A load that cannot open or read gives unavailable and not absent, so a caller can tell a
  // failure from a missing sentinel. The Read row keeps store and remove true, as neither depends
  // on reading the value. The order of the rows matters, because the item is carried from one to
  // the next: the Read and Write rows end with it removed, and the Write and Remove rows expect to
  // start without it.
  const Case cases[] = {
      {KeychainOp::Open, kc::KeychainPresence::unavailable, false, false},
      {KeychainOp::Read, kc::KeychainPresence::unavailable, true, true},
      {KeychainOp::Write, kc::KeychainPresence::absent, false, true},
      {KeychainOp::Remove, kc::KeychainPresence::absent, true, false},
  };
  for (const auto& c : cases) {
    backend_->clear_failures();
    backend_->fail(c.op, keychain_failure("nope"));
    kc::ApprovalSentinelItem sentinel;
    EXPECT_EQ(sentinel.load(), c.load) << static_cast<int>(c.op);
    EXPECT_EQ(sentinel.store(), c.store) << static_cast<int>(c.op);
    // store() may or may not have written the item, depending on the row. It is put in place with
    // no failure set, so that remove always has something to delete and a false can come only from
    // the failing operation.
    backend_->clear_failures();
    backend_->put(kc::kApprovalSentinelService, kc::kAccount, "configured");
    backend_->fail(c.op, keychain_failure("nope"));
    EXPECT_EQ(sentinel.remove(), c.remove) << static_cast<int>(c.op);
  }
}

TEST_F(KeychainItemTest, TooLongValueIsRefusedAndOldValueKept) {
  kc::HttpTransportTokenItem base(std::string(kc::kHttpTransportTokenBase));
  ASSERT_TRUE(base.store("short"));
  // The limit is set after the first store. "short" has 5 bytes and fits in 8 anyway; the new
  // token has 20 and does not.
  backend_->set_max_value_bytes(8);
  auto r = base.store("far too long a token");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("too long"), std::string::npos);
  // The refused store must leave both places alone: this load may be answered from the cache,
  // while the next line looks at the backend itself.
  EXPECT_EQ(base.load().value(), "short");
  EXPECT_EQ(stored(kc::kHttpTransportTokenBase), "short");
}

// ---- the real Secret Service ------------------------------------------------------------------------

using SecretServiceTest = RealKeyringTest;

TEST_F(SecretServiceTest, SecretToolSeesWhatTheHostStoresAndBack) {
  const std::string service = unique_service("interop");
  // Opening gives a handle to a service and account pair, whether or not an item exists yet; the
  // read below finds none.
  auto entry = kc::backend()->open(service, kc::kAccount);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ((*entry)->read().value(), std::nullopt);

  // The line break and the non-ASCII characters show that the value is stored byte for byte,
  // without trimming or conversion.
  const std::string value = "multi\nline välue ✓";
  ASSERT_TRUE((*entry)->write(value));
  auto lookup = secret_tool({"lookup", "service", service, "account", "default"});
  ASSERT_EQ(lookup.status, 0) << lookup.err;
  EXPECT_EQ(lookup.out, value);

  // secret-tool adds attributes of its own; the host still finds the item and
  // replaces its value instead of adding a second one.
  auto store = secret_tool({"store", "--label=other", "service", service, "account", "default"}, "from-tool");
  ASSERT_EQ(store.status, 0) << store.err;
  // The entry opened at the start sees the new value, so a handle looks the item up at each read
  // and does not keep what it wrote.
  EXPECT_EQ((*entry)->read().value(), "from-tool");
  ASSERT_TRUE((*entry)->write("host-again"));
  EXPECT_EQ(secret_tool({"lookup", "service", service, "account", "default"}).out, "host-again");

  // remove() tells whether anything was deleted: true while the item exists, then false. Neither
  // is an error.
  EXPECT_EQ((*entry)->remove().value(), true);
  EXPECT_EQ((*entry)->remove().value(), false);
  // secret-tool exits with a non-zero status when no item matches.
  EXPECT_NE(secret_tool({"lookup", "service", service, "account", "default"}).status, 0);

  // Empty and absent differ.
  ASSERT_TRUE((*entry)->write(""));
  EXPECT_EQ((*entry)->read().value(), std::optional<std::string>(""));
}

TEST_F(SecretServiceTest, ItemsOfOneServiceDoNotLeakIntoAnother) {
  const std::string a = unique_service("a");
  const std::string b = unique_service("b");
  // An item is found by service and account together. The first lookup below differs from this one
  // in the service, the second only in the account, and neither may see "va".
  ASSERT_TRUE(kc::backend()->open(a, kc::kAccount).value()->write("va"));
  EXPECT_EQ(kc::backend()->open(b, kc::kAccount).value()->read().value(), std::nullopt);
  EXPECT_EQ(kc::backend()->open(a, "other-account").value()->read().value(), std::nullopt);
}

// Locks the keyring and restarts its daemon: in a keyring of its own.
using LockedSecretServiceTest = OwnKeyringTest;

TEST_F(LockedSecretServiceTest, LockedKeyringIsUnavailableWithoutWaitingForAPrompt) {
  if (delegated()) return;
  const char* keyring_home = ::getenv("QUILLMERE_KEYRING_HOME");
  const std::string service = unique_service("locked");
  ASSERT_TRUE(kc::backend()->open(service, kc::kAccount).value()->write("v"));

  ProcessOptions env;
  env.env["DBUS_SESSION_BUS_ADDRESS"] = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Lock is called on the service directly, so the client under test is not told and has to find
  // out from its next call.
  auto lock = run_process({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/aliases/default"},
                          env);
  ASSERT_EQ(lock.status, 0) << lock.err;

  // Opening succeeds on a locked keyring; the lock shows only when the value is read or written.
  auto entry = kc::backend()->open(service, kc::kAccount);
  ASSERT_TRUE(entry) << entry.error().text();
  // The results are only collected here and checked once the keyring is unlocked again, because a
  // failed ASSERT returns at once and would leave it locked.
  auto read = (*entry)->read();
  auto write = (*entry)->write("w");
  auto cache_read = host::secrets::keychain_cache::os_read(service, kc::kAccount);

  // Unlock again by restarting the throw-away daemon with its empty password.
  ProcessOptions restart = env;
  restart.env["HOME"] = keyring_home;
  restart.env["XDG_DATA_HOME"] = std::string(keyring_home) + "/.local/share";
  restart.stdin_data = "\n";
  auto again = run_process({"/usr/bin/gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"}, restart);
  ASSERT_EQ(again.status, 0) << again.err;
  // Waits up to 5 seconds (50 polls of 100 ms) for the new daemon to be found on the bus.
  for (int i = 0; i < 50 && !kc::secret_service_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // That the calls came back at all is half of the test, since nobody is there to answer a prompt.
  // The other half is the kind: Locked, which callers can tell from an absent item or a missing
  // service.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, kc::KeychainError::Kind::Locked);
  EXPECT_NE(read.error().text().find("locked"), std::string::npos);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, kc::KeychainError::Kind::Locked);
  ASSERT_FALSE(cache_read);
}

TEST_F(SecretServiceTest, VaultAndAccessLayerKeepTheirValuesInTheKeyring) {
  // Start from a keyring without an install-secrets item; put back what was there.
  const std::string vault_item(kc::kInstallSecretsService);
  // The status is 0 only if an item was there, and the end of the test uses it to choose between
  // putting the value back and clearing its own.
  auto saved = secret_tool({"lookup", "service", vault_item, "account", "default"});
  // The result is not checked, because there may have been nothing to clear.
  secret_tool({"clear", "service", vault_item, "account", "default"});

  ASSERT_TRUE(host::secrets::install_secrets::set_http_token("kr", "kr-token-77"));
  auto item = secret_tool({"lookup", "service", vault_item, "account", "default"});
  ASSERT_EQ(item.status, 0) << item.err;
  // The item's value is the whole vault document, so it has to be parsed before the one token can
  // be compared.
  auto doc = host::secrets::install_secrets::parse_blob(item.out);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->http_tokens.at("kr"), "kr-token-77");
  // Storing the vault also leaves a session key item in the keyring; the sealed session copy read
  // after new_process() goes with it.
  EXPECT_EQ(secret_tool({"lookup", "service", std::string(kc::kInstallSecretsSessionKeyService), "account", "default"})
                .status,
            0);

  // An un-profiled token stored by the host is a keyring item of its own.
  const std::string token_service = unique_service("token");
  ASSERT_TRUE(kc::HttpTransportTokenItem(token_service).store("plain-bearer-88"));
  EXPECT_EQ(secret_tool({"lookup", "service", token_service, "account", "default"}).out, "plain-bearer-88");

  // A new process: the vault from its sealed session copy, the token from the keyring.
  new_process();
  EXPECT_EQ(host::secrets::install_secrets::http_token("kr").value(), "kr-token-77");
  EXPECT_EQ(kc::HttpTransportTokenItem(token_service).load().value(), "plain-bearer-88");
  // Neither token may be found in a file under the config directory, even though a sealed copy of
  // the vault has been used.
  EXPECT_EQ(files_holding(config_dir(), {"kr-token-77", "plain-bearer-88"}), std::vector<std::string>{});

  ASSERT_TRUE(kc::HttpTransportTokenItem(token_service).remove());
  EXPECT_NE(secret_tool({"lookup", "service", token_service, "account", "default"}).status, 0);

  // The earlier value goes back under the same service and account; if there was none, the item
  // this test made is cleared.
  if (saved.status == 0) {
    secret_tool({"store", "--label=" + vault_item, "service", vault_item, "account", "default"}, saved.out);
  } else {
    secret_tool({"clear", "service", vault_item, "account", "default"});
  }
}

// The connections process `pid` has open on the session bus (its unique names).
int bus_connections_of(pid_t pid) {
  const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return -1;
  auto list = run_process(
      {"/usr/bin/busctl", std::string("--address=") + address, "list", "--unique", "--no-legend", "--no-pager"});
  if (list.status != 0) return -1;
  int n = 0;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    // The first two columns of the listing are the bus name and the process id of its owner. With
    // --unique each connection appears once, under its unique name, whatever other names it owns.
    std::istringstream fields(line);
    std::string name, owner;
    if (fields >> name >> owner && owner == std::to_string(pid)) ++n;
  }
  return n;
}

// Threads of one process share its one bus connection and its session: the
// Secret Service daemon has aborted under a stream of short-lived clients.
TEST_F(SecretServiceTest, ThreadsShareOneConnectionAndKeepTheirItemsApart) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<std::string> services;
  for (int t = 0; t < kThreads; ++t) services.push_back(unique_service("thread"));
  // faults and held get one slot per thread before any thread starts, and each thread touches only
  // its own slot, so no lock is needed. Faults are collected as text and checked after the joins.
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<std::vector<std::unique_ptr<kc::KeychainEntry>>> held(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string value = services[t] + "#" + std::to_string(r);
        // Two separate entries for one item: the reader must see what the writer has just stored,
        // although it was opened before the write.
        auto writer = kc::backend()->open(services[t], kc::kAccount);
        auto reader = kc::backend()->open(services[t], kc::kAccount);
        if (!writer || !reader) {
          // An open that fails costs this round alone; the other rounds still run and add their
          // own faults.
          faults[t].push_back("open: " + (writer ? reader.error() : writer.error()).text());
          continue;
        }
        if (auto w = (*writer)->write(value); !w) faults[t].push_back("write: " + w.error().text());
        auto read = (*reader)->read();
        if (!read) faults[t].push_back("read: " + read.error().text());
        else if (*read != value) faults[t].push_back("read another value: " + read->value_or("(none)"));
        // Entries are kept to the end instead of being closed each round. If every open succeeds,
        // that makes 8 threads x 6 rounds x 2 = 96 entries alive when the connections are counted.
        held[t].push_back(std::move(*writer));
        held[t].push_back(std::move(*reader));
      }
    });
  for (auto& th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], std::vector<std::string>{}) << "thread " << t;

  // Nearly a hundred entries open, one connection.
  EXPECT_EQ(bus_connections_of(::getpid()), 1);
  for (int t = 0; t < kThreads; ++t) {
    // front() and back() need a non-empty vector, which a thread whose opens all failed would not
    // have.
    ASSERT_FALSE(held[t].empty());
    // Removed through the thread's first entry and looked for through its last: both are handles
    // to the same item.
    EXPECT_EQ(held[t].front()->remove().value(), true);
    EXPECT_EQ(held[t].back()->read().value(), std::nullopt);
  }
}

// A forked child does not use its parent's connection: it opens its own, and
// the parent's keeps serving the parent.
TEST_F(SecretServiceTest, AForkedChildOpensAConnectionOfItsOwn) {
  const std::string service = unique_service("fork");
  auto entry = kc::backend()->open(service, kc::kAccount);
  ASSERT_TRUE(entry) << entry.error().text();
  ASSERT_TRUE((*entry)->write("from-parent"));
  // The parent must be connected before the fork, or the child would have no connection to inherit
  // and the test would show nothing.
  ASSERT_EQ(bus_connections_of(::getpid()), 1);

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child reports by exit code alone, since a check that failed in its copy of the process
  // would not reach the parent's results. It leaves by _exit, which skips the exit handlers and
  // static destructors it inherited.
  if (child == 0) {
    int code = 0;
    auto mine = kc::backend()->open(service, kc::kAccount);
    if (!mine) code = 10;
    else if ((*mine)->read().value_or(std::nullopt) != std::optional<std::string>("from-parent")) code = 11;
    else if (!(*mine)->write("from-child")) code = 12;
    else if (bus_connections_of(::getpid()) != 1) code = 13;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this comes before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  // 10 to 12: the child's keychain calls failed; 13: it had no connection of its own.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The entry opened before the fork still works, and it sees the child's write because both
  // processes reach the same keyring.
  EXPECT_EQ((*entry)->read().value(), std::optional<std::string>("from-child"));
  EXPECT_EQ(kc::backend()->open(service, kc::kAccount).value()->read().value(),
            std::optional<std::string>("from-child"));
  // Connections are counted by process id, so the child's does not appear here; the parent has
  // neither lost its own nor opened a second.
  EXPECT_EQ(bus_connections_of(::getpid()), 1);
}

// Restarts the daemon: in a keyring of its own.
using ReplacedSecretServiceTest = OwnKeyringTest;

// A daemon that replaced the one the session was opened with does not know
// that session: entries opened before and after the replacement both work.
TEST_F(ReplacedSecretServiceTest, EntriesKeepWorkingWhenTheDaemonIsReplaced) {
  if (delegated()) return;
  const char* keyring_home = ::getenv("QUILLMERE_KEYRING_HOME");
  const std::string service = unique_service("replaced");
  auto before = kc::backend()->open(service, kc::kAccount);
  ASSERT_TRUE(before) << before.error().text();
  // Writing before the replacement makes sure that the entry has really used the first daemon.
  ASSERT_TRUE((*before)->write("v1"));

  ProcessOptions restart;
  restart.env["DBUS_SESSION_BUS_ADDRESS"] = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The new daemon gets the same home and data directories, so it opens the same stored keyring
  // and "v1" is still there to be read.
  restart.env["HOME"] = keyring_home;
  restart.env["XDG_DATA_HOME"] = std::string(keyring_home) + "/.local/share";
  restart.stdin_data = "\n";
  auto again = run_process({"/usr/bin/gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"}, restart);
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_TRUE(wait_for_secret_service());

  // The entry opened before holds the old daemon's session.
  auto read = (*before)->read();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, std::optional<std::string>("v1"));
  // Reading and writing are both tried through the old entry, since each has to get past the lost
  // session.
  ASSERT_TRUE((*before)->write("v2"));
  auto after = kc::backend()->open(service, kc::kAccount);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((*after)->read().value(), std::optional<std::string>("v2"));
  // Recovering from the replacement must not leave a second connection behind.
  EXPECT_EQ(bus_connections_of(::getpid()), 1);
}

TEST(SecretServiceAbsentTest, NoSessionBusIsUnavailableAtOnce) {
  const char* saved_addr = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_rt = ::getenv("XDG_RUNTIME_DIR");
  // The values are copied, because the pointers from getenv may stop being valid once the
  // variables are changed below.
  std::optional<std::string> addr = saved_addr ? std::optional<std::string>(saved_addr) : std::nullopt;
  std::optional<std::string> rt = saved_rt ? std::optional<std::string>(saved_rt) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // A client of this test's own, so the process-wide backend and its connection play no part.
  auto client = kc::make_secret_service_backend();
  auto entry = client->open("ca.quillmere.app.x", "default");
  EXPECT_FALSE(kc::secret_service_running());
  // The environment is put back before the first ASSERT that could end the test early, so that a
  // failure here does not leave later tests without a bus.
  if (addr) ::setenv("DBUS_SESSION_BUS_ADDRESS", addr->c_str(), 1);
  if (rt) ::setenv("XDG_RUNTIME_DIR", rt->c_str(), 1);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, kc::KeychainError::Kind::Unavailable);

  // A bus address with nothing behind it fails quickly too.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-bus", 1);
  auto dead = client->open("ca.quillmere.app.x", "default");
  // Here too the address is restored before the result is checked. Where there was none, the
  // variable is removed, because an empty address is not the same as an unset one.
  if (addr) ::setenv("DBUS_SESSION_BUS_ADDRESS", addr->c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, kc::KeychainError::Kind::Unavailable);
}

// A unix socket bound at `path` (the file it leaves is all a bus address names).
void bind_socket(const std::filesystem::path& path) {
  // An ASSERT needs a function that returns void, and a failing one ends this helper but not the
  // test that called it.
  ASSERT_TRUE(quillmere::test::bind_unix_socket_file(path)) << path;
}

// However an address spells one bus (doubled or dot segments, escapes, guid
// keys, a link to its socket, XDG_RUNTIME_DIR with or without a trailing
// slash), its writers take one credential lock; another bus takes another.
TEST(BusIdentityTest, SpellingsOfOneBusTakeOneLock) {
  TempDir dir;
  // The rows that go through XDG_RUNTIME_DIR count only if no other user can write to the
  // directory.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  bind_socket(dir / "bus");
  bind_socket(dir / "other");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "bus", dir / "sub" / "link");
  const std::string d = dir.path().string();
  auto previous = kc::set_backend(kc::make_secret_service_backend());
  host::secrets::install_secrets::testing::set_lock_dir(dir / "locks");
  struct Spelling {
    std::optional<std::string> address;  // nothing: DBUS_SESSION_BUS_ADDRESS unset
    std::optional<std::string> runtime;
  };
  // The path is worked out from the environment at each call, so one backend serves all the
  // spellings in turn.
  auto lock_of = [](const Spelling& s) {
    const EnvVar address("DBUS_SESSION_BUS_ADDRESS", s.address ? s.address->c_str() : nullptr);
    const EnvVar runtime("XDG_RUNTIME_DIR", s.runtime ? s.runtime->c_str() : nullptr);
    return host::secrets::install_secrets::lock_path();
  };
  // The plainest spelling gives the lock that the others are compared with.
  const std::filesystem::path one = lock_of({"unix:path=" + d + "/bus", std::nullopt});
  // In these rows "%2f" is an escaped slash, so the address ending in "%2fbus" names the same file
  // as "/bus". A row without an address relies on XDG_RUNTIME_DIR, to which "/bus" is added. The
  // link in sub leads to the same socket and so must give the same lock.
  const std::vector<Spelling> same = {
      {"unix:path=" + d + "//bus", std::nullopt},
      {"unix:path=" + d + "/./bus", std::nullopt},
      {"unix:path=" + d + "/sub/../bus", std::nullopt},
      {"unix:path=" + d + "/bus,guid=0123456789abcdef0123456789abcdef", std::nullopt},
      {"unix:guid=0123456789abcdef0123456789abcdef,path=" + d + "/bus", std::nullopt},
      {"unix:path=" + d + "%2fbus", std::nullopt},
      {"unix:path=" + d + "/sub/link", std::nullopt},
      {std::nullopt, d},
      {std::nullopt, d + "/"},
      {std::nullopt, d + "//"},
      // The first entry whose socket is there is the bus reached.
      {"unix:path=" + d + "/bus;", std::nullopt},
      {"unix:path=" + d + "/missing;unix:path=" + d + "/bus", std::nullopt},
      {"unix:path=" + d + "/bus;unix:path=" + d + "/missing", std::nullopt},
  };
  for (const Spelling& s : same)
    EXPECT_EQ(lock_of(s), one) << s.address.value_or("XDG_RUNTIME_DIR=" + s.runtime.value_or(""));
  EXPECT_NE(lock_of({"unix:path=" + d + "/other", std::nullopt}), one);
  // An abstract name has no file behind it to resolve, so the name itself tells buses apart: the
  // guid makes no difference, while x and y are two buses.
  EXPECT_EQ(lock_of({"unix:abstract=quillmere-x,guid=00ff", std::nullopt}),
            lock_of({"unix:abstract=quillmere-x", std::nullopt}));
  EXPECT_NE(lock_of({"unix:abstract=quillmere-x", std::nullopt}), lock_of({"unix:abstract=quillmere-y", std::nullopt}));
  // The lock directory and the backend belong to the whole process, so neither may stay changed
  // for the tests that follow.
  host::secrets::install_secrets::testing::set_lock_dir({});
  kc::set_backend(previous);
}

// A private bus daemon listening on the addresses given (`<listen>` entries),
// stopped when the fixture ends; `address` is what it printed (every listening
// address, with its guid).
class PrivateBus {
 public:
  // Writes a configuration, starts dbus-daemon on it as a child and reads the address it prints
  // through a pipe. The read blocks until the line is complete or the daemon ends, so no separate
  // wait is needed before connecting. If the pipe, the fork or the program's start fails, address_
  // stays empty, and callers have to check for that.
  explicit PrivateBus(const std::vector<std::string>& listen) {
    const std::filesystem::path config = dir_ / "bus.conf";
    std::string text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>";
    for (const auto& l : listen) text += "<listen>" + l + "</listen>";
    text += "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n";
    write_file(config, text);
    const std::string cfg = "--config-file=" + config.string();
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The write end of the pipe becomes descriptor 1, which is where --print-address=1 writes.
    // With --nofork the daemon stays this very child, so pid_ is the process to stop later.
    // _exit(127) is reached only if the program could not be started.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", cfg.c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now; otherwise the loop would never see the end of
    // the pipe if the daemon ended without printing anything.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    // pid_ is still -1 if the pipe or the fork failed, and kill with -1 would signal every process
    // this user is allowed to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would hold the same process id, and both objects would stop and wait for one daemon.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// The lock is named by the bus actually reached, whatever the address says:
// a stale socket or a missing one listed first (libdbus goes on to the next
// entry), and the `unix:path=` and `unix:abstract=` spellings of one bus,
// take the lock of the bus reached. Two processes that named the lock by the
// address took two locks on one keychain and dropped each other's changes.
TEST(BusIdentityTest, EverySpellingOfTheBusReachedTakesOneLock) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  // An abstract name is not a file in the test's directory but is shared with other processes on
  // the machine, so the process id keeps two runs at the same time apart.
  const std::string abstract = "quillmere-test-" + std::to_string(::getpid());
  // One daemon listens on both addresses, which makes them two ways to reach the same bus.
  PrivateBus bus({"unix:path=" + (dir / "bus").string(), "unix:abstract=" + abstract});
  // Shows that the daemon took the abstract entry as well; the spellings below depend on it.
  ASSERT_NE(bus.address().find("unix:abstract="), std::string::npos) << bus.address();
  PrivateBus other({"unix:path=" + (dir / "other").string()});
  ASSERT_FALSE(other.address().empty());
  bind_socket(dir / "stale");  // a socket file nothing listens on
  auto previous = kc::set_backend(kc::make_secret_service_backend());
  host::secrets::install_secrets::testing::set_lock_dir(dir / "locks");
  auto lock_of = [](const std::string& address) {
    const EnvVar env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    return host::secrets::install_secrets::lock_path();
  };
  const std::string path = "unix:path=" + (dir / "bus").string();
  const std::string stale = "unix:path=" + (dir / "stale").string();
  const std::filesystem::path one = lock_of(path);
  // Each row ends at the same daemon. Nothing listens on the stale socket and the missing one has
  // no file, so the entry after them is the one reached; in the last row the live entry comes
  // first and the stale one does not matter.
  for (const std::string& spelling :
       {bus.address(), "unix:abstract=" + abstract, stale + ";" + path, stale + ";unix:abstract=" + abstract,
        "unix:path=" + (dir / "missing").string() + ";unix:abstract=" + abstract, "unix:abstract=" + abstract + ";" + stale})
    EXPECT_EQ(lock_of(spelling), one) << spelling;
  EXPECT_NE(lock_of(other.address()), one);
  // This address starts with the same stale entry as rows above, yet its lock differs, because the
  // bus reached is the other one.
  EXPECT_NE(lock_of(stale + ";" + other.address()), one);
  host::secrets::install_secrets::testing::set_lock_dir({});
  kc::set_backend(previous);
}

// The bus connected to must be this user's (or root's), whatever led there:
// `$XDG_RUNTIME_DIR/bus` that passed every check of its path, or an address
// of any spelling. A socket served by another user is refused before anything
// is sent on it; the same socket served by this user is not.
TEST(SessionBusPeerTest, ABusServedByAnotherUserIsRefused) {
  // Only root can switch the child to uid 4242 below.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another uid";
  struct Case {
    std::string name;
    bool abstract;   // reached as `unix:abstract=` instead of through XDG_RUNTIME_DIR
    uid_t listener;  // the uid the socket is served as
    bool refused;
  };
  // The last row is the control: the same setup without a change of uid, which must not be
  // reported as served by another user.
  const std::vector<Case> cases = {
      {"XDG_RUNTIME_DIR/bus served by another uid", false, 4242, true},
      {"an abstract socket served by another uid", true, 4242, true},
      {"XDG_RUNTIME_DIR/bus served by this user", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::filesystem::path rt = base / "rt";
    std::filesystem::create_directory(rt);
    std::filesystem::permissions(rt, std::filesystem::perms::owner_all);
    const std::string abstract = "quillmere-peer-" + std::to_string(::getpid());
    const std::string bus_path = (rt / "bus").string();
    // The child writes one byte here once it is listening, so the client cannot try to connect too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Bound as this user (the socket file is this user's, in this user's
      // private directory: every path check passes), served as another.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      socklen_t len = sizeof(addr);
      if (c.abstract) {
        // An abstract address starts with a zero byte, and its name runs as far as the length
        // passed to bind. The length therefore ends right after the name; with sizeof(addr) the
        // zeros behind it would be part of the name and no client would find it. A file path ends
        // at its first zero, so the full size does for the other branch.
        std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
      } else {
        std::strcpy(addr.sun_path, bus_path.c_str());
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(1);
      // The order counts three times: bind comes first, so that the socket file belongs to root;
      // the group is changed before the user, because after setuid the right to do so is gone; and
      // listen comes last, because Linux reports to a connecting client the credentials held at
      // the time of listen.
      if (c.listener != 0 && (::setgid(c.listener) != 0 || ::setuid(c.listener) != 0)) ::_exit(2);
      if (::listen(fd, 8) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    // The parent's write end is closed by now, so a child that gave up early makes this read
    // return 0 and the test fail instead of waiting.
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    {
      const EnvVar address("DBUS_SESSION_BUS_ADDRESS", c.abstract ? ("unix:abstract=" + abstract).c_str() : nullptr);
      const EnvVar runtime("XDG_RUNTIME_DIR", rt.c_str());
      auto entry = kc::make_secret_service_backend(std::chrono::milliseconds(300))->open("ca.quillmere.app.x", "default");
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().kind, kc::KeychainError::Kind::Unavailable);
      // Nothing in the child accepts or answers, so the open fails as Unavailable even in the
      // control row. Only the message tells a refusal because of the uid from a bus that gave no
      // reply.
      const bool said = entry.error().message.find("is not used: it is served by another user (uid 4242)") != std::string::npos;
      EXPECT_EQ(said, c.refused) << entry.error().message;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// With no DBUS_SESSION_BUS_ADDRESS, `$XDG_RUNTIME_DIR/bus` is used only when
// this user alone can have put it there: a socket of this user's in a
// directory of this user's no other user can write. Otherwise there is no
// session bus, and the client says which socket was refused and why.
TEST(SessionBusAddressTest, RuntimeDirBusIsUsedOnlyWhenItIsThisUsersOwn) {
  struct Case {
    std::string name;
    std::function<bool(const std::filesystem::path& rt)> make;  // false: cannot be set up here
    std::string refusal;                                        // empty: used
  };
  const bool root = ::geteuid() == 0;
  // Each make starts from an empty private directory and turns it into one situation. For a link,
  // the directory that holds its target is judged as well. The sticky directory (mode 01777)
  // passes although others can write to it, because there they cannot delete or replace a file of
  // this user's.
  const std::vector<Case> cases = {
      {"this user's socket in a private directory", [](const auto& rt) { bind_socket(rt / "bus"); return true; }, ""},
      {"a link to this user's socket",
       [](const auto& rt) {
         bind_socket(rt / "real");
         std::filesystem::create_symlink(rt / "real", rt / "bus");
         return true;
       },
       ""},
      {"a world-writable directory",
       [](const auto& rt) {
         bind_socket(rt / "bus");
         return ::chmod(rt.c_str(), 0777) == 0;
       },
       "its directory " + std::string("{rt}") + " can be written by other users"},
      {"a group-writable directory",
       [](const auto& rt) {
         bind_socket(rt / "bus");
         return ::chmod(rt.c_str(), 0770) == 0;
       },
       "its directory {rt} can be written by other users"},
      {"a link to this user's socket in a directory others can write",
       [](const auto& rt) {
         std::filesystem::create_directory(rt / "open");
         bind_socket(rt / "open" / "real");
         std::filesystem::create_symlink(rt / "open" / "real", rt / "bus");
         return ::chmod((rt / "open").c_str(), 0777) == 0;
       },
       "the directory of its target "},
      {"a link to this user's socket in a sticky directory others can write",
       [](const auto& rt) {
         std::filesystem::create_directory(rt / "shared");
         bind_socket(rt / "shared" / "real");
         std::filesystem::create_symlink(rt / "shared" / "real", rt / "bus");
         return ::chmod((rt / "shared").c_str(), 01777) == 0;
       },
       ""},
      {"a regular file at bus", [](const auto& rt) { write_file(rt / "bus", ""); return true; }, "it is not a socket"},
      {"another user's socket",
       [root](const auto& rt) {
         // The socket is made first and then given away. Without root the function returns false
         // before trying chown, and the loop skips the row.
         bind_socket(rt / "bus");
         return root && ::chown((rt / "bus").c_str(), 65534, 65534) == 0;
       },
       "the socket belongs to another user (uid 65534)"},
      {"a directory of another user's",
       [root](const auto& rt) {
         bind_socket(rt / "bus");
         return root && ::chown(rt.c_str(), 65534, 65534) == 0;
       },
       "its directory {rt} belongs to another user (uid 65534)"},
  };
  // Left unset for the whole test, so that only the runtime directory decides.
  const EnvVar address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::filesystem::path rt = base / "rt";
    std::filesystem::create_directory(rt);
    // Sets mode 0700 whatever the umask is, so that a refusal can come only from what make changes
    // afterwards.
    std::filesystem::permissions(rt, std::filesystem::perms::owner_all);
    if (!c.make(rt)) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs root to give a file to another user\n";
      continue;
    }
    const EnvVar runtime("XDG_RUNTIME_DIR", rt.c_str());
    auto got = kc::session_bus_address();
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error();
      // The address keeps the name under the runtime directory even where "bus" is a link: the
      // target is checked but not put in its place.
      EXPECT_EQ(*got, "unix:path=" + (rt / "bus").string());
      continue;
    }
    ASSERT_FALSE(got) << *got;
    std::string why = c.refusal;
    // The rows are written before the directory exists, so "{rt}" holds its place in the expected
    // text until its path is known.
    if (auto at = why.find("{rt}"); at != std::string::npos) why.replace(at, 4, rt.string());
    EXPECT_NE(got.error().find((rt / "bus").string() + " is not used: " + why), std::string::npos) << got.error();
    // The client reaches no bus and says why.
    auto entry = kc::make_secret_service_backend()->open("ca.quillmere.app.x", "default");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, kc::KeychainError::Kind::Unavailable);
    EXPECT_NE(entry.error().message.find(why), std::string::npos) << entry.error().message;
  }
  // The skip comes after the loop, so the rows that need no root have been checked by now; it only
  // makes the ones left out show in the result.
  if (!root) GTEST_SKIP() << "the other-user rows need root to chown a fixture to another uid";
}

TEST(SecretServiceNamesTest, NamesThatCannotAddressAnEntryAreRefused) {
  auto client = kc::make_secret_service_backend();
  // The length 3 is needed because a string_view made from the literal alone would stop at the
  // zero byte and be the valid name "a". The three names are empty, hold a zero byte, and are not
  // valid UTF-8, in which the bytes 0xff and 0xfe do not occur.
  for (std::string_view bad : {std::string_view(""), std::string_view("a\0b", 3), std::string_view("\xff\xfe")}) {
    auto e = client->open(bad, "default");
    ASSERT_FALSE(e);
    // BadName puts the fault on the name. It must not come out as Unavailable, which would suggest
    // that the same call might work later.
    EXPECT_EQ(e.error().kind, kc::KeychainError::Kind::BadName);
  }
}

}  // namespace
}  // namespace quillmere::test
