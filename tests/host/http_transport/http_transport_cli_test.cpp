/*
 * These tests drive the `transport http` commands and check exit status, both output streams, the
 * transport file and the keychain after each run. Most go through a fixture that parses an
 * argument list with CLI11 and calls the runner in process, with a memory keychain whose
 * operations are counted and can be made to fail. The last group starts the built binary against a
 * real keyring. Within a test the config directory and keychain persist from one run to the next,
 * so later steps rely on what earlier ones left. Status 2 marks a refused command line, 1 a
 * command that failed, 0 success.
 */
#include "host/command_hint.hpp"
#include "host/http_transport/http_transport_cli.hpp"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <sstream>

#include <gtest/gtest.h>

#include "host/approval/cli/approval_decide.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/profile/profile.hpp"
#include "host/settings.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/sockets.hpp"

namespace fs = std::filesystem;
namespace qh = quillmere::host;
namespace ht = quillmere::host::http_transport;
namespace tc = quillmere::host::http_transport::http_transport_cli;
using MB = quillmere::host::secrets::keychain::MemoryBackend;
using quillmere::test::read_file;
using quillmere::test::write_file;

namespace {

// What one command left behind. The status starts at -1, a value the tests never expect, so a run
// that yields no status cannot pass for a success.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Each call to `run` builds its own parser, but the config directory and the keychain backend
// outlive the call. That is what lets a test enable, disable and then show the token in sequence.
class TransportCliTest : public quillmere::test::SecretsTest {
 protected:
  // Parses `argv` below `transport` as the root parser would and runs it
  // through the `transport http` runner; a parser refusal is status 2.
  Result run(std::vector<std::string> argv) {
    // Fresh arguments and a fresh parser per call, so a flag such as `--confirm` from one run
    // cannot carry over into the next.
    tc::TransportArgs args;
    CLI::App root{"test", "quillmere"};
    CLI::App* cmd = root.add_subcommand("transport", "transport");
    tc::define(*cmd, args);
    // Callers start at "http", so {"http", "enable"} becomes quillmere transport http enable. The
    // program name has to be there because CLI11 skips the first element of argv.
    argv.insert(argv.begin(), "transport");
    std::vector<const char*> raw{"quillmere"};
    // These pointers borrow the strings in `argv`, so the vector must not change between here and
    // the parse. That is why the insert comes first.
    for (const auto& a : argv) raw.push_back(a.c_str());
    Result r;
    try {
      root.parse(static_cast<int>(raw.size()), raw.data());
    } catch (const CLI::ParseError& e) {
      r.status = 2;
      r.err = e.what();
      return r;
    }
    std::ostringstream out, err;
    auto status = tc::run_transport_http(args.http, config_dir(), out, err);
    // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a value.
    // The fallback of -1 below keeps the run going and makes the caller's status check fail as
    // well.
    EXPECT_TRUE(status.has_value());
    r.status = status.value_or(-1);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // A profile that `serve` takes: bound to an identity, a local listener
  // allowed.
  void add_servable_profile(const std::string& id) {
    // Each call rewrites the same identity file with the same content, so several profiles in one
    // test can share the owner.
    write_file(config_dir() / "identities" / "owner.toml", "kind = \"human\"\n");
    auto store = qh::profile::ProfileStore::open(config_dir());
    // A fatal assertion in a helper returns from the helper only; the calling test is marked
    // failed but carries on.
    ASSERT_TRUE(store.has_value());
    qh::profile::Profile p;
    p.identity_id = "owner";
    p.localhost = true;
    auto created = store->create(id, p);
    ASSERT_TRUE(created.has_value()) << created.error().text();
  }
  // The same, as the default profile.
  void add_default_profile(std::string id) {
    // Passes `id` before it is moved into the settings below; swapping the two would create a
    // profile with a moved-from name.
    add_servable_profile(id);
    qh::settings::Settings s;
    s.default_profile = std::move(id);
    ASSERT_TRUE(qh::settings::save_settings(config_dir(), s).has_value());
  }

  // Reads the keychain item directly instead of through the command under test. A failed read and
  // an absent item both come back as nullopt, so an empty result alone does not say which it was.
  std::optional<std::string> token(std::string_view id) {
    auto v = qh::secrets::keychain::HttpTransportTokenItem(ht::token_item_name(id)).load();
    return v ? *v : std::nullopt;
  }

  // Sums the opens, reads and writes since the last reset. Opens count too, so a command that
  // merely opens the keychain and stops is noticed.
  std::size_t keychain_ops() const {
    return backend_->count(MB::Op::Open) + backend_->count(MB::Op::Read) + backend_->count(MB::Op::Write);
  }
  fs::path transport_file() const { return config_dir() / "transport.toml"; }
};

}  // namespace

TEST_F(TransportCliTest, RefusalsComeFirstAndTouchNothing) {
  // Row two has both faults, a bad port and no `--confirm`, and must report the missing
  // confirmation: that check comes first. Row three adds `--confirm` and so reaches the port
  // check. Port 0 passes the parser and is turned down by the runner, unlike 65536, which the
  // parser refuses.
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"http", "enable"}, "`transport http enable` changes the transport state. Re-run with --confirm.\n"},
      {{"http", "enable", "--port", "0"}, "`transport http enable` changes the transport state. Re-run with --confirm.\n"},
      {{"http", "enable", "--port", "0", "--confirm", "--json"}, "Invalid --port 0: choose a port between 1 and 65535.\n"},
      {{"http", "disable", "--json"}, "`transport http disable` changes the transport state. Re-run with --confirm.\n"},
      {{"http", "token", "regenerate"},
       "`transport http token regenerate` changes the transport state. Re-run with --confirm.\n"},
      {{"http", "token", "show", "--json"},
       "Refusing to print the Bearer token. Re-run with --reveal to display it in the clear.\n"},
      {{"http", "autostart", "enable"},
       "`transport http autostart enable` changes the transport state. Re-run with --confirm.\n"},
      {{"http", "autostart", "disable", "--json"},
       "`transport http autostart disable` changes the transport state. Re-run with --confirm.\n"},
      {{"http", "serve", "--port", "0"}, "`transport http serve` is run by the launcher, not this path.\n"},
  };
  // A usable profile and a valid file are in place, so the refusals cannot be put down to missing
  // setup. The file text doubles as a sentinel: enable would rewrite it with more keys.
  add_default_profile("work");
  write_file(transport_file(), "port = 7000\n");
  for (const auto& c : cases) {
    // Clears the count so that the zero expected below covers this row alone.
    backend_->reset_counts();
    auto r = run(c.argv);
    EXPECT_EQ(r.status, 2) << c.argv.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "a refusal never switches to JSON";
    EXPECT_EQ(keychain_ops(), 0u) << c.argv.back();
    EXPECT_EQ(read_file(transport_file()), "port = 7000\n");
  }
}

