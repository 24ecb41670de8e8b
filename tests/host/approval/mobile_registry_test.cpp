// The device registry and the device bearer tokens: the per-identity limit,
// duplicate ids, revocation, token hashes and their lookup, the reading rules
// of both list files, the registry lock and a failing entropy source.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
using quillmere::test::TempDir;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Builds a record with every field the tests do not vary held fixed. The default identity is
// "alice", so records made with only an id all count towards the same per-identity limit; pass
// std::nullopt for a record without one.
ms::DeviceRecord device(std::string id, std::optional<std::string> identity = "alice", std::string profile = "p1") {
  ms::DeviceRecord d;
  d.device_id = std::move(id);
  d.profile_id = std::move(profile);
  d.label = "Phone";
  d.public_key_spki_b64 = "MFkw";
  d.created_at = "unix:1";
  d.identity_id = std::move(identity);
  return d;
}

std::int64_t mobile_registry_now_secs() { return static_cast<std::int64_t>(quillmere::host::clock::unix_now()); }

// Reports failure by its return value and leaves the buffer unwritten.
bool mobile_registry_failing_source(unsigned char*, std::size_t) { return false; }

class Registry : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above store and the two
  // paths, which are built from it. gtest makes a new fixture for each test, so each starts with
  // an empty registry.
  ms::MobileStore store = *ms::open(dir.path());
  fs::path devices_file = dir / "mobile_app" / "devices.json";
  fs::path tokens_file = dir / "mobile_app" / "tokens.json";
};

