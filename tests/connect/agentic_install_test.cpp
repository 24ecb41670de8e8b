// agentic-install: the merges into tools' files, the deeplink, the `claude`
// runner against a stand-in script, and the command's rows and output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <sstream>

#include "common/base64.hpp"
#include "host/command_hint.hpp"
#include "host/connect/agentic_install_cli.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace ai = quillmere::host::connect::agentic_install_cli;
namespace fs = std::filesystem;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using OK = ai::InstallOutcome::Kind;

constexpr std::string_view kUrl = "http://127.0.0.1:9090/mcp";

class AgenticInstall : public ::testing::Test {
 protected:
  TempDir dir;
  ai::ClientEnv env = [this] {
    ai::ClientEnv e;
    e.home = (dir / "home").string();
    e.path = (dir / "bin").string();
    return e;
  }();
  fs::path home(std::string_view rel) const { return dir / "home" / rel; }
  std::vector<std::string> backups(const fs::path& file) const {
    std::vector<std::string> out;
    if (!fs::exists(file.parent_path())) return out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with(file.filename().string() + ".bak-quillmere-"))
        out.push_back(e.path().string());
    return out;
  }
};

TEST_F(AgenticInstall, JsonMergeCases) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string want;  // the file after, or "error: <text>"
    OK outcome = OK::Written;
  };
  const std::string fresh = "{\n  \"mcpServers\": {\n    \"quillmere\": {\n      \"url\": \"http://127.0.0.1:9090/mcp\"\n    }\n  }\n}\n";
  for (const Case& c : {
           Case{"NoFile", std::nullopt, fresh},
           Case{"Blank", " \n", fresh},
           Case{"SameEntry", fresh, fresh, OK::AlreadyConfigured},
           Case{"ExtraHeadersReplaced", R"({"mcpServers":{"quillmere":{"url":"http://127.0.0.1:9090/mcp","headers":{}}}})", fresh},
           Case{"ArrayServersDropped", R"({"mcpServers":[1,2]})", fresh},
           Case{"OthersKept", R"({"z":1,"mcpServers":{"a":{"command":"x"}}})",
                "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\"\n    },\n    \"quillmere\": {\n      "
                "\"url\": \"http://127.0.0.1:9090/mcp\"\n    }\n  },\n  \"z\": 1\n}\n"},
           Case{"RootArray", "[]", "error: " + home(".cursor/mcp.json").string() +
                                       " is not valid JSON: root JSON value is not an object"},
           Case{"Broken", "{,", "error: " + home(".cursor/mcp.json").string() +
                                    " is not valid JSON: key must be a string at line 1 column 2"},
       }) {
    fs::remove_all(dir / "home");
    const fs::path file = home(".cursor/mcp.json");
    if (c.before) write_file(file, *c.before);
    auto r = ai::install_one("cursor", kUrl, env, false);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want.substr(7)) << c.name;
      EXPECT_EQ(r.error().class_name(), "invalid_json");
      EXPECT_EQ(read_file(file), *c.before) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->kind, c.outcome) << c.name;
    EXPECT_EQ(read_file(file), c.want) << c.name;
    // No backup copy is left beside the file.
    EXPECT_TRUE(backups(file).empty()) << c.name;
  }
}

// An edit that would take a client file past the size it is read up to (a
// JSON file rewritten with its deep nesting indented can grow a hundredfold)
// is refused with nothing written: neither this command nor `connect` could
// read the file again. Up to the bound it is written.
TEST_F(AgenticInstall, AnEditPastTheReadBoundIsRefusedUnwritten) {
  const fs::path file = home(".cursor/mcp.json");
  fs::create_directories(file.parent_path());
  write_file(file, "{}");
  const auto grown_to = [](std::size_t n) {
    return [n](const std::optional<std::string>&) -> std::expected<std::optional<std::string>, ai::AgenticInstallError> {
      return std::optional<std::string>(std::string(n, ' ') + "{}");
    };
  };
  auto refused = ai::edit_client_file(file, grown_to(100), 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().class_name(), "write_error");
  EXPECT_NE(refused.error().text().find("the changed file would be 102 bytes, more than the 64 bytes"),
            std::string::npos)
      << refused.error().text();
  EXPECT_EQ(read_file(file), "{}");
  auto written = ai::edit_client_file(file, grown_to(62), 64);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_file(file).size(), 64u);
}