TEST_F(TransportCliTest, ParserRulesForPortsAndBareWrappers) {
  for (const char* bad : {"65536", "abc", "-1"}) EXPECT_EQ(run({"http", "serve", "--port", bad}).status, 2) << bad;
  EXPECT_EQ(run({"http", "serve", "--json"}).status, 2) << "serve has no --json";
  // Each of these only groups subcommands and cannot run by itself. The parser's error must carry
  // the usage text, with the command path starting at the program name.
  for (auto argv : std::vector<std::vector<std::string>>{{"http"}, {"http", "token"}, {"http", "autostart"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("quillmere transport"), std::string::npos) << r.err;
  }
}

// Starts with no transport file, so the port is the default 9090 and the profile comes from the
// settings' default.
TEST_F(TransportCliTest, EnableWritesTheFileAndProvisionsTheTokenOnce) {
  add_default_profile("work");
  auto r = run({"http", "enable", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "HTTP/SSE transport enabled on http://127.0.0.1:9090/mcp (Bearer token configured).\n"
            "Playground: http://127.0.0.1:9090/playground/  (Bearer auth; READ-only unless "
            "playground_allow_writes=true).\n"
            "Start the standalone server with `" +
                quillmere::host::command_in(config_dir(), "transport http serve") + "` (or via the app).\n");
  // Compares the whole file: enable writes the defaults out in full, and adds no `profile` line
  // when the profile came from the settings.
  EXPECT_EQ(read_file(transport_file()),
            "enabled = true\nport = 9090\nplayground = true\nplayground_allow_writes = false\n");
  EXPECT_TRUE(ht::token_is_set(config_dir(), "work"));
  auto first = token("work");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 64u);

  // Enabling again is how the port is changed. The JSON reports whether a token is set, never its
  // value.
  r = run({"http", "enable", "--confirm", "--port", "8123", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enabled\":true,\"port\":8123,\"token_set\":true}\n");
  EXPECT_EQ(token("work"), first) << "an existing token is never replaced by enable";

  // Disable keeps the token; show still prints it.
  r = run({"http", "disable", "--confirm", "--json"});
  // The port chosen earlier survives disabling, and the URLs printed below are built from it
  // although the transport is off.
  EXPECT_EQ(r.out, "{\"enabled\":false,\"port\":8123}\n");
  r = run({"http", "token", "show", "--reveal", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"authorization\":\"Bearer " + *first + "\",\"token\":\"" + *first +
                       "\",\"url\":\"http://127.0.0.1:8123/mcp\"}\n");
  r = run({"http", "token", "show", "--reveal"});
  EXPECT_EQ(r.out, "URL:           http://127.0.0.1:8123/mcp\nToken:         " + *first +
                       "\nAuthorization: Bearer " + *first + "\n");
  // The value lives only behind the keychain.
  EXPECT_TRUE(quillmere::test::files_holding(config_dir(), {*first}).empty());
}

// With neither a `profile` line nor a default profile there is nothing to hold a token for. In
// text mode the error goes to standard error; with `--json` it becomes an object on standard
// output and standard error stays empty.
TEST_F(TransportCliTest, EnableWithoutAProfileLeavesTheTransportDisabled) {
  auto r = run({"http", "enable", "--confirm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no transport profile bound: add the line `profile = \"<id>\"` to " +
                       (config_dir() / "transport.toml").string() +
                       ", naming an existing profile (`" +
                       quillmere::host::command_in(config_dir(), "profile list") +
                       "` shows them), then run this again\n");
  EXPECT_FALSE(ht::load_transport_config(config_dir())->enabled);
  r = run({"http", "enable", "--confirm", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("{\"error\":\"no transport profile bound")) << r.out;
  EXPECT_EQ(r.err, "");
}

// A profile that `serve` would refuse is refused by `enable` too, before
// anything is written: the transport is never said to be enabled for it.
TEST_F(TransportCliTest, EnableRefusesAProfileThatServeWouldRefuse) {
  // "work" can serve and remains the default throughout. A refusal therefore also shows that the
  // file's `profile` line wins and that enable does not fall back to the default.
  add_default_profile("work");
  auto store = qh::profile::ProfileStore::open(config_dir()).value();
  qh::profile::Profile no_identity;
  no_identity.localhost = true;
  ASSERT_TRUE(store.create("stray", no_identity).has_value());
  qh::profile::Profile no_listener;
  no_listener.identity_id = "owner";
  ASSERT_TRUE(store.create("closed", no_listener).has_value());
  // "ghost" is never created, "stray" has the listener but no identity, and "closed" has the
  // identity but no listener. `err` is matched as a prefix, which leaves the rest of the wording
  // for "ghost" open.
  struct Case {
    std::string profile;
    std::string err;
  } cases[] = {
      {"ghost", "error: the transport's profile cannot serve: "},
      {"stray", "error: the transport's profile cannot serve: profile stray binds no identity"},
      {"closed", "error: the transport's profile closed does not permit a local listener: allow it with `" +
                     quillmere::host::command_in(config_dir(), "profile localhost closed --on") +
                     "`, then run this again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string file = "profile = \"" + c.profile + "\"\n";
    write_file(transport_file(), file);
    auto r = run({"http", "enable", "--confirm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    // The file must be byte for byte what was written above, and no token may have been minted:
    // the profile is checked before either is touched.
    EXPECT_EQ(read_file(transport_file()), file);
    EXPECT_FALSE(token(c.profile).has_value());
    r = run({"http", "enable", "--confirm", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"the transport's profile ")) << r.out;
  }
  // The same file naming a profile that serves: enabled.
  write_file(transport_file(), "profile = \"work\"\n");
  // Only the profile name differs from the refused files, so this success ties the refusals to the
  // profiles themselves.
  EXPECT_EQ(run({"http", "enable", "--confirm"}).status, 0);
  EXPECT_TRUE(ht::load_transport_config(config_dir())->enabled);
}

TEST_F(TransportCliTest, RegenerateRotatesOnlyTheConfiguredProfilesToken) {
  add_default_profile("work");
  add_servable_profile("other");
  // The file names "other" while the settings default to "work", so a command that picked the
  // wrong profile would show up as a token under "work".
  write_file(transport_file(), "profile = \"other\"\n");
  ASSERT_EQ(run({"http", "enable", "--confirm"}).status, 0);
  ASSERT_TRUE(token("other").has_value());
  const auto before = token("other");

  auto r = run({"http", "token", "regenerate", "--confirm", "--json"});
  // `applies` tells a script that the new token counts from the next server start, the same thing
  // the text report says in words.
  EXPECT_EQ(r.out, "{\"applies\":\"next_start\",\"regenerated\":true,\"token_set\":true}\n");
  EXPECT_NE(token("other"), before);
  EXPECT_FALSE(token("work").has_value());

  // A running server keeps the token it read at its start: the report says so
  // instead of promising the previous one is invalid now.
  const auto rotated = token("other");
  r = run({"http", "token", "regenerate", "--confirm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Bearer token regenerated. Until their next start, running servers accept only the "
                                "token they started with. Running servers pick this up at their next start"))
      << r.out;
  EXPECT_NE(token("other"), rotated);
  // Builds the command tree without parsing anything, just to read the help text. `get_subcommand`
  // throws if a name in the chain does not exist, so a renamed command fails the test here.
  tc::TransportArgs args;
  CLI::App root{"test", "quillmere"};
  tc::define(*root.add_subcommand("transport", "transport"), args);
  const std::string help = root.get_subcommand("transport")
                               ->get_subcommand("http")
                               ->get_subcommand("token")
                               ->get_subcommand("regenerate")
                               ->help();
  EXPECT_EQ(help.find("invalidates the previous one"), std::string::npos) << help;
  EXPECT_NE(help.find("Running servers keep accepting the token they started with, and only it, until their next start"),
            std::string::npos)
      << help;

  // A broken file: reported, and no token of any profile changes.
  const auto current = token("other");
  // The `profile` line is still readable, but one unknown key rejects the whole file. Regenerate
  // must stop there and not act on the half it understood, nor fall back to "work".
  write_file(transport_file(), "profile = \"other\"\nbogus = 1\n");
  r = run({"http", "token", "regenerate", "--confirm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: " + transport_file().string() + " is not valid TOML: ")) << r.err;
  EXPECT_EQ(token("other"), current);
  EXPECT_FALSE(token("work").has_value());
  EXPECT_FALSE(ht::token_is_set(config_dir(), "work"));
}

// A missing token is reported as plain text on standard error even with `--json`, and standard
// output stays empty. An unreadable keychain, in the next test, does produce a JSON object.
TEST_F(TransportCliTest, ShowWithoutATokenOrWithABrokenKeychain) {
  add_default_profile("work");
  auto r = run({"http", "token", "show", "--reveal", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No Bearer token configured. Run `" +
                       quillmere::host::command_in(config_dir(), "transport http enable --confirm") +
                       "` first.\n");
}

// A keychain that cannot be read is reported with its text behind the
// prefix once, on standard error or as the JSON error object.
TEST_F(TransportCliTest, ShowReportsAnUnreadableKeychainOnce) {
  namespace kc = quillmere::host::secrets::keychain;
  add_default_profile("work");
  // The failure stays in force for the runs that follow. Only "no session bus" is supplied here;
  // the words "keychain unavailable: " are added from the error kind, and must appear once.
  backend_->fail(MB::Op::Read, kc::KeychainError{kc::KeychainError::Kind::Unavailable, "no session bus"});
  auto r = run({"http", "token", "show", "--reveal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: keychain unavailable: no session bus\n");
  r = run({"http", "token", "show", "--reveal", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\":\"keychain unavailable: no session bus\"}\n");
  EXPECT_EQ(r.err, "");

  // Behind a marker, such a token is unknown, not configured: status says
  // so, and enable mints nothing over it and does not report it configured.
  write_file(config_dir() / ".http-transport-token-set.work", "configured\n");
  r = run({"http", "status"});
  EXPECT_NE(r.out.find("  token:     unknown (the keychain could not be read: keychain unavailable: no session bus)\n"),
            std::string::npos)
      << r.out;
  r = run({"http", "enable", "--confirm"});
  // Status 1 even though the message says the transport is enabled: without a readable token the
  // command does not count as a success.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the transport is enabled, but its Bearer token could not be checked: keychain unavailable: "
                   "no session bus\n");
  // The counter is not reset in this test, so this covers the earlier runs as well as enable.
  EXPECT_EQ(backend_->count(MB::Op::Write), 0u);
}

TEST_F(TransportCliTest, StatusReportsFileTokenAndAutostart) {
  auto r = run({"http", "status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Keys in sorted order, on one line.
  EXPECT_TRUE(r.out.starts_with("{\"autostart\":{\"binary_path\":")) << r.out;
  // Without a file the default port is reported; whether something answers
  // there depends on the machine, so only the shape of `running` is checked.
  const std::string autostart_and_defaults =
      "\"enabled\":false,\"note\":\"Login autostart is only implemented for macOS LaunchAgents "
      "today.\",\"platform\":\"unsupported\",\"supported\":false,\"unit_path\":null},"
      "\"enabled\":false,\"playground\":true,\"playground_allow_writes\":false,\"port\":";
  EXPECT_NE(r.out.find(autostart_and_defaults + "9090,\"running\":"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(",\"token_set\":false,\"token_state\":\"not_set\"}\n")) << r.out;

  // On a port nothing listens on, the server is reported as not running.
  add_default_profile("work");
  const int port = quillmere::test::free_loopback_port();
  write_file(transport_file(), "port = " + std::to_string(port) + "\n");
  r = run({"http", "status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(autostart_and_defaults + std::to_string(port) +
                       ",\"running\":false,\"token_set\":false,\"token_state\":\"not_set\"}\n"),
            std::string::npos)
      << r.out;

  // A fixed port lets the text be compared as one block, including the order of its lines.
  write_file(transport_file(), "enabled = false\nport = 1\n");
  r = run({"http", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("HTTP/SSE transport\n  enabled:   false\n  port:      1\n  running:   false\n"
                                "  token:     not set\n  playground: on (READ-only)\n  autostart: unsupported (Login "
                                "autostart is only implemented for macOS LaunchAgents today.)\n"))
      << r.out;
  EXPECT_EQ(r.out.find("url:"), std::string::npos) << "no url line while disabled";

  // Enabling with writes allowed flips two things in the text: the playground line changes from
  // READ-only to writes allowed, and a url line appears.
  write_file(transport_file(), "enabled = true\nport = 1\nplayground_allow_writes = true\n");
  // The marker alone is no token: the keychain is read, and a token it
  // does not hold is missing, with the command that mints one.
  write_file(config_dir() / ".http-transport-token-set.work", "configured\n");
  r = run({"http", "status"});
  EXPECT_NE(r.out.find("  token:     missing (the keychain holds none, so every client is refused) \u2014 mint one "
                       "with `" +
                       quillmere::host::command_in(config_dir(), "transport http token regenerate --confirm") +
                       "`\n  playground: on (writes allowed)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(run({"http", "status", "--json"}).out.ends_with(",\"token_set\":false,\"token_state\":\"missing\"}\n"));
  // Regenerate also works when there is no old token to replace, which is why the hint above can
  // name it as the remedy.
  ASSERT_EQ(run({"http", "token", "regenerate", "--confirm"}).status, 0);
  r = run({"http", "status"});
  EXPECT_NE(r.out.find("  token:     configured\n  playground: on (writes allowed)\n"), std::string::npos) << r.out;
  // In text status the url points at the playground page, while `token show` prints the `/mcp`
  // endpoint.
  EXPECT_NE(r.out.find("  url:       http://127.0.0.1:1/playground/\n"), std::string::npos) << r.out;

  // A bare `maybe` is not a TOML value, so the file cannot be loaded and status reports an error
  // instead of falling back to defaults.
  write_file(transport_file(), "enabled = maybe\n");
  r = run({"http", "status", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("{\"error\":")) << r.out;
}

// Enable fails because it cannot do what was asked, but disable succeeds with nothing installed,
// so a script may call it without checking first.
TEST_F(TransportCliTest, AutostartIsUnsupportedEverywhere) {
  auto r = run({"http", "autostart", "enable", "--confirm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: Login autostart is only implemented for macOS LaunchAgents today.\n");
  r = run({"http", "autostart", "disable", "--confirm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Login autostart disabled (LaunchAgent removed).\n");
  r = run({"http", "autostart", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("HTTP/SSE login autostart\n  supported: false\n  enabled:   false\n"
                                "  platform:  unsupported\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  note:      Login autostart is only implemented for macOS LaunchAgents today.\n"));
}

namespace {

// The built binary against the real keychain of scripts/with-keyring.
struct TransportTokenKeyring : quillmere::test::RealKeyringTest {
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here before the vault is wiped.
  void SetUp() override {
    RealKeyringTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wipe_install_vault();
  }
  // Unlike the fixture's `run`, the arguments here include "transport" itself, since a real
  // process parses them. The listed variables are handed to the child by name, and any that are
  // not set are left out.
  quillmere::test::ProcessResult run(const std::vector<std::string>& args) const {
    quillmere::test::ProcessOptions opts;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR", "QUILLMERE_KEYRING_HOME"})
      if (const char* v = ::getenv(name)) opts.env[name] = v;
    return quillmere::test::run_quillmere(args, config_dir().string(), opts);
  }
  // A reply that is not JSON, or lacks `token_state`, throws and so fails the test instead of
  // returning an empty state.
  std::string token_state() const {
    auto r = run({"transport", "http", "status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(boost::json::parse(r.out).at("token_state").as_string());
  }
};

}  // namespace

// The keychain's entry removed while the token's marker stays (the keychain
// wiped by hand, or the vault with its session key): status reads the
// keychain and says the token is missing, naming the command that mints one
// by this program's path, `doctor` says the same, and enable mints one.
TEST_F(TransportTokenKeyring, ATokenTheKeychainNoLongerHoldsIsMissingAndEnableMintsOne) {
  // Order matters: the identity and the profile must both exist before one is assigned to the
  // other. The result matches what `add_servable_profile` sets up in process, an owner plus an
  // allowed local listener.
  for (const auto& args : std::vector<std::vector<std::string>>{{"identity", "create", "owner", "--kind", "human"},
                                                                {"profile", "create", "work"},
                                                                {"identity", "reassign-profile", "work", "--to", "owner"},
                                                                {"profile", "localhost", "work", "--on"}}) {
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // No default profile is set in this test, so this line is what binds the transport to "work".
  write_file(config_dir() / "transport.toml", "profile = \"work\"\n");
  ASSERT_EQ(run({"transport", "http", "enable", "--confirm"}).status, 0);
  EXPECT_EQ(token_state(), "set");
  const auto first = run({"transport", "http", "token", "show", "--reveal", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;

  ASSERT_TRUE(wipe_install_vault());
  // Confirms the setup for what follows: the wipe emptied the keychain but left the marker in the
  // config directory, so the two now disagree.
  ASSERT_TRUE(fs::exists(config_dir() / ".http-transport-token-set.work"));
  EXPECT_EQ(token_state(), "missing");
  const auto text = run({"transport", "http", "status"});
  // Spelled out by hand instead of calling `command_in`, so the expected text does not depend on
  // the helper that formats such hints.
  const std::string hint = "mint one with `QUILLMERE_CONFIG_DIR=" + config_dir().string() + " " +
                           std::string(QUILLMERE_BIN) + " transport http token regenerate --confirm`";
  EXPECT_NE(text.out.find("  token:     missing (the keychain holds none"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(hint), std::string::npos) << text.out;
  const auto doctor = run({"doctor"});
  EXPECT_NE(doctor.out.find("token:     missing (the keychain holds none"), std::string::npos) << doctor.out;

  // Enable mints a token where the keychain holds none; a second enable
  // keeps it.
  ASSERT_EQ(run({"transport", "http", "enable", "--confirm"}).status, 0);
  EXPECT_EQ(token_state(), "set");
  const auto minted = run({"transport", "http", "token", "show", "--reveal", "--json"});
  ASSERT_EQ(minted.status, 0) << minted.err;
  // The URL is the same in both outputs because the port has not changed, so a difference can only
  // come from the token.
  EXPECT_NE(minted.out, first.out);
  ASSERT_EQ(run({"transport", "http", "enable", "--confirm"}).status, 0);
  // Comparing with `minted` shows that once a token is back, enable leaves it alone again.
  EXPECT_EQ(run({"transport", "http", "token", "show", "--reveal", "--json"}).out, minted.out);
}
