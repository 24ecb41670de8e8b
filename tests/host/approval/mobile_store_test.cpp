// The mobile approval store: opening and its sweeps, the host instance under
// a race, pending envelopes and their strict reading, request-id safety,
// the listing, verdict records (also raced by several processes), reject
// notes, the device registry's reading rules, the time checks and the ES256
// verifier.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <boost/json.hpp>

#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/phone.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
using quillmere::test::Phone;
using quillmere::test::TempDir;
using quillmere::test::read_file;
using quillmere::test::write_file;

// The nonce and both hashes are fillers of the right length, not values computed from the payload,
// so this envelope suits tests of text and parsing only.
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
  // The 20 characters are the 4 of "hst_" and 16 more. The alphabet below has digits and capitals
  // without I, L, O and U, and the searched set also holds the characters of the prefix so that
  // the whole string is checked at once.
  EXPECT_EQ(store->host_instance.size(), 20u);
  EXPECT_TRUE(store->host_instance.starts_with("hst_"));
  EXPECT_EQ(store->host_instance.find_first_not_of("hst_0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  auto again = ms::open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host_instance, store->host_instance);

  // An existing file is taken as it stands apart from its whitespace: a short value is accepted,
  // and one of blanks alone gives an empty instance and is not replaced by a new one.
  write_file(dir / "mobile_app" / "host_instance", "hst_ABC\n");
  EXPECT_EQ(ms::open(dir.path())->host_instance, "hst_ABC");
  write_file(dir / "mobile_app" / "host_instance", "  \n");
  EXPECT_EQ(ms::open(dir.path())->host_instance, "");
  EXPECT_EQ(read_file(dir / "mobile_app" / "host_instance"), "  \n");
}

TEST(MobileStore, PendingEnvelopeRoundTripAndReadingRules) {
  auto e = envelope("apr_1", 100);
  const std::string text = ms::pending_envelope_text(e);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 2,\n  \"request_id\": \"apr_1\""));
  // An unset ceremony_nonce is left out of the text instead of being written as null. Reading
  // accepts both forms, as the null inserted below shows.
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

  // Inserting before the last brace puts the member at the top level. Envelopes refuse unknown
  // members, whereas verdict records and the device list ignore them.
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
  // Reads answer on two levels: the outer result tells whether the read worked, the inner optional
  // whether there is a record. A missing file is a success that holds nothing.
  auto none = ms::read_verdict(*store, "apr_1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const fs::path v = dir / "mobile_app" / "verdicts" / "apr_1.json";
  // Verdict records are read leniently. The extra members in the frame and beside it are ignored,
  // and the missing payload_canonical and record_format_version read as empty and 0, which tells
  // such a record from those of write_verdict_frame, which carry version 1.
  write_file(v, R"({"frame":{"nonce":"n","payload_hash":"h","decision":"approved","x":1},"verdict_id":"v",
                   "device_id":"d","extra":true})");
  auto read = ms::read_verdict(*store, "apr_1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->frame.nonce, "n");
  EXPECT_EQ((*read)->payload_canonical, "");
  EXPECT_EQ((*read)->record_format_version, 0u);
  // The decision is the strict part: a word outside the known ones makes the whole record an error
  // instead of falling back to a default.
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

  // 128 characters is the longest id accepted. One more, an empty id, a dot, a slash or a
  // non-ASCII letter gives no path at all, so callers cannot build a file name from such an id.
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
  // A damaged registry is an error and not an empty list, so a caller cannot mistake it for a
  // store without devices. The last text is refused because it lacks enclave_backed.
  for (const char* bad : {"\n", "{}", R"({"devices":[{"device_id":"d","profile_id":"p","label":"l",
      "public_key_spki_b64":"k","created_at":"c"}]})"}) {
    write_file(f, bad);
    EXPECT_FALSE(ms::load_devices(*store)) << bad;
  }
  // The same record loads once enclave_backed is present; the null revocation reads as none and
  // the unknown members are passed over.
  write_file(f, R"({"devices":[{"device_id":"d1","profile_id":"p","label":"l","public_key_spki_b64":"k",
      "enclave_backed":true,"created_at":"c","revoked_at":null,"future":1}],"other":2})");
  auto found = ms::find_device(*store, "d1");
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->revoked_at);
  EXPECT_FALSE(*ms::find_device(*store, "d2"));
}

