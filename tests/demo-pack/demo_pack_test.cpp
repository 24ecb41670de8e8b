// The embedded demo slices, the pack digest, the overlay listing and reset,
// and the plugin-side slice reads and overlay writes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fcntl.h>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "demo-pack/demo_pack.hpp"
#include "demo-pack/slice_store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace dp = quillmere::demo_pack;
namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Points into the source tree, so the comparisons read the slice files as they stand when the test
// runs, while the embedded copies date from the build. The checkout has to be present at run time.
const fs::path kSliceDir = fs::path(QUILLMERE_SOURCE_DIR) / "demo-pack" / "slices";

json::object parse(std::string_view text) { return json::parse(text).as_object(); }

// Boost.JSON iterates an object in insertion order, so the result follows the order of keys in the
// parsed text. The check on collection order depends on that.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& m : o) k.emplace_back(m.key());
  return k;
}

// What every slice must hold: its collections in order and its id counters.
struct SliceShape {
  std::vector<std::string> collections;
  std::map<std::string, std::int64_t> next_ids;
  bool short_meta = false;  // no vendor/generated/fictional/notes
};

// Built on the first call and shared afterwards. The slice test looks ids up with at(), which
// throws for an id without a row, so a new slice needs a row here as well.
const std::map<std::string, SliceShape>& shapes() {
  static const std::map<std::string, SliceShape> s = {
      {"automate",
       {{"clients", "locations", "computers", "scripts", "script_folders", "monitor_results", "alerts", "patch_history",
         "searches", "groups", "group_computers", "script_history", "command_history", "running_scripts"},
        {}}},
      {"auvik",
       {{"tenants", "devices", "device_detail", "networks", "network_detail", "interfaces", "configurations", "alerts",
         "warranty", "lifecycle", "components", "stats", "usage_client", "usage_device", "audits", "notes"},
        {}}},
      {"cpq", {{"quotes", "quote_items"}, {}}},
      {"mail", {{"accounts", "mailboxes", "messages", "attachments"}, {{"messages", 2100}}, true}},
      {"psa",
       {{"communication_types", "companies", "contacts", "members", "boards", "board_statuses", "tickets",
         "ticket_notes", "time_entries", "agreements", "work_types", "work_roles", "priorities"},
        {{"tickets", 5100}, {"time_entries", 7100}, {"contacts", 500}, {"companies", 300}, {"notes", 9000}},
        true}},
      {"rmm", {{"companies", "devices", "system_state", "patch_status", "vulnerabilities", "maintenance_suspensions"}, {}}},
      {"screenconnect", {{"sessions", "session_events", "script_outputs", "notes"}, {{"sessions", 9100}}}},
      {"sentinelone", {{"sites", "groups", "agents", "threats"}, {}}},
      {"unifi",
       {{"sites", "devices", "device_stats", "clients", "wlans", "firewall_zones", "firewall_policies",
         "firewall_ordering"},
        {}}},
      {"x360",
       {{"clients", "usage", "devices", "vaults", "appliances", "restore_points", "jobs", "job_history", "autoverify"},
        {}}},
  };
  return s;
}

// Every string anywhere in `v`.
void strings_of(const json::value& v, std::vector<std::string>& out) {
  // Object keys are collected along with string values, so an address or phone number used as a
  // key is checked like any other text. Numbers, booleans and nulls contribute nothing.
  if (v.is_string()) out.emplace_back(v.get_string());
  if (v.is_array())
    for (const auto& e : v.get_array()) strings_of(e, out);
  if (v.is_object())
    for (const auto& m : v.get_object()) {
      out.emplace_back(m.key());
      strings_of(m.value(), out);
    }
}

