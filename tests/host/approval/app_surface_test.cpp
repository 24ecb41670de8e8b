// Device signatures and verdict verification against an independent signer
// (the Node phone): the key and signature forms the verifier accepts and
// refuses, and the sixteen checks of a verdict in their order, each case with
// its exact status, class and message.
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/contract.hpp"
#include "host/approval/grant_sig.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "tests/support/node_phone.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
namespace app = quillmere::host::approval::app_surface;
namespace json = boost::json;
namespace phone = quillmere::test::node_phone;
using quillmere::host::approval::Decision;
using quillmere::test::TempDir;

// Copies a string member out of one of the signer's JSON replies. A missing member, or one that is
// not a string, throws, so a changed reply shape stops the test instead of passing an empty string
// on to a verifier that would refuse it anyway.
std::string app_surface_str(const json::object& o, std::string_view k) { return std::string(o.at(k).as_string()); }

// One key, message and signature serve the whole test, and each check varies a single input, so a
// wrong answer points at the form of that input. The message holds a non-ASCII character, so both
// sides have to agree on its UTF-8 bytes.
TEST(DeviceSignatures, KeyAndSignatureForms) {
  const auto key = phone::keygen();
  const std::string msg = "quillmere device message \xe2\x9c\x93";
  const std::string sig = phone::sign(key, msg);
  // An ES256 signature is two 32-byte numbers. Those 64 bytes make 512 bits, which at six bits a
  // character need 86 characters of base64url without padding.
  ASSERT_EQ(sig.size(), 86u);
  // The same key is offered in five encodings against one signature, so a refusal here can only
  // come from how the key text is read. The form's name is printed on failure.
  for (const char* form : {"spki_b64", "spki_b64_unpadded", "spki_b64url", "spki_b64url_padded", "point_b64"})
    EXPECT_TRUE(ms::verify_es256(app_surface_str(key, form), msg, sig)) << form;
  const std::string spki = app_surface_str(key, "spki_b64");
  // White space around the key and around the signature is dropped before decoding. White space
  // inside the key is another matter and is refused further down.
  EXPECT_TRUE(ms::verify_es256(spki + "\n", msg, sig));
  EXPECT_TRUE(ms::verify_es256("  " + spki + "\t", msg, "\n" + sig + " "));

  EXPECT_FALSE(ms::verify_es256(spki, msg + "!", sig));
  // The break falls after 40 characters, a multiple of four, so each part is whole base64 groups.
  // The key is refused all the same, because only the ends are trimmed.
  EXPECT_FALSE(ms::verify_es256(spki.substr(0, 40) + "\n" + spki.substr(40), msg, sig)) << "key broken into lines";
  // Keys of 64 bytes or fewer, and one without a 0x04 early enough.
  const auto der = *ms::base64_decode_strict(spki, false, true);
  // An uncompressed P-256 key ends in 0x04 followed by the two 32-byte coordinates. The last 64
  // bytes are therefore the right coordinates with the marker cut off, and they must not pass as a
  // key.
  EXPECT_FALSE(ms::verify_es256(ms::base64url_encode(der.substr(der.size() - 64)), msg, sig));
  // 91 bytes is the full length of a P-256 key in SPKI form, so this text has a plausible length
  // and fails for its content.
  EXPECT_FALSE(ms::verify_es256(ms::base64url_encode(std::string(91, '\x05')), msg, sig));
  // The same 64 bytes padded or in the standard alphabet, and a DER signature.
  EXPECT_FALSE(ms::verify_es256(spki, msg, sig + "=="));
  const auto raw = *ms::base64_decode_strict(sig, true, false);
  std::string std_alpha;
  for (char c : sig) std_alpha += c == '-' ? '+' : c == '_' ? '/' : c;
  // Signatures differ from run to run. One that happens to hold neither '-' nor '_' reads the same
  // in both alphabets and would rightly verify, so the refusal is only expected when the
  // translation changed something.
  if (std_alpha != sig) {
    EXPECT_FALSE(ms::verify_es256(spki, msg, std_alpha));
  }
  // Encoding the decoded bytes again must give the signer's own text, which shows that the
  // signature came in the one form the verifier takes: the URL alphabet without padding.
  const std::string with_slash = ms::base64url_encode(raw);
  EXPECT_EQ(with_slash, sig);
  // The key and message are the right ones, but DER wraps the two numbers in a structure of
  // varying length in place of the fixed 64 bytes.
  auto der_sig = phone::run("sign", json::object{{"key", key}, {"message", msg}, {"der", true}});
  EXPECT_FALSE(ms::verify_es256(spki, msg, der_sig.at("signature").as_string()));
  EXPECT_FALSE(ms::verify_es256(spki, msg, ""));
  // Another curve never verifies.
  const auto p384 = phone::keygen("P-384");
  // The P-384 key has signed this very message itself, so the pair belongs together and the
  // refusal is due to the curve.
  EXPECT_FALSE(ms::verify_es256(app_surface_str(p384, "spki_b64"), msg, phone::sign(p384, msg)));
  // Another key's signature does not verify.
  const auto other = phone::keygen();
  EXPECT_FALSE(ms::verify_es256(spki, msg, phone::sign(other, msg)));
}