TEST(MobileStore, ParseUtcTimestamp) {
  // Days count from 1970-01-01 as day 0 and go negative before it. For 2000-03-01, 30 years of 365
  // days and 7 leap days give 10957, and January and the leap February add 31 and 29, which makes
  // 11017.
  EXPECT_EQ(ms::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(ms::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(ms::days_from_civil(1969, 12, 31), -1);
  // One day and one second is 86400 + 1. The fraction and the Z may both be left out without
  // changing the result.
  EXPECT_EQ(ms::parse_utc_timestamp("1970-01-02T00:00:01.000Z"), 86401);
  EXPECT_EQ(ms::parse_utc_timestamp("1970-01-02T00:00:01"), 86401);
  // Month 13, a space in place of the T and a time without seconds are each refused rather than
  // adjusted.
  EXPECT_FALSE(ms::parse_utc_timestamp("2026-13-01T00:00:00Z"));
  EXPECT_FALSE(ms::parse_utc_timestamp("2026-01-31 08:05:09"));
  EXPECT_FALSE(ms::parse_utc_timestamp("2026-01-31T08:05"));
}

}  // namespace

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
namespace json = boost::json;
using quillmere::host::approval::Decision;
using quillmere::host::approval::VerdictFrame;
using quillmere::test::TempDir;
using quillmere::test::read_file;
using quillmere::test::write_file;

std::int64_t mobile_store_now_secs() { return static_cast<std::int64_t>(quillmere::host::clock::unix_now()); }

// An expires_at of 0 asks for the default of ten minutes from now. A test that wants an envelope
// with no expiry therefore has to set payload.expires_at to 0 afterwards. The fixed created_at
// makes these requests tie when sorted by time.
ms::PendingEnvelope open_request(std::string id, std::string profile = "p1", std::int64_t expires_at = 0) {
  ms::PendingEnvelope e;
  e.request_id = std::move(id);
  e.profile_id = std::move(profile);
  e.host_instance = "hst_X";
  e.created_at = "2026-01-31T08:05:09.000Z";
  e.payload.nonce = std::string(32, 'a');
  e.payload.plugin = "psa";
  e.payload.action = "close_ticket";
  e.payload.risk_class = "WRITE";
  e.payload.summary = "Close ticket 5";
  e.payload.params_preview = "{\"id\":5}";
  e.payload.params_hash = std::string(64, '0');
  e.payload.expires_at = expires_at ? expires_at : mobile_store_now_secs() + 600;
  e.payload_hash = std::string(64, 'b');
  return e;
}

// Paths are relative so that they can be compared with literals, and sorted because directory
// iteration has no set order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the race driver `n` times at once with the same arguments; returns
// each process's output.
std::vector<std::string> race(int n, const std::vector<std::string>& args) {
  // The vector gets its full size before the threads start, so each thread writes its own element,
  // needs no lock, and no growth moves the elements.
  std::vector<std::string> outs(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      std::vector<std::string> argv{MOBILE_STORE_DRIVER};
      argv.insert(argv.end(), args.begin(), args.end());
      outs[static_cast<std::size_t>(i)] = quillmere::test::run_process(argv).out;
    });
  // The threads hold references to outs and args, so all of them must have ended before this
  // function returns.
  for (auto& t : threads) t.join();
  return outs;
}

bool mobile_store_failing_source(unsigned char*, std::size_t) { return false; }