TEST(DemoSlices, EmbeddedByteForByteAndShapedAsTabled) {
  // Fatal on purpose: the loop below indexes this table by position in kSliceIds, so a short table
  // must stop the test before an element past its end is read.
  ASSERT_EQ(dp::slices().size(), 10u);
  for (std::size_t i = 0; i < dp::kSliceIds.size(); ++i) {
    const auto& slice = dp::slices()[i];
    const std::string id(slice.id);
    SCOPED_TRACE(id);
    EXPECT_EQ(slice.id, dp::kSliceIds[i]);
    EXPECT_EQ(slice.text, read_file(kSliceDir / (id + ".json")));
    auto doc = parse(slice.text);
    const auto& shape = shapes().at(id);
    auto top = keys(doc);
    // Guards both front() and begin() + 1 below, which need at least one key.
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), "_meta");
    // With the leading _meta skipped, the whole vectors are compared, so a missing, extra or
    // reordered collection fails alike.
    EXPECT_EQ(std::vector<std::string>(top.begin() + 1, top.end()), shape.collections);
    const auto& meta = doc.at("_meta").as_object();
    EXPECT_EQ(meta.at("pack"), "demo-pack/v1");
    EXPECT_EQ(meta.at("slice"), json::value(id));
    // An equality rather than a plain presence check: slices with short_meta set (mail and psa)
    // must lack all four keys, and the others must carry all four.
    for (const char* m : {"vendor", "generated", "fictional", "notes"})
      EXPECT_EQ(meta.contains(m), !shape.short_meta) << m;
    if (!shape.short_meta) {
      EXPECT_EQ(meta.at("fictional"), true);
    }
    std::map<std::string, std::int64_t> next_ids;
    for (const auto& m : meta.at("next_ids").as_object()) next_ids[m.key()] = m.value().as_int64();
    EXPECT_EQ(next_ids, shape.next_ids);
    // A counter holds the next free id, so it must lie strictly above every id in use. With psa
    // tickets at 5100 the highest seeded ticket may be 5099, and a new ticket can take 5100
    // without a clash.
    for (const auto& [counter, next] : next_ids) {
      // `notes` counts the psa ticket notes.
      const std::string coll = id == "psa" && counter == "notes" ? "ticket_notes" : counter;
      const auto& records = doc.at(coll).as_array();
      // Without this an empty collection would pass, since the loop over its records would compare
      // nothing.
      EXPECT_FALSE(records.empty()) << coll;
      for (const auto& r : records) EXPECT_LT(r.at("id").as_int64(), next) << coll;
    }
    for (const auto& c : shape.collections) EXPECT_TRUE(doc.at(c).is_array() || doc.at(c).is_object()) << c;
  }
}

