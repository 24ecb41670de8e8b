// gateway.toml: reading with its defaults and refusals, the `bundled`
// migration, the writer's layout and checks, the loopback rule, the error
// texts, and read-modify-writes from several processes that lose nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "host/gateway/config.hpp"
#include "tests/support/tempdir.hpp"

namespace gw = quillmere::host::gateway::server;
namespace fs = std::filesystem;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

using ConfigKind = gw::GatewayConfigError::Kind;

// Starts from a default-constructed config and applies the edit, so a table row states just the
// fields that differ from the defaults and follows them if they change. Returning by value lets it
// be used inside an initializer list.
gw::GatewayConfig config_with(std::function<void(gw::GatewayConfig&)> f) {
  gw::GatewayConfig c;
  f(c);
  return c;
}

TEST(GatewayConfigLoad, FileTextsGiveRecordsOrErrors) {
  // A row sets either `expected` or `error`. With `expected` empty the loop dereferences `error`
  // unchecked, so a refusal row must name its kind.
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nothing: no file at all
    std::optional<gw::GatewayConfig> expected;
    std::optional<ConfigKind> error;
    std::string error_part;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, gw::GatewayConfig{}, {}, ""},
      {"empty", "", gw::GatewayConfig{}, {}, ""},
      {"partial", "enabled = true\nport = 9443\n", config_with([](auto& c) {
         c.enabled = true;
         c.port = 9443;
       }),
       {}, ""},
      {"full",
       "schema = 1\nenabled = true\nport = 9000\nauth_mode = \"oidc\"\nissuer = \"https://idp.example\"\n"
       "audience = \"https://mcp.example\"\n[[workers]]\nprofile_id = \"b\"\nupstream = \"http://127.0.0.10:1\"\n"
       "[[workers]]\nupstream = \" http://localhost \"\nprofile_id = \"a\"\n",
       config_with([](auto& c) {
         c.enabled = true;
         c.port = 9000;
         c.auth_mode = gw::GatewayAuthMode::Oidc;
         c.issuer = "https://idp.example";
         c.audience = "https://mcp.example";
         // Rows keep the order of the file, b before a, and the upstream keeps its surrounding
         // spaces: loading neither sorts nor trims. The first row's host would be refused by the
         // writer, yet it loads.
         c.workers = {{"b", "http://127.0.0.10:1"}, {"a", " http://localhost "}};
       }),
       {}, ""},
      // Loading checks nothing the writer refuses.
      {"port zero loads", "port = 0\n", config_with([](auto& c) { c.port = 0; }), {}, ""},
      {"unknown top-level key", "foo = 1\n", {}, ConfigKind::Parse, "foo"},
      {"unknown key in a row", "[[workers]]\nprofile_id = \"a\"\nupstream = \"http://127.0.0.1\"\nfoo = 1\n", {},
       ConfigKind::Parse, "foo"},
      {"row without upstream", "[[workers]]\nprofile_id = \"a\"\n", {}, ConfigKind::Parse, "upstream"},
      {"row without profile", "[[workers]]\nupstream = \"http://127.0.0.1\"\n", {}, ConfigKind::Parse, "profile_id"},
      {"upper-case mode", "auth_mode = \"OIDC\"\n", {}, ConfigKind::Parse, "OIDC"},
      {"hyphenated mode", "auth_mode = \"local-oauth\"\n", {}, ConfigKind::Parse, "local-oauth"},
      {"port above range", "port = 70000\n", {}, ConfigKind::Parse, "70000"},
      {"negative port", "port = -1\n", {}, ConfigKind::Parse, ""},
      {"wrong type", "enabled = \"yes\"\n", {}, ConfigKind::Parse, "\"yes\""},
      {"key twice", "port = 1\nport = 2\n", {}, ConfigKind::Parse, ""},
      {"workers not an array", "workers = 5\n", {}, ConfigKind::Parse, ""},
      {"syntax error", "port = \n", {}, ConfigKind::Parse, ""},
      {"schema 2", "schema = 2\n", {}, ConfigKind::UnsupportedSchema,
       "gateway schema 2 is not supported (host understands 1)"},
      {"not UTF-8", "issuer = \"\xff\"\n", {}, ConfigKind::Read, "could not read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "gateway.toml";
    // An empty string still creates the file, which separates the "empty" row from "absent", where
    // nothing is written.
    if (c.file) write_file(path, *c.file);
    auto got = gw::load_gateway_config(dir.path());
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.expected);
      EXPECT_EQ(fs::exists(path), c.file.has_value()) << "loading never creates the file";
      if (c.file) {
        EXPECT_EQ(read_file(path), *c.file) << "loading rewrites nothing but `bundled`";
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, *c.error) << got.error().text();
      // An empty error_part is found at position 0 of any text, so rows that leave it empty check
      // the kind alone, plus the prefix below for parse errors.
      EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << got.error().text();
      if (*c.error == ConfigKind::Parse) {
        // rfind with position 0 can match at the start only, which makes this a prefix test. The
        // parser's own detail follows the prefix and is left open.
        EXPECT_EQ(got.error().text().rfind(path.string() + " is not valid TOML: ", 0), 0u);
      }
    }
  }
}