// Makes the entropy source fail for as long as the object lives. The destructor also runs when an
// ASSERT leaves the test early, so the failure cannot leak into later tests. The override is
// shared by the process, so two of these must not overlap: the first to go would reset it for
// both.
struct EntropyFailure {
  EntropyFailure() { quillmere::host::approval::set_entropy_source_for_test(&mobile_store_failing_source); }
  ~EntropyFailure() { quillmere::host::approval::set_entropy_source_for_test(nullptr); }
};

TEST(MobileStoreOpen, SecondOpenChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(ms::open(dir.path()));
  const auto before = listing(dir.path());
  const auto text = read_file(dir / "mobile_app" / "host_instance");
  ASSERT_TRUE(ms::open(dir.path()));
  EXPECT_EQ(listing(dir.path()), before);
  EXPECT_EQ(read_file(dir / "mobile_app" / "host_instance"), text);
  // The complete list shows that opening leaves no temporary or lock file behind, and that no
  // history file exists before there is something to record.
  EXPECT_EQ(before, (std::vector<std::string>{"mobile_app", "mobile_app/host_instance", "mobile_app/pending",
                                               "mobile_app/rejects", "mobile_app/verdicts"}));
}

TEST(MobileStoreOpen, FailingEntropyFailsOnlyTheCreationOfTheHostInstance) {
  TempDir dir;
  {
    EntropyFailure broken;
    auto store = ms::open(dir.path());
    ASSERT_FALSE(store);
    // The failed open must leave no file. An empty or partial one would be taken as the host
    // instance by the next open, which here makes a proper one instead.
    EXPECT_FALSE(fs::exists(dir / "mobile_app" / "host_instance"));
  }
  auto made = ms::open(dir.path());
  ASSERT_TRUE(made);
  // With the file in place, open only reads it and needs no random bytes, so it succeeds while the
  // source fails.
  EntropyFailure broken;
  auto reopened = ms::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(reopened->host_instance, made->host_instance);
}

TEST(MobileStoreOpen, ProcessesOpeningAFreshStoreAtOnceShareOneHostInstance) {
  // Each round takes a new directory because the processes compete only while the host instance
  // does not exist yet.
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const auto outs = race(8, {"open", dir.path().string()});
    std::set<std::string> ids(outs.begin(), outs.end());
    ASSERT_EQ(ids.size(), 1u) << "round " << round;
    // The driver prints the instance followed by a newline, while the file has none. Comparing
    // with the file shows that the shared value is also the stored one.
    EXPECT_EQ(*ids.begin(), read_file(dir / "mobile_app" / "host_instance") + "\n");
  }
}