TEST_F(AgenticInstall, OpencodeAndLmStudio) {
  auto r = ai::install_one("opencode", kUrl, env, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(boost::json::parse(read_file(home(".config/opencode/opencode.json"))),
            boost::json::parse(R"({"mcp":{"quillmere":{"enabled":true,"type":"remote","url":"http://127.0.0.1:9090/mcp"}}})"));
  auto file = ai::install_one("lm-studio", kUrl, env, true);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, OK::Written);
  EXPECT_EQ(file->path, home(".lmstudio/mcp.json"));
  auto link = ai::install_one("lm-studio", "http://h/?a=1&b=>>>?", env, false);
  ASSERT_TRUE(link);
  ASSERT_EQ(link->kind, OK::Deeplink);
  const std::string prefix = "lmstudio://add_mcp?name=quillmere&config=";
  ASSERT_TRUE(link->text->starts_with(prefix));
  const std::string b64 = link->text->substr(prefix.size());
  EXPECT_NE(b64.find_first_of("+/="), std::string::npos);  // carried literally
  EXPECT_EQ(*quillmere::common::base64_decode(b64), R"({"url":"http://h/?a=1&b=>>>?"})");
  ai::ClientEnv no_home;
  auto r2 = ai::install_one("cursor", kUrl, no_home, false);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "unsupported platform for tool 'cursor'");
  EXPECT_TRUE(ai::install_one("lm-studio", kUrl, no_home, false));
}

TEST_F(AgenticInstall, CodexMergeCases) {
  struct Case {
    const char* name;
    std::string before;
    std::string want;  // the file after, or "error: <message>"
    OK outcome = OK::Written;
  };
  for (const Case& c : {
           Case{"StdioTurnsIntoUrl",
                "# keep me\nmodel = \"o4\"\n\n[mcp_servers.quillmere]\ncommand = \"/q/quillmere\"\n"
                "args = [\"serve\", \"--profile\", \"work\"]\nenv = { QUILLMERE_CONFIG_DIR = \"/c\" }\n"
                "startup_timeout_sec = 30\n\n# later\n[profiles.x]\nmodel = \"m\"\n",
                "# keep me\nmodel = \"o4\"\n\n[mcp_servers.quillmere]\nstartup_timeout_sec = 30\n"
                "url = \"http://127.0.0.1:9090/mcp\"\n\n# later\n[profiles.x]\nmodel = \"m\"\n"},
           Case{"SameUrlWithArgs", "[mcp_servers.quillmere]\nurl = \"http://127.0.0.1:9090/mcp\"\nargs = []\n",
                "[mcp_servers.quillmere]\nurl = \"http://127.0.0.1:9090/mcp\"\nargs = []\n", OK::AlreadyConfigured},
           Case{"OtherUrlReplacedInPlace", "[mcp_servers.quillmere]\nurl = \"http://old\"  # old\nx = 1\n",
                "[mcp_servers.quillmere]\nurl = \"http://127.0.0.1:9090/mcp\"\nx = 1\n"},
           Case{"NewTable", "[mcp_servers.a]\ncommand = \"a\"\n",
                "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.quillmere]\nurl = \"http://127.0.0.1:9090/mcp\"\n"},
           Case{"InlineServers", "mcp_servers = { a = { command = \"a\" } }\n", "error: mcp_servers is not a table"},
           Case{"ServersArrayOfTables", "[[mcp_servers]]\nname = \"a\"\n", "error: mcp_servers is not a table"},
           Case{"InlineEntry", "[mcp_servers]\nquillmere = { url = \"x\" }\n",
                "error: mcp_servers.quillmere is not a table"},
       }) {
    fs::remove_all(dir / "home");
    const fs::path file = home(".codex/config.toml");
    write_file(file, c.before);
    auto r = ai::install_one("codex", kUrl, env, false);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), file.string() + " is not valid TOML: " + c.want.substr(7)) << c.name;
      EXPECT_EQ(read_file(file), c.before);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->kind, c.outcome) << c.name;
    EXPECT_EQ(read_file(file), c.want) << c.name;
    auto again = ai::install_one("codex", kUrl, env, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, OK::AlreadyConfigured) << c.name;
  }
}

