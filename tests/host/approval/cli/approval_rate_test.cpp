// The runner of `approval rate` against stand-in client programs: what each
// client is given, a client that will not read its prompt, an unsuccessful
// exit, and the time limit that ends the client's whole process group.
#include <signal.h>

#include <chrono>
#include <thread>

#include "host/approval/cli/approval_rate.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cli = quillmere::host::cli;
using quillmere::host::approval::RatingClient;
using quillmere::test::read_file;
using quillmere::test::write_file;

// A client program that records its arguments (NUL-separated) and standard
// input beside itself, then behaves as the file `mode` says.
constexpr std::string_view kClient = R"sh(#!/bin/sh
d=$(dirname "$0")
n=$(basename "$0")
printf '%s\0' "$@" > "$d/$n.argv"
case "$(cat "$d/mode")" in
  reply) cat > "$d/$n.stdin"; printf '  RATING: Safe\nRATIONALE: Looks fine.\n\n' ;;
  fail) cat > "$d/$n.stdin"; printf 'partial' ; printf 'quota used up\n' >&2; exit 2 ;;
  noread) printf 'RATING: caution\n' ;;
  hang) sleep 60 & echo $! > "$d/grandchild"; wait ;;
esac
)sh";

class RatingRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"claude", "grok", "codex"}) {
      write_file(dir_ / name, kClient);
      fs::permissions(dir_ / name, fs::perms::owner_all);
    }
    settings_.claude = (dir_ / "claude").string();
    settings_.grok = (dir_ / "grok").string();
    settings_.codex = (dir_ / "codex").string();
    mode("reply");
  }
  void mode(std::string_view m) const { write_file(dir_ / "mode", m); }
  std::vector<std::string> argv(std::string_view name) const {
    const std::string raw = read_file(dir_ / (std::string(name) + ".argv"));
    std::vector<std::string> out;
    for (std::size_t p = 0; p < raw.size();) {
      const auto end = raw.find('\0', p);
      out.push_back(raw.substr(p, end - p));
      p = end + 1;
    }
    return out;
  }

  quillmere::test::TempDir dir_;
  quillmere::host::approval::cli::RatingRunnerSettings settings_;
};

TEST_F(RatingRunner, EachClientGetsThePromptItsWay) {
  const std::string prompt = "line one\nline two\n";
  struct Case {
    RatingClient kind;
    std::string program;
    std::vector<std::string> args;
    std::string stdin_text;
  };
  const std::vector<Case> cases = {
      {RatingClient::claude, "claude", {"-p", prompt}, ""},
      {RatingClient::grok, "grok", {prompt}, ""},
      {RatingClient::codex, "codex", {"exec", "-"}, prompt},
      {RatingClient::custom, "claude", {prompt}, ""},
  };
  for (const auto& c : cases) {
    auto reply = quillmere::host::approval::cli::run_rating_client(c.kind, prompt, settings_);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "RATING: Safe\nRATIONALE: Looks fine.");
    EXPECT_EQ(argv(c.program), c.args) << c.program;
    EXPECT_EQ(read_file(dir_ / (c.program + ".stdin")), c.stdin_text) << c.program;
  }
}

TEST_F(RatingRunner, FailuresAreErrorTexts) {
  mode("fail");
  auto failed = quillmere::host::approval::cli::run_rating_client(RatingClient::grok, "p", settings_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "rating client exited exit status: 2: quota used up\n");

  settings_.claude = (dir_ / "missing").string();
  auto missing = quillmere::host::approval::cli::run_rating_client(RatingClient::claude, "p", settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the client program `" + settings_.claude +
                                 "` was not found on PATH: install that client's command line, or name another with "
                                 "`--client claude|grok|codex`");
}

TEST_F(RatingRunner, ACodexThatDoesNotReadIsNoBrokenPipe) {
  // A prompt far larger than a pipe holds: the write runs into the closed
  // pipe, and neither the write nor its signal ends the run.
  mode("noread");
  auto reply = quillmere::host::approval::cli::run_rating_client(RatingClient::codex, std::string(1 << 20, 'x'), settings_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "RATING: caution");
}

TEST_F(RatingRunner, TheTimeLimitKillsTheProcessGroup) {
  mode("hang");
  // Long enough for a loaded machine to start the shell and its child.
  settings_.time_limit = std::chrono::milliseconds(2500);
  const auto start = std::chrono::steady_clock::now();
  auto r = quillmere::host::approval::cli::run_rating_client(RatingClient::claude, "p", settings_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rating client timed out after 2500ms");
  // The client's own child, which held its output open, is gone too.
  const std::string grandchild = std::to_string(std::stoi(read_file(dir_ / "grandchild")));
  // Gone, or a zombie waiting for whoever inherited it.
  const auto alive = [&] {
    std::error_code ec;
    const fs::path stat = "/proc/" + grandchild + "/stat";
    if (!fs::exists(stat, ec)) return false;
    const std::string text = read_file(stat);
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) != "Z";
  };
  for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
}

TEST(RatingClientNames, Table) {
  struct Case {
    std::string name;
    std::optional<RatingClient> kind;
  };
  const std::vector<Case> cases = {
      {" Claude-Code ", RatingClient::claude}, {"claude", RatingClient::claude}, {"GROK-cli", RatingClient::grok},
      {"codex", RatingClient::codex},          {"Custom", RatingClient::custom}, {"gpt", std::nullopt},
      {"", std::nullopt},                      {"claude code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quillmere::host::approval::cli::client_kind_from_name(c.name), c.kind) << c.name;
}

}  // namespace