TEST(MobileStoreSweeps, BoundaryTable) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  const fs::path rejects = dir / "mobile_app" / "rejects";
  // The ages and the sweep use this same instant, so the note of exactly 3600 seconds is not
  // pushed over the limit by the time the test takes.
  const auto now = fs::file_time_type::clock::now();
  struct Note {
    const char* name;
    std::chrono::seconds age;
    bool stays;
  };
  // The limit is exclusive: 3600 seconds stays and 3601 goes. A negative age is a file dated in
  // the future, which is kept, and a name without the .json extension is left alone at any age.
  for (const Note& n : {Note{"exactly.json", std::chrono::seconds(3600), true},
                        Note{"older.json", std::chrono::seconds(3601), false},
                        Note{"future.json", std::chrono::seconds(-50), true},
                        Note{"other.txt", std::chrono::seconds(99999), true}}) {
    write_file(rejects / n.name, "{}");
    fs::last_write_time(rejects / n.name, now - n.age);
  }
  ms::detail::sweep_rejects(rejects, now);
  for (const char* n : {"exactly.json", "future.json", "other.txt"}) EXPECT_TRUE(fs::exists(rejects / n)) << n;
  EXPECT_FALSE(fs::exists(rejects / "older.json"));

  const fs::path pending = dir / "mobile_app" / "pending";
  // The sweep is given this fixed time instead of the clock. Its cutoff is t - 3600: an expiry
  // exactly there stays and one a second earlier goes.
  const std::int64_t t = 1'800'000'000;
  struct Request {
    const char* id;
    std::int64_t expires_at;
    bool stays;
  };
  // Zero and negative expiries lie far below the cutoff and are still kept, so the sweep does not
  // treat them as long expired.
  const std::vector<Request> requests{{"at_cutoff", t - 3600, true}, {"past_cutoff", t - 3601, false},
                                      {"zero", 0, true},           {"negative", -5, true},
                                      {"future", t + 10, true}};
  for (const auto& r : requests) {
    // The helper is given 1 and the expiry is set on the next line, because passing the table's 0
    // would turn into the default expiry.
    auto e = open_request(r.id, "p1", 1);
    e.payload.expires_at = r.expires_at;
    ASSERT_TRUE(ms::write_pending_request(*store, e));
  }
  // Not envelopes, however old: an unknown member, a member given twice.
  auto stale = open_request("stale", "p1", 1);
  // Its expiry of 1 is far past the cutoff, so the file would go if it were read as an envelope.
  // That it stays shows that the sweep deletes only what it can parse.
  std::string unknown = ms::pending_envelope_text(stale);
  unknown.insert(unknown.rfind('}'), ",\n  \"extra\": 1");
  write_file(pending / "unknown_member.json", unknown);
  std::string twice = ms::pending_envelope_text(stale);
  twice.insert(twice.rfind('}'), ",\n  \"status\": \"pending\"");
  write_file(pending / "twice.json", twice);
  ms::detail::sweep_pending(pending, t);
  for (const auto& r : requests)
    EXPECT_EQ(fs::exists(pending / (std::string(r.id) + ".json")), r.stays) << r.id;
  EXPECT_TRUE(fs::exists(pending / "unknown_member.json"));
  EXPECT_TRUE(fs::exists(pending / "twice.json"));
}

TEST(MobileStorePending, StrictReadingTexts) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  const std::string good = ms::pending_envelope_text(open_request("apr_1"));
  auto read = ms::read_pending(*store, "apr_1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  write_file(dir / "mobile_app" / "pending" / "apr_1.json", good);
  read = ms::read_pending(*store, "apr_1");
  ASSERT_TRUE(read && *read);
  // The expected envelope takes over the expiry just read, since the helper asks the clock on each
  // call and a second may have passed between the two.
  EXPECT_EQ(**read, open_request("apr_1", "p1", (*read)->payload.expires_at));

  // The repeated key goes inside payload, so the check for duplicates has to cover nested objects
  // and not only the top level.
  std::string nested_twice = good;
  nested_twice.insert(nested_twice.find("\"plugin\""), "\"plugin\": \"x\",\n    ");
  std::string unknown = good;
  unknown.insert(unknown.rfind('}'), ",\n  \"x\": 1");
  std::string missing = good;
  // The whole member goes, with its comma, newline and indent, so that the text stays valid JSON
  // and the error is about the missing member, not the syntax.
  missing.replace(missing.find("\"status\": \"pending\",\n  "), std::string("\"status\": \"pending\",\n  ").size(), "");
  struct Case {
    std::string text;
    std::string starts;
  };
  // Only the start of each message is compared, because the text after "malformed plan JSON: "
  // comes from the parser. The unknown member's message names every accepted one in order.
  for (const Case& c : {Case{nested_twice, "duplicate object key 'plugin' in plan JSON"},
                        Case{good + "x", "malformed plan JSON: "}, Case{"{", "malformed plan JSON: "},
                        Case{unknown, "unknown field `x`, expected one of `schema_version`, `request_id`, `status`, "
                                      "`profile_id`, `host_instance`, `created_at`, `payload`, `payload_hash`, "
                                      "`ceremony_nonce`"},
                        Case{missing, "missing field `status`"}}) {
    write_file(dir / "mobile_app" / "pending" / "apr_1.json", c.text);
    auto r = ms::read_pending(*store, "apr_1");
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
    EXPECT_EQ(r.error().code, std::errc::illegal_byte_sequence);
  }
}

