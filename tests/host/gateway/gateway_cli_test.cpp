// `transport gateway …` through the `transport` row's parser.
#include <CLI/CLI.hpp>

#include <sstream>

#include <gtest/gtest.h>

#include "host/gateway/gateway_cli.hpp"
#include "host/http_transport/http_transport_cli.hpp"

namespace tc = quillmere::host::http_transport::http_transport_cli;
namespace gc = quillmere::host::gateway::gateway_cli;
namespace cli = quillmere::host::cli;

namespace {

// `args` means something only when `ok` is set; after a refusal `error` holds the parser's message
// and `args` may be partly filled.
struct Parsed {
  bool ok = false;
  std::string error;
  tc::TransportArgs args;
};

// Builds a fresh parser for each call, so options from one command line cannot leak into the next.
// Callers pass just the words after `transport gateway`.
Parsed parse(std::vector<std::string> argv) {
  Parsed p;
  CLI::App root{"test", "quillmere"};
  CLI::App* cmd = root.add_subcommand("transport", "transport");
  // Parsed values land in p.args, so p has to exist before the options are defined and must stay
  // in place until parsing is done.
  tc::define(*cmd, p.args);
  // The first word stands in for argv[0], which CLI11 takes as the program name and does not parse
  // as an argument.
  argv.insert(argv.begin(), {"quillmere", "transport", "gateway"});
  // Holds pointers into the strings of `argv`, so it is filled after the insertion above; growing
  // the vector later would leave them dangling.
  std::vector<const char*> raw;
  for (const auto& a : argv) raw.push_back(a.c_str());
  try {
    root.parse(static_cast<int>(raw.size()), raw.data());
    p.ok = true;
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a help request through the same exception base, so a command line with --help
    // would also come back with ok false.
    p.error = e.what();
  }
  return p;
}

TEST(GatewayCli, VerbsAndTheirOptions) {
  using C = gc::GatewayCommand;
  auto serve = parse({"serve"});
  ASSERT_TRUE(serve.ok) << serve.error;
  EXPECT_EQ(serve.args.command, tc::TransportArgs::Command::gateway);
  EXPECT_EQ(serve.args.gateway.command, C::serve);

  // 65535 is the highest port the parser takes; the refusals below try 65536.
  auto enable = parse({"enable", "--audience", "https://gw.test/mcp", "--auth-mode", "oidc", "--issuer",
                       "https://idp.test", "--port", "65535", "--confirm", "--json"});
  ASSERT_TRUE(enable.ok) << enable.error;
  const auto& e = enable.args.gateway.enable;
  EXPECT_EQ(enable.args.gateway.command, C::enable);
  EXPECT_EQ(e.auth_mode, "oidc");
  EXPECT_EQ(e.issuer, "https://idp.test");
  EXPECT_EQ(e.audience, "https://gw.test/mcp");
  EXPECT_EQ(e.port, 65535);
  EXPECT_TRUE(e.confirm && e.json);

  // Gives the one required option and nothing else. The mode gets its default in the parser, while
  // the port stays empty, so the operation can tell "not given" from any number the user typed.
  auto defaults = parse({"enable", "--audience", "a"});
  ASSERT_TRUE(defaults.ok) << defaults.error;
  EXPECT_EQ(defaults.args.gateway.enable.auth_mode, "local_oauth");
  EXPECT_EQ(defaults.args.gateway.enable.port, std::nullopt);
  EXPECT_FALSE(defaults.args.gateway.enable.confirm);
  EXPECT_TRUE(parse({"enable", "--audience", "a", "--port", "0"}).ok);  // 0 is the operation's refusal

  auto set = parse({"set-worker", "--profile", "p1", "--upstream", "http://127.0.0.1:9411"});
  ASSERT_TRUE(set.ok);
  EXPECT_EQ(set.args.gateway.command, C::set_worker);
  // Each verb fills its own sub-record, so the options of set-worker and remove-worker are read
  // from separate fields although both take --profile.
  EXPECT_EQ(set.args.gateway.set_worker.profile, "p1");
  EXPECT_EQ(set.args.gateway.set_worker.upstream, "http://127.0.0.1:9411");

  auto remove = parse({"remove-worker", "--profile", "p1", "--confirm"});
  ASSERT_TRUE(remove.ok);
  EXPECT_EQ(remove.args.gateway.command, C::remove_worker);
  EXPECT_EQ(remove.args.gateway.remove_worker.profile, "p1");
  EXPECT_TRUE(remove.args.gateway.remove_worker.confirm);

  auto reconcile = parse({"reconcile", "--json"});
  ASSERT_TRUE(reconcile.ok);
  EXPECT_EQ(reconcile.args.gateway.command, C::reconcile);
  EXPECT_TRUE(reconcile.args.gateway.reconcile.json);

  auto status = parse({"status", "--json"});
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.args.gateway.command, C::status);
}

TEST(GatewayCli, ParserRefusals) {
  // Every row must fail in the parser itself, before any operation could run. Rows of `enable`
  // give --audience except the first, so that the missing option does not hide the fault being
  // tested.
  const std::vector<std::vector<std::string>> refused = {
      {"enable"},                                                  // --audience is required
      {"enable", "--audience", "a", "--auth-mode", "saml"},        // not one of the three modes
      {"enable", "--audience", "a", "--port", "65536"},            // out of range
      {"enable", "--audience", "a", "--port", "-1"},
      {"set-worker", "--profile", "p1"},                          // --upstream is required
      {"set-worker", "--upstream", "http://127.0.0.1:1"},         // --profile is required
      {"remove-worker"},
      {"serve", "--port", "9090"},                                 // serve takes nothing
      {"restart"},                                                 // no such verb
      {"enable", "--audience", "a", "-c"},                         // no short forms
  };
  // No row is empty, so argv[0] exists. The second word is optional, as in {"restart"}, and is
  // checked before it is printed.
  for (const auto& argv : refused) EXPECT_FALSE(parse(argv).ok) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
}

TEST(GatewayCli, BareGatewayPrintsItsHelpAsAUsageError) {
  // The parser accepts a missing verb; the usage error is raised later, by run().
  auto bare = parse({});
  ASSERT_TRUE(bare.ok) << bare.error;
  std::ostringstream out, err;
  // Both streams are captured, and the home-like path does not exist, so the command has to print
  // its help without relying on anything stored there.
  cli::RunEnv env(out, err, [] { return std::filesystem::path("/nonexistent"); }, [] { return false; });
  auto outcome = tc::run(bare.args, env);
  // The outcome must be settled at once: there is no event loop here to drive an asynchronous one,
  // and status() is read right after.
  ASSERT_FALSE(outcome.is_async());
  // The fallback -1 differs from 2, so an outcome without a status fails here instead of throwing.
  EXPECT_EQ(outcome.status().value_or(-1), 2);
  for (const char* verb : {"status", "enable", "set-worker", "remove-worker", "reconcile", "serve"})
    EXPECT_NE(err.str().find(verb), std::string::npos) << verb;
  // The help has to go to the error stream, as for any usage error, and to carry the descriptions
  // of the verbs, not just their names.
  EXPECT_NE(err.str().find("Rebuild `[[workers]]` from identity remote pins"), std::string::npos);
}

}  // namespace