// Builds one grant twice, as the host's record and as JSON for the Node signer, and requires both
// sides to derive the same signing payload before any signature is checked. If the payloads drift
// apart, the first comparison shows the difference as text, where a failed signature would only
// say no.
TEST(DeviceSignatures, SessionGrantsGoThroughTheSameVerifier) {
  const auto key = phone::keygen();
  quillmere::host::approval::GrantRecord g;
  g.grant_id = "g-1";
  // The second tool name contains quotation marks, so the two sides must also escape strings
  // alike.
  g.tools = {"psa:close_ticket", "psa:reply \"quoted\""};
  g.count_cap = 5;
  g.profile_id = "p1";
  g.scope_plugin = "psa";
  g.scope_target_prefix = "*";
  g.device_id = "dev-1";
  g.host_instance = "hst_1";
  g.created_at = "2026-01-31T08:05:09.000Z";
  // These members must mirror the record above under the signer's names: count_cap goes out as
  // max_calls, and the expiry that the record never sets goes out as null. A field changed in one
  // place has to be changed in the other.
  json::object fields{{"grant_id", g.grant_id},     {"tools", json::array{g.tools[0], g.tools[1]}},
                      {"max_calls", 5},             {"expires_at", nullptr},
                      {"profile_id", g.profile_id}, {"scope_plugin", g.scope_plugin},
                      {"scope_target_prefix", "*"}, {"device_id", g.device_id},
                      {"host_instance", g.host_instance}, {"created_at", g.created_at}};
  auto signed_grant = phone::run("sign-grant", json::object{{"key", key}, {"grant", fields}}).as_object();
  EXPECT_EQ(app_surface_str(signed_grant, "payload"), quillmere::host::approval::grant_sig::grant_signing_payload(g));
  // The signing device stands second, behind a device with an unrelated key, so the verifier has
  // to get past the first entry to succeed.
  const std::vector<quillmere::host::approval::DeviceKey> keys{{"dev-0", app_surface_str(phone::keygen(), "spki_b64")},
                                                              {"dev-1", app_surface_str(key, "spki_b64")}};
  EXPECT_TRUE(quillmere::host::approval::grant_sig::verify_grant(keys, g, app_surface_str(signed_grant, "signature")));
  // The cap is part of the signed payload, so raising it from 5 to 6 after signing must make the
  // same signature fail.
  g.count_cap = 6;
  EXPECT_FALSE(quillmere::host::approval::grant_sig::verify_grant(keys, g, app_surface_str(signed_grant, "signature")));
}

// Pins the exact text a phone signs for a verdict: members in alphabetical order, no white space,
// and an unset reason written as null. A change to this text would invalidate the signatures of
// phones that still build the old one.
TEST(DeviceSignatures, SigningBytesOfAVerdict) {
  app::DeviceVerdictWire v;
  v.schema_version = 2;
  v.verdict_id = "ver-1";
  v.request_id = "apr_1";
  v.decision = "approve";
  v.device_id = "dev-1";
  v.profile_id = "p1";
  v.host_instance = "hst_1";
  v.nonce = "n";
  v.payload_hash = "h";
  v.decided_at = "2026-01-31T08:05:09Z";
  v.signature = "sig";
  v.signature_alg = "ES256";
  const std::string plain = app::verdict_signing_object(v);
  EXPECT_EQ(plain,
            R"({"decided_at":"2026-01-31T08:05:09Z","decision":"approve","device_id":"dev-1","host_instance":"hst_1",)"
            R"("nonce":"n","payload_hash":"h","profile_id":"p1","reason":null,"request_id":"apr_1",)"
            R"("schema_version":2,"verdict_id":"ver-1"})");
  // The signature and its algorithm cannot be part of what is signed, so changing both must leave
  // the text as it was.
  auto other = v;
  other.signature = "other";
  other.signature_alg = "none";
  EXPECT_EQ(app::verdict_signing_object(other), plain);
  // The schema version is covered by the signature, so a different version gives a different text.
  other = v;
  other.schema_version = 3;
  EXPECT_NE(app::verdict_signing_object(other), plain);
}

