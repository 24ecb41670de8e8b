#include "host/cli.hpp"

#include <gtest/gtest.h>

#include "host/main.hpp"

namespace {

namespace cli = quillmere::host::cli;

TEST(CommandTable, NamesAreExactWords) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"serve", true},  {"secrets-broker", true}, {"tui", true},    {"effect-journal", true},
      {"Serve", false}, {"serv", false},          {"help", false},  {"", false},
      {"serve ", false}, {"secrets_broker", false}};
  for (const auto& [name, known] : cases) EXPECT_EQ(cli::has_subcommand(name), known) << name;
  EXPECT_EQ(cli::commands().size(), 25u);
  int hidden = 0;
  for (const auto& c : cli::commands()) hidden += c.hidden ? 1 : 0;
  EXPECT_EQ(hidden, 2);
}

TEST(CommandLine, ParsesIntoTheInvocation) {
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "quillmere");
    return cli::parse(static_cast<int>(args.size()), args.data());
  };
  auto bare = parse({});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->command);

  auto serve = parse({"serve", "--profile", "ops"});
  ASSERT_TRUE(serve);
  EXPECT_EQ(serve->command, "serve");
  EXPECT_EQ(serve->serve.profile, "ops");

  auto ui = parse({"ui", "--json"});
  ASSERT_TRUE(ui);
  EXPECT_TRUE(ui->ui.json);

  auto get = parse({"settings", "get", "locale", "--json"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->settings.sub, quillmere::host::settings::SettingsArgs::Sub::get);
  EXPECT_EQ(get->settings.key, "locale");
  EXPECT_TRUE(get->settings.json);

  auto step = parse({"setup", "--step", "10"});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->setup.step, 10);
}

TEST(CommandLine, SetupStepIsOneDecimalNumberUpTo255) {
  struct Case {
    const char* value;
    std::optional<int> step;  // nothing: refused by the parser with status 2
  };
  const std::vector<Case> cases = {
      {"3", 3},    {"+3", 3},         {"010", 10},       {"0009", 9},       {"00", 0},
      {"-0", 0},   {"255", 255},      {"256", std::nullopt}, {"1000", std::nullopt},
      {"-1", std::nullopt}, {"0x3", std::nullopt}, {"0b11", std::nullopt}, {"1.0", std::nullopt},
      {" 3", std::nullopt}, {"3 ", std::nullopt},  {"", std::nullopt},    {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string opt = std::string("--step=") + c.value;
    std::vector<const char*> args = {"quillmere", "setup", opt.c_str()};
    auto r = cli::parse(static_cast<int>(args.size()), args.data());
    if (c.step) {
      ASSERT_TRUE(r) << "refused";
      EXPECT_EQ(r->setup.step, c.step);
    } else {
      ASSERT_FALSE(r) << "accepted as " << r->setup.step.value_or(-1);
      EXPECT_EQ(r.error(), 2);
    }
  }
}

TEST(MainHelpers, ClockAndExecutablePath) {
  namespace m = quillmere::host::main;
  auto exe = m::host_executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(std::filesystem::exists(exe));
  EXPECT_GT(m::clock_since_epoch(), 1700000000u);
  auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(m::clock_elapsed(future), std::chrono::nanoseconds{0});
}

}  // namespace