TEST_F(AgenticInstall, ClaudeCodeRunsTheToolsOwnCommand) {
  fs::create_directories(dir / "bin");
  const fs::path log = dir / "claude.log";
  const fs::path script = dir / "bin/claude";
  auto stand_in = [&](int add_status, std::string add_stderr) {
    write_file(script, "#!/bin/sh\necho \"$* CI=$CI\" >> '" + log.string() +
                           "'\nif [ \"$2\" = add ]; then printf '" + add_stderr + "' >&2; exit " +
                           std::to_string(add_status) + "; fi\necho 'not found' >&2; exit 1\n");
    ::chmod(script.c_str(), 0755);
  };
  stand_in(0, "");
  auto ok = ai::install_one("claude-code", kUrl, env, false);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->kind, OK::Shell);
  EXPECT_EQ(read_file(log),
            "mcp remove -s local quillmere CI=1\nmcp remove -s project quillmere CI=1\n"
            "mcp remove -s user quillmere CI=1\nmcp add -s user --transport http quillmere " +
                std::string(kUrl) + " CI=1\n");
  struct Case {
    int status;
    std::string err;
    std::string want;
  };
  for (const Case& c : {Case{3, "  denied\\n", "shell command failed (claude): denied"},
                        Case{4, "", "shell command failed (claude): exit exit status: 4"}}) {
    stand_in(c.status, c.err);
    auto r = ai::install_one("claude-code", kUrl, env, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  fs::remove(script);
  auto missing = ai::install_one("claude-code", kUrl, env, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().class_name(), "shell_failed");
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();
}

TEST_F(AgenticInstall, UnknownToolAndRows) {
  auto r = ai::install_one("Cursor", kUrl, env, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unknown agentic tool 'Cursor' — known: lm-studio, cursor, codex, opencode, claude-code, claude-desktop");
  EXPECT_EQ(boost::json::serialize(ai::result_json("codex", {OK::Written, "/p", std::nullopt})),
            R"({"action":"written","hint":"run `codex mcp login quillmere`","id":"codex","path":"/p","status":"ok"})");
  EXPECT_EQ(boost::json::serialize(ai::result_json("claude-code", {OK::Shell, {}, std::nullopt})),
            R"({"action":"shell","hint":"run `claude mcp login quillmere` then restart Claude Code","id":"claude-code","status":"ok"})");
}

// The local transport's URL: every run that gave a tool the URL says the
// bearer is needed and where to read it: by a line of this program, by its
// path, in the configuration directory the run was given.
std::string bearer_note_line(const fs::path& config_dir) {
  return "http://127.0.0.1:9090/mcp is this host's local HTTP transport, which answers only requests that carry "
         "`Authorization: Bearer <token>`; the entries above carry no token, so the tool must send that header. "
         "Read the token with `" +
         quillmere::host::command_in(config_dir, "transport http token show --reveal") + "`.";
}

TEST_F(AgenticInstall, CommandOutput) {
  fs::create_directories(home(".cursor"));
  const std::string kBearerNote = bearer_note_line(dir / "config");
  const std::string token_command = quillmere::host::command_in(dir / "config", "transport http token show --reveal");
  ASSERT_TRUE(token_command.starts_with("QUILLMERE_CONFIG_DIR=")) << token_command;
  struct Case {
    const char* name;
    ai::InstallArgs args;
    int status;
    std::string out, err;
  };
  const std::string bad = "unknown agentic tool 'nope' — known: lm-studio, cursor, codex, opencode, claude-code, claude-desktop";
  for (const Case& c : {
           Case{"BlankUrl", {"  ", {}, false, false, false, true}, 2, "", "`--url` must not be empty.\n"},
           Case{"NoYes", {std::string(kUrl), {"cursor"}, false, false, false, false}, 2, "",
                "`agentic-install install` writes client config files. Re-run with --yes.\n"},
           Case{"Partial", {" " + std::string(kUrl) + " ", {"cursor", "nope"}, false, false, false, true}, 1,
                "cursor: written\nnope: FAILED - " + bad + "\nnote: " + kBearerNote + "\n", ""},
           Case{"PartialJson", {std::string(kUrl), {"claude-desktop", "nope"}, false, false, true, true}, 1,
                R"({"auth":{"header":"Authorization: Bearer <token>","message":")" + kBearerNote +
                    R"(","token_command":")" + token_command + R"("},)"
                    R"("results":[{"action":"manual","id":"claude-desktop","instructions":"Add as a custom connector under Settings > Connectors.","status":"ok"},{"error":")" +
                    bad + R"(","id":"nope","status":"error"}],"status":"partial"})" + "\n",
                ""},
           Case{"NothingPlacedNoNote", {std::string(kUrl), {"nope"}, false, false, true, true}, 1,
                R"({"results":[{"error":")" + bad + R"(","id":"nope","status":"error"}],"status":"partial"})" + "\n",
                ""},
           Case{"DetectedOnly", {std::string(kUrl), {}, false, false, false, true}, 0,
                "cursor: already_configured\nnote: " + kBearerNote + "\n", ""},
           Case{"OtherUrlNoNote", {"http://127.0.0.1:9090/other", {"cursor"}, false, false, false, true}, 0,
                "cursor: written\n", ""},
       }) {
    std::ostringstream out, err;
    auto status = ai::run(ai::AgenticInstallCommand{c.args}, env, dir / "config", out, err);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
  EXPECT_EQ(read_file(home(".cursor/mcp.json")).find("\" http"), std::string::npos);  // the URL was trimmed
  std::ostringstream out, err;
  ai::ClientEnv nothing;
  ASSERT_TRUE(ai::run(ai::AgenticInstallCommand{ai::ListArgs{true}}, nothing, dir / "config", out, err));
  EXPECT_TRUE(out.str().starts_with(
      R"([{"id":"lm-studio","label":"LM Studio","detected":false,"config_path":null,"install_mode":"deeplink"},)"))
      << out.str();
}

