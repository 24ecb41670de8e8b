/*
 * Command lines are checked in two stages. Parsing turns an argument list into an invocation, or
 * into an exit status when it is refused; running carries the invocation through the command table
 * to a status or a chain error. The run tests drive the coroutine on an io_context of their own,
 * with captured streams and a count of how often the configuration directory was asked for. Two
 * small tests beside these cover outcomes that are awaited and the helpers of the main body.
 */
#include "host/cli.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sstream>

#include "host/cli_async.hpp"

#include "host/main.hpp"
#include "host/mcp/serve_cli.hpp"
#include "host/settings_cli.hpp"
#include "host/setup/setup_cli.hpp"

namespace {

namespace cli = quillmere::host::cli;

TEST(CommandTable, NamesAreExactWords) {
  // Lookup is exact: a different case, a prefix, a trailing space or an underscore for the hyphen
  // finds nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"serve", true},  {"secrets-broker", true}, {"tui", true},    {"effect-journal", true},
      {"Serve", false}, {"serv", false},          {"help", false},  {"", false},
      {"serve ", false}, {"secrets_broker", false}};
  for (const auto& [name, known] : cases) EXPECT_EQ(cli::has_subcommand(name), known) << name;
  // Both totals are pinned, so adding, removing or hiding a command means changing them here.
  EXPECT_EQ(cli::commands().size(), 25u);
  int hidden = 0;
  for (const auto& c : cli::commands()) hidden += c.hidden ? 1 : 0;
  EXPECT_EQ(hidden, 2);
}

TEST(CommandLine, ParsesIntoTheInvocation) {
  // The argument array dies when the lambda returns while the literals live on, so an invocation
  // must not point into the array itself.
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "quillmere");
    return cli::parse(static_cast<int>(args.size()), args.data());
  };
  auto bare = parse({});
  ASSERT_TRUE(bare);
  // A line without a command is no parse error; what it does is decided when it runs.
  EXPECT_FALSE(bare->command);

  auto serve = parse({"serve", "--profile", "ops"});
  ASSERT_TRUE(serve);
  EXPECT_EQ(serve->command, "serve");
  ASSERT_TRUE(serve->get<quillmere::host::mcp::serve_cli::ServeArgs>());
  EXPECT_EQ(serve->get<quillmere::host::mcp::serve_cli::ServeArgs>()->profile, "ops");

  auto ui = parse({"ui", "--json"});
  ASSERT_TRUE(ui);
  ASSERT_TRUE(ui->get<cli::JsonFlag>());
  EXPECT_TRUE(ui->get<cli::JsonFlag>()->json);

  auto get = parse({"settings", "get", "locale", "--json"});
  ASSERT_TRUE(get);
  using quillmere::host::settings_cli::SettingsArgs;
  ASSERT_TRUE(get->get<SettingsArgs>());
  EXPECT_EQ(get->get<SettingsArgs>()->sub, SettingsArgs::Sub::get);
  EXPECT_EQ(get->get<SettingsArgs>()->key, "locale");
  EXPECT_TRUE(get->get<SettingsArgs>()->json);

  auto step = parse({"setup", "--step", "10"});
  ASSERT_TRUE(step);
  ASSERT_TRUE(step->get<quillmere::host::setup::setup_cli::SetupArgs>());
  // Parsing accepts 10 although the valid steps are 1 to 9; that range is checked only when the
  // command runs.
  EXPECT_EQ(step->get<quillmere::host::setup::setup_cli::SetupArgs>()->step, 10);
}

