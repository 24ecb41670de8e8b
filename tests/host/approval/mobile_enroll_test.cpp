// Device enrollment with a proof of possession made by the Node phone, and
// pairing codes with their link and QR payload (rendered by qrencode and read
// back by zbarimg, the link decoded by Node's URL parser).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>

#include <boost/json.hpp>

#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "host/file_lock.hpp"
#include "host/local_oauth/mod.hpp"
#include "tests/support/node_phone.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
namespace json = boost::json;
namespace phone = quillmere::test::node_phone;
using Kind = ms::EnrollError::Kind;
using quillmere::test::TempDir;
using quillmere::test::read_file;
using quillmere::test::write_file;

// A missing member throws from at(), which fails the test instead of yielding an empty text.
std::string mobile_enroll_str(const json::object& o, std::string_view k) { return std::string(o.at(k).as_string()); }
std::int64_t now_secs() { return static_cast<std::int64_t>(quillmere::host::clock::unix_now()); }

// Reports failure and leaves the buffer untouched.
bool failing_source(unsigned char*, std::size_t) { return false; }

// Sets up three identities around one profile: alice is pinned to p1, bob has no pin and carol's
// pin is blank. The phone's key pair is new for each test, and bodies are made by the Node phone,
// so the proof comes from an implementation other than the one under test.
class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spaces around the pin are intended: the enrolment must trim it to find p1.
    write_file(dir / "identities" / "alice.toml", "kind = \"human\"\nremote_profile_id = \" p1 \"\n");
    // The binding runs both ways. The identity names the profile and the profile names its owner,
    // and enrolment checks the second as well.
    write_file(dir / "profiles" / "p1.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n");
    write_file(dir / "identities" / "bob.toml", "kind = \"human\"\n");
    write_file(dir / "identities" / "carol.toml", "kind = \"human\"\nremote_profile_id = \"   \"\n");
    key = phone::keygen();
  }

  // The body the phone posts: its key text and the proof over it.
  ms::EnrollBody body(std::string_view identity, json::object extra = {}, std::optional<std::string> key_text = {},
                      std::optional<std::string> signed_key_text = {}) {
    // The posted key text and the signed key text can be set apart from each other, and extra
    // carries further members of the body. Without signed_key_text the choice of what to sign is
    // left to the phone script.
    json::object in{{"key", key},
                    {"identity_id", identity},
                    {"public_key_spki_b64", key_text.value_or(mobile_enroll_str(key, "spki_b64"))},
                    {"extra", extra}};
    if (signed_key_text) in["sign_key_text"] = *signed_key_text;
    // Goes through the same text parser a posted body would, so that parser's rules apply to these
    // tests too.
    auto parsed = ms::parse_enroll_body(json::serialize(phone::run("enroll-body", in)));
    EXPECT_TRUE(parsed) << parsed.error().text();
    return *parsed;
  }

  std::expected<ms::EnrollOutcome, ms::EnrollError> enroll(std::string_view identity, const ms::EnrollBody& b,
                                                           std::string_view assurance = "convenience") {
    return ms::enroll_device(dir.path(), identity, b, assurance);
  }

  TempDir dir;
  json::object key;
};

