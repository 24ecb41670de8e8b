// `approval pair` and `approval devices`: the pairing material in text and
// JSON, the profile gate that runs before the mobile store is touched, the
// SPKI pin choices (explicit, probed from a live TLS endpoint, TOFU), and the
// device listing and revocation under the registry lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/provider.hpp"
#include "host/command_hint.hpp"
#include "host/identity/identity.hpp"
#include "host/profile/profile.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"
#include "tests/support/tls_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ms = quillmere::host::approval::mobile_store;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Pairs phones and manages paired devices through the real command line, then compares exit
// status, output and error text with the files the commands leave under mobile_app. SetUp seeds
// one pairable profile and two that must be refused, so a pairing test only varies the options.
// Text output cannot be parsed like the JSON form, so the text test reads the minted code back
// from pairing.json and rebuilds the expected lines from it. The device tests skip pairing: they
// write devices.json themselves and look at what listing and revoking make of it.
class ApprovalPair : public quillmere::test::ApprovalCliTest {
 protected:
  // Identities come before the profiles that name them. Only p1 can be paired: off is bound to the
  // disabled bob, and tpl is a template with no identity.
  void SetUp() override {
    ApprovalCliTest::SetUp();
    add_identity("alice", quillmere::host::identity::IdentityStatus::active);
    add_identity("bob", quillmere::host::identity::IdentityStatus::disabled);
    add_profile("p1", quillmere::host::profile::ProfileKind::instance, "alice");
    add_profile("off", quillmere::host::profile::ProfileKind::instance, "bob");
    add_profile("tpl", quillmere::host::profile::ProfileKind::template_, std::nullopt);
  }
  // A failed ASSERT in a void helper returns from the helper only, so the test itself goes on with
  // the failure recorded.
  void add_identity(const std::string& id, quillmere::host::identity::IdentityStatus status) const {
    auto ids = quillmere::host::identity::IdentityStore::open(config_dir());
    ASSERT_TRUE(ids);
    quillmere::host::identity::Identity person;
    person.status = status;
    ASSERT_TRUE(ids->create(id, person));
  }
  void add_profile(const std::string& id, quillmere::host::profile::ProfileKind kind,
                   std::optional<std::string> identity) const {
    auto store = quillmere::host::profile::ProfileStore::open(config_dir(), false);
    ASSERT_TRUE(store);
    quillmere::host::profile::Profile p;
    p.id = id;
    p.kind = kind;
    p.identity_id = std::move(identity);
    ASSERT_TRUE(store->save(id, p)) << id;
  }
  // Only builds the path. Nothing is created here, which lets a test check that the directory is
  // still absent.
  fs::path store_dir() const { return config_dir() / "mobile_app"; }
  // Reads the file afresh on each call, so the result is a snapshot of the codes stored so far.
  // Text that does not parse, or a missing codes key, throws and fails the test.
  json::array codes() const { return json::parse(read_file(store_dir() / "pairing.json")).at("codes").as_array(); }
};

// The query of a pairing link, decoded, in order.
std::vector<std::pair<std::string, std::string>> link_query(const std::string& link) {
  auto url = boost::urls::parse_uri(link);
  // An ASSERT cannot be used in a function that returns a value, so a bad link is recorded here
  // and an empty list goes back, which then fails the caller's comparison too.
  EXPECT_TRUE(url) << link;
  std::vector<std::pair<std::string, std::string>> out;
  if (!url) return out;
  for (auto p : url->params()) out.emplace_back(p.key, p.value);
  return out;
}