TEST(GatewayConfigLoad, UnreachableFileIsTheDefaults) {
  TempDir dir;
  // A path through a regular file: its metadata cannot be had.
  write_file(dir / "plain", "x");
  // The directory argument is itself a regular file, so no gateway.toml can be looked up beneath
  // it. That counts as an absent file and gives the defaults, in contrast to the file with bad
  // UTF-8 above, which exists and gives a Read error.
  auto got = gw::load_gateway_config(dir / "plain");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, gw::GatewayConfig{});
}

TEST(GatewayConfigLoad, BundledIsMigratedWhenTheRewriteIsAccepted) {
  // `rewritten` tells whether the writer accepts the migrated record. In both cases the load
  // itself succeeds, so a refused rewrite is not reported to the caller.
  struct Case {
    std::string name;
    std::string file;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"valid record", "auth_mode = \"bundled\"\nport = 9100\n# a comment\n", true},
      // The writer refuses port 0, so the file keeps `bundled`.
      {"port 0", "auth_mode = \"bundled\"\nport = 0\n", false},
      {"non-loopback row",
       "auth_mode = \"bundled\"\n[[workers]]\nprofile_id = \"a\"\nupstream = \"http://10.0.0.5:9000\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "gateway.toml", c.file);
    auto got = gw::load_gateway_config(dir.path());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Holds for all rows: the mode in memory is already migrated even when the file still says
    // `bundled`, so callers need not know the old name.
    EXPECT_EQ(got->auth_mode, gw::GatewayAuthMode::LocalOauth);
    const std::string on_disk = read_file(dir / "gateway.toml");
    if (c.rewritten) {
      EXPECT_NE(on_disk.find("auth_mode = \"local_oauth\""), std::string::npos) << on_disk;
      // The file is written anew from the record rather than patched in place, so a user's
      // comments are lost in a migration.
      EXPECT_EQ(on_disk.find("comment"), std::string::npos) << on_disk;
      auto again = gw::load_gateway_config(dir.path());
      ASSERT_TRUE(again.has_value());
      // The second load reads the already migrated text, which shows that the rewrite kept the
      // other fields, such as port 9100.
      EXPECT_EQ(*again, *got);
    } else {
      // Compared as whole text, so a refused migration must not touch the file even in part.
      EXPECT_EQ(on_disk, c.file);
    }
  }
}