TEST(DemoSlices, WhollyFictionalAndCrossReferenced) {
  std::map<std::string, json::object> docs;
  for (const auto& s : dp::slices()) docs[std::string(s.id)] = parse(s.text);
  // The capture group is the part after the @ sign, which is all the domain check looks at.
  const std::regex email(R"([A-Za-z0-9._%+-]+@([A-Za-z0-9.-]+))");
  // In a full number such as 312-555-0142 this matches only 555-0142, because 312-555 is not
  // followed by a fourth digit. The range 555-0100 to 555-0199 is set aside for fictional use,
  // hence the 555-01 prefix demanded below.
  const std::regex phone(R"(\b\d{3}-\d{4}\b)");
  for (const auto& [id, doc] : docs) {
    std::vector<std::string> texts;
    strings_of(doc, texts);
    for (const auto& t : texts) {
      for (std::sregex_iterator it(t.begin(), t.end(), email), end; it != end; ++it) {
        const std::string domain = (*it)[1];
        // The leading dot in the suffixes matters: mail.example.com passes, but notexample.com
        // does not. These domains are reserved, so no address in the slices can reach a real
        // mailbox.
        EXPECT_TRUE(domain == "example.com" || domain.ends_with(".example.com") || domain.ends_with(".test"))
            << id << ": " << t;
      }
      for (std::sregex_iterator it(t.begin(), t.end(), phone), end; it != end; ++it)
        EXPECT_TRUE(it->str().starts_with("555-01")) << id << ": " << t;
    }
  }
  // One roster of five companies across psa, rmm, cpq and x360.
  std::map<std::string, std::string> roster;
  // The integer ids become strings because the company_names tables they are compared with have
  // string keys. Text order equals numeric order for ids of equal length, so 101 comes first and
  // 105 last.
  for (const auto& c : docs["rmm"].at("companies").as_array())
    roster[std::to_string(c.at("id").as_int64())] = std::string(c.at("name").as_string());
  ASSERT_EQ(roster.size(), 5u);
  EXPECT_EQ(roster.begin()->first, "101");
  EXPECT_EQ(roster.rbegin()->first, "105");
  std::map<std::string, std::string> psa_names;
  for (const auto& c : docs["psa"].at("companies").as_array())
    psa_names[std::to_string(c.at("id").as_int64())] = std::string(c.at("name").as_string());
  EXPECT_EQ(psa_names.size(), 6u) << "the roster plus the provider's own company";
  for (const char* slice : {"rmm", "cpq"}) {
    std::map<std::string, std::string> names;
    for (const auto& m : docs[slice].at("_meta").at("company_names").as_object())
      names[std::string(m.key())] = std::string(m.value().as_string());
    EXPECT_EQ(names, roster) << slice;
  }
  // A company missing from psa yields an empty string through operator[], which then fails the
  // comparison. The x360 slice prefixes its keys, so company 101 is looked up there as c-101.
  for (const auto& [cid, name] : roster) {
    EXPECT_EQ(psa_names[cid], name);
    EXPECT_EQ(docs["x360"].at("_meta").at("company_names").at("c-" + cid), json::value(name));
  }
  // Devices dev-9001..dev-9012 live in rmm; screenconnect and x360 refer to them.
  std::set<std::string> devices;
  for (const auto& d : docs["rmm"].at("devices").as_array()) {
    devices.insert(std::string(d.at("id").as_string()));
    EXPECT_TRUE(roster.contains(std::to_string(d.at("company_id").as_int64())));
  }
  // The set drops duplicates, so a repeated device id would lower this count and fail here.
  EXPECT_EQ(devices.size(), 12u);
  EXPECT_EQ(*devices.begin(), "dev-9001");
  EXPECT_EQ(*devices.rbegin(), "dev-9012");
  for (const auto& s : docs["screenconnect"].at("sessions").as_array())
    EXPECT_TRUE(devices.contains(std::string(s.at("device_id").as_string())));
  for (const auto& d : docs["x360"].at("devices").as_array())
    EXPECT_TRUE(devices.contains(std::string(d.at("rmm_device_id").as_string())));
  // Every psa ticket names a known company and contact; every note a known ticket.
  std::set<std::int64_t> tickets, contacts;
  // Contacts are gathered before the ticket loop, and that loop gathers the ticket ids for the
  // note check, so the three passes must keep this order.
  for (const auto& c : docs["psa"].at("contacts").as_array()) contacts.insert(c.at("id").as_int64());
  for (const auto& t : docs["psa"].at("tickets").as_array()) {
    tickets.insert(t.at("id").as_int64());
    EXPECT_TRUE(psa_names.contains(std::to_string(t.at("company_id").as_int64())));
    EXPECT_TRUE(contacts.contains(t.at("contact_id").as_int64()));
  }
  for (const auto& n : docs["psa"].at("ticket_notes").as_array())
    EXPECT_TRUE(tickets.contains(n.at("ticket_id").as_int64()));
}

