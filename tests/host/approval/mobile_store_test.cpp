// The mobile approval store's read side: opening and its sweeps, pending
// envelopes, stored verdicts, reject notes, the device registry, the
// timestamp reader and the ES256 verifier.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "tests/support/phone.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
using quillmere::test::Phone;
using quillmere::test::TempDir;
using quillmere::test::read_file;
using quillmere::test::write_file;

void set_age(const fs::path& p, long seconds) {
  const std::string cmd = "touch -d '@" + std::to_string(std::time(nullptr) - seconds) + "' '" + p.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

ms::PendingEnvelope envelope(std::string id, std::int64_t expires_at) {
  ms::PendingEnvelope e;
  e.request_id = std::move(id);
  e.profile_id = "p1";
  e.host_instance = "hst_X";
  e.created_at = "2026-01-31T08:05:09.000Z";
  e.payload.nonce = std::string(32, 'a');
  e.payload.plugin = "psa";
  e.payload.action = "close_ticket";
  e.payload.risk_class = "WRITE";
  e.payload.summary = "s";
  e.payload.params_preview = "{}";
  e.payload.params_hash = std::string(64, '0');
  e.payload.expires_at = expires_at;
  e.payload_hash = std::string(64, 'b');
  return e;
}

TEST(MobileStore, OpenCreatesLayoutAndKeepsHostInstance) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(quillmere::test::mode_of(dir / "mobile_app"), 0700u);
  for (const char* sub : {"pending", "verdicts", "rejects"}) EXPECT_TRUE(fs::is_directory(dir / "mobile_app" / sub));
  EXPECT_EQ(store->host_instance.size(), 20u);
  EXPECT_TRUE(store->host_instance.starts_with("hst_"));
  EXPECT_EQ(store->host_instance.find_first_not_of("hst_0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  auto again = ms::open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host_instance, store->host_instance);

  write_file(dir / "mobile_app" / "host_instance", "hst_ABC\n");
  EXPECT_EQ(ms::open(dir.path())->host_instance, "hst_ABC");
  write_file(dir / "mobile_app" / "host_instance", "  \n");
  EXPECT_EQ(ms::open(dir.path())->host_instance, "");
  EXPECT_EQ(read_file(dir / "mobile_app" / "host_instance"), "  \n");
}

TEST(MobileStore, SweepsOldRejectNotesAndLongExpiredRequests) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  const fs::path rejects = dir / "mobile_app" / "rejects";
  write_file(rejects / "kept.json", "{}");
  set_age(rejects / "kept.json", 3590);
  write_file(rejects / "old.json", "{}");
  set_age(rejects / "old.json", 3700);
  write_file(rejects / "other.txt", "{}");
  set_age(rejects / "other.txt", 99999);

  const auto now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
  ASSERT_TRUE(ms::write_pending_request(*store, envelope("gone", now - 3700)));
  ASSERT_TRUE(ms::write_pending_request(*store, envelope("stays", now - 3500)));
  ASSERT_TRUE(ms::write_pending_request(*store, envelope("never", 0)));
  write_file(dir / "mobile_app" / "pending" / "junk.json", "{\"x\":1}");

  ASSERT_TRUE(ms::open(dir.path()));
  EXPECT_TRUE(fs::exists(rejects / "kept.json"));
  EXPECT_FALSE(fs::exists(rejects / "old.json"));
  EXPECT_TRUE(fs::exists(rejects / "other.txt"));
  const fs::path pending = dir / "mobile_app" / "pending";
  EXPECT_FALSE(fs::exists(pending / "gone.json"));
  EXPECT_TRUE(fs::exists(pending / "stays.json"));
  EXPECT_TRUE(fs::exists(pending / "never.json"));
  EXPECT_TRUE(fs::exists(pending / "junk.json"));
}

TEST(MobileStore, PendingEnvelopeRoundTripAndReadingRules) {
  auto e = envelope("apr_1", 100);
  const std::string text = ms::pending_envelope_text(e);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 2,\n  \"request_id\": \"apr_1\""));
  EXPECT_EQ(text.find("ceremony_nonce"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = ms::parse_pending_envelope(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);

  std::string with_null = text;
  with_null.insert(with_null.rfind('}'), ",\"ceremony_nonce\": null");
  auto nulled = ms::parse_pending_envelope(with_null);
  ASSERT_TRUE(nulled) << nulled.error().text();
  EXPECT_FALSE(nulled->ceremony_nonce);

  std::string extra = text;
  extra.insert(extra.rfind('}'), ",\"x\": 1");
  auto refused = ms::parse_pending_envelope(extra);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("unknown field `x`"), std::string::npos);
}