// Runs each bad profile with and without --json, because a refusal must be the same plain text on
// standard error in both forms.
TEST_F(ApprovalPair, RefusalsComeBeforeTheStoreIsOpened) {
  struct Case {
    std::string profile;
    std::string err;
  };
  // The first five fail the slug pattern, which allows one character plus up to 31 more: 33
  // letters are one too many, and a single blank is trimmed to nothing, so the message has an
  // empty name. The last three are valid slugs that fail on lookup, and " off " shows that
  // trimming comes first.
  const std::vector<Case> cases = {
      {"P1", "Invalid --profile P1. Expected slug [a-z0-9][a-z0-9-]{0,31}.\n"},
      {"-p1", "Invalid --profile -p1. Expected slug [a-z0-9][a-z0-9-]{0,31}.\n"},
      {"p_1", "Invalid --profile p_1. Expected slug [a-z0-9][a-z0-9-]{0,31}.\n"},
      {std::string(33, 'a'), "Invalid --profile " + std::string(33, 'a') + ". Expected slug [a-z0-9][a-z0-9-]{0,31}.\n"},
      {" ", "Invalid --profile . Expected slug [a-z0-9][a-z0-9-]{0,31}.\n"},
      {"ghost", "cannot pair to profile ghost: "},
      {"tpl", "cannot pair to profile tpl: profile tpl is a template"},
      {" off ", "cannot pair to profile off: profile off is bound to identity bob, which is disabled"},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      std::vector<std::string> words = {"pair", "--profile", c.profile};
      if (json) words.push_back("--json");
      auto r = approval(words);
      EXPECT_EQ(r.status, 2) << c.profile;
      // Only the start is compared, since the ghost case leaves open the reason that follows the
      // colon.
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Checked once after all sixteen runs: a single run that opened the store too early would have
  // left the directory behind.
  EXPECT_FALSE(fs::exists(store_dir()));
}

TEST_F(ApprovalPair, JsonCarriesTheCodeThePayloadAndTheLink) {
  auto r = approval({"pair", "--profile", "  p1\t", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // The first newline is also the last character, so the object is printed on one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  const json::object o = r.json().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Boost.JSON keeps the members of a parsed object in the order read, so this fixes the printed
  // order as well as the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "expires_at_unix", "host_instance", "pairing_code",
                                            "profile_id", "qr", "qr_json", "qr_url", "spki_mode", "spki_pin"}));
  const std::string code(o.at("pairing_code").as_string());
  // The alphabet leaves out I, O, 0 and 1, and regex_match demands exactly six characters.
  EXPECT_TRUE(std::regex_match(code, std::regex("[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{6}"))) << code;
  EXPECT_EQ(o.at("profile_id"), json::value("p1"));
  EXPECT_EQ(o.at("base_url"), json::value("http://127.0.0.1:8744"));
  EXPECT_EQ(o.at("spki_mode"), json::value("tofu"));
  // The printed object keeps the key with a null when there is no pin; the QR payload leaves the
  // key out.
  EXPECT_TRUE(o.at("spki_pin").is_null());
  EXPECT_EQ(o.at("host_instance"), json::value(quillmere::common::trim_unicode_ws(read_file(store_dir() / "host_instance"))));
  const std::int64_t exp = o.at("expires_at_unix").as_int64();

  // The stored record is the printed one.
  const json::array stored = codes();
  ASSERT_EQ(stored.size(), 1u);
  // Comparing the serialized text fixes the field order too, and shows that a code minted without
  // --admin has no role field.
  EXPECT_EQ(json::serialize(stored[0]), R"({"code":")" + code + R"(","profile_id":"p1","expires_at_unix":)" +
                                            std::to_string(exp) + R"(,"consumed":false})");

  // The payload text keeps its declared order; the object is the same payload.
  const std::string qr_json(o.at("qr_json").as_string());
  EXPECT_TRUE(qr_json.starts_with(R"({"v":1,"kind":"quillmere_pair","base_url":"http://127.0.0.1:8744","pairing_code":")"))
      << qr_json;
  // Object equality in Boost.JSON ignores member order, so this compares content only; the prefix
  // check above is what covers the order.
  EXPECT_EQ(json::parse(qr_json), o.at("qr"));
  EXPECT_EQ(o.at("qr").as_object().if_contains("spki_pin"), nullptr);

  // The link's query decodes to the payload's values.
  const std::string link(o.at("qr_url").as_string());
  EXPECT_TRUE(link.starts_with("quillmere://pair?v=1&host=http%3A%2F%2F127.0.0.1%3A8744&code=")) << link;
  const auto& qr = o.at("qr").as_object();
  // Comparing whole lists fixes the order and the number of parameters, so a pin parameter under
  // TOFU would fail here.
  EXPECT_EQ(link_query(link), (std::vector<std::pair<std::string, std::string>>{
                                  {"v", "1"},
                                  {"host", std::string(qr.at("base_url").as_string())},
                                  {"code", std::string(qr.at("pairing_code").as_string())},
                                  {"profile", std::string(qr.at("profile_id").as_string())},
                                  {"exp", std::string(qr.at("expires_at").as_string())},
                              }));
  // The payload gives the expiry as a UTC text with zero milliseconds, while expires_at_unix
  // beside it is a whole number.
  EXPECT_TRUE(std::regex_match(std::string(qr.at("expires_at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")));
}

// The two trailing slashes are dropped in the payload and the link, but the Base URL line and the
// suggested app-serve command repeat the URL as it was typed. The pin loses its surrounding blanks
// everywhere.
TEST_F(ApprovalPair, TextBlockAndTrailingSlashes) {
  auto r = approval({"pair", "--profile", "p1", "--base-url", "https://host.example:9443//", "--spki-pin", " PIN-x "});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newest code is the last in the file.
  const json::object code = codes().back().as_object();
  const std::string c(code.at("code").as_string());
  const std::int64_t exp = code.at("expires_at_unix").as_int64();
  ms::PairingCodeRecord record{c, "p1", exp, false, std::nullopt};
  const std::string qr = ms::pairing_qr_string(ms::pairing_qr_payload("https://host.example:9443", record, "PIN-x"));
  // The expected output below is made with the store's own builders, so a slash left in by them
  // would go unnoticed there. This literal check requires the closing quote right after the port.
  EXPECT_NE(qr.find(R"("base_url":"https://host.example:9443","pairing_code")"), std::string::npos) << qr;
  const std::string link = ms::pairing_link("https://host.example:9443", record, "PIN-x");
  EXPECT_TRUE(link.ends_with("&pin=PIN-x")) << link;
  // The host_instance file goes in untrimmed, unlike in the JSON test, so the output has to carry
  // its exact bytes.
  EXPECT_EQ(r.out, "Pairing code (profile p1): " + c + "\nExpires (unix): " + std::to_string(exp) +
                       "\nBase URL: https://host.example:9443//\nSPKI pin (embedded): PIN-x\nHost instance: " +
                       read_file(store_dir() / "host_instance") +
                       "\nQR JSON (scan with the iPhone app):\n" + qr + "\nQR URL: " + link +
                       "\nThen run: " +
                       quillmere::host::command_in(
                           config_dir(), "approval app-serve --bind 0.0.0.0 --public-base-url https://host.example:9443//") +
                       "\n  (LAN dogfood: 0.0.0.0 so iPhone can reach this Mac; HTTPS prod: keep 127.0.0.1 + "
                       "reverse-proxy)\nSet provider: " +
                       quillmere::host::command_in(config_dir(),
                                                   "approval edit --mode write_and_intense --provider mobile_app") +
                       "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ApprovalPair, AdminOnlyChangesTheStoredRole) {
  auto plain = approval({"pair", "--profile", "p1", "--json"});
  auto admin = approval({"pair", "--profile", "p1", "--json", "--admin"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(admin.status, 0);
  // Both codes stay in the file; only the second carries the role.
  const json::array stored = codes();
  // Minting appends: the first code stays, and stays first.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].as_object().if_contains("role"), nullptr);
  EXPECT_EQ(stored[1].at("role"), json::value("admin"));
  // The printed objects differ only in what the new code and time make differ.
  auto strip = [](json::object o) {
    // The qr, qr_json and qr_url values each embed the code and its expiry, so they differ between
    // any two runs.
    for (auto key : {"pairing_code", "expires_at_unix", "qr", "qr_json", "qr_url"}) o.erase(key);
    return o;
  };
  EXPECT_EQ(strip(plain.json().as_object()), strip(admin.json().as_object()));
  // strip() removed the payload from the comparison above. Equal member counts show that the admin
  // payload gained no extra field, so the phone is not told of the role.
  EXPECT_EQ(admin.json().at("qr").as_object().size(), plain.json().at("qr").as_object().size());
}

// An explicit pin that is not blank wins, then --auto-spki probes an https URL, and what is left
// is TOFU. A probe that fails only warns: all six cases must exit with 0.
TEST_F(ApprovalPair, PinChoices) {
  // Declared before the servers, so the directories are destroyed after the servers that use them.
  quillmere::test::TempDir tls_ec, tls_rsa;
  quillmere::test::TlsServer ec(tls_ec.path(), "ec -pkeyopt ec_paramgen_curve:P-256");
  quillmere::test::TlsServer rsa(tls_rsa.path(), "rsa:2048");
  const std::string ec_url = "https://127.0.0.1:" + std::to_string(ec.serve());
  const std::string rsa_url = "https://127.0.0.1:" + std::to_string(rsa.serve());
  // Stops the test if the helper gives an empty or cut-off pin, before the cases below use it as
  // the expected value.
  ASSERT_EQ(ec.expected_pin().size(), 43u);
  // No server is started on this port, so a probe of it has nothing to connect to.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(quillmere::test::free_loopback_port());
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> pin;
    bool warned;
  };
  // The RSA endpoint is reached but yields no pin and no warning. A pin of blanks counts as none,
  // so the probe still runs. With pin X the dead address brings no warning, while the same address
  // without a pin does.
  const std::vector<Case> cases = {
      {{"--auto-spki", "--base-url", ec_url}, ec.expected_pin(), false},
      {{"--auto-spki", "--base-url", rsa_url}, std::nullopt, false},
      {{"--auto-spki"}, std::nullopt, false},  // the default http URL is not contacted
      {{"--auto-spki", "--spki-pin", "  ", "--base-url", ec_url}, ec.expected_pin(), false},
      {{"--auto-spki", "--spki-pin", "X", "--base-url", nowhere}, "X", false},
      {{"--auto-spki", "--base-url", nowhere}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"pair", "--profile", "p1", "--json"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto r = approval(words);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto o = r.json().as_object();
    // Adds the printed object to the failures in the rest of this round, which tells which case
    // they belong to.
    SCOPED_TRACE(json::serialize(o));
    // A pin has to show up in the outer object, the payload and the link alike, with the mode
    // saying embedded.
    if (c.pin) {
      EXPECT_EQ(o.at("spki_pin"), json::value(*c.pin));
      EXPECT_EQ(o.at("qr").at("spki_pin"), json::value(*c.pin));
      EXPECT_EQ(o.at("spki_mode"), json::value("embedded"));
      EXPECT_TRUE(std::string(o.at("qr_url").as_string()).ends_with("&pin=" + *c.pin));
    } else {
      EXPECT_TRUE(o.at("spki_pin").is_null());
      EXPECT_EQ(o.at("spki_mode"), json::value("tofu"));
    }
    // The reason after "cannot reach" depends on the system, so any text on that line will do; the
    // rest of both lines is fixed.
    if (c.warned)
      EXPECT_TRUE(std::regex_match(r.err, std::regex("warning: --auto-spki probe failed for " + nowhere +
                                                     ": cannot reach [^\n]+\nContinuing with TOFU \\(no pin in QR\\)\\. "
                                                     "Pass --spki-pin to force a pin\\.\n")))
          << r.err;
    else
      EXPECT_EQ(r.err, "");
  }
}

TEST_F(ApprovalPair, MintingFailuresWriteNothing) {
  // Opening the store first gives the damaged file a directory to be written into.
  ASSERT_TRUE(ms::open(config_dir()));
  write_file(store_dir() / "pairing.json", "{\"codes\": [");
  auto malformed = approval({"pair", "--profile", "p1", "--json"});
  // A failed mint exits with 1, while a refused profile exits with 2.
  EXPECT_EQ(malformed.status, 1);
  EXPECT_TRUE(malformed.err.starts_with("mint pairing code: ")) << malformed.err;
  EXPECT_EQ(malformed.out, "");

  // With the damaged file still there, the next run could fail on it and never show the entropy
  // error.
  fs::remove(store_dir() / "pairing.json");
  // The replacement holds for the whole process, so it covers one run only and is taken back
  // before the checks; a later mint would otherwise fail as well.
  quillmere::host::approval::set_entropy_source_for_test([](unsigned char*, std::size_t) { return false; });
  auto no_entropy = approval({"pair", "--profile", "p1"});
  quillmere::host::approval::set_entropy_source_for_test(nullptr);
  EXPECT_EQ(no_entropy.status, 1);
  EXPECT_EQ(no_entropy.err, "mint pairing code: no entropy from the operating system\n");
  EXPECT_EQ(no_entropy.out, "");
  // Not even an empty list of codes may be left by a mint that failed.
  EXPECT_FALSE(fs::exists(store_dir() / "pairing.json"));
}

// ---- devices ---------------------------------------------------------------------------------------

class ApprovalDevices : public quillmere::test::ApprovalCliTest {
 protected:
  fs::path devices_file() const { return config_dir() / "mobile_app" / "devices.json"; }
  // No pairing has run in these tests, so the directory may have to be made first. A second call
  // replaces the earlier content.
  void write_devices(std::string_view body) const {
    fs::create_directories(config_dir() / "mobile_app");
    write_file(devices_file(), body);
  }
};

// One active device with a role and one revoked device without, so each optional field is seen
// both present and absent.
constexpr std::string_view kTwoDevices = R"({"devices":[
 {"device_id":"dev_a","profile_id":"p1","label":"Phone A","public_key_spki_b64":"AAAA","enclave_backed":true,
  "created_at":"unix:1700000000","role":"admin"},
 {"device_id":"dev_b","profile_id":"p2","label":"Phone B","public_key_spki_b64":"BBBB","enclave_backed":false,
  "created_at":"unix:1700000001","revoked_at":"2026-01-02T03:04:05Z"}]})";

// The order matters: the first two runs need a store without devices.json, the table needs the
// good file, and the damaged one comes last.
TEST_F(ApprovalDevices, Listing) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const std::string row_a = "dev_a  profile=p1  label=Phone A  enclave=true  revoked=-\n";
  const std::string row_b = "dev_b  profile=p2  label=Phone B  enclave=false  revoked=2026-01-02T03:04:05Z\n";
  // The JSON form is indented, keeps the stored key order and shows the role, which the text row
  // does not.
  const std::string json_a =
      "  {\n    \"device_id\": \"dev_a\",\n    \"profile_id\": \"p1\",\n    \"label\": \"Phone A\",\n"
      "    \"public_key_spki_b64\": \"AAAA\",\n    \"enclave_backed\": true,\n    \"created_at\": \"unix:1700000000\",\n"
      "    \"role\": \"admin\"\n  }";
  // The filter compares exactly and does not check the slug, so P1 is no error here and simply
  // matches nothing. An empty result is a sentence in text form but still an array in JSON.
  const std::vector<Case> with_file = {
      {{"devices", "list"}, row_a + row_b},
      {{"devices", "list", "--profile", "p2"}, row_b},
      {{"devices", "list", "--profile", "P1"}, "No paired mobile devices.\n"},
      {{"devices", "list", "--profile", "p1", "--json"}, "[\n" + json_a + "\n]\n"},
      {{"devices", "list", "--profile", "nobody", "--json"}, "[]\n"},
  };
  auto r = approval({"devices", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No paired mobile devices.\n");
  EXPECT_EQ(approval({"devices", "list", "--json"}).out, "[]\n");
  write_devices(kTwoDevices);
  for (const auto& c : with_file) {
    auto run = approval(c.words);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  auto all = approval({"devices", "list", "--json"}).json().as_array();
  ASSERT_EQ(all.size(), 2u);
  // An optional field that is not stored is left out, not printed as null.
  EXPECT_EQ(all[1].as_object().if_contains("push_token"), nullptr);

  // A number where the array belongs must be reported as an error, not shown as a store without
  // devices.
  write_devices("{\"devices\": 7}");
  auto bad = approval({"devices", "list"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_FALSE(bad.err.empty());
  EXPECT_EQ(bad.err.find("mobile_app store"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST_F(ApprovalDevices, RevokeKeepsTheFirstTimeAndWaitsForTheLock) {
  write_devices(kTwoDevices);
  auto unknown = approval({"devices", "revoke", "--device", "dev_z", "--json"});
  // An unknown device is an error with plain text on standard error, even under --json.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Unknown device dev_z\n");
  EXPECT_EQ(unknown.out, "");

  // A holder of the registry lock makes the revocation wait for it.
  const int lock = ::open((config_dir() / "mobile_app" / "registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // A flock lock belongs to the open file description, so it also blocks the command's own opening
  // of the file, although both run in this process.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // launch::async forces a separate thread; a deferred call would start only at get().
  auto pending = std::async(std::launch::async, [&] { return approval({"devices", "revoke", "--device", "dev_a", "--json"}); });
  // Must stay an EXPECT: an ASSERT would return with the lock held, and the future's destructor
  // would then wait for a thread that waits for that lock.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::flock(lock, LOCK_UN);
  ::close(lock);
  auto first = pending.get();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "{\"device_id\":\"dev_a\",\"status\":\"revoked\"}\n");
  auto devices = json::parse(read_file(devices_file())).at("devices").as_array();
  // Kept to compare with the file after the second revocation.
  const json::value when = devices[0].at("revoked_at");
  ASSERT_TRUE(when.is_string());

  // Moves the clock on by more than a second, so a time written again in whole seconds would
  // differ from the first one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Revoking twice succeeds with the usual words, and only the file shows that nothing changed.
  auto again = approval({"devices", "revoke", "--device", "dev_a"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Revoked dev_a\n");
  EXPECT_EQ(json::parse(read_file(devices_file())).at("devices").at(0).at("revoked_at"), when);
  // The other device keeps its own revocation time when the file is rewritten.
  EXPECT_EQ(json::parse(read_file(devices_file())).at("devices").at(1).at("revoked_at"),
            json::value("2026-01-02T03:04:05Z"));
}

}  // namespace
