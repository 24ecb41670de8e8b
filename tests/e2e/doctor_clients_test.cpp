// The doctor's MCP client configs and gateway multi-user map sections through
// the built binary: client files that point at this executable, a link to it,
// a copy, a removed path and a bare name; identity stores made with the
// identity commands, and one inside a cloud-synced folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <system_error>

#include "tests/support/json_check.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::quillmere_bin;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// A result that is not an object becomes an empty one, so the failure shows up in the calling
// test, where `at` throws on the first member it asks for.
json::object python_object(const std::string& line) {
  auto v = quillmere::test::python_sorted_json(line);
  return v.is_object() ? v.as_object() : json::object{};
}

// One install in a temporary directory, shared by all the checks of a test. `cfg` is initialised
// from `dir` and so must stay declared after it. It is not const because the gateway test moves
// the store and then points `cfg` at the new place.
struct DoctorClientsInstall {
  TempDir dir;
  fs::path cfg = dir / "home/.quillmere";
  std::map<std::string, std::string> extra_env;

  // Each call starts the binary anew with the current `extra_env` and `cfg`, so a test can change
  // either one between two checks. HOME is set after the copy of `extra_env`, so an entry there
  // cannot replace the temporary home.
  ProcessResult run(const std::vector<std::string>& args) const {
    ProcessOptions opts;
    opts.env = extra_env;
    opts.env["HOME"] = (dir / "home").string();
    return run_quillmere(args, cfg.string(), opts);
  }
  // A failed ASSERT returns from this helper only, not from the test that called it; the test goes
  // on to its next statement.
  void ok(const std::vector<std::string>& args) const {
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }
  // The JSON line of one doctor section, its key order checked by Python.
  json::object section(const std::string& name) const {
    // Runs the whole report and scans it line by line for the wanted section. A non-zero exit is
    // recorded as a failure, but the output is still searched.
    auto r = run({"doctor", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t at = 0;
    while (at < r.out.size()) {
      const std::size_t end = r.out.find('\n', at);
      // The piece keeps its newline: for "ab\ncd\n" the first pass takes 3 characters and the next
      // one starts at 3. A last line without a newline is taken whole, and `at` moves to the end
      // to stop the loop.
      const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      at = end == std::string::npos ? r.out.size() : end + 1;
      // Parsing throws on text that is not JSON, so each line up to the wanted one must be valid
      // JSON. The lines after it are not looked at.
      const auto v = json::parse(line);
      // The key is tested before it is read, since `at` throws on a missing one and a line need
      // not have a `section` member: the demo data line has `data_mode` alone.
      if (v.is_object() && v.as_object().if_contains("section") && v.at("section") == json::value(name))
        return python_object(line);
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty object handed back.
    ADD_FAILURE() << "no " << name << " line in:\n" << r.out;
    return {};
  }
  // One human section block, from its title to the next blank line.
  std::string block(const std::string& title) const {
    auto r = run({"doctor"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline on each side makes the title match as a whole line only. `start` is the newline
    // before it, hence the `start + 1` below.
    const std::size_t start = r.out.find("\n" + title + "\n");
    if (start == std::string::npos) {
      ADD_FAILURE() << "no " << title << " in:\n" << r.out;
      return {};
    }
    // The block keeps the first newline of the blank line and so ends in exactly one. With `start`
    // 10 and `end` 50, 40 characters are taken from 11 on, the last being the newline at 50. The
    // last section has no blank line after it and runs to the end.
    const std::size_t end = r.out.find("\n\n", start + 1);
    return r.out.substr(start + 1, end == std::string::npos ? std::string::npos : end + 1 - start - 1);
  }
};

// ---- MCP client configs ------------------------------------------------------------------------

struct Hosts {
  // The ways a client entry can name the program. `self` and `link` lead to the same file, `copy`
  // has the same content in another file, and `gone` is a path that is never created.
  fs::path self, link, copy, gone;
  // With no directory, the name cannot be compared with a file: beside other entries it is listed
  // but not called stale, and alone it makes the verdict `unverifiable`.
  const std::string bare = "quillmere";
  explicit Hosts(const TempDir& dir) {
    // Links are resolved first because the doctor reports its own path in resolved form, and the
    // tests compare `own_exe` with this text.
    self = fs::canonical(quillmere_bin());
    fs::create_directories(dir / "link");
    fs::create_symlink(self, dir / "link/quillmere");
    link = dir / "link/quillmere";
    fs::create_directories(dir / "copy");
    fs::copy_file(self, dir / "copy/quillmere");
    copy = dir / "copy/quillmere";
    // A generation that was installed here and has since been removed.
    gone = dir / "gone/quillmere";
  }
};

// The same entries go under both `mcpServers` and `servers`, so one file does for every JSON
// client, whichever of the two keys it reads.
std::string entries_json(const std::vector<std::pair<std::string, std::string>>& entries) {
  json::object servers;
  // Boost.JSON objects keep insertion order, which is the order the rows are expected in. Names
  // must differ, because a repeated one would overwrite the earlier entry.
  for (const auto& [name, command] : entries) servers[name] = {{"command", command}, {"args", json::array{"serve"}}};
  // An entry for another program, which the doctor must leave out: the row counts in the tests
  // include only the entries passed in.
  servers["unrelated"] = {{"command", "node"}, {"args", json::array{"server.js"}}};
  return json::serialize(json::object{{"mcpServers", servers}, {"servers", servers}});
}

// Order and repeats are kept, so comparing the result with a list also checks how many rows there
// are.
std::vector<std::string> ids_of(const json::array& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.at("client_id").as_string());
  return out;
}

// The order matters: the rows are looked up by position in this list. The codex client is absent
// because it reads TOML.
const std::vector<std::string> kJsonClients = {"claude-desktop", "claude-code", "lm-studio",
                                               "cursor",         "windsurf",    "vscode"};

// Five entries read by six clients give 30 rows, of which the copy and the removed path make 12
// stale. The JSON section, its message and the text block must agree on this, and the TOML client
// is then checked with the same entries.
TEST(DoctorClientConfigsCli, DriftedNamesOnlyTheCopyAndTheRemovedPath) {
  DoctorClientsInstall in;
  Hosts h(in.dir);
  const fs::path file = in.dir / "clients.json";
  const std::vector<std::pair<std::string, std::string>> five = {{"a-self", h.self.string()},
                                                                 {"b-link", h.link.string()},
                                                                 {"c-copy", h.copy.string()},
                                                                 {"d-gone", h.gone.string()},
                                                                 {"e-bare", h.bare}};
  write_file(file, entries_json(five));
  in.extra_env["QUILLMERE_CONNECT_CONFIG_PATH"] = file.string();

  const auto doc = in.section("client_config_drift");
  EXPECT_EQ(doc.at("verdict"), "drifted");
  EXPECT_EQ(doc.at("healthy"), false);
  EXPECT_EQ(doc.at("unknown"), false);
  EXPECT_EQ(doc.at("own_exe"), json::value(h.self.string()));
  // Every JSON client resolves to the one file and lists all five entries.
  const auto& entries = doc.at("entries").as_array();
  // Fatal, because the loop below indexes by computed position and would read past the end of a
  // shorter array.
  ASSERT_EQ(entries.size(), kJsonClients.size() * five.size());
  for (std::size_t c = 0; c < kJsonClients.size(); ++c)
    for (std::size_t e = 0; e < five.size(); ++e) {
      // Rows are grouped by client, then by entry: c = 1 and e = 2 give row 7, the `c-copy` entry
      // of claude-code.
      const auto& row = entries[c * five.size() + e];
      EXPECT_EQ(row.at("client_id"), json::value(kJsonClients[c]));
      EXPECT_EQ(row.at("server_name"), json::value(five[e].first));
      EXPECT_EQ(row.at("command"), json::value(five[e].second));
      EXPECT_EQ(row.at("config_path"), json::value(file.string()));
    }
  const auto& stale = doc.at("stale").as_array();
  ASSERT_EQ(stale.size(), kJsonClients.size() * 2);
  for (const auto& row : stale)
    EXPECT_TRUE(row.at("server_name") == "c-copy" || row.at("server_name") == "d-gone") << row;
  const std::string message(doc.at("message").as_string());
  // `rfind` from position 0 returning 0 means "starts with". Only the first client's two stale
  // entries are spelled out; the closing "; " shows that more follow.
  EXPECT_EQ(message.rfind("CLIENT CONFIG DRIFT - 12 known client config(s) launch a DIFFERENT binary than this one (" +
                              h.self.string() + "): claude-desktop (" + file.string() + ") entry `c-copy` -> " +
                              h.copy.string() + "; claude-desktop (" + file.string() + ") entry `d-gone` -> " +
                              h.gone.string() + "; ",
                          0),
            0u)
      << message;
  // The whole message is searched here, as the check above covers only its start.
  for (const char* named : {"`a-self`", "`b-link`", "`e-bare`"})
    EXPECT_EQ(message.find(named), std::string::npos) << named;

  const std::string block = in.block("MCP client configs");
  EXPECT_EQ(block.rfind("MCP client configs\n------------------\nthis binary: " + h.self.string() + "\n"
                        "  claude-desktop   a-self               -> " + h.self.string() + "\n"
                        "                   " + file.string() + "\n",
                        0),
            0u)
      << block;
  EXPECT_NE(block.find("\nWARNING:   CLIENT CONFIG DRIFT - 12 "), std::string::npos) << block;

  // The same entries in a TOML file are listed under codex.
  std::string toml;
  // The names hold just letters and hyphens, so they are valid TOML bare keys and need no quotes
  // in the table header.
  for (const auto& [name, command] : five) toml += "[mcp_servers." + name + "]\ncommand = \"" + command + "\"\n";
  write_file(in.dir / "config.toml", toml);
  in.extra_env["QUILLMERE_CONNECT_CONFIG_PATH"] = (in.dir / "config.toml").string();
  const auto codex = in.section("client_config_drift");
  // Exactly five rows, so no JSON client has listed anything from the TOML file.
  EXPECT_EQ(ids_of(codex.at("entries").as_array()), std::vector<std::string>(5, "codex"));
  EXPECT_EQ(codex.at("verdict"), "drifted");
}

// The verdicts other than drift. None of these cases may report a stale entry, and an entry or
// file that could not be checked must come out as unknown, not as healthy.
TEST(DoctorClientConfigsCli, CurrentUnverifiableAndEmpty) {
  DoctorClientsInstall in;
  Hosts h(in.dir);
  std::vector<std::pair<std::string, std::string>> current = {{"a-self", h.self.string()}, {"b-link", h.link.string()}};
  // A hard link, where the temporary directory shares the binary's file system.
  std::error_code ec;
  fs::create_directories(in.dir / "hard");
  // A link across file systems fails, and the error code keeps that from throwing. The entry is
  // then left out, so the expected count is worked out from `current`: 12 with two entries, 18
  // with three.
  fs::create_hard_link(h.self, in.dir / "hard/quillmere", ec);
  if (!ec) current.emplace_back("c-hard", (in.dir / "hard/quillmere").string());
  struct Case {
    std::string what;
    // An empty list is not the same as nothing: it writes a file that holds only the unrelated
    // server.
    std::optional<std::vector<std::pair<std::string, std::string>>> entries;  // nothing: no file at all
    std::string verdict;
    bool healthy, unknown;
    std::string status;  // the human status line's start
    std::string toml_padding = {};  // a TOML client file of the entries, grown by this comment
  };
  // Over the 1 MiB a TOML client file is read up to: left unread, and said so.
  const std::string over_cap = "# " + std::string(std::size_t{1} << 20, 'x') + "\n";
  const std::vector<Case> cases = {
      {"the binary and its links", current, "all_current", true, false,
       "status:    OK - " + std::to_string(current.size() * kJsonClients.size()) +
           " client entry(ies) launch this binary (" + h.self.string() + ")"},
      {"a bare name", std::vector<std::pair<std::string, std::string>>{{"bare", h.bare}}, "unverifiable", false, true,
       "UNKNOWN:   could not check 6 client entry(ies): claude-desktop ("},
      {"no host entry", std::vector<std::pair<std::string, std::string>>{}, "no_entries", true, false,
       "status:    no known MCP client config declares a Quillmere entry"},
      {"no client file", std::nullopt, "no_entries", true, false,
       "status:    no known MCP client config declares a Quillmere entry"},
      {"a TOML client file over its cap", std::vector<std::pair<std::string, std::string>>{}, "unverifiable", false,
       true, "UNKNOWN:   The codex file " + (in.dir / "clients.toml").string() + " was not read: it is ", over_cap},
  };
  for (const auto& k : cases) {
    const fs::path file = in.dir / (k.toml_padding.empty() ? "clients.json" : "clients.toml");
    // The JSON cases share one file name, so an earlier case's file would otherwise still be there
    // for the case that needs none. Removing a file that does not exist is no error.
    fs::remove(file);
    if (k.entries) write_file(file, entries_json(*k.entries));
    if (!k.toml_padding.empty())
      write_file(file, "[mcp_servers.a-self]\ncommand = \"" + h.self.string() + "\"\n" + k.toml_padding);
    in.extra_env["QUILLMERE_CONNECT_CONFIG_PATH"] = file.string();
    const auto doc = in.section("client_config_drift");
    EXPECT_EQ(doc.at("verdict"), json::value(k.verdict)) << k.what;
    EXPECT_EQ(doc.at("healthy"), k.healthy) << k.what;
    EXPECT_EQ(doc.at("unknown"), k.unknown) << k.what;
    EXPECT_EQ(doc.at("stale"), json::array()) << k.what;
    // For the file over its cap the expected count is 0 although it declares `a-self`, because it
    // is not read.
    EXPECT_EQ(doc.at("entries").as_array().size(), k.entries ? k.entries->size() * kJsonClients.size() : 0u);
    EXPECT_NE(in.block("MCP client configs").find("\n" + k.status), std::string::npos) << k.what;
    if (k.toml_padding.empty()) {
      EXPECT_EQ(doc.at("skipped"), json::array()) << k.what;
      // What follows applies only to the file that was too large to read.
      continue;
    }
    // The file is named with its size, the limit and what to do, in doctor
    // and in `connect --list`, text and JSON.
    const auto size = fs::file_size(file);
    const std::string said = file.string() + " was not read: it is " + std::to_string(size) +
                             " bytes, over the 1048576-byte limit for a TOML client file, so its entries are not "
                             "listed. Make it smaller than that (it holds more than the client's own settings), then "
                             "run this again.";
    // `size` is unsigned while the parsed number is signed; Boost.JSON compares integers by value,
    // so the two still match.
    EXPECT_EQ(doc.at("skipped"), (json::array{json::object{{"client_id", "codex"},
                                                           {"config_path", file.string()},
                                                           {"limit", 1048576},
                                                           {"reason", "too_large"},
                                                           {"size", size}}}));
    EXPECT_EQ(doc.at("message"), json::value("The codex file " + said));
    EXPECT_NE(in.block("MCP client configs").find("  codex            (not read: " + std::to_string(size) +
                                                  " bytes, over the 1048576-byte limit)\n                   " +
                                                  file.string() + "\n"),
              std::string::npos);
    auto listed = in.run({"connect", "--list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto rows = json::parse(listed.out).as_array();
    for (const auto& row : rows) {
      if (row.at("id") != "codex") {
        EXPECT_FALSE(row.as_object().contains("skipped")) << row;
        continue;
      }
      EXPECT_EQ(row.at("skipped"), (json::object{{"limit", 1048576},
                                                 {"message", said},
                                                 {"path", file.string()},
                                                 {"reason", "too_large"},
                                                 {"size", size}}));
    }
    // Narrowed to a profile, the unread file may hold its entries: still named.
    for (const std::vector<std::string> args : {std::vector<std::string>{"connect", "--list"},
                                                std::vector<std::string>{"connect", "--list", "--profile", "work"}}) {
      auto text = in.run(args);
      ASSERT_EQ(text.status, 0) << text.err;
      EXPECT_NE(text.out.find("\n                   skipped: " + said + "\n"), std::string::npos) << text.out;
    }
  }
}

// ---- gateway multi-user map --------------------------------------------------------------------

TEST(DoctorGatewayMapCli, StoresMadeWithTheIdentityCommands) {
  // One store is taken through the verdicts in turn: no identities, no OIDC, partial, ready,
  // misconfigured, unreadable. Each step builds on the one before, so their order cannot change.
  DoctorClientsInstall in;
  // Captures the install by reference, so the last check follows `cfg` to its new place.
  auto expect = [&](const std::string& what, const std::string& verdict, std::uint64_t total, std::uint64_t ready,
                    const json::array& missing, std::uint64_t ambiguous) {
    const auto doc = in.section("gateway_multi_user");
    EXPECT_EQ(doc.at("verdict"), json::value(verdict)) << what;
    EXPECT_EQ(doc.at("identities_total"), total) << what;
    EXPECT_EQ(doc.at("gateway_ready"), ready) << what;
    EXPECT_EQ(doc.at("missing_pin"), missing) << what;
    EXPECT_EQ(doc.at("ambiguous_subjects"), ambiguous) << what;
    return doc;
  };
  auto fresh = expect("fresh install", "no_identities", 0, 0, {}, 0);
  EXPECT_EQ(fresh.at("healthy"), true);
  EXPECT_EQ(in.block("Gateway multi-user map"),
            "Gateway multi-user map\n----------------------\n"
            "identities:     0 total / 0 active / 0 disabled\n"
            "with OIDC:      0\n"
            "gateway-ready:  0\n"
            "status:    no identities; single-connector multi-user not configured (ok for single-operator).\n");

  in.ok({"identity", "create", "alice", "--kind", "human"});
  in.ok({"identity", "create", "bob", "--kind", "human"});
  expect("identities without OIDC", "no_oidc_bindings", 2, 0, {}, 0);

  // Both subjects share an issuer but differ in `sub`. Ambiguity is counted on the pair, so it
  // stays 0.
  in.ok({"identity", "oidc", "add", "alice", "--iss", "https://idp.example", "--sub", "alice-sub"});
  in.ok({"identity", "oidc", "add", "bob", "--iss", "https://idp.example", "--sub", "bob-sub"});
  expect("OIDC without pins", "partial", 2, 0, {"alice", "bob"}, 0);

  in.ok({"profile", "template", "create", "base"});
  // The fork comes first because it creates the profile that the pin then names, such as
  // `alice-remote`.
  for (const std::string id : {"alice", "bob"}) {
    in.ok({"profile", "fork", "--from", "base", "--id", id + "-remote", "--identity", id});
    in.ok({"identity", "set-remote-profile", id, "--profile", id + "-remote"});
  }
  const auto ready = expect("every route pinned", "ready", 2, 2, {}, 0);
  EXPECT_EQ(ready.at("message"),
            "OK - 2 gateway-ready identity route(s) (active + OIDC + remote_profile_id); no ambiguous subjects or "
            "shared remote pins");

  // The commands refuse to bind a subject twice, so the conflicting identity
  // is written as a file: a disabled identity bound to alice's subject.
  in.ok({"identity", "disable", "bob"});
  // Alice stays active and pinned, so one route is ready; bob and carol are the two disabled.
  // Carol's binding still counts towards ambiguity, but her lack of a pin is not reported as
  // missing.
  write_file(in.cfg / "identities/carol.toml",
             "kind = \"human\"\nstatus = \"disabled\"\n"
             "[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = \"alice-sub\"\n");
  const auto bad = expect("a subject held twice", "misconfigured", 3, 1, {}, 1);
  EXPECT_EQ(bad.at("identities_disabled"), 2);
  EXPECT_EQ(bad.at("healthy"), false);
  EXPECT_EQ(in.block("Gateway multi-user map"),
            "Gateway multi-user map\n----------------------\n"
            "identities:     3 total / 1 active / 2 disabled\n"
            "with OIDC:      3\n"
            "gateway-ready:  1\n"
            "ambiguous OIDC: 1 pair(s)\n"
            "WARNING:   GATEWAY MAP MISCONFIGURED (1 ready route(s)). 1 install-wide ambiguous OIDC (iss,sub) pair(s) - "
            "gateway will refuse those subjects. Fix via the identity commands (`" +
                quillmere::test::quillmere_line(in.cfg.string(), "identity --help") + "`) then re-run doctor\n");

  // The same store moved into a Dropbox folder is refused, never clean.
  const fs::path synced = in.dir / "home/Dropbox/.quillmere";
  // Only the parent is created; the rename itself makes the last directory.
  fs::create_directories(synced.parent_path());
  fs::rename(in.cfg, synced);
  in.cfg = synced;
  // The counts are 0 although the store holds three identities, so the verdict and the `unknown`
  // flag must tell this apart from a fresh install.
  const auto refused = expect("a store in a synced folder", "store_unreadable", 0, 0, {}, 0);
  EXPECT_EQ(refused.at("healthy"), false);
  EXPECT_EQ(refused.at("unknown"), true);
  const std::string dir = (synced / "identities").string();
  const std::string why = "the identities directory " + dir +
                          " is inside a cloud-synced folder (Dropbox) \xE2\x80\x94 move <config_dir> out of Dropbox, "
                          "or set QUILLMERE_CONFIG_DIR to a local path";
  EXPECT_EQ(refused.at("message"),
            json::value("could not check identity gateway map: " + why + ". Reported as unchecked, never as clean"));
  EXPECT_EQ(in.block("Gateway multi-user map"),
            "Gateway multi-user map\n----------------------\n"
            "identities:     0 total / 0 active / 0 disabled\n"
            "with OIDC:      0\n"
            "gateway-ready:  0\n"
            "UNKNOWN:   could not check identity gateway map: " + why + ". Reported as unchecked, never as clean\n");
}

}  // namespace