// Returns standard output only and ignores the exit status. If the command cannot be started the
// result is empty, so callers must check the length before cutting pieces out of it.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(DemoPackDigest, Sha256sumReproducesItAndEveryByteCounts) {
  // Rebuilds the digest input with ordinary shell tools: for each slice in kSliceIds order, the
  // id, a newline, the raw file and another newline. A change to the layout that pack_sha256
  // hashes has to be mirrored here.
  std::string script = "{ ";
  for (auto id : dp::kSliceIds)
    script += "printf '%s\\n' " + std::string(id) + "; cat '" + (kSliceDir / (std::string(id) + ".json")).string() +
              "'; printf '\\n'; ";
  script += "} | sha256sum";
  const std::string line = shell(script);
  // sha256sum prints 64 hex digits followed by a file name column, so only the first 64 characters
  // are the digest.
  ASSERT_GE(line.size(), 64u);
  EXPECT_EQ(dp::pack_sha256(), line.substr(0, 64));
  EXPECT_EQ(&dp::pack_sha256(), &dp::pack_sha256()) << "computed once, shared afterwards";

  std::vector<dp::Slice> table(dp::slices().begin(), dp::slices().end());
  // The untouched copy must give the same digest first. Each inequality below then comes from the
  // single change made to its own copy: order, content or id.
  EXPECT_EQ(dp::digest_of(table), dp::pack_sha256());
  auto swapped = table;
  std::swap(swapped[0], swapped[1]);
  EXPECT_NE(dp::digest_of(swapped), dp::pack_sha256());
  auto changed = table;
  std::string edited(changed[4].text);
  // Swaps the last byte for one that is certain to differ and keeps the length, so the test shows
  // that even trailing whitespace is part of the digest.
  edited.back() = edited.back() == '\n' ? ' ' : '\n';
  changed[4].text = edited;
  EXPECT_NE(dp::digest_of(changed), dp::pack_sha256());
  auto renamed = table;
  // Only the id changes and the text stays the same, which shows that ids are hashed along with
  // the contents.
  renamed[9].id = "x361";
  EXPECT_NE(dp::digest_of(renamed), dp::pack_sha256());
}