// The parser is strict: a member it does not know, a repeated member and a missing one each refuse
// the whole body. Every variant is cut from one good body, so the edit is the only possible cause.
TEST(DeviceSignatures, ParsingTheVerdictBody) {
  const std::string good =
      R"({"schema_version":2,"verdict_id":"v","request_id":"r","decision":"approve","device_id":"d","profile_id":"p",)"
      R"("host_instance":"h","nonce":"n","payload_hash":"x","decided_at":"t","reason":null,"signature":"s",)"
      R"("signature_alg":"ES256"})";
  auto parsed = app::parse_device_verdict(good);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A null reason is read as no reason, not as an empty one.
  EXPECT_FALSE(parsed->reason);
  std::string unknown = good;
  // Position 1 is just behind the opening brace, so the added member comes first and the rest of
  // the body stays complete and valid.
  unknown.insert(1, R"("extra":1,)");
  auto refused = app::parse_device_verdict(unknown);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "unknown field `extra`, expected one of `schema_version`, `verdict_id`, `request_id`, `decision`, `device_id`, "
      "`profile_id`, `host_instance`, `nonce`, `payload_hash`, `decided_at`, `reason`, `signature`, `signature_alg`"));
  std::string twice = good;
  // The second nonce has the same value as the first, and the body is still refused: the
  // repetition counts, not a contradiction.
  twice.insert(1, R"("nonce":"n",)");
  EXPECT_FALSE(app::parse_device_verdict(twice));
  std::string no_sig = good;
  // 16 is the length of the member with its comma: 11 characters for the quoted name, one colon,
  // three for the quoted value and one comma. A different sample value needs a different count.
  no_sig.replace(no_sig.find(R"("signature":"s",)"), 16, "");
  EXPECT_TRUE(app::parse_device_verdict(no_sig).error().text().starts_with("missing field `signature`"));
}

// A store with devices and pending requests, and a case table of verdicts
// signed by the Node phone in one run.
class Verification : public ::testing::Test {
 protected:
  // Fills a fresh store for each test. Device and request records differ only in what the checks
  // look at, so a case can reach one particular refusal by naming another device or request.
  void SetUp() override {
    store = *ms::open(dir.path());
    key = phone::keygen();
    other_key = phone::keygen();
    // All devices get the same public key. Refusals for a revoked device or a foreign profile
    // therefore come from the record and never from a signature that fails to match.
    const auto dev = [&](std::string id, std::string profile, bool revoked) {
      ms::DeviceRecord d;
      d.device_id = std::move(id);
      d.profile_id = std::move(profile);
      d.label = "Phone";
      d.public_key_spki_b64 = app_surface_str(key, "spki_b64");
      d.created_at = "unix:1";
      if (revoked) d.revoked_at = "2026-01-01T00:00:00.000Z";
      return d;
    };
    ASSERT_TRUE(ms::save_devices(store, {dev("dev-1", "p1", false), dev("dev-rev", "p1", true),
                                         dev("dev-p2", "p2", false)}));
    now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
    add("apr_ok", "p1", "pending", now + 600);
    add("apr_ok2", "p1", "pending", now + 600);
    // An expiry of 0 means that the request does not expire; an accepted case in the table relies
    // on this.
    add("apr_zero", "p1", "pending", 0);
    add("apr_decided", "p1", "decided", now + 600);
    // The expiry is the second just read from the clock. It has been reached already, and time
    // passing during the test only moves it further back, so the case does not depend on timing.
    add("apr_expired", "p1", "pending", now);
    add("apr_p2", "p2", "pending", now + 600);
  }

  // Writes a request straight into the store, with any status and expiry, so that states such as
  // decided can be set up without going through a verdict. The nonce is derived from the id, which
  // lets verdict() name the matching one without reading the record.
  void add(std::string id, std::string profile, std::string status, std::int64_t expires_at) {
    ms::PendingEnvelope e;
    e.request_id = std::move(id);
    e.profile_id = std::move(profile);
    e.status = std::move(status);
    e.host_instance = store.host_instance;
    e.created_at = "2026-01-31T08:05:09.000Z";
    e.payload.nonce = "nonce-" + e.request_id;
    e.payload.plugin = "psa";
    e.payload.action = "close_ticket";
    e.payload.risk_class = "WRITE";
    e.payload.summary = "s";
    e.payload.params_preview = "{}";
    e.payload.params_hash = std::string(64, '0');
    e.payload.expires_at = expires_at;
    // The hash covers the payload, so it has to be computed after the last payload field is set. A
    // field filled in below this line would leave the record with a hash that does not fit it.
    e.payload_hash = quillmere::host::approval::payload::payload_hash(e.payload);
    ASSERT_TRUE(ms::write_pending_request(store, e));
  }