TEST(MobileStorePending, UnsafeRequestIdsNeverReachAFile) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  // A canary beside mobile_app/ that an id walking out of pending/ or
  // verdicts/ would reach: a valid envelope, so reading it would succeed.
  auto canary_env = open_request("canary");
  const std::string canary = ms::pending_envelope_text(canary_env);
  write_file(dir / "canary.json", canary);
  // This is where "../x" would lead from either directory; "../../canary" would reach the file one
  // level higher.
  write_file(dir / "mobile_app" / "x.json", canary);
  // The subdirectory really exists, so "a/b" would find a file if the slash were let through.
  fs::create_directories(dir / "mobile_app" / "pending" / "a");
  write_file(dir / "mobile_app" / "pending" / "a" / "b.json", canary);
  VerdictFrame frame{"n", "h", Decision::approved, std::nullopt};
  for (std::string id : {std::string(".."), std::string("../x"), std::string("../../canary"), std::string("a/b"),
                         std::string(129, 'a'), std::string("caf\xc3\xa9"), std::string()}) {
    auto e = canary_env;
    e.request_id = id;
    auto w = ms::write_pending_request(*store, e);
    ASSERT_FALSE(w) << id;
    EXPECT_EQ(w.error().text(), "unsafe request_id");
    EXPECT_EQ(w.error().code, std::errc::invalid_argument);
    // Reading with an unsafe id answers like reading an unknown one, a success that holds nothing,
    // whereas both writes return an error.
    auto r = ms::read_pending(*store, id);
    ASSERT_TRUE(r) << id;
    EXPECT_FALSE(*r) << id;
    auto v = ms::read_verdict(*store, id);
    ASSERT_TRUE(v) << id;
    EXPECT_FALSE(*v) << id;
    auto wv = ms::write_verdict_frame(*store, id, frame, "v1", "dev-1", std::nullopt);
    ASSERT_FALSE(wv) << id;
    EXPECT_EQ(wv.error().text(), "unsafe request_id");
    // The two removals are called only for their effect on the disk. The comparisons after the
    // loop show that no planted file was deleted or overwritten.
    ms::remove_pending(*store, id);
    ms::remove_reject_note(*store, id);
  }
  EXPECT_EQ(read_file(dir / "canary.json"), canary);
  EXPECT_EQ(read_file(dir / "mobile_app" / "x.json"), canary);
  EXPECT_EQ(read_file(dir / "mobile_app" / "pending" / "a" / "b.json"), canary);
  // The refused verdicts must leave no trace: neither a record here nor a line in the history.
  EXPECT_TRUE(fs::is_empty(dir / "mobile_app" / "verdicts"));
  EXPECT_FALSE(fs::exists(dir / "mobile_app" / "history.jsonl"));
}