TEST_F(Enrollment, ANodeBodyEnrollsUnderTheIdentitysPin) {
  // Taken before the call. The token's expiry must then lie between this time plus 86400 s, one
  // day, and the time after the call plus one day, however slow the machine is.
  const auto before = now_secs();
  // The profile_id "evil" sent by the phone must have no effect: the profile comes from the
  // identity's pin. The assurance is given in capitals with spaces and comes back normalised.
  auto outcome = enroll("alice",
                        body("alice", {{"profile_id", "evil"}, {"device_label", "Work phone"}, {"platform", "ios"},
                                       {"enclave_backed", true}}),
                        " SECURITY ");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->profile_id, "p1");
  EXPECT_EQ(outcome->identity_id, "alice");
  EXPECT_EQ(outcome->enrollment_assurance, "security");
  EXPECT_TRUE(std::regex_match(outcome->device_id, std::regex("dev_[0-9a-f]{16}")));
  // Opened after the enrolment, so the lookups below see what was written to disk and not
  // something kept by the call.
  auto store = ms::open(dir.path());
  EXPECT_EQ(outcome->host_instance, store->host_instance);
  const auto expires = ms::parse_utc_timestamp(outcome->token_expires_at);
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + 86400);
  EXPECT_LE(*expires, now_secs() + 86400);

  // The outer value tells whether the store could be read, the inner one whether the device was
  // found; both are needed before the fields are used.
  auto device = ms::find_device(*store, outcome->device_id);
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->profile_id, "p1");
  EXPECT_EQ((*device)->label, "Work phone");
  EXPECT_EQ((*device)->platform, "ios");
  EXPECT_TRUE((*device)->enclave_backed);
  EXPECT_EQ((*device)->public_key_spki_b64, mobile_enroll_str(key, "spki_b64"));
  EXPECT_TRUE(std::regex_match((*device)->created_at, std::regex("unix:[0-9]+")));
  EXPECT_FALSE((*device)->role);
  auto token = ms::lookup_token(*store, outcome->device_token);
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->device_id, outcome->device_id);
  EXPECT_EQ((*token)->profile_id, "p1");

  const auto answer = ms::enroll_response(*outcome);
  EXPECT_EQ(answer.size(), 7u);
  EXPECT_EQ(mobile_enroll_str(answer, "device_token"), outcome->device_token);

  auto plain = enroll("alice", body("alice", {{"device_label", "   "}}));
  ASSERT_TRUE(plain);
  // The store was opened before this second enrolment and still finds its device, so lookups do
  // not work on a snapshot taken by open(). A blank label falls back to the default one.
  EXPECT_EQ((*ms::find_device(*store, plain->device_id))->label, "Enrolled device");
  EXPECT_EQ(plain->enrollment_assurance, "convenience");

  // A label with white space around it is refused at the door, not stored as given.
  auto padded = enroll("alice", body("alice", {{"device_label", " Work phone "}}));
  ASSERT_FALSE(padded);
  EXPECT_NE(padded.error().text().find("device_label begins or ends with white space"), std::string::npos);
}

TEST_F(Enrollment, RefusalsInTheirOrder) {
  // An empty message means that the exact text is not compared in that row.
  struct Case {
    std::string name;
    std::string identity;
    ms::EnrollBody body;
    Kind kind;
    int status;
    std::string error_class;
    std::string message;
  };
  const std::string spki = mobile_enroll_str(key, "spki_b64");
  // Blanked after parsing, so the refusal comes from the enrolment and not from the parser.
  auto blank_pop = body("alice");
  blank_pop.pop_signature = "  ";
  // The rows fix the order of the checks: presence of key and proof, then the proof, then the
  // identity, then its pin. An unknown identity with a bad proof is answered like any bad proof,
  // so a caller who cannot prove the key does not learn whether the identity exists. In the second
  // row the signature covers the key with its line end, while the proof is checked over the
  // trimmed key.
  const std::vector<Case> cases{
      {"blank proof", "alice", blank_pop, Kind::MissingKeyOrProof, 400, "bad_request",
       "public_key_spki_b64 and pop_signature are required"},
      {"proof over the untrimmed key", "alice", body("alice", {}, spki + "\n", spki + "\n"), Kind::ProofInvalid, 401,
       "unauthorized", "proof-of-possession signature invalid"},
      {"proof for another identity", "alice", body("bob"), Kind::ProofInvalid, 401, "unauthorized",
       "proof-of-possession signature invalid"},
      {"unknown identity, bad proof", "zed", body("alice"), Kind::ProofInvalid, 401, "unauthorized",
       "proof-of-possession signature invalid"},
      {"unknown identity, good proof", "zed", body("zed"), Kind::IdentityUnusable, 403, "forbidden", ""},
      {"no pin", "bob", body("bob"), Kind::NoProfilePin, 403, "forbidden",
       "identity has no remote_profile_id pin; admin must set one before enroll"},
      {"blank pin", "carol", body("carol"), Kind::NoProfilePin, 403, "forbidden",
       "identity has no remote_profile_id pin; admin must set one before enroll"},
  };
  for (const auto& c : cases) {
    auto r = enroll(c.identity, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().status(), c.status) << c.name;
    EXPECT_EQ(r.error().class_name(), c.error_class) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(ms::enroll_error_message(r.error()), c.message) << c.name;
    }
  }
  // The identity store's own text for an identity it cannot load.
  auto unknown = enroll("zed", body("zed"));
  EXPECT_NE(unknown.error().text().find("zed"), std::string::npos) << unknown.error().text();
  // Nothing was written by any refusal.
  EXPECT_FALSE(fs::exists(dir / "mobile_app" / "devices.json"));

  // A missing field is named in the error, and a repeated one is refused rather than letting one
  // of the two values win.
  auto no_pop = ms::parse_enroll_body(R"({"public_key_spki_b64":"k"})");
  ASSERT_FALSE(no_pop);
  EXPECT_TRUE(no_pop.error().text().starts_with("missing field `pop_signature`"));
  EXPECT_FALSE(ms::parse_enroll_body(R"({"public_key_spki_b64":"k","pop_signature":"s","pop_signature":"s"})"));
}