TEST(MobileStore, VerdictsAndRejectNotes) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  auto none = ms::read_verdict(*store, "apr_1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const fs::path v = dir / "mobile_app" / "verdicts" / "apr_1.json";
  write_file(v, R"({"frame":{"nonce":"n","payload_hash":"h","decision":"approved","x":1},"verdict_id":"v",
                   "device_id":"d","extra":true})");
  auto read = ms::read_verdict(*store, "apr_1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->frame.nonce, "n");
  EXPECT_EQ((*read)->payload_canonical, "");
  EXPECT_EQ((*read)->record_format_version, 0u);
  write_file(v, R"({"frame":{"nonce":"n","payload_hash":"h","decision":"maybe"},"verdict_id":"v","device_id":"d"})");
  EXPECT_FALSE(ms::read_verdict(*store, "apr_1"));

  EXPECT_FALSE(*ms::read_reject_note(*store, "apr_2"));
  Phone::reject(dir.path(), "apr_2", "binding_mismatch", "nonce differs");
  auto note = ms::read_reject_note(*store, "apr_2");
  ASSERT_TRUE(note && *note);
  EXPECT_EQ((*note)->error_class, "binding_mismatch");
  write_file(dir / "mobile_app" / "rejects" / "apr_3.json",
             R"({"schema_version":1,"request_id":"r","device_id":"d","error_class":"c","detail":"x"})");
  auto bad = ms::read_reject_note(*store, "apr_3");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("missing field `at`"), std::string::npos);

  EXPECT_TRUE(ms::reject_note_path(*store, std::string(128, 'a')));
  for (std::string id : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                         std::string("\xc3\xa9")})
    EXPECT_FALSE(ms::reject_note_path(*store, id)) << id;
  ms::remove_reject_note(*store, "apr_2");
  EXPECT_FALSE(fs::exists(dir / "mobile_app" / "rejects" / "apr_2.json"));
}

TEST(MobileStore, DeviceRegistry) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(ms::load_devices(*store)->empty());
  const fs::path f = dir / "mobile_app" / "devices.json";
  write_file(f, "");
  EXPECT_TRUE(ms::load_devices(*store)->empty());
  for (const char* bad : {"\n", "{}", R"({"devices":[{"device_id":"d","profile_id":"p","label":"l",
      "public_key_spki_b64":"k","created_at":"c"}]})"}) {
    write_file(f, bad);
    EXPECT_FALSE(ms::load_devices(*store)) << bad;
  }
  write_file(f, R"({"devices":[{"device_id":"d1","profile_id":"p","label":"l","public_key_spki_b64":"k",
      "enclave_backed":true,"created_at":"c","revoked_at":null,"future":1}],"other":2})");
  auto found = ms::find_device(*store, "d1");
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->revoked_at);
  EXPECT_FALSE(*ms::find_device(*store, "d2"));
}

TEST(MobileStore, ParseUtcTimestamp) {
  EXPECT_EQ(ms::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(ms::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(ms::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(ms::parse_utc_timestamp("1970-01-02T00:00:01.000Z"), 86401);
  EXPECT_EQ(ms::parse_utc_timestamp("1970-01-02T00:00:01"), 86401);
  EXPECT_FALSE(ms::parse_utc_timestamp("2026-13-01T00:00:00Z"));
  EXPECT_FALSE(ms::parse_utc_timestamp("2026-01-31 08:05:09"));
  EXPECT_FALSE(ms::parse_utc_timestamp("2026-01-31T08:05"));
}

TEST(MobileStore, VerifyEs256) {
  Phone phone;
  const std::string msg = "the signed bytes";
  const std::string sig = phone.sign(msg);
  const std::string der = phone.spki_der();
  const std::string std_padded = phone.spki_b64();
  std::string std_unpadded = std_padded;
  while (std_unpadded.back() == '=') std_unpadded.pop_back();
  const std::string url_unpadded = ms::base64url_encode(der);
  std::string url_padded = url_unpadded;
  while (url_padded.size() % 4) url_padded += '=';
  for (const auto& key : {std_padded, std_unpadded, url_unpadded, url_padded, std_padded + "\n", "  " + std_padded})
    EXPECT_TRUE(ms::verify_es256(key, msg, sig)) << key;
  // A bare uncompressed point is a key too.
  EXPECT_TRUE(ms::verify_es256(ms::base64url_encode(der.substr(der.size() - 65)), msg, sig));

  EXPECT_FALSE(ms::verify_es256(std_padded.substr(0, 20) + "\n" + std_padded.substr(20), msg, sig));
  EXPECT_FALSE(ms::verify_es256(std_padded, msg + "x", sig));
  EXPECT_FALSE(ms::verify_es256(ms::base64url_encode(der.substr(0, 64)), msg, sig));
  // The same 64 bytes padded or in the standard alphabet are refused.
  auto raw = ms::base64_decode_strict(sig, true, false);
  ASSERT_TRUE(raw);
  std::string padded = sig;
  while (padded.size() % 4) padded += '=';
  EXPECT_FALSE(ms::verify_es256(std_padded, msg, padded));
  std::string std_sig = sig;
  for (char& c : std_sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  if (std_sig != sig) {
    EXPECT_FALSE(ms::verify_es256(std_padded, msg, std_sig));
  }
  EXPECT_FALSE(ms::verify_es256(std_padded, msg, ""));
}

}  // namespace