TEST(MobileStorePending, ListingKeepsOpenRequestsOfTheProfileOldestFirst) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(ms::list_pending(*store, "p1")->empty());
  // A missing directory lists as no requests instead of failing. The open that follows makes it
  // again for the rest of the test.
  fs::remove_all(dir / "mobile_app" / "pending");
  auto none = ms::list_pending(*store, "p1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  store = ms::open(dir.path());

  const auto now = mobile_store_now_secs();
  // This one is a second younger than the others but is written first, so the expected order
  // cannot come from the order of writing.
  auto later = open_request("later");
  later.created_at = "2026-01-31T08:05:10.000Z";
  auto early_a = open_request("early_a");
  auto early_b = open_request("early_b");
  auto decided = open_request("decided");
  decided.status = "decided";
  auto other = open_request("other", "p2");
  // An expiry equal to the current second already counts as expired, so this request is not
  // listed.
  auto expired_now = open_request("expired_now", "p1", now);
  // A request without an expiry is not listed either, although the sweep leaves its file in place.
  auto no_expiry = open_request("no_expiry");
  no_expiry.payload.expires_at = 0;
  for (const auto& e : {later, early_a, early_b, decided, other, expired_now, no_expiry})
    ASSERT_TRUE(ms::write_pending_request(*store, e));
  // The extension must be exactly .json: the capitals do not match, and a file named only ".json"
  // has no extension for std::filesystem. Text that does not parse is skipped without failing the
  // listing.
  write_file(dir / "mobile_app" / "pending" / "x.JSON", ms::pending_envelope_text(open_request("x")));
  write_file(dir / "mobile_app" / "pending" / ".json", ms::pending_envelope_text(open_request("dot")));
  write_file(dir / "mobile_app" / "pending" / "junk.json", "{");
  // An asker's lock that is not a regular file is nobody's hold: neither
  // waited on (a FIFO) nor taken for a lock its asker let go.
  ASSERT_EQ(::mkfifo((dir / "mobile_app" / "pending" / "later.lock").c_str(), 0600), 0);
  fs::create_directory(dir / "mobile_app" / "pending" / "early_a.lock");

  auto listed = ms::list_pending(*store, "p1");
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.request_id);
  ASSERT_EQ(ids.size(), 3u);
  // The two of one second keep their directory order; which that is, the
  // directory decides.
  EXPECT_EQ(ids[2], "later");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.begin() + 2), (std::set<std::string>{"early_a", "early_b"}));
  // A second walk of the unchanged directory gives the order expected for the tie, which holds
  // only if the sort is stable.
  std::vector<std::string> dir_order;
  for (const auto& e : fs::directory_iterator(dir / "mobile_app" / "pending")) {
    const auto stem = e.path().stem().string();
    if (e.path().extension() == ".json" && (stem == "early_a" || stem == "early_b")) dir_order.push_back(stem);
  }
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), dir_order);

  // A file that is gone between the listing and its read (the provider
  // removed it) is skipped; one that cannot be read fails the listing.
  fs::create_symlink(dir / "nowhere.json", dir / "mobile_app" / "pending" / "gone.json");
  // A dangling link behaves like a file removed during the listing: the directory shows its name,
  // but opening it finds nothing.
  EXPECT_EQ(ms::list_pending(*store, "p1")->size(), 3u);
  // A directory is there but cannot be read as a file. This fails the whole listing, so a caller
  // does not take a partial list for the full one.
  fs::create_directory(dir / "mobile_app" / "pending" / "dir.json");
  EXPECT_FALSE(ms::list_pending(*store, "p1"));

  const auto object = ms::pending_envelope_json(later);
  EXPECT_EQ(object.at("payload").at("plugin"), "psa");
  EXPECT_FALSE(object.contains("ceremony_nonce"));
}