TEST(DemoPackError, Texts) {
  using K = dp::DemoPackError::Kind;
  struct Case {
    dp::DemoPackError e;
    const char* text;
    const char* cls;
  };
  // Each error is a kind, a subject and a detail. The unknown id text has no use for a detail, and
  // the serialize text has no subject, so those fields are left empty.
  const std::vector<Case> cases = {
      {{K::UnknownPluginId, "nope", {}},
       "unknown demo-pack plugin id nope; known ids: automate, auvik, cpq, mail, psa, psa_lite, rmm, screenconnect, "
       "sentinelone, unifi, x360",
       "unknown_plugin_id"},
      {{K::EmbeddedSliceInvalid, "psa", "syntax error"}, "embedded demo slice psa is not valid JSON: syntax error",
       "embedded_slice_invalid"},
      {{K::OverlayInvalid, "/s/psa.json", "bad"},
       "demo overlay /s/psa.json is not valid JSON: bad (delete it to start from the seed)", "overlay_invalid"},
      {{K::Read, "/d", "No such file or directory"}, "could not read /d: No such file or directory", "read_error"},
      {{K::Write, "/d", "Permission denied"}, "could not write /d: Permission denied", "write_error"},
      {{K::Serialize, {}, "boom"}, "could not serialize the demo overlay: boom", "serialize_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.class_name(), c.cls);
  }
  // This is a length in characters, not a number of ids: the comma-separated list in the first
  // message above has eleven ids and 87 characters. Adding an id changes both that message and
  // this figure.
  EXPECT_EQ(dp::kKnownPluginIds.size(), 87u);
}

TEST(DemoOverlays, ListAndResetTouchOnlySliceOverlays) {
  TempDir root;
  // No demo-state: empty, and nothing is created.
  EXPECT_EQ(dp::list_overlays(root.path()).value(), std::vector<std::string>{});
  EXPECT_EQ(dp::reset_overlays(root.path()).value(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root / "demo-state"));

  const fs::path dir = root / "demo-state";
  fs::create_directory(dir);
  // Two of these names are overlays, x360.json and psa.json; the others are near misses. They
  // cover a plugin id without a slice of its own, a wrong extension, the lock file, wrong letter
  // case and a trailing suffix.
  for (const char* name : {"x360.json", "psa.json", "psa_lite.json", "notes.txt", ".demo-state.lock", "PSA.json", "rmm.json.tmp"})
    write_file(dir / name, "{}");
  // The ids come back in alphabetical order although x360.json was written first.
  EXPECT_EQ(dp::list_overlays(root.path()).value(), (std::vector<std::string>{"psa", "x360"}));
  EXPECT_EQ(dp::reset_overlays(root.path()).value(), (std::vector<std::string>{"psa", "x360"}));
  // The lock file has to survive a reset. If it were deleted, one process could still hold the old
  // file while another locked a newly created one, and both would proceed.
  for (const char* kept : {"psa_lite.json", "notes.txt", ".demo-state.lock", "PSA.json", "rmm.json.tmp"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_FALSE(fs::exists(dir / "psa.json"));
  EXPECT_FALSE(fs::exists(dir / "x360.json"));
  EXPECT_EQ(dp::reset_overlays(root.path()).value(), std::vector<std::string>{});

  // A demo-state that is a file: both fail with Read on that path, no lock taken.
  TempDir other;
  write_file(other / "demo-state", "not a directory");
  for (auto r : {dp::list_overlays(other.path()), dp::reset_overlays(other.path())}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, dp::DemoPackError::Kind::Read);
    EXPECT_EQ(r.error().text(), "could not read " + (other / "demo-state").string() + ": Not a directory");
  }
}

TEST(DemoOverlays, ResetWaitsForTheDirectoryLock) {
  TempDir root;
  const fs::path dir = root / "demo-state";
  fs::create_directory(dir);
  write_file(dir / "psa.json", "{}");
  // flock(1) holds the lock until its standard input closes.
  int in[2];
  // The parent keeps the write end, and closing it is the signal to let go of the lock. The child
  // closes its own copy, since otherwise its read would never reach end of file.
  ASSERT_EQ(::pipe(in), 0);
  const std::string held = (root / "held").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execlp("flock", "flock", (dir / ".demo-state.lock").c_str(), "sh", "-c", ("touch " + held + "; read x").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  // The shell touches this file only once flock has the lock, so its existence proves the lock is
  // held. The wait is bounded at 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(held));
  // Runs on its own thread because the call is expected to block. The explicit async policy
  // matters: a deferred task would not start, and wait_for would report deferred instead of
  // timeout.
  auto reset = std::async(std::launch::async, [&] { return dp::reset_overlays(root.path()); });
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(dir / "psa.json")) << "nothing deleted while another process holds the lock";
  ::close(in[1]);
  // The write end must be closed before this wait and before get() below. In the reverse order the
  // child would keep the lock and both calls would block for good.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(reset.get().value(), std::vector<std::string>{"psa"});
  EXPECT_FALSE(fs::exists(dir / "psa.json"));
}

TEST(DemoSliceStore, OverlayMasksTheSeedAndWritesAreWholeDocuments) {
  TempDir root;
  // Unknown plugins are refused; psa_lite reads psa.
  EXPECT_EQ(dp::load_slice("acme", root.path()).error().kind, dp::DemoPackError::Kind::UnknownPluginId);
  EXPECT_EQ(dp::load_slice("psa_lite", root.path()).value(), parse(*dp::slice_text("psa")));
  EXPECT_FALSE(fs::exists(root / "demo-state")) << "reads create nothing";

  // The callback edits the document in place and returns true to have it saved. Writing through
  // psa_lite and reading back through psa shows that both ids share one overlay file.
  auto after = dp::write_overlay("psa_lite", root.path(), [](json::object& doc) {
    doc["tickets"].as_array().push_back(json::object{{"id", 5100}});
    return true;
  });
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_TRUE(fs::exists(root / "demo-state" / ".demo-state.lock"));
  auto reread = dp::load_slice("psa", root.path()).value();
  EXPECT_EQ(reread, *after);
  EXPECT_EQ(reread.at("tickets").as_array().back().at("id"), 5100);
  // A change that reports nothing to write leaves the file alone.
  const std::string before = read_file(root / "demo-state" / "psa.json");
  // The callback erases the tickets and then returns false, so the unchanged bytes show that its
  // edits to the document in memory are dropped.
  ASSERT_TRUE(dp::write_overlay("psa", root.path(), [](json::object& doc) {
                doc.erase("tickets");
                return false;
              }).has_value());
  EXPECT_EQ(read_file(root / "demo-state" / "psa.json"), before);

  // A damaged overlay is reported, never silently replaced by the seed.
  write_file(root / "demo-state" / "psa.json", "{\"tickets\": [");
  auto bad = dp::load_slice("psa", root.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, dp::DemoPackError::Kind::OverlayInvalid);
  EXPECT_TRUE(bad.error().text().starts_with("demo overlay " + (root / "demo-state" / "psa.json").string() +
                                             " is not valid JSON: "));
  // This callback would approve a write if its result were used. The unchanged bytes below show
  // that a damaged overlay stops the update before anything is saved.
  auto refused = dp::write_overlay("psa", root.path(), [](json::object&) { return true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, dp::DemoPackError::Kind::OverlayInvalid);
  EXPECT_EQ(read_file(root / "demo-state" / "psa.json"), "{\"tickets\": [");

  // A demo-state that cannot be created is a Write error.
  TempDir blocked;
  // A plain file in place of the directory gives a Read error when listing or resetting, but a
  // Write error here, where the directory is needed for saving.
  write_file(blocked / "demo-state", "file");
  auto w = dp::write_overlay("rmm", blocked.path(), [](json::object&) { return true; });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, dp::DemoPackError::Kind::Write);
}

TEST(DemoSliceStore, ConcurrentWritersLoseNothingAndReadersSeeOtherWriters) {
  TempDir root;
  constexpr int kWriters = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // Each writer keeps its own view, as a separate serving process would.
      dp::SliceStore store("psa", root.path());
      // Calling current() before each update gives the store a view that other writers may since
      // have outdated. The update must still start from the latest document, or their notes would
      // be lost.
      for (int k = 0; k < kEach; ++k) {
        // A fatal assertion inside the lambda ends only this writer's thread. The totals checked
        // after the join would then fall short too.
        ASSERT_TRUE(store.current().has_value());
        auto r = store.update([&](json::object& doc) {
          auto& meta = doc["_meta"].as_object()["next_ids"].as_object();
          // The id is read and the counter raised within one update. If two writers could see the
          // same counter value, they would append the same id and the set of ids below would come
          // out too small.
          const auto id = meta["notes"].as_int64();
          meta["notes"] = id + 1;
          doc["ticket_notes"].as_array().push_back(json::object{{"id", id}, {"writer", w}});
          return true;
        });
        ASSERT_TRUE(r.has_value()) << r.error().text();
      }
    });
  for (auto& t : threads) t.join();
  auto doc = dp::load_slice("psa", root.path()).value();
  std::set<std::int64_t> ids;
  for (const auto& n : doc.at("ticket_notes").as_array()) ids.insert(n.at("id").as_int64());
  // Three seeded notes plus 4 writers times 10 notes make 43. The new ids run from 9000 to 9039,
  // which leaves the counter at 9040.
  EXPECT_EQ(ids.size(), 3u + kWriters * kEach) << "every note kept, every id distinct";
  EXPECT_EQ(doc.at("_meta").at("next_ids").at("notes"), 9000 + kWriters * kEach);

  // A reader notices another writer's change, and a reset back to the seed.
  dp::SliceStore reader("psa", root.path());
  // Asks the same store again on each call, so a change in the count can come only from the store
  // noticing that the overlay changed.
  const auto notes_now = [&] { return reader.current().value()->at("ticket_notes").as_array().size(); };
  EXPECT_EQ(notes_now(), 3u + kWriters * kEach);
  ASSERT_TRUE(dp::write_overlay("psa", root.path(), [](json::object& d) {
                d["ticket_notes"].as_array().clear();
                return true;
              }).has_value());
  EXPECT_EQ(notes_now(), 0u);
  // The reset deletes the overlay file, so the reader must also notice a file that has vanished
  // and return to the three seeded notes.
  ASSERT_EQ(dp::reset_overlays(root.path()).value(), std::vector<std::string>{"psa"});
  EXPECT_EQ(notes_now(), 3u);
}

}  // namespace