TEST_F(Enrollment, TheNinthDeviceHitsTheCapUntilOneIsRevoked) {
  // The same body enrols eight times and gives eight devices, so the cap counts registrations and
  // not distinct keys.
  const auto b = body("alice");
  std::string first;
  for (int i = 0; i < 8; ++i) {
    auto r = enroll("alice", b);
    ASSERT_TRUE(r) << r.error().text();
    if (i == 0) first = r->device_id;
  }
  auto ninth = enroll("alice", b);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().kind, Kind::DeviceLimit);
  EXPECT_EQ(ninth.error().status(), 403);
  EXPECT_EQ(ninth.error().class_name(), "device_cap");
  EXPECT_EQ(ninth.error().text(), "identity has 8 active devices; revoke one before enrolling another");
  auto store = ms::open(dir.path());
  // Revoking one device must free its place, which shows that only active devices count towards
  // the eight.
  ASSERT_EQ(ms::revoke_device(*store, first), true);
  EXPECT_TRUE(enroll("alice", b));
}

// A phone enrolling while the profile is being reassigned is checked against
// the profile as the reassignment leaves it: the owner check and the
// registration wait for the profiles' lock that a reassignment holds from
// its read of the profile through its release.
TEST_F(Enrollment, APhoneEnrollingDuringAReassignmentIsCheckedAfterIt) {
  const fs::path lock_path = dir / "profiles" / ".lock";
  const auto b = body("alice");
  using quillmere::host::file_lock::FileLock;
  // Held in an optional so that reset() can release the lock in the middle of the test, at the
  // point where the reassignment is done.
  std::optional<FileLock> reassignment;
  {
    auto held = FileLock::acquire(lock_path);
    ASSERT_TRUE(held) << held.error().text();
    reassignment.emplace(std::move(*held));
  }
  // Runs on a thread of its own because it blocks on the lock this thread holds; it borrows b,
  // which outlives the get() below.
  auto enrolling = std::async(std::launch::async, [&] { return enroll("alice", b); });
  // Descriptors of this process on the lock: the test's own, then the
  // enrolment's once it waits for it.
  const auto on_lock = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      // The error code form is needed because a descriptor can be closed between the listing and
      // the reading of its link, the one used for the listing included.
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == lock_path) ++n;
    }
    return n;
  };
  // Ends when the second descriptor appears or when the enrolment finishes early. Without the
  // second condition an enrolment that ignores the lock would leave the test waiting forever.
  while (on_lock() < 2 && enrolling.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  ASSERT_NE(enrolling.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the enrolment did not wait for the profiles' lock";
  // The owner changes while the lock is still held. An enrolment that had read the profile before
  // waiting would still see alice and register the phone.
  write_file(dir / "profiles" / "p1.toml", "kind = \"instance\"\nidentity_id = \"bob\"\n");
  reassignment.reset();
  auto r = enrolling.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::IdentityUnusable);
  EXPECT_EQ(r.error().text(), "pinned profile p1 is bound to another identity");
  EXPECT_FALSE(fs::exists(dir / "mobile_app" / "devices.json"));

  // A change of profiles that holds the lock past the enrolment's wait is
  // answered as an unavailable store, naming the lock; nothing registers.
  write_file(dir / "profiles" / "p1.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n");
  // Stays held to the end of the test, so the enrolment below runs into its own limit of 5
  // seconds. It can run on this thread, since a second lock conflicts even within one process.
  auto stuck = FileLock::acquire(lock_path);
  ASSERT_TRUE(stuck);
  auto refused = enroll("alice", b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::StoreUnavailable);
  EXPECT_NE(refused.error().text().find(lock_path.string()), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("stayed locked by another process for 5 seconds"), std::string::npos) << refused.error().text();
  EXPECT_FALSE(fs::exists(dir / "mobile_app" / "devices.json"));
}

TEST(LoginAssurance, Normalised) {
  // Only "security", trimmed and without regard to case, gives the stronger level. Any other text
  // falls back to convenience, so "secure" does not count.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"security", "security"}, {" SECURITY\t", "security"}, {"Security", "security"},
           {"convenience", "convenience"}, {"", "convenience"}, {"secure", "convenience"}})
    EXPECT_EQ(quillmere::host::local_oauth::normalize_login_assurance(in), out) << in;
}

class Pairing : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in the order they are declared, so dir must stay above store and file,
  // which are built from it.
  ms::MobileStore store = *ms::open(dir.path());
  fs::path file = dir / "mobile_app" / "pairing.json";
};