// A withdrawn or abandoned request is kept to tell a phone why it went, and
// swept by a listing an hour after its expiry; an open one is never swept.
TEST(MobileStorePending, WithdrawnAndAbandonedRequestsGoAnHourAfterTheirExpiry) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  const auto now = mobile_store_now_secs();
  struct Case {
    const char* id;
    const char* status;
    std::int64_t expires_at;
    bool kept;
  };
  // The ages of 60 and 3700 seconds lie well to either side of the hour, so the running time of
  // the test cannot change a result. The pending request is as old as the two that go, so its
  // status alone keeps it.
  const Case cases[] = {
      {"withdrawn_recent", "withdrawn", now - 60, true},   {"withdrawn_old", "withdrawn", now - 3700, false},
      {"abandoned_old", "abandoned", now - 3700, false},   {"withdrawn_no_expiry", "withdrawn", 0, true},
      {"pending_old", "pending", now - 3700, true},
  };
  for (const auto& c : cases) {
    auto e = open_request(c.id, "p1", c.expires_at);
    e.status = c.status;
    ASSERT_TRUE(ms::write_pending_request(*store, e));
  }
  // The listing is called for its sweep; which requests it returns does not matter here.
  ASSERT_TRUE(ms::list_pending(*store, "p1"));
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(dir / "mobile_app" / "pending" / (std::string(c.id) + ".json")), c.kept) << c.id;

  // Withdrawing keeps the request, marked, with its history line.
  ASSERT_TRUE(ms::write_pending_request(*store, open_request("asked")));
  EXPECT_TRUE(ms::withdraw_pending(*store, "asked"));
  auto read = ms::read_pending(*store, "asked");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, "withdrawn");
  // Only a request that is still pending can be withdrawn. The second call changes nothing and
  // returns false, as does the call for an id that was never written.
  EXPECT_FALSE(ms::withdraw_pending(*store, "asked")) << "once";
  EXPECT_FALSE(ms::withdraw_pending(*store, "never_written"));
  auto history = ms::read_history(*store, "p1", 10);
  ASSERT_TRUE(history);
  // One line only: the two refused calls add none, and neither do the requests written above with
  // their status already set. The history records the act of withdrawing.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].outcome, "withdrawn");
}

TEST(MobileStoreVerdicts, RecordedOnceWithTheDecidedRequestAndOneHistoryLine) {
  TempDir dir;
  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  const auto request = open_request("apr_1");
  ASSERT_TRUE(ms::write_pending_request(*store, request));
  ms::VerdictAttestation att{"sig", "ES256", "approve", "2026-01-31T08:06:00Z", request.payload.nonce, "ok", 2};
  VerdictFrame frame{request.payload.nonce, request.payload_hash, Decision::approved, "ok"};
  // A single call stores the verdict, marks the pending request as decided and adds a history
  // line. The reads below check these one after the other.
  ASSERT_TRUE(ms::write_verdict_frame(*store, "apr_1", frame, "ver-1", "dev-1", att));

  const fs::path vfile = dir / "mobile_app" / "verdicts" / "apr_1.json";
  const std::string first = read_file(vfile);
  EXPECT_TRUE(first.starts_with("{\n  \"frame\": {\n    \"nonce\""));
  auto stored = ms::read_verdict(*store, "apr_1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->frame, frame);
  EXPECT_EQ((*stored)->attestation, att);
  // The frame carries only a hash of the payload. The full text is rendered from the pending
  // request at the time of the verdict and stored with the record.
  EXPECT_EQ((*stored)->payload_canonical, quillmere::host::approval::payload::render_payload_canonical(request.payload));
  EXPECT_EQ((*stored)->record_format_version, 1u);

  auto decided = ms::read_pending(*store, "apr_1");
  ASSERT_TRUE(decided && *decided);
  // Comparing the whole envelope shows that the status is the only member the verdict changes.
  auto expected = request;
  expected.status = "decided";
  EXPECT_EQ(**decided, expected);

  // The second verdict differs in decision, id and device, and the first still stands byte for
  // byte. Callers tell this refusal from other failures with is_already_exists.
  auto again = ms::write_verdict_frame(*store, "apr_1", {"x", "y", Decision::denied, std::nullopt}, "ver-2", "dev-2",
                                       std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "verdict already recorded");
  EXPECT_TRUE(ms::is_already_exists(again.error()));
  EXPECT_EQ(read_file(vfile), first);

  auto history = ms::read_history(*store, "p1", 10);
  ASSERT_TRUE(history);
  // The refused second verdict added no line, so the history agrees with the stored record.
  ASSERT_EQ(history->size(), 1u);
  const auto& h = history->front();
  EXPECT_EQ(h.request_id, "apr_1");
  EXPECT_EQ(h.outcome, "approved");
  EXPECT_EQ(h.summary, "Close ticket 5");
  EXPECT_EQ(h.device_id, "dev-1");
  EXPECT_EQ(h.verdict_id, "ver-1");
  EXPECT_EQ(h.attestation, att);
  EXPECT_EQ(h.payload_hash, request.payload_hash);
  EXPECT_EQ(h.payload_canonical, (*stored)->payload_canonical);

  // Without a pending request: no payload text, no pending file, no history.
  ASSERT_TRUE(ms::write_verdict_frame(*store, "apr_2", frame, "ver-3", "dev-1", std::nullopt));
  auto bare = ms::read_verdict(*store, "apr_2");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->payload_canonical, "");
  // The member is left out of the file, not written as an empty text; reading it back gives the
  // empty value checked above.
  EXPECT_EQ(read_file(dir / "mobile_app" / "verdicts" / "apr_2.json").find("payload_canonical"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "mobile_app" / "pending" / "apr_2.json"));
  EXPECT_EQ(ms::read_history(*store, "p1", 10)->size(), 1u);
}

