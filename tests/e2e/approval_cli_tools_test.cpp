// The remote-write, learned-policy, quiet and rate commands as processes:
// approval.toml as another TOML reader sees it after a write, a command
// rule's fingerprint against sha256sum, quiet windows under a faked clock,
// and `approval rate` with stand-in AI clients first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// The full path of a program on PATH, or empty.
std::string which(const std::string& program) {
  auto r = run_process({"/bin/sh", "-c", "command -v " + program});
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

// The key is set at the top level of the document, and everything else (the
// comments, the tables, a leading byte-order mark) stays as it was.
TEST(ApprovalToolsProcess, RemoteWriteKeepsTheRestOfTheTomlDocument) {
  const std::string python = which("python3");
  if (python.empty()) GTEST_SKIP() << "needs python3";
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> kept;  // texts the written file still holds
  };
  const Case cases[] = {
      {"commented policy",
       "# Approval policy, kept by the operator\nmode = \"strict\"  # the level\nprovider = \"mobile_app\"\n"
       "remote_write = \"propose\"\nallow_desktop_for_intense = false\n\n# a row\n[actions.\"psa:reply\"]\n"
       "gated = true\nset_at = \"2026-01-01T00:00:00Z\"\n",
       {"# Approval policy, kept by the operator", "# the level", "# a row"}},
      {"byte-order mark before a table", "\xEF\xBB\xBF[overrides]\n", {"\xEF\xBB\xBFremote_write = \"off\"\n"}},
  };
  // The written document is the one before with `remote_write` set to off at its top level.
  const std::string script =
      "import json, sys, tomllib\n"
      "before = tomllib.loads(sys.argv[1].removeprefix('\\ufeff'))\n"
      "after = tomllib.loads(open(sys.argv[2], encoding='utf-8-sig').read())\n"
      "assert after.pop('remote_write') == 'off'\n"
      "before.pop('remote_write', None)\n"
      "print('same' if before == after else json.dumps([before, after], default=str))\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cfg;
    write_file(cfg / "approval.toml", c.policy);
    auto r = run_quillmere({"approval", "remote-write", "set", "--mode", "off", "--confirm"}, cfg.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "remote_write set to off\n");
    const std::string text = read_file(cfg / "approval.toml");
    for (const auto& kept : c.kept) EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    auto check = run_process({python, "-c", script, c.policy, (cfg / "approval.toml").string()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "same\n");
  }
}

TEST(ApprovalToolsProcess, CommandFingerprintIsTheHashOfTheNormalisedText) {
  TempDir cfg;
  // Remembered only for an identity that exists.
  write_file(cfg / "identities" / "alice.toml", "kind = \"human\"\n");
  auto r = run_quillmere({"approval", "learned-policy", "remember", "--identity", "alice", "--plugin", "rmm",
                          "--action", "run", "--command", "  Restart-Service   Spooler\t-Force ", "--json"},
                         cfg.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fingerprint(json::parse(r.out).at("pattern").at("fingerprint").as_string());
  auto sum = run_process({"/bin/sh", "-c", "printf %s 'restart-service spooler -force' | sha256sum"});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(sum.out.substr(0, 64), fingerprint);
}

TEST(ApprovalToolsProcess, QuietWindowsUnderAFakedClock) {
  const std::string faketime = which("faketime");
  if (faketime.empty()) GTEST_SKIP() << "needs faketime (scripts/install-deps)";
  TempDir cfg;
  write_file(cfg / "profiles" / "acme.toml", "");  // armed only for a profile that exists
  const std::string bin = quillmere::test::quillmere_bin();
  auto at = [&](const std::string& when, std::vector<std::string> args) {
    std::vector<std::string> argv = {faketime, "-f", when, bin, "approval", "quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env["QUILLMERE_CONFIG_DIR"] = cfg.path().string();
    o.env["TZ"] = "UTC";
    return run_process(argv, o);
  };
  // 2026-12-01 10:00:00 UTC, frozen: both arms fall in one second.
  const std::int64_t t = 1796119200;
  auto a = at("2026-12-01 10:00:00", {"arm", "--profile", "acme", "--plugin", "psa", "--minutes", "2", "--json"});
  auto b = at("2026-12-01 10:00:00", {"arm", "--profile", "acme", "--plugin", "rmm", "--minutes", "2", "--json"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const auto ja = json::parse(a.out), jb = json::parse(b.out);
  EXPECT_EQ(ja.at("armed_at"), json::value(t));
  EXPECT_EQ(ja.at("expires_at"), json::value(t + 120));
  EXPECT_NE(ja.at("id"), jb.at("id"));

  EXPECT_EQ(json::parse(at("2026-12-01 10:01:59", {"list", "--json"}).out).at("count"), json::value(2));
  EXPECT_EQ(at("2026-12-01 10:02:00", {"list"}).out, "No active quiet windows.\n");

  // Clearing one of the two leaves the other.
  auto cleared = at("2026-12-01 10:00:30", {"clear", std::string(ja.at("id").as_string())});
  EXPECT_EQ(cleared.out, "Cleared 1 quiet window(s).\n");
  const auto left = json::parse(at("2026-12-01 10:00:30", {"list", "--json"}).out);
  ASSERT_EQ(left.at("count"), json::value(1));
  EXPECT_EQ(left.at("windows").at(0).at("id"), jb.at("id"));
}

// A stand-in AI client: records its arguments (one per line, prompt lines
// included) and standard input, then answers as `mode` says.
constexpr std::string_view kClient = R"sh(#!/bin/sh
d=$(dirname "$0")
n=$(basename "$0")
printf '%s\n' "$@" > "$d/$n.argv"
case "$(cat "$d/mode")" in
  reply) cat > "$d/$n.stdin"; cat "$d/reply" ;;
  fail) printf 'not signed in\n' >&2; exit 2 ;;
  noread) printf 'RATING: risky\nRATIONALE: It deletes things.\n' ;;
esac
)sh";