TEST_F(AgenticInstall, RecognisesTheLocalTransportsUrl) {
  struct Case {
    std::string url;
    std::string transport_toml, gateway_toml;  // empty: no file
    bool local;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:9090/mcp", "", "", true},
           Case{"HTTP://LocalHost:9090/mcp?x=1", "", "", true},
           Case{"http://127.0.0.1:9090/mcp/", "", "", false},
           Case{"https://127.0.0.1:9090/mcp", "", "", false},
           Case{"http://10.0.0.2:9090/mcp", "", "", false},
           Case{"http://u@127.0.0.1:9090/mcp", "", "", false},
           Case{"http://127.0.0.1:9090", "", "", false},
           Case{"http://127.0.0.1/mcp", "", "", false},
           Case{"http://127.0.0.1:99999/mcp", "", "", false},
           // The port of transport.toml; an unreadable file stands for the default.
           Case{"http://127.0.0.1:9191/mcp", "port = 9191\n", "", true},
           Case{"http://127.0.0.1:9090/mcp", "port = 9191\n", "", false},
           Case{"http://127.0.0.1:9090/mcp", "port = [\n", "", true},
           // The gateway enabled on the port answers there, unless the transport is enabled too.
           Case{"http://127.0.0.1:9090/mcp", "", "enabled = true\n", false},
           Case{"http://127.0.0.1:9090/mcp", "", "enabled = true\nport = 9300\n", true},
           Case{"http://127.0.0.1:9090/mcp", "enabled = true\n", "enabled = true\n", true},
       }) {
    const fs::path config = dir / "config";
    fs::remove_all(config);
    fs::create_directories(config);
    if (!c.transport_toml.empty()) write_file(config / "transport.toml", c.transport_toml);
    if (!c.gateway_toml.empty()) write_file(config / "gateway.toml", c.gateway_toml);
    EXPECT_EQ(ai::is_local_transport_url(c.url, config), c.local)
        << c.url << " / " << c.transport_toml << " / " << c.gateway_toml;
  }
}

}  // namespace