TEST(MobileStoreVerdicts, RacingProcessesRecordExactlyOneVerdict) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    auto store = ms::open(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(ms::write_pending_request(*store, open_request("apr_race")));
    // The race helper gives all its processes the same arguments. Here each needs its own verdict
    // id to show who won, so the threads are started in place.
    std::vector<std::string> outs(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        outs[static_cast<std::size_t>(i)] =
            quillmere::test::run_process({MOBILE_STORE_DRIVER, "verdict", dir.path().string(), "apr_race",
                                          "ver-" + std::to_string(i)})
                .out;
      });
    for (auto& t : threads) t.join();
    int ok = 0;
    std::string winner;
    // A process's index gives its verdict id: if outs[2] is "ok", the stored record must carry
    // "ver-2". The others must report the ordinary refusal and no other error.
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (outs[i] == "ok\n") {
        ++ok;
        winner = "ver-" + std::to_string(i);
      } else {
        EXPECT_EQ(outs[i], "verdict already recorded\n");
      }
    }
    ASSERT_EQ(ok, 1) << "round " << round;
    auto stored = ms::read_verdict(*store, "apr_race");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->verdict_id, winner);
    // The losers must not disturb what the winner wrote: the request is decided once and the
    // history has one line, not four.
    EXPECT_EQ((*ms::read_pending(*store, "apr_race"))->status, "decided");
    EXPECT_EQ(ms::read_history(*store, "p1", 10)->size(), 1u);
  }
}

TEST(MobileStoreTime, DeviceActivationDelay) {
  struct Case {
    std::string created_at;
    std::int64_t now;
    bool elapsed;
  };
  // The delay is 300 seconds and ends inclusively: created at 1000, a device is active at 1300 but
  // not at 1299, and -100 gives 200. A number that is missing, malformed or too large never counts
  // as elapsed, however late it is. The smallest 64-bit value has to work too, although
  // subtracting it from 0 would overflow. The ISO date turns at 300, just as a creation time of 0
  // would.
  for (const Case& c : std::vector<Case>{{"unix:1000", 1300, true},
                                         {"unix:1000", 1299, false},
                                         {"unix:+1000", 1300, true},
                                         {"unix:-100", 200, true},
                                         {"unix:", 999999, false},
                                         {"unix:12a", 999999, false},
                                         {"unix:-", 999999, false},
                                         {"unix:99999999999999999999", 999999, false},
                                         {"unix:-9223372036854775808", 0, true},
                                         {"2026-01-01T00:00:00Z", 300, true},
                                         {"2026-01-01T00:00:00Z", 299, false},
                                         {"", 999999, false}}) {
    ms::DeviceRecord d;
    d.created_at = c.created_at;
    EXPECT_EQ(ms::device_activation_elapsed(d, c.now), c.elapsed) << c.created_at << " at " << c.now;
  }
}

}  // namespace