  // Gives an unsigned verdict that fits the request of that id for dev-1 and p1. Tests change
  // members on the copy and sign afterwards, so the signature covers the faulty values too and the
  // intended check is the one that answers.
  json::object verdict(std::string request_id = "apr_ok") {
    return json::object{{"schema_version", 2},
                        {"verdict_id", "ver-" + request_id},
                        {"request_id", request_id},
                        {"decision", "approved"},
                        {"device_id", "dev-1"},
                        {"profile_id", "p1"},
                        {"host_instance", store.host_instance},
                        {"nonce", "nonce-" + request_id},
                        {"payload_hash", pending_hash(request_id)},
                        {"decided_at", "2026-01-31T08:06:00Z"}};
  }

  // A request that cannot be read gets a filler hash of 64 characters, so the verdict is still
  // well formed and the lookup of the request, not the parser, does the refusing.
  std::string pending_hash(const std::string& id) {
    auto e = ms::read_pending(store, id);
    return e && *e ? (*e)->payload_hash : std::string(64, 'c');
  }

  TempDir dir;
  ms::MobileStore store;
  // Only key is registered with the devices; other_key makes signatures that are sound in
  // themselves but belong to no device in the store.
  json::object key, other_key;
  std::int64_t now = 0;
};

// Each case should be stopped by exactly one check and give that check's answer. All verdicts are
// signed in a single run of the Node phone, then parsed and verified one by one.
TEST_F(Verification, TheChecksInTheirOrder) {
  struct Case {
    std::string name;
    json::object verdict;
    std::string caller_device = "dev-1";
    std::string caller_profile = "p1";
    int status = 0;  // 0: accepted
    std::string error_class;
    std::string message;
  };
  // The composed letter would be the two bytes C3 A9. This form looks the same on screen but has
  // other bytes, which is why signed fields in it are refused.
  const std::string nfd_e = "e\xcc\x81";  // e + combining acute
  std::string reason500, reason501;
  // 500 letters come to 1000 bytes, so a cap counted in bytes would refuse this reason. With one
  // more character it is 501 scalars and over the cap.
  for (int i = 0; i < 500; ++i) reason500 += "\xc3\xa9";  // é, two bytes each
  reason501 = reason500 + "x";
  // Takes the verdict by value and adds or replaces members, so one case's changes never reach
  // another.
  const auto with = [](json::object v, const json::object& changes) {
    for (const auto& [k, val] : changes) v[k] = val;
    return v;
  };
  const std::string unsupported =
      " is unsupported; this host supports contract version 2. Update the iPhone app (TestFlight) or switch provider "
      "to os_biometric.";
  // The order of the cases is mostly the order of the checks. The first has a wrong version,
  // device and request at once and must be answered for the version; an unknown decision word that
  // is also badly signed must be answered for the signature. The last three cases must stay last,
  // because the code below picks them by their distance from the end. The members _key and _der
  // are instructions to the signer, not part of a verdict.
  std::vector<Case> cases{
      {"version 1 (with other faults too)",
       with(verdict(), json::object{{"schema_version", 1}, {"device_id", "x"}, {"request_id", "nope"}}), "dev-1", "p1", 422,
       "contract_version_unsupported", "verdict schema_version 1" + unsupported},
      {"version 3", with(verdict(), json::object{{"schema_version", 3}}), "dev-1", "p1", 422, "contract_version_unsupported",
       "verdict schema_version 3" + unsupported},
      {"device not the token's", with(verdict(), json::object{{"device_id", "dev-2"}}), "dev-1", "p1", 403, "unauthorized",
       "device_id does not match token"},
      {"profile not the token's", with(verdict(), json::object{{"profile_id", "p2"}}), "dev-1", "p1", 403, "wrong_profile",
       "profile_id does not match token"},
      {"other host", with(verdict(), json::object{{"host_instance", "hst_OTHER"}}), "dev-1", "p1", 422, "binding_mismatch",
       "host_instance mismatch"},
      {"lower-case algorithm", with(verdict(), json::object{{"signature_alg", "es256"}}), "dev-1", "p1", 422, "signature_invalid",
       "only ES256 accepted"},
      {"unknown device", with(verdict(), json::object{{"device_id", "dev-x"}}), "dev-x", "p1", 403, "device_revoked",
       "device unknown"},
      {"revoked device", with(verdict(), json::object{{"device_id", "dev-rev"}}), "dev-rev", "p1", 403, "device_revoked",
       "device revoked"},
      {"device of another profile", with(verdict(), json::object{{"device_id", "dev-p2"}}), "dev-p2", "p1", 403, "wrong_profile",
       "device profile mismatch"},
      {"no such request", verdict("apr_none"), "dev-1", "p1", 404, "not_found", "request not found or expired"},
      {"request id walking out", verdict("../pending/apr_ok"), "dev-1", "p1", 404, "not_found",
       "request not found or expired"},
      {"request of another profile", verdict("apr_p2"), "dev-1", "p1", 403, "wrong_profile",
       "request profile mismatch"},
      {"decided request", verdict("apr_decided"), "dev-1", "p1", 409, "conflict", "request already decided"},
      {"expiry is this second", verdict("apr_expired"), "dev-1", "p1", 410, "expired",
       "request expired before the verdict arrived"},
      {"nonce differs", with(verdict(), json::object{{"nonce", "other"}}), "dev-1", "p1", 422, "binding_mismatch",
       "nonce/payload_hash does not match pending request"},
      {"payload hash differs", with(verdict(), json::object{{"payload_hash", std::string(64, 'f')}}), "dev-1", "p1", 422,
       "binding_mismatch", "nonce/payload_hash does not match pending request"},
      {"decomposed decided_at", with(verdict(), json::object{{"decided_at", "2026 " + nfd_e}}), "dev-1", "p1", 422,
       "bad_request", "signed field 'decided_at' is not NFC-normalized"},
      {"decomposed verdict_id", with(verdict(), json::object{{"verdict_id", "v" + nfd_e}}), "dev-1", "p1", 422, "bad_request",
       "signed field 'verdict_id' is not NFC-normalized"},
      {"decomposed reason", with(verdict(), json::object{{"reason", "caf" + nfd_e}}), "dev-1", "p1", 422, "bad_request",
       "signed field 'reason' is not NFC-normalized"},
      {"reason of 501 scalars", with(verdict(), json::object{{"reason", reason501}}), "dev-1", "p1", 422, "bad_request",
       "reason field rejected: reason is 501 Unicode scalars, over the 500 cap"},
      {"signed by another key", with(verdict(), json::object{{"_key", other_key}}), "dev-1", "p1", 422, "signature_invalid",
       "ES256 verification failed"},
      {"DER signature", with(verdict(), json::object{{"_der", true}}), "dev-1", "p1", 422, "signature_invalid",
       "ES256 verification failed"},
      {"unknown word, badly signed", with(verdict(), json::object{{"decision", "maybe"}, {"_key", other_key}}), "dev-1", "p1",
       422, "signature_invalid", "ES256 verification failed"},
      {"unknown word, well signed", with(verdict(), json::object{{"decision", "maybe"}}), "dev-1", "p1", 400, "bad_request",
       "decision must be approved|denied"},
      {"approve", with(verdict(), json::object{{"decision", "approve"}}), "dev-1", "p1", 0, "", ""},
      {"deny with a reason of 500 scalars", with(verdict(), json::object{{"decision", "deny"}, {"reason", "  " + reason500 + " "}}),
       "dev-1", "p1", 0, "", ""},
      {"white-space reason, no expiry", with(verdict("apr_zero"), json::object{{"reason", " \t "}}), "dev-1", "p1", 0, "", ""},
  };
  json::array unsigned_list;
  for (const auto& c : cases) unsigned_list.push_back(c.verdict);
  auto signed_list =
      phone::run("sign-verdicts", json::object{{"key", key}, {"verdicts", unsigned_list}}).as_array();
  // Verdicts and cases are paired by index from here on, so a list of another length would blame
  // the wrong cases.
  ASSERT_EQ(signed_list.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Goes through text and the real parser, so each verdict arrives in the way a request body
    // would.
    auto wire = app::parse_device_verdict(json::serialize(signed_list[i]));
    ASSERT_TRUE(wire) << c.name << ": " << wire.error().text();
    ms::TokenRecord caller{std::string(64, 'a'), c.caller_device, c.caller_profile, now + 1000};
    auto result = app::verify_device_verdict(store, caller, *wire);
    if (c.status == 0) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // Compares status, class and message together; a refusal by a neighbouring check with the same
    // status still fails the case.
    EXPECT_EQ(result.error(), (app::Reject{static_cast<std::uint16_t>(c.status), c.error_class, c.message})) << c.name;
  }

  // What an accepted verdict carries: the decision read from its word, the
  // normalised reason in frame and attestation, the word as signed.
  const auto accepted = [&](std::size_t i) {
    auto wire = *app::parse_device_verdict(json::serialize(signed_list[i]));
    return *app::verify_device_verdict(store, {std::string(64, 'a'), "dev-1", "p1", now + 1000}, wire);
  };
  const auto approve = accepted(cases.size() - 3);
  // The frame holds the decision as a value of its own, while the attestation keeps the word
  // "approve", since the signature was made over that word.
  EXPECT_EQ(approve.frame.decision, Decision::approved);
  EXPECT_EQ(approve.attestation.decision, "approve");
  EXPECT_EQ(approve.attestation.schema_version, 2u);
  EXPECT_EQ(approve.frame.nonce, "nonce-apr_ok");
  EXPECT_EQ(approve.pending.request_id, "apr_ok");
  const auto deny = accepted(cases.size() - 2);
  EXPECT_EQ(deny.frame.decision, Decision::denied);
  // The reason was sent with two spaces before it and one after, 503 scalars in all. That it is
  // accepted and comes back as 500 shows that trimming happens before the cap is applied.
  EXPECT_EQ(deny.frame.reason, reason500);
  EXPECT_EQ(deny.attestation.reason, reason500);
  const auto blank = accepted(cases.size() - 1);
  // A reason of white space only is trimmed to nothing and then counts as not given, in the frame
  // and in the attestation.
  EXPECT_FALSE(blank.frame.reason);
  EXPECT_FALSE(blank.attestation.reason);

  // Changing a signed member after signing breaks the signature.
  auto tampered = *app::parse_device_verdict(json::serialize(signed_list[cases.size() - 3]));
  // The verdict id is not compared with anything in the store, so no earlier check objects and the
  // signature is what catches the change.
  tampered.verdict_id = "ver-changed";
  auto refused = app::verify_device_verdict(store, {std::string(64, 'a'), "dev-1", "p1", now + 1000}, tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ES256 verification failed");

  // A verified verdict is recorded as approved.
  ASSERT_TRUE(ms::write_verdict_frame(store, "apr_ok", approve.frame, "ver-apr_ok", "dev-1", approve.attestation));
  EXPECT_EQ((*ms::read_verdict(store, "apr_ok"))->frame.decision, Decision::approved);
  EXPECT_EQ(ms::read_history(store, "p1", 5)->front().outcome, "approved");
}

// A failed signature must leave enough in the log to compare the two sides, namely ids, lengths
// and digests, without the signature or the key themselves.
TEST_F(Verification, AFailedSignatureIsLoggedWithDigestsAndLengthsOnly) {
  quillmere::common::log::install(std::nullopt);
  // Signed with the key that is not registered for dev-1, so the other checks pass and only the
  // signature fails.
  auto signed_list = phone::run("sign-verdicts", json::object{{"key", other_key}, {"verdicts", json::array{verdict()}}})
                         .as_array();
  auto wire = *app::parse_device_verdict(json::serialize(signed_list[0]));
  // The capture spans just the verification, so the text searched below contains nothing from the
  // signing before it.
  testing::internal::CaptureStderr();
  auto refused = app::verify_device_verdict(store, {std::string(64, 'a'), "dev-1", "p1", now + 1000}, wire);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_NE(logged.find("ES256 verification failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("quillmere_host::approval_app"), std::string::npos) << logged;
  // This is the registered key, which the verifier used, and not the one that made the signature.
  const std::string spki = app_surface_str(key, "spki_b64");
  for (const std::string& field :
       {std::string("device_id"), std::string("request_id"), std::string("verdict_id"),
        std::string("msg_sha256="), std::string("spki_b64_sha256="),
        quillmere::common::canonical::sha256_hex(app::verdict_signing_object(wire)),
        quillmere::common::canonical::sha256_hex(spki),
        "sig_len=" + std::to_string(wire.signature.size()), std::string("msg_len=")})
    EXPECT_NE(logged.find(field), std::string::npos) << field << " in " << logged;
  EXPECT_EQ(logged.find(wire.signature), std::string::npos);
  // Looks for the first 40 characters only, so a shortened key in the log would be caught as well
  // as a whole one.
  EXPECT_EQ(logged.find(spki.substr(0, 40)), std::string::npos);
}

// A phone's verdict and the withdrawal of its request (the asker's call was
// cancelled) decide the request once, in whichever order they come, also
// when the withdrawal lands between the verdict's checks and its record: a
// verdict recorded first is withdrawn with the request ("approved,
// withdrawn"), as the call it approved never runs; so is one whose asker
// ended before reading it ("approved, abandoned"). Either way the request is
// one history item, and it keeps what the verdict recorded.
TEST_F(Verification, AVerdictAndAWithdrawalDecideTheRequestOnce) {
  enum class Order { withdrawn_then_verdict, checked_withdrawn_recorded, recorded_then_withdrawn,
                     recorded_then_abandoned, read_then_withdrawn };
  struct Case {
    const char* id;
    Order order;
    // Null means that the request is no longer in the store, so there is no status to compare.
    const char* status;   // the request's status after both
    const char* outcome;  // its one history item
    bool verdict_kept;    // the item carries the verdict's id, device and attestation
  };
  const Case cases[] = {
      {"apr_w_first", Order::withdrawn_then_verdict, "withdrawn", "withdrawn", false},
      {"apr_w_between", Order::checked_withdrawn_recorded, "withdrawn", "withdrawn", false},
      {"apr_v_first", Order::recorded_then_withdrawn, "withdrawn", "approved, withdrawn", true},
      {"apr_v_gone", Order::recorded_then_abandoned, "abandoned", "approved, abandoned", true},
      // The asker read the verdict (and removed its request), then its call
      // was withdrawn before it ran.
      {"apr_v_read", Order::read_then_withdrawn, nullptr, "approved, withdrawn", true},
  };
  json::array unsigned_list;
  for (const auto& c : cases) {
    // The request has to be in the store before verdict() is called, because the verdict copies
    // the payload hash from the stored record.
    add(c.id, "p1", "pending", now + 600);
    unsigned_list.push_back(verdict(c.id));
  }
  auto signed_list = phone::run("sign-verdicts", json::object{{"key", key}, {"verdicts", unsigned_list}}).as_array();
  ASSERT_EQ(signed_list.size(), std::size(cases));
  const ms::TokenRecord caller{std::string(64, 'a'), "dev-1", "p1", now + 1000};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto wire = app::parse_device_verdict(json::serialize(signed_list[i]));
    ASSERT_TRUE(wire) << c.id;
    // The ordinary path of a verdict, checks and then record, shared by the orders in which the
    // verdict comes first. An ASSERT in here leaves only the lambda, not the test, so the case
    // goes on after such a failure.
    const auto record = [&] {
      auto checked = app::verify_device_verdict(store, caller, *wire);
      EXPECT_TRUE(checked) << c.id << ": " << checked.error().message;
      ASSERT_TRUE(ms::write_verdict_frame(store, c.id, checked->frame, wire->verdict_id, "dev-1",
                                          checked->attestation));
    };
    switch (c.order) {
      case Order::withdrawn_then_verdict: {
        // With the withdrawal first, the verdict is already stopped by the checks, and the phone
        // gets a class of its own that differs from expired and from already decided.
        ASSERT_TRUE(ms::withdraw_pending(store, c.id));
        auto refused = app::verify_device_verdict(store, caller, *wire);
        ASSERT_FALSE(refused) << c.id;
        EXPECT_EQ(refused.error().status, 410);
        EXPECT_EQ(refused.error().error_class, "request_cancelled");
        break;
      }
      case Order::checked_withdrawn_recorded: {
        auto checked = app::verify_device_verdict(store, caller, *wire);
        ASSERT_TRUE(checked) << c.id << ": " << checked.error().message;
        ASSERT_TRUE(ms::withdraw_pending(store, c.id));
        // The checks passed while the request was still pending, so the refusal has to come from
        // the write itself. Without a second look at the request there, the verdict would be
        // recorded for a call that was cancelled.
        auto written = ms::write_verdict_frame(store, c.id, checked->frame, wire->verdict_id, "dev-1",
                                               checked->attestation);
        ASSERT_FALSE(written) << c.id;
        EXPECT_TRUE(ms::is_request_withdrawn(written.error())) << written.error().text();
        break;
      }
      case Order::recorded_then_withdrawn: {
        record();
        // The verdict came first: it is withdrawn with the request, and
        // handed back for the call's row.
        auto withdrawn = ms::withdraw_pending(store, c.id);
        ASSERT_TRUE(withdrawn);
        ASSERT_TRUE(withdrawn.verdict);
        EXPECT_EQ(withdrawn.verdict->decision, Decision::approved);
        break;
      }
      case Order::recorded_then_abandoned: {
        {
          // Holds the request as a waiting asker does. The hold ends with this inner block, and
          // until then the request must not be retired, even though its verdict is recorded.
          auto asker = ms::hold_pending(store, c.id);
          ASSERT_TRUE(asker);
          record();
          auto waiting = ms::read_pending(store, c.id);
          ASSERT_TRUE(waiting && *waiting);
          EXPECT_FALSE(ms::retire_if_abandoned(store, **waiting)) << "its asker still waits";
        }
        // Its asker was killed: the lock file stays, held by no one.
        std::ofstream(dir / "mobile_app" / "pending" / (std::string(c.id) + ".lock")).flush();
        // Read again because the copy from the inner block is gone, and the retiring works on the
        // record as it stands after the verdict.
        auto decided = ms::read_pending(store, c.id);
        ASSERT_TRUE(decided && *decided);
        EXPECT_TRUE(ms::retire_if_abandoned(store, **decided));
        break;
      }
      case Order::read_then_withdrawn: {
        // The envelope is read before the request is removed, since recording the withdrawal
        // afterwards needs its contents and the store no longer has them.
        auto request = ms::read_pending(store, c.id);
        ASSERT_TRUE(request && *request);
        record();
        ms::remove_pending(store, c.id);
        ms::record_withdrawn_verdict(store, **request, Decision::approved);
        break;
      }
    }
    auto after = ms::read_pending(store, c.id);
    // Only the reading has to succeed here; whether a request was found is a separate question,
    // asked just for the cases that name a status.
    ASSERT_TRUE(after) << c.id;
    if (c.status) {
      ASSERT_TRUE(*after) << c.id;
      EXPECT_EQ((*after)->status, c.status) << c.id;
    }
    // The verdict file must exist exactly in the cases where the verdict was recorded before the
    // withdrawal, even when the request itself has been removed.
    EXPECT_EQ(fs::exists(dir / "mobile_app" / "verdicts" / (std::string(c.id) + ".json")), c.verdict_kept) << c.id;
    auto history = ms::read_history(store, "p1", 50);
    ASSERT_TRUE(history);
    std::vector<ms::ApprovalHistoryEntry> items;
    // All the cases share one store and profile, so the history also holds items of the earlier
    // ones and has to be narrowed to this request.
    for (const auto& h : *history)
      if (h.request_id == c.id) items.push_back(h);
    // Exactly one item: a withdrawal after a recorded verdict must show up in that verdict's item
    // and not as a second one.
    ASSERT_EQ(items.size(), 1u) << c.id;
    EXPECT_EQ(items[0].outcome, c.outcome) << c.id;
    if (c.verdict_kept) {
      EXPECT_EQ(items[0].verdict_id, wire->verdict_id) << c.id;
      EXPECT_EQ(items[0].device_id, "dev-1") << c.id;
      ASSERT_TRUE(items[0].attestation) << c.id;
      EXPECT_EQ(items[0].attestation->signature, wire->signature) << c.id;
    } else {
      EXPECT_FALSE(items[0].verdict_id) << c.id;
    }
  }
}

// Tests the rule with a fixed time first, where the boundary can be hit exactly. An expiry equal
// to the current second is already expired, one second later is not, and zero or a negative value
// never expires, while 1 is an ordinary time long past.
TEST(RequestExpiry, FromItsSecondOn) {
  constexpr std::int64_t t = 1'800'000'000;
  const struct {
    std::int64_t expires_at;
    bool expired;
  } cases[] = {{0, false}, {-5, false}, {t - 1, true}, {t, true}, {t + 1, false}, {1, true}};
  for (const auto& c : cases) EXPECT_EQ(app::request_expired_at(c.expires_at, t), c.expired) << c.expires_at;
  // By the real clock: what lies far enough either side of it that no
  // loaded machine moves it across.
  const auto now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
  EXPECT_FALSE(app::request_expired(0));
  // The time was read before this call, so the clock inside can only be at or past it, and both
  // count as expired.
  EXPECT_TRUE(app::request_expired(now));
  EXPECT_FALSE(app::request_expired(now + 600));
  EXPECT_EQ(quillmere::host::approval::contract::CONTRACT_VERSION, 2u);
}

}  // namespace