TEST_F(Pairing, CodesAreDrawnFromTheAlphabetAndPrunedOnTheNextCreation) {
  const auto now = now_secs();
  auto first = ms::create_pairing_code(store, "p1", false);
  ASSERT_TRUE(first) << first.error().text();
  // The alphabet leaves out I, O, 0 and 1, which are easily mistaken for one another, and keeps 24
  // letters and 8 digits.
  EXPECT_TRUE(std::regex_match(first->code, std::regex("[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{6}")));
  // A code lives for at least 600 s, ten minutes, counted from its creation.
  EXPECT_GE(first->expires_at_unix, now + 600);
  EXPECT_FALSE(first->role);
  // A code without a role leaves the member out of the file.
  EXPECT_EQ(read_file(file).find("role"), std::string::npos);
  EXPECT_EQ(quillmere::test::mode_of(file), 0600u);
  auto codes = ms::parse_pairing_codes(read_file(file));
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, std::vector<ms::PairingCodeRecord>{*first});

  // Sixty codes of six characters give 360 draws, enough to make a forbidden character likely to
  // show if the alphabet held one. Even rounds ask for an admin code, and only those may carry a
  // role.
  for (int i = 0; i < 60; ++i) {
    auto more = ms::create_pairing_code(store, "p1", i % 2 == 0);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->code.find_first_of("IO01"), std::string::npos) << more->code;
    EXPECT_EQ(more->code.size(), 6u);
    EXPECT_EQ(more->role.has_value(), i % 2 == 0);
    if (more->role) {
      EXPECT_EQ(*more->role, "admin");
    }
  }

  // One entry whose expiry has just been reached, one already used and one still open. Only the
  // last may survive the next creation; its unknown member, and the one beside codes, must not
  // make the file unreadable.
  write_file(file, R"({"codes":[{"code":"EXPIRD","profile_id":"p1","expires_at_unix":)" + std::to_string(now) +
                       R"(},{"code":"USEDUP","profile_id":"p1","expires_at_unix":)" + std::to_string(now + 500) +
                       R"(,"consumed":true},{"code":"STAYS2","profile_id":"p1","expires_at_unix":)" +
                       std::to_string(now + 500) + R"(,"future":1}],"other":2})");
  auto next = ms::create_pairing_code(store, "p 2", true);
  ASSERT_TRUE(next);
  codes = ms::parse_pairing_codes(read_file(file));
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->size(), 2u);
  EXPECT_EQ((*codes)[0].code, "STAYS2");
  EXPECT_EQ((*codes)[1], *next);

  // An empty file counts as one without codes, while the damaged contents below are refused.
  write_file(file, "");
  EXPECT_TRUE(ms::create_pairing_code(store, "p1", false));
  for (const char* bad : {"{}", "{\"codes\":[]} x", "{\"codes\":[{\"code\":\"A\"}]}"}) {
    write_file(file, bad);
    auto refused = ms::create_pairing_code(store, "p1", false);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, std::errc::illegal_byte_sequence);
    // A refusal must keep the file byte for byte, since writing a fresh list would drop codes that
    // may still be open.
    EXPECT_EQ(read_file(file), bad);
  }
  EXPECT_NE(ms::parse_pairing_codes("{}").error().text().find("missing field `codes`"), std::string::npos);
}