TEST(CommandLine, SetupStepIsOneDecimalNumberUpTo255) {
  struct Case {
    const char* value;
    std::optional<int> step;  // nothing: refused by the parser with status 2
  };
  // Leading zeros do not mean octal, so "010" is 10, and a sign is allowed as long as the value
  // stays within 0 to 255: "-0" passes, "-1" does not.
  const std::vector<Case> cases = {
      {"3", 3},    {"+3", 3},         {"010", 10},       {"0009", 9},       {"00", 0},
      {"-0", 0},   {"255", 255},      {"256", std::nullopt}, {"1000", std::nullopt},
      {"-1", std::nullopt}, {"0x3", std::nullopt}, {"0b11", std::nullopt}, {"1.0", std::nullopt},
      {" 3", std::nullopt}, {"3 ", std::nullopt},  {"", std::nullopt},    {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The joined form ties the value to its option, so "-1" cannot be read as another flag nor ""
    // as a missing value. The string must outlive the parse, which gets a pointer into it.
    const std::string opt = std::string("--step=") + c.value;
    std::vector<const char*> args = {"quillmere", "setup", opt.c_str()};
    auto r = cli::parse(static_cast<int>(args.size()), args.data());
    if (c.step) {
      ASSERT_TRUE(r) << "refused";
      EXPECT_EQ(r->get<quillmere::host::setup::setup_cli::SetupArgs>()->step, c.step);
    } else {
      // The message is evaluated only when the assertion fails, which is when r holds a value, so
      // dereferencing it there is valid.
      ASSERT_FALSE(r) << "accepted as " << r->get<quillmere::host::setup::setup_cli::SetupArgs>()->step.value_or(-1);
      EXPECT_EQ(r.error(), 2);
    }
  }
}

// Runs a command line through the table with captured streams and a
// configuration directory that is resolved on demand.
struct Ran {
  // Stays -1 when the run ended with a chain error.
  int status = -1;
  std::string error;  // the chain error's message, when the run ended with one
  std::string out, err;
  int resolved = 0;  // times the configuration directory was resolved
};

Ran run_line(std::vector<const char*> args, const std::filesystem::path& dir, bool interactive = false) {
  args.insert(args.begin(), "quillmere");
  auto parsed = cli::parse(static_cast<int>(args.size()), args.data());
  Ran r;
  // A refused line never reaches the table: only the status is set, the captured streams stay
  // empty and the count stays 0.
  if (!parsed) {
    r.status = parsed.error();
    return r;
  }
  std::ostringstream out, err;
  cli::RunEnv env(
      out, err,
      [&] {
        // Counting here shows which commands get by without a configuration directory.
        ++r.resolved;
        return dir;
      },
      [interactive] { return interactive; });
  boost::asio::io_context io;
  // Spawning only queues the coroutine; io.run() then drives it to its end on this thread. Calling
  // get() before that would block forever, as nothing else runs the loop.
  auto fut = boost::asio::co_spawn(io, cli::finish(cli::run(*parsed, env)), boost::asio::use_future);
  io.run();
  auto status = fut.get();
  if (status) r.status = *status;
  else r.error = status.error().message;
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(CommandTable, RoutesEachFamilyToItsRow) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "cli_routes";
  // The path is the same on each run, so a setting left by an earlier one could change the
  // results, such as the unset locale expected at the end.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Case {
    std::vector<const char*> args;
    bool interactive;
    int status;
    std::string err_prefix;  // start of standard error
    int resolved;             // configuration directory resolutions
  };
  const std::vector<Case> cases = {
      {{"plugin", "config", "set", "x"}, false, 2, "this write verb requires at least one explicit `--profile <id>`", 1},
      {{"doctor", "--profile", "x", "--all-profiles"}, false, 2, "", 0},
      {{"tui"}, false, 2, "The interactive TUI is no longer maintained.\n", 0},
      {{}, true, 2, "The interactive TUI is no longer maintained.\n", 0},
      {{"disconnect", "--list"}, false, 2, "`--list` is only valid on `quillmere connect`", 0},
      // The language comes before the step check, and it reads the settings.
      {{"setup", "--step", "10"}, false, 2, "unknown setup step 10 (valid range: 1-9)\n", 1},
      {{"settings", "get", "locale"}, false, 0, "", 1},
      {{"profile", "list", "--json"}, false, 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(bare)" : c.args.front());
    auto r = run_line(c.args, dir, c.interactive);
    EXPECT_EQ(r.status, c.status) << r.err << r.error;
    // Only the start is compared, so an empty prefix checks nothing about standard error; those
    // rows rest on the status and the count.
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix);
    EXPECT_EQ(r.resolved, c.resolved);
  }
  EXPECT_EQ(run_line({"settings", "get", "locale"}, dir).out, "locale is not set.\n");
}

// A runner that awaits hands the main body an awaitable; its status is the
// command's, an error included.
TEST(CommandTable, AwaitedOutcomeGivesItsStatus) {
  // The status is a by-value parameter, so it is copied into the coroutine's frame and is still
  // there when the awaitable is finally run.
  auto task = [](cli::Status s) -> boost::asio::awaitable<cli::Status> { co_return s; };
  for (cli::Status s : {cli::Status(3), cli::Status(std::unexpected(quillmere::common::ChainError{"boom", {}}))}) {
    cli::Outcome o = cli::awaiting(task(s));
    EXPECT_TRUE(o.is_async());
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, cli::finish(std::move(o)), boost::asio::use_future);
    io.run();
    auto got = fut.get();
    ASSERT_EQ(got.has_value(), s.has_value());
    if (s) EXPECT_EQ(*got, *s);
    else EXPECT_EQ(got.error().message, "boom");
  }
  boost::asio::io_context io;
  // A plain status goes through the same finish call, so a caller need not ask which sort of
  // outcome it holds.
  auto fut = boost::asio::co_spawn(io, cli::finish(cli::Outcome(4)), boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get().value_or(-1), 4);
}

TEST(MainHelpers, ClockAndExecutablePath) {
  namespace mn = quillmere::host::main;
  auto exe = mn::host_executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(std::filesystem::exists(exe));
  EXPECT_GT(mn::clock_since_epoch(), 1700000000u);
  // A start that lies ahead of the clock gives zero rather than a negative time; the hour's margin
  // keeps it ahead while the test runs.
  auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(mn::clock_elapsed(future), std::chrono::nanoseconds{0});
}

}  // namespace