TEST(GatewayConfigSave, WritesTheFixedLayout) {
  TempDir dir;
  // Content that must vanish: the comment is dropped, and port 1 gives way to the default 9090
  // that `c` holds, since a save replaces the file instead of merging into it.
  write_file(dir / "gateway.toml", "# hand-written\nport = 1\n");
  gw::GatewayConfig c;
  c.enabled = true;
  // Deliberately out of alphabetical order, so a writer that sorted the rows would fail the
  // comparison below.
  c.workers = {{"zeta", "http://127.0.0.1:9412"}, {"alpha", "http://localhost:9411/"}};
  c.issuer = "say \"hi\"\\";
  ASSERT_TRUE(gw::save_gateway_config(dir.path(), c).has_value());
  // The whole text is compared, so a change to key order, blank lines or the keys written for
  // default values breaks this test. Empty strings such as the audience are written out, not
  // omitted.
  EXPECT_EQ(read_file(dir / "gateway.toml"),
            "schema = 1\nenabled = true\nport = 9090\nauth_mode = \"local_oauth\"\nissuer = \"say \\\"hi\\\"\\\\\"\n"
            "audience = \"\"\n\n[[workers]]\nprofile_id = \"zeta\"\nupstream = \"http://127.0.0.1:9412\"\n\n"
            "[[workers]]\nprofile_id = \"alpha\"\nupstream = \"http://localhost:9411/\"\n");
  auto back = gw::load_gateway_config(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, c);

  // No rows: an empty array, which reads back as no rows.
  c.workers.clear();
  // Sets the second mode's spelling in the file; the search below includes the following `issuer`
  // key to pin the order as well.
  c.auth_mode = gw::GatewayAuthMode::Oidc;
  // Neither directory exists yet, so the save has to create the whole chain before it can write.
  ASSERT_TRUE(gw::save_gateway_config(dir / "nested" / "deeper", c).has_value());
  const std::string text = read_file(dir / "nested" / "deeper" / "gateway.toml");
  EXPECT_EQ(quillmere::test::mode_of(dir / "nested" / "deeper" / "gateway.toml"), 0600u) << "a new file is private";
  EXPECT_NE(text.find("auth_mode = \"oidc\"\nissuer"), std::string::npos) << text;
  EXPECT_NE(text.find("workers = []\n"), std::string::npos) << text;
  back = gw::load_gateway_config(dir / "nested" / "deeper");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST(GatewayConfigSave, RefusalsLeaveTheFileAlone) {
  // `text` is the start of the expected error, not all of it: the serialization case goes on with
  // a detail the test leaves open.
  struct Case {
    std::string name;
    gw::GatewayConfig config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"port 0", config_with([](auto& c) { c.port = 0; }), "invalid port 0: must be between 1 and 65535"},
      {"look-alike host", config_with([](auto& c) {
         c.workers = {{"ok", "http://127.0.0.1:1"}, {"p", "http://127.0.0.10:9411"}, {"q", "http://x"}};
       }),
       "invalid upstream http://127.0.0.10:9411 for profile p: must be http://127.0.0.1 or http://localhost"},
      {"not UTF-8", config_with([](auto& c) { c.audience = "\xc3"; }), "could not serialize gateway config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Differs from anything a save would produce, as it lacks the schema line, so even a rewrite
    // with the same port would show.
    write_file(dir / "gateway.toml", "port = 7\n");
    auto r = gw::save_gateway_config(dir.path(), c.config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
    EXPECT_EQ(read_file(dir / "gateway.toml"), "port = 7\n");
  }
}

TEST(GatewayConfigSave, WriteFailureNamesThePath) {
  TempDir dir;
  // A directory in the file's place makes the write fail whatever the user's rights, whereas
  // removed permissions would not stop a run as root.
  fs::create_directory(dir / "gateway.toml");  // a directory where the file belongs
  auto r = gw::save_gateway_config(dir.path(), gw::GatewayConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigKind::Write);
  EXPECT_EQ(r.error().text().rfind("could not write " + (dir / "gateway.toml").string() + ": ", 0), 0u)
      << r.error().text();
}

TEST(GatewayConfig, LoopbackRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:9411", true},
      {"  http://127.0.0.1:9411 \t", true},
      {"http://localhost:9411/", true},
      {"http://127.0.0.1/x", true},
      {"http://localhost", true},
      {"http://127.0.0.10", false},
      {"http://localhost.example.com", false},
      {"http://LOCALHOST:9411", false},
      {"https://127.0.0.1:9411", false},
      {"http://[::1]:9411", false},
      {"http://10.0.0.5:9000", false},
      {"http://127.0.0.", false},
      {"", false},
  };
  for (const auto& [upstream, passes] : cases) {
    auto r = gw::check_upstream_loopback("prof", upstream);
    EXPECT_EQ(r.has_value(), passes) << "'" << upstream << "'";
    // The error carries the profile and the upstream as separate fields as well as in its text, so
    // a caller can build its own message from them.
    if (!r) {
      EXPECT_EQ(r.error().kind, ConfigKind::InvalidUpstream);
      EXPECT_EQ(r.error().upstream, upstream) << "carried untrimmed";
      EXPECT_EQ(r.error().profile_id, "prof");
    }
  }
}

TEST(GatewayConfig, AuthModeFromTheCommandLine) {
  // Input is trimmed but case counts. The old name `bundled` is still taken and maps to the same
  // mode as `local_oauth`; unknown or empty text gives no mode instead of a default.
  const std::vector<std::pair<std::string, std::optional<gw::GatewayAuthMode>>> cases = {
      {"oidc", gw::GatewayAuthMode::Oidc},
      {" oidc\n", gw::GatewayAuthMode::Oidc},
      {"local_oauth", gw::GatewayAuthMode::LocalOauth},
      {"bundled", gw::GatewayAuthMode::LocalOauth},
      {"OIDC", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(gw::parse_auth_mode(text), mode) << text;
}

TEST(GatewayConfig, ErrorTextsAndClasses) {
  using WKind = gw::GatewayWorkerError::Kind;
  // Each row holds the error, its full text and its class name. The config errors convert to
  // GatewayWorkerError on the way into the tuple, so these rows also show that wrapping adds no
  // prefix and keeps the class of the inner error.
  const std::vector<std::tuple<gw::GatewayWorkerError, std::string, std::string>> cases = {
      {gw::GatewayConfigError::read("/c/gateway.toml", "Permission denied"),
       "could not read /c/gateway.toml: Permission denied", "read_error"},
      {gw::GatewayConfigError::unsupported_schema(3), "gateway schema 3 is not supported (host understands 1)",
       "unsupported_schema"},
      {gw::GatewayConfigError::of(ConfigKind::InvalidIssuer),
       "issuer must be a non-empty https:// URL (OIDC discovery is HTTPS-only)", "invalid_issuer"},
      {gw::GatewayConfigError::of(ConfigKind::InvalidAudience),
       "audience must be a non-empty resource identifier (public MCP audience)", "invalid_audience"},
      {gw::GatewayConfigError::audience_without_https_origin(),
       "audience must be an https:// URL with a host when no --issuer is given: the local sign-in issuer is the "
       "audience's https origin (or give --issuer https://<host>)",
       "invalid_audience"},
      {gw::GatewayConfigError::of(ConfigKind::EmptyProfileId), "profile id must be non-empty", "empty_profile_id"},
      {gw::GatewayConfigError::no_worker_route("p1"), "no worker route for profile p1", "no_worker_route"},
      {gw::GatewayWorkerError::identity_store(quillmere::host::identity::IdentityError::not_found("x")),
       "identity store: " + quillmere::host::identity::IdentityError::not_found("x").text(), "identity_store_error"},
      {gw::GatewayWorkerError::profile_store("broken"), "profile store: broken", "profile_store_error"},
      {gw::GatewayWorkerError::transport_bearer("p1", "keychain unavailable: no bus"),
       "could not ensure transport http bearer for profile p1: keychain unavailable: no bus", "transport_bearer"},
      {gw::GatewayWorkerError::no_free_port("p1"), "no free worker port in 9411..=65535 for profile p1",
       "no_free_port"},
  };
  for (const auto& [error, text, cls] : cases) {
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(error.class_name(), cls) << text;
  }
  // The wrapper's own kind says just that a config error is inside; the finer class comes from the
  // wrapped error, as in the rows above.
  EXPECT_EQ(gw::GatewayWorkerError(gw::GatewayConfigError::invalid_port(0)).kind, WKind::Config);
}

// Several processes each add their own rows through the locked
// read-modify-write while a migration-carrying file is in place: every row
// must survive.
TEST(GatewayConfigUpdate, ConcurrentEditsFromSeveralProcessesLoseNothing) {
  // Made before the forks, so all processes share one directory. The parent alone may remove it,
  // after the children have ended.
  TempDir dir;
  write_file(dir / "gateway.toml", "auth_mode = \"bundled\"\nport = 9500\n");
  constexpr int kProcesses = 4;
  constexpr int kRowsEach = 12;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit. Returning from the test would run the copy of TempDir's
    // destructor and delete the directory under its siblings, and would then carry on with the
    // rest of the test program in the child.
    if (pid == 0) {
      int status = 0;
      for (int i = 0; i < kRowsEach; ++i) {
        // Ids are unique across processes, so a missing one can only be a lost edit. For p = 2 and
        // i = 11 the id is p2-11 and the port 10000 + 200 + 11 = 10211; ports do not collide
        // either, as i stays below 100.
        const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
        // The edit appends to the record it is handed, which has to be read under the lock.
        // Appending to an earlier copy would drop rows that other processes added in between.
        auto r = gw::update_gateway_config(dir.path(), [&](gw::GatewayConfig& c) {
          c.workers.push_back({id, "http://127.0.0.1:" + std::to_string(10000 + p * 100 + i)});
          return true;
        });
        // A gtest failure in the child would not reach the parent, so the result travels as the
        // exit status: 1 for a failed update, 2 for a failed load. The loop goes on after a
        // failure, and the last one recorded wins.
        if (!r) status = 1;
        // Readers meanwhile never see a half-written file.
        if (!gw::load_gateway_config(dir.path())) status = 2;
      }
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  // Waiting starts after all children are forked; waiting inside the loop above would run them one
  // after another and test no contention.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read, so WIFEXITED is checked before
    // WEXITSTATUS.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto c = gw::load_gateway_config(dir.path());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // A set rather than a row count: a row written twice cannot make up for a lost one. The expected
  // size is 4 * 12 = 48.
  std::set<std::string> ids;
  for (const auto& row : c->workers) ids.insert(row.profile_id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kRowsEach));
  // The port came from the original file, so it must have survived the migration and every rewrite
  // after it.
  EXPECT_EQ(c->port, 9500);
  EXPECT_EQ(c->auth_mode, gw::GatewayAuthMode::LocalOauth);
}

TEST(GatewayConfigUpdate, EditDecidesWhetherToWrite) {
  TempDir dir;
  write_file(dir / "gateway.toml", "port = 9500 # mine\n");
  // The callback's return value decides: false skips the save altogether, so the trailing comment
  // in the file survives.
  auto r = gw::update_gateway_config(dir.path(), [](gw::GatewayConfig& c) {
    c.port = 1;  // changed, but not to be written
    return false;
  });
  ASSERT_TRUE(r.has_value());
  // The result is the record as it was loaded, not the edited copy: port 1 is discarded together
  // with the write, so a caller does not see a value that is not on disk.
  EXPECT_EQ(r->port, 9500);
  EXPECT_EQ(read_file(dir / "gateway.toml"), "port = 9500 # mine\n");

  // A refused save reports the writer's error and keeps the file.
  r = gw::update_gateway_config(dir.path(), [](gw::GatewayConfig& c) {
    // Returning true asks for a save, and the writer's own check then refuses port 0 with the same
    // error kind a direct save gives.
    c.port = 0;
    return true;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigKind::InvalidPort);
  EXPECT_EQ(read_file(dir / "gateway.toml"), "port = 9500 # mine\n");

  // An unreadable file is never replaced by an edit of the defaults.
  write_file(dir / "gateway.toml", "port = \n");
  // Shows whether the edit was called. The lambda below both sets it and returns true, so it would
  // ask for a write if it ever ran.
  bool ran = false;
  r = gw::update_gateway_config(dir.path(), [&](gw::GatewayConfig&) { return ran = true; });
  ASSERT_FALSE(r.has_value());
  // The load fails first and ends the update. Going on from the defaults would overwrite a file
  // the user could still repair by hand.
  EXPECT_EQ(r.error().kind, ConfigKind::Parse);
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(dir / "gateway.toml"), "port = \n");
}

}  // namespace