TEST_F(Pairing, AFailingEntropySourceWritesNothing) {
  quillmere::host::approval::set_entropy_source_for_test(&failing_source);
  auto none = ms::create_pairing_code(store, "p1", false);
  // Restored before the first assertion, because the source is shared by the whole process and a
  // failing ASSERT returns at once, which would leave later tests without entropy.
  quillmere::host::approval::set_entropy_source_for_test(nullptr);
  ASSERT_FALSE(none);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Pairing, LinkAndQrPayload) {
  ms::PairingCodeRecord r{"ABC234", "team a/\xc3\xa9", 1769846709, false, std::nullopt};
  // All three trailing slashes are dropped from the base URL. The pin keeps its spaces in the QR
  // payload, while the link below trims it.
  const auto qr = ms::pairing_qr_payload("https://host.example:8744///", r, std::string("  pin  "));
  EXPECT_EQ(ms::pairing_qr_string(qr),
            "{\"v\":1,\"kind\":\"quillmere_pair\",\"base_url\":\"https://host.example:8744\",\"pairing_code\":\"ABC234\","
            "\"profile_id\":\"team a/\xc3\xa9\",\"spki_pin\":\"  pin  \",\"expires_at\":\"2026-01-31T08:05:09.000Z\"}");
  // The JSON object and the hand-ordered text must agree in their members and in their order.
  EXPECT_EQ(json::serialize(ms::pairing_qr_json(qr)), ms::pairing_qr_string(qr));
  EXPECT_EQ(ms::pairing_link("https://host.example:8744///", r, std::string("  pin  ")),
            "quillmere://pair?v=1&host=https%3A%2F%2Fhost.example%3A8744&code=ABC234&profile=team%20a%2F%C3%A9"
            "&exp=2026-01-31T08%3A05%3A09.000Z&pin=pin");
  // A pin that is blank after trimming is left out of the link altogether, but an empty host is
  // still written.
  EXPECT_EQ(ms::pairing_link("", r, std::string("   ")),
            "quillmere://pair?v=1&host=&code=ABC234&profile=team%20a%2F%C3%A9&exp=2026-01-31T08%3A05%3A09.000Z");
  const auto no_pin = ms::pairing_qr_payload("", r, std::nullopt);
  EXPECT_EQ(ms::pairing_qr_string(no_pin).find("spki_pin"), std::string::npos);
  // A time before 1970 is held at the epoch instead of producing a negative date.
  r.expires_at_unix = -5;
  EXPECT_EQ(ms::pairing_qr_payload("", r, std::nullopt).expires_at, "1970-01-01T00:00:00.000Z");
  // Letters, digits and the four signs - . _ ~ stay as they are. A space becomes %20 and not a
  // plus, and text beyond ASCII is encoded byte by byte, so é gives %C3%A9 in the link above.
  EXPECT_EQ(ms::percent_encode("aZ09-._~ :/?&=%+"), "aZ09-._~%20%3A%2F%3F%26%3D%25%2B");
}

TEST_F(Pairing, QrAndLinkRoundTrips) {
  auto record = ms::create_pairing_code(store, "tenant one/é", false);
  ASSERT_TRUE(record);
  // Plus, slash and equals sign are the hard cases: a query parser reads a bare plus as a space,
  // so the link must carry it as %2B.
  const std::string pin = "sha256/AbC+/=";
  const auto payload = ms::pairing_qr_payload("https://gw.example/", *record, pin);
  const std::string link = ms::pairing_link("https://gw.example/", *record, pin);
  // Both texts go through a real image, which shows that they fit into a QR code and come back
  // unchanged, the é included.
  for (const std::string& text : {ms::pairing_qr_string(payload), link}) {
    const fs::path png = dir / "qr.png";
    auto enc = quillmere::test::run_process({"/usr/bin/env", "qrencode", "-o", png.string(), text});
    ASSERT_EQ(enc.status, 0) << enc.err;
    // Binary output: the bytes as encoded, without guessing a character set.
    auto dec = quillmere::test::run_process({"/usr/bin/env", "zbarimg", "--raw", "-q", "-Sbinary", png.string()});
    ASSERT_EQ(dec.status, 0) << dec.err;
    std::string back = dec.out;
    // The reader ends its output with a line feed that is not part of the code. Just one is
    // removed, so a text that really differs at its end would still be noticed.
    if (!back.empty() && back.back() == '\n') back.pop_back();
    EXPECT_EQ(back, text);
  }
  quillmere::test::ProcessOptions opts;
  // The link is handed over on standard input, so the script needs no argument handling.
  opts.stdin_data = link;
  auto parsed = quillmere::test::run_process(
      {"/usr/bin/env", "node", "-e",
       "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const u=new URL(s);const q=u.searchParams;"
       "process.stdout.write(JSON.stringify({scheme:u.protocol,v:q.get('v'),host:q.get('host'),code:q.get('code'),"
       "profile:q.get('profile'),exp:q.get('exp'),pin:q.get('pin')}))})"},
      opts);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  const auto got = json::parse(parsed.out).as_object();
  // The URL parser reports the scheme together with its colon.
  EXPECT_EQ(mobile_enroll_str(got, "scheme"), "quillmere:");
  EXPECT_EQ(mobile_enroll_str(got, "v"), "1");
  // The trailing slash given to pairing_link is gone, and the percent escapes have been undone by
  // the parser.
  EXPECT_EQ(mobile_enroll_str(got, "host"), "https://gw.example");
  EXPECT_EQ(mobile_enroll_str(got, "code"), record->code);
  EXPECT_EQ(mobile_enroll_str(got, "profile"), "tenant one/é");
  EXPECT_EQ(mobile_enroll_str(got, "exp"), quillmere::host::clock::rfc3339_from_unix(record->expires_at_unix));
  EXPECT_EQ(mobile_enroll_str(got, "pin"), pin);
}

}  // namespace