TEST_F(Registry, NinthActiveDeviceOfAnIdentityIsRefusedUntilOneIsRevoked) {
  // The ids d0 to d7 all belong to alice and fill the limit of eight exactly, so d8 is the first
  // to be refused.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ms::register_device(store, device("d" + std::to_string(i))));
  // A registration writes a device and a token. Both files are kept here to show that a refusal
  // leaves neither half behind.
  const std::string devices_before = read_file(devices_file);
  const std::string tokens_before = read_file(tokens_file);
  auto ninth = ms::register_device(store, device("d8"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().text(), "identity has 8 active devices; revoke one before enrolling another");
  EXPECT_TRUE(ms::is_quota_exceeded(ninth.error()));
  EXPECT_EQ(read_file(devices_file), devices_before);
  EXPECT_EQ(read_file(tokens_file), tokens_before);

  // Other identities and records without an identity are not limited by it.
  ASSERT_TRUE(ms::register_device(store, device("b0", "bob")));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(ms::register_device(store, device("n" + std::to_string(i), std::nullopt)));

  // Revoking d3 takes alice from eight active devices to seven, so d8 fits and d9 is refused
  // again. The id d8 is still free because its first attempt recorded nothing.
  ASSERT_EQ(ms::revoke_device(store, "d3"), true);
  auto after = ms::register_device(store, device("d8"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(ms::register_device(store, device("d9")));
}

TEST_F(Registry, DeviceIdsStayTakenAfterRevocation) {
  ASSERT_TRUE(ms::register_device(store, device("d1")));
  ASSERT_EQ(ms::revoke_device(store, "d1"), true);
  // The second attempt comes from another identity, so the refusal rests on the id alone: ids are
  // unique across identities, revoked records included.
  auto again = ms::register_device(store, device("d1", "bob"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "device_id already registered");
  EXPECT_TRUE(ms::is_already_exists(again.error()));
}

TEST_F(Registry, RevocationKeepsTheFirstTimeAndLeavesUnknownIdsAlone) {
  ASSERT_TRUE(ms::register_device(store, device("d1")));
  EXPECT_EQ(ms::revoke_device(store, "nope"), false);
  const auto before = read_file(devices_file);
  // The modification time catches a rewrite with the same bytes, which comparing the contents
  // would miss.
  const auto mtime = fs::last_write_time(devices_file);
  EXPECT_EQ(ms::revoke_device(store, "nope"), false);
  EXPECT_EQ(read_file(devices_file), before);
  EXPECT_EQ(fs::last_write_time(devices_file), mtime);

  ASSERT_EQ(ms::revoke_device(store, "d1"), true);
  const auto first = (*ms::find_device(store, "d1"))->revoked_at;
  ASSERT_TRUE(first);
  // A date from 2020 is planted because two real revocations may fall close together. Had the
  // second call stored a new time, it could not equal this one.
  auto devices = *ms::load_devices(store);
  devices[0].revoked_at = "2020-01-01T00:00:00.000Z";
  ASSERT_TRUE(ms::save_devices(store, devices));
  ASSERT_EQ(ms::revoke_device(store, "d1"), true);
  EXPECT_EQ((*ms::find_device(store, "d1"))->revoked_at, "2020-01-01T00:00:00.000Z");
}

TEST_F(Registry, TokensAreStoredOnlyAsHashesAndFoundUntilTheyExpire) {
  // A day from the registration, by the real clock: between the clock read
  // before it and the one after.
  const auto before = mobile_registry_now_secs();
  auto issued = ms::register_device(store, device("d1"));
  ASSERT_TRUE(issued);
  // 43 characters of the URL-safe Base64 alphabet is the unpadded length of 32 bytes: 256 bits at
  // 6 bits a character, rounded up.
  EXPECT_TRUE(std::regex_match(issued->token, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_GE(issued->expires_at_unix, before + 86400);
  EXPECT_LE(issued->expires_at_unix, mobile_registry_now_secs() + 86400);
  const std::string tokens_text = read_file(tokens_file);
  EXPECT_TRUE(std::regex_search(tokens_text, std::regex("\"token_hash\": \"[0-9a-f]{64}\"")));
  // The issued token appears in no file of the configuration directory.
  auto grep = quillmere::test::run_process({"/usr/bin/env", "grep", "-r", "-F", "-l", "-e", issued->token, dir.path().string()});
  // grep exits with 1 when nothing matched, with 0 on a match and with 2 on an error, so a search
  // that could not run does not pass as a token that was not found.
  EXPECT_EQ(grep.status, 1) << grep.out;

  auto found = ms::lookup_token(store, issued->token);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->device_id, "d1");
  EXPECT_EQ((*found)->profile_id, "p1");
  EXPECT_EQ((*found)->token_hash, ms::sha256_hex(issued->token));
  EXPECT_FALSE(*ms::lookup_token(store, issued->token + "x"));

  // A revoked device's token still authenticates until it expires.
  ASSERT_EQ(ms::revoke_device(store, "d1"), true);
  EXPECT_TRUE(*ms::lookup_token(store, issued->token));

  // A token whose expiry is the current second is not found, and the next
  // registration drops it.
  auto tokens = *ms::load_tokens(store);
  // The clock may tick before the lookup, but that only makes the token older, so the result does
  // not depend on timing.
  tokens[0].expires_at_unix = mobile_registry_now_secs();
  // This entry has a made-up hash and names a device that was never registered. It survives the
  // next registration, which shows that tokens are dropped by expiry and not by whether their
  // device exists.
  tokens.push_back({std::string(64, 'f'), "old", "p1", mobile_registry_now_secs() + 1000});
  ASSERT_TRUE(ms::save_tokens(store, tokens));
  EXPECT_FALSE(*ms::lookup_token(store, issued->token));
  ASSERT_TRUE(ms::register_device(store, device("d2")));
  auto kept = *ms::load_tokens(store);
  // Of the two saved tokens the expired one of d1 goes, "old" keeps its place and the new token of
  // d2 is added at the end.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].device_id, "old");
  EXPECT_EQ(kept[1].device_id, "d2");
}

TEST_F(Registry, ListFileReadingRules) {
  // The error text is searched for inside the message and not compared whole; count is looked at
  // only for texts that load.
  struct Case {
    std::string text;
    bool ok;
    std::size_t count;
    std::string error;
  };
  // The closing brace is left off so that a case can add members to the record before closing it.
  const std::string rec =
      R"({"device_id":"d","profile_id":"p","label":"l","public_key_spki_b64":"k","enclave_backed":false,"created_at":"c")";
  // Unknown members are ignored both beside the list and inside a record, while a missing or
  // repeated known member, or text after the document, is refused.
  for (const Case& c : std::vector<Case>{
           {"", true, 0, ""},
           {"\n", false, 0, "EOF"},
           {"{}", false, 0, "missing field `devices`"},
           {R"({"devices":[],"other":1})", true, 0, ""},
           {R"({"devices":[],"devices":[]})", false, 0, "duplicate field `devices`"},
           {"{\"devices\":[" + rec + ",\"revoked_at\":null,\"later\":2}]}", true, 1, ""},
           {R"({"devices":[{"device_id":"d","profile_id":"p","label":"l","public_key_spki_b64":"k","created_at":"c"}]})",
            false, 0, "missing field `enclave_backed`"},
           {"{\"devices\":[]} x", false, 0, ""},
       }) {
    write_file(devices_file, c.text);
    auto loaded = ms::load_devices(store);
    ASSERT_EQ(loaded.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(loaded->size(), c.count);
    } else {
      EXPECT_EQ(loaded.error().code, std::errc::illegal_byte_sequence) << c.text;
      EXPECT_NE(loaded.error().text().find(c.error), std::string::npos) << loaded.error().text();
    }
  }
  // A null revocation reads as none and is left out when saved.
  write_file(devices_file, "{\"devices\":[" + rec + ",\"revoked_at\":null}]}");
  auto devices = ms::load_devices(store);
  ASSERT_TRUE(devices);
  EXPECT_FALSE(devices->front().revoked_at);
  ASSERT_TRUE(ms::save_devices(store, *devices));
  const std::string saved = read_file(devices_file);
  EXPECT_EQ(saved.find("revoked_at"), std::string::npos);
  EXPECT_NE(saved.back(), '\n');
  // The file is removed first so that the mode checked below is the one save_devices gives a new
  // file, not one left by write_file.
  fs::remove(devices_file);
  ASSERT_TRUE(ms::save_devices(store, {}));
  EXPECT_EQ(read_file(devices_file), "{\n  \"devices\": []\n}");
  EXPECT_EQ(quillmere::test::mode_of(devices_file), 0600u);

  write_file(tokens_file, R"({"tokens":[{"token_hash":"h","device_id":"d","profile_id":"p"}]})");
  auto tokens = ms::load_tokens(store);
  ASSERT_FALSE(tokens);
  EXPECT_NE(tokens.error().text().find("missing field `expires_at_unix`"), std::string::npos);
  // A token list that cannot be read makes the lookup an error. That is distinct from an unknown
  // token, where the call succeeds and holds nothing.
  EXPECT_FALSE(ms::lookup_token(store, "anything"));
}

TEST_F(Registry, RegistrationAndRevocationWaitForTheRegistryLock) {
  const fs::path ready = dir / "ready";
  const fs::path released = dir / "released";
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // flock runs this script while it holds the lock, so "released" appears about a second after
    // "ready" and just before the lock is let go.
    const std::string script = "touch '" + ready.string() + "'; sleep 1; touch '" + released.string() + "'";
    ::execlp("flock", "flock", (dir / "mobile_app" / "registry.lock").c_str(), "-c", script.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto issued = ms::register_device(store, device("d1"));
  // A registration that waited can only return after the holder's script has ended, so "released"
  // must exist by now.
  EXPECT_TRUE(fs::exists(released)) << "registered while another process held the lock";
  ASSERT_TRUE(issued);
  int status = 0;
  ::waitpid(holder, &status, 0);

  // Both marks of the first round have to go, or the next wait would end before the second holder
  // has the lock.
  fs::remove(ready);
  fs::remove(released);
  const pid_t again = ::fork();
  ASSERT_GE(again, 0);
  if (again == 0) {
    const std::string script = "touch '" + ready.string() + "'; sleep 1; touch '" + released.string() + "'";
    ::execlp("flock", "flock", (dir / "mobile_app" / "registry.lock").c_str(), "-c", script.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ms::revoke_device(store, "d1"), true);
  EXPECT_TRUE(fs::exists(released)) << "revoked while another process held the lock";
  ::waitpid(again, &status, 0);
  // The lock file stays after use. If it were deleted, one process could lock the old file while
  // another locks a new one of the same name.
  EXPECT_TRUE(fs::exists(dir / "mobile_app" / "registry.lock"));
}

TEST_F(Registry, AFailingEntropySourceChangesNoFile) {
  ASSERT_TRUE(ms::register_device(store, device("d1")));
  const std::string devices_before = read_file(devices_file);
  const std::string tokens_before = read_file(tokens_file);
  quillmere::host::approval::set_entropy_source_for_test(&mobile_registry_failing_source);
  auto failed = ms::register_device(store, device("d2"));
  // The source is reset before the first assertion that can leave the test, because the override
  // would otherwise reach later tests in this process.
  quillmere::host::approval::set_entropy_source_for_test(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(devices_file), devices_before);
  EXPECT_EQ(read_file(tokens_file), tokens_before);
  EXPECT_FALSE(*ms::find_device(store, "d2"));
}

}  // namespace