TEST(ApprovalToolsProcess, RateWithClientsOnThePath) {
  TempDir cfg, clients;
  for (const char* name : {"claude", "grok", "codex"}) {
    write_file(clients / name, kClient);
    fs::permissions(clients / name, fs::perms::owner_all);
  }
  auto rate = [&](std::string mode, std::vector<std::string> args) {
    write_file(clients / "mode", mode);
    args.insert(args.begin(), {"approval", "rate"});
    ProcessOptions o;
    o.env["PATH"] = clients.path().string() + ":/usr/bin:/bin";
    return run_quillmere(args, cfg.path(), o);
  };
  write_file(clients / "reply", "I looked.\nRATING: unsafe\n");
  const std::string params =
      R"({"Authorization":"Bearer abc","n":3,"s":"hello","db_password":"pw","long":")" + std::string(49, 'x') + R"("})";
  auto r = rate("reply", {"--client", " Claude-Code ", "--plugin", "rmm", "--action", "wipe", "--summary",
                          std::string(241, 's'), "--params-json", params});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "client:  claude\nrating:  risky\nrationale: I looked.\n");
  const std::string argv = read_file(clients / "claude.argv");
  EXPECT_TRUE(argv.starts_with("-p\nYou are a security advisor")) << argv;
  EXPECT_NE(argv.find("\nrisk_class: WRITE\nrisk_label: -\nsummary: " + std::string(239, 's') + "…\n"),
            std::string::npos);
  EXPECT_NE(argv.find("\nparams_summary: Authorization=[redacted], db_password=[redacted], long=string(len=49), "
                      "n=number(3), s=string(hello)\n"),
            std::string::npos)
      << argv;
  EXPECT_EQ(argv.find("Bearer"), std::string::npos);

  // codex takes the prompt on standard input; grok as its one argument.
  write_file(clients / "reply", "RATING: Safe.\nRATIONALE: Read-only.\n");
  auto codex = rate("reply", {"--client", "codex", "--plugin", "psa", "--action", "list", "--json"});
  ASSERT_EQ(codex.status, 0) << codex.err;
  EXPECT_EQ(codex.out, "{\n  \"client\": \"codex\",\n  \"rating\": \"safe\",\n  \"rationale\": \"Read-only.\",\n"
                       "  \"raw_excerpt\": \"RATING: Safe.\\nRATIONALE: Read-only.\"\n}\n");
  EXPECT_EQ(read_file(clients / "codex.argv"), "exec\n-\n");
  EXPECT_TRUE(read_file(clients / "codex.stdin").starts_with("You are a security advisor"));
  EXPECT_TRUE(read_file(clients / "codex.stdin").ends_with("\nparams_summary: \n"));
  auto grok = rate("reply", {"--client", "grok", "--plugin", "psa", "--action", "list"});
  EXPECT_TRUE(read_file(clients / "grok.argv").starts_with("You are a security advisor")) << grok.err;

  // A codex that never reads a prompt larger than a pipe holds (an argument
  // stays under the kernel's 128 KiB limit).
  auto noread = rate("noread", {"--client", "codex", "--plugin", std::string(120000, 'p'), "--action", "x"});
  EXPECT_EQ(noread.status, 0) << noread.err;
  EXPECT_EQ(noread.out, "client:  codex\nrating:  risky\nrationale: It deletes things.\n");

  struct Refusal {
    std::string mode;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Refusal> refusals = {
      {"fail", {"--plugin", "p", "--action", "a"},
       "error: AI rating failed: rating client exited exit status: 2: not signed in\n"},
      {"reply", {"--client", "gpt", "--plugin", "p", "--action", "a"},
       "error: unknown client \"gpt\" (use claude|grok|codex)\n"},
      {"reply", {"--plugin", "p", "--action", "a", "--params-json", "{\"a\":"},
       "error: --params-json: "},
  };
  for (const auto& c : refusals) {
    auto f = rate(c.mode, c.args);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(f.err.starts_with(c.err)) << f.err;
  }
}

}  // namespace
