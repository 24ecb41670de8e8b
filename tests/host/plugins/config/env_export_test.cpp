/*
 * Checks the export of stored plugin credentials to a dotenv file, first as pure rendering and
 * then as the whole command. The rendering tests feed fixed values and declared keys to
 * render_export and read its text back with the import code, so the two formats are held to each
 * other. The command tests run against a fake keychain and temporary directories, and look at exit
 * status, both output streams, file modes and keychain use. Refusals have to come before the
 * keychain is opened, and secret values may appear only in the written file.
 */
#include "host/plugins/config/env_export.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <set>
#include <sstream>

#include "host/command_hint.hpp"
#include "host/plugins/config/env_import.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "tests/host/plugins/config/plugin_config_fixture.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace quillmere::test {
namespace {

namespace env_exp = host::plugins::config::env_export;
namespace imp = host::plugins::config::env_import;
namespace pc = host::plugins::config::plugin_config;
namespace kc = host::secrets::keychain;
using pc::ValueMap;

// A reader over fixed maps.
class FixedReader final : public pc::CredentialReader {
 public:
  explicit FixedReader(std::map<std::string, ValueMap> values) : values_(std::move(values)) {}
  // A plugin missing from the map is a successful read of nothing, not an error; one present with
  // an empty map gives an empty ValueMap. The export has to treat both as not configured.
  pc::CredResult<std::optional<ValueMap>> read_values(std::string_view plugin) const override {
    auto it = values_.find(std::string(plugin));
    if (it == values_.end()) return std::nullopt;
    return std::optional<ValueMap>(it->second);
  }

 private:
  std::map<std::string, ValueMap> values_;
};

TEST(ExportRenderingTest, FileFormat) {
  // The re-import line names the profile `import` requires.
  EXPECT_NE(env_exp::export_header("p1").find(
                "# Re-import with:  " +
                quillmere::host::program_command("plugin config import --profile p1 --from-file <this-file>") + "\n"),
            std::string::npos);
  // The second argument is the prefix dropped from the key, so cpq_base_url does not become
  // CPQ_CPQ_BASE_URL. The first argument is the tag put into the variable name, and the two can
  // differ, as S1 and sentinelone do.
  EXPECT_EQ(env_exp::variable_name("CPQ", "cpq", "cpq_base_url"), "QUILLMERE_CPQ_BASE_URL");
  EXPECT_EQ(env_exp::variable_name("PSA", "psa", "Base_Url"), "QUILLMERE_PSA_BASE_URL");
  // Only ASCII letters are raised to upper case: x becomes X while é stays as it is.
  EXPECT_EQ(env_exp::variable_name("S1", "sentinelone", "é_x"), "QUILLMERE_S1_é_X");

  // psa is present but empty, and rmm, x360 and screenconnect are absent; all four must end up in
  // the skipped list. The consoles value holds each character that needs an escape, plus a dollar
  // sign that needs none.
  FixedReader reader({{"cpq", {{"cpq_base_url", "https://q"}, {"spaces", "   "}, {"list", "[]"}}},
                      {"psa", {}},
                      {"sentinelone", {{"consoles", "line1\nline2 \"q\" \\ $HOME\ttab"}}}});
  const imp::DeclaredKeys declared{{"cpq", {"cpq_base_url", "spaces", "list"}}, {"sentinelone", {"consoles"}}};
  auto content = env_exp::render_export(reader, declared, "p1");
  ASSERT_TRUE(content);
  // Values are always quoted here, which keeps the three blanks of the spaces key. Newline, tab,
  // quote and backslash are written as two-character escapes, so a stored value stays on one line
  // of the file, and $HOME is left unexpanded.
  EXPECT_EQ(content->text, env_exp::export_header("p1") +
                               "\n# cpq\n"
                               "QUILLMERE_CPQ_BASE_URL=\"https://q\"\n"
                               "QUILLMERE_CPQ_LIST=\"[]\"\n"
                               "QUILLMERE_CPQ_SPACES=\"   \"\n"
                               "\n# sentinelone\n"
                               "QUILLMERE_S1_CONSOLES=\"line1\\nline2 \\\"q\\\" \\\\ $HOME\\ttab\"\n");
  EXPECT_EQ(content->skipped, (std::vector<std::string>{"psa", "rmm", "x360", "screenconnect"}));
  EXPECT_TRUE(content->wont_reimport.empty());

  // What the import reads back is what was stored.
  auto back = imp::parse_env(content->text);
  EXPECT_EQ(back.values.at("QUILLMERE_S1_CONSOLES"), "line1\nline2 \"q\" \\ $HOME\ttab");

  // Dropping the psa_ prefix turns both keys into QUILLMERE_PSA_BASE_URL. A later line would win
  // on import and one value would be lost, so rendering fails as a whole and names both keys.
  FixedReader colliding({{"psa", {{"base_url", "a"}, {"psa_base_url", "b"}}}});
  auto collision = env_exp::render_export(colliding, {}, "p1");
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().class_name(), "key_collision");
  EXPECT_EQ(collision.error().text(),
            "Cannot export: plugin 'psa' has two config keys ('base_url' and 'psa_base_url') that both map to the env "
            "var QUILLMERE_PSA_BASE_URL; a dotenv file cannot round-trip both. This is a manifest problem — report it. "
            "Nothing was written.");
}

// The export names exactly the keys an import of its file would not give
// back as stored; a declared key comes back whatever its letter case.
TEST(ExportRenderingTest, NamesEveryKeyTheImportWouldNotGiveBack) {
  struct Case {
    const char* what;
    std::set<std::string> declared;
    ValueMap stored;
    // The keys expected in wont_reimport, in the order the export lists them.
    std::vector<std::string> lost;
  };
  const Case cases[] = {
      {"mixed-case declared names come back", {"apiToken", "base_url", "psa_Region"},
       {{"apiToken", "t-1"}, {"base_url", "https://v"}, {"psa_Region", "eu"}}, {}},
      {"an empty value, an undeclared key", {"apiToken", "blank"},
       {{"apiToken", "t-1"}, {"blank", ""}, {"extra", "x"}}, {"blank", "extra"}},
      {"a value the import converts", {"base_url"}, {{"base_url", "vendor.example"}}, {"base_url"}},
      {"two declared names differing only in case", {"apiToken", "apitoken"}, {{"apiToken", "t-1"}}, {"apiToken"}},
      {"non-ASCII, dotted and dashed names come back", {"stra\u00dfe", "\u00c4pfel", "a.b-c"},
       {{"stra\u00dfe", "s-1"}, {"\u00c4pfel", "s-2"}, {"a.b-c", "s-3"}}, {}},
      {"a name the file cannot hold", {"two words"}, {{"two words", "s-4"}}, {"two words"}},
  };
  for (const auto& c : cases) {
    FixedReader reader({{"psa", c.stored}});
    auto content = env_exp::render_export(reader, {{"psa", c.declared}}, "p1");
    ASSERT_TRUE(content) << c.what;
    std::vector<std::string> lost;
    for (const auto& [plugin, key] : content->wont_reimport) lost.push_back(key);
    EXPECT_EQ(lost, c.lost) << c.what;

    // ...and the import agrees.
    auto back = imp::map_credentials(imp::parse_env(content->text), {{"psa", c.declared}});
    // Checked in both directions: a key that is not restored must be named as lost, and a key
    // named as lost must really fail to come back. Naming too many keys fails the test just as
    // naming too few does.
    for (const auto& [key, value] : c.stored) {
      const bool restored = back.plugins.contains("psa") && back.plugins.at("psa").contains(key) &&
                            back.plugins.at("psa").at(key) == value;
      EXPECT_EQ(restored, std::find(c.lost.begin(), c.lost.end(), key) == c.lost.end()) << c.what << ": " << key;
    }
  }
}

class ExportCommandTest : public SecretsTest {
 protected:
  struct Run {
    // Stays -1 when run_export itself returns an error, so that case cannot be taken for exit
    // status 0, or for the 2 of a refusal.
    int status = -1;
    std::string out, err;
  };
  Run export_(std::optional<std::filesystem::path> out_path, bool confirm = true, bool force = false,
              bool json = false, std::string profile = "ops") {
    std::ostringstream out, err;
    auto r = env_exp::run_export(config_dir(), profile, out_path, confirm, force, json, out, err);
    EXPECT_TRUE(r);
    return {r.value_or(-1), out.str(), err.str()};
  }
  // The values share the exp-secret mark so that tests can search output for leaks, and the line
  // break inside private_key puts the escaping to use.
  void configure() {
    pc::PluginCredentialStore s(config_dir(), "ops");
    ASSERT_TRUE(s.write("psa", {{"base_url", "https://psa.example"}, {"private_key", "exp-secret-1\nline"}}));
    ASSERT_TRUE(s.write("rmm", {{"client_secret", "exp-secret-2"}}));
  }
  FakeStore store_;
  TempDir work_;
};

TEST_F(ExportCommandTest, RefusalsReadNothing) {
  configure();
  // Clears whatever configure did to the backend, so a count of zero below speaks for the export
  // alone.
  backend_->reset_counts();
  auto refused = export_(work_ / "x.env", false);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.starts_with("Refusing to export: `quillmere plugin config export` writes"));
  auto json = export_(work_ / "x.env", false, false, true);
  EXPECT_EQ(boost::json::parse(json.out).at("error"), "confirmation_required");
  EXPECT_EQ(backend_->count(kc::MemoryBackend::Op::Open), 0u);
  EXPECT_FALSE(std::filesystem::exists(work_ / "x.env"));

  write_file(work_ / "taken.env", "keep");
  auto exists = export_(work_ / "taken.env", true, false, true);
  EXPECT_EQ(exists.status, 2);
  EXPECT_EQ(boost::json::parse(exists.out).at("error"), "destination_exists");
  EXPECT_EQ(read_file(work_ / "taken.env"), "keep");
  // An existing destination is also refused before the keychain is opened, and its content is left
  // untouched.
  EXPECT_EQ(backend_->count(kc::MemoryBackend::Op::Open), 0u);

  // A dangling link counts as existing; with --force the link itself is replaced.
  std::filesystem::create_symlink(work_ / "nowhere", work_ / "link.env");
  // A check that follows links would report this path as missing, since its target does not exist,
  // and the export would then write through the link.
  EXPECT_EQ(export_(work_ / "link.env").status, 2);
  auto forced = export_(work_ / "link.env", true, true);
  EXPECT_EQ(forced.status, 0) << forced.err;
  // With force the link gives way to a regular file with mode 0600, and the path it pointed to is
  // still not created.
  EXPECT_FALSE(std::filesystem::is_symlink(work_ / "link.env"));
  EXPECT_FALSE(std::filesystem::exists(work_ / "nowhere"));
  EXPECT_EQ(mode_of(work_ / "link.env"), 0600u);
}

TEST_F(ExportCommandTest, DefaultDestinationIsPrivate) {
  // The manifests declare each key that configure stores, so both plugins can be imported again;
  // the comparison of err below expects the plaintext warning and nothing more.
  store_.install("psa", {}, R"({"properties":{"base_url":{},"private_key":{"secret":true}}})");
  store_.install("rmm", {}, R"({"properties":{"client_secret":{"secret":true}}})");
  configure();
  auto r = export_(std::nullopt);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto file = config_dir() / ".secrets" / "quillmere-credentials.env";
  // The export creates .secrets itself, and both the directory and the file must be closed to
  // group and others.
  EXPECT_EQ(mode_of(config_dir() / ".secrets"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(r.out,
            "psa: exported 2 key(s) (base_url, private_key). Values were written only to the file.\n"
            "rmm: exported 1 key(s) (client_secret). Values were written only to the file.\n"
            "Skipped (not configured): cpq, x360, screenconnect, sentinelone.\n"
            "Wrote " + file.string() + ".\n");
  EXPECT_EQ(r.err, "WARNING: " + file.string() +
                       " now holds your plugin credentials in PLAINTEXT (file mode 0600, owner-only). Move/import it "
                       "over a trusted channel and DELETE it as soon as you are done: rm " +
                       file.string() + "\n");
  // Key names may be printed, as the expected output shows, but no part of a value may reach
  // either stream.
  for (const auto& s : {"exp-secret-1", "exp-secret-2"}) {
    EXPECT_EQ(r.out.find(s), std::string::npos);
    EXPECT_EQ(r.err.find(s), std::string::npos);
  }
  EXPECT_NE(read_file(file).find("QUILLMERE_PSA_PRIVATE_KEY=\"exp-secret-1\\nline\""), std::string::npos);
}

TEST_F(ExportCommandTest, NothingConfiguredWritesNothing) {
  auto r = export_(work_ / "none.env", true, false, true);
  // Having nothing to export is a success, not a refusal. The six plugins are listed as skipped,
  // no empty file is left behind, and the git check is not run.
  EXPECT_EQ(r.status, 0);
  auto doc = boost::json::parse(r.out).as_object();
  EXPECT_EQ(doc.at("total_keys"), 0);
  EXPECT_EQ(doc.at("git_ignore_status"), "not_checked");
  EXPECT_EQ(doc.at("skipped").as_array().size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(work_ / "none.env"));
  EXPECT_EQ(export_(work_ / "none.env").out, "No configured plugin credentials to export. Nothing was written.\n");
}

TEST_F(ExportCommandTest, ExportThenImportGivesBackTheSameValues) {
  // The import accepts a prefixed name only for a declared key, so without these manifests the
  // exported lines would come back as unmapped.
  store_.install("psa", {}, R"({"properties":{"base_url":{},"private_key":{}}})");
  store_.install("rmm", {{"wipe", "INTENSE", false}}, R"({"properties":{"client_secret":{"secret":true}}})");
  configure();
  ASSERT_EQ(export_(work_ / "moved.env").status, 0);
  std::ostringstream out, err;
  auto imported = imp::run_import(config_dir(), {"fresh"}, work_ / "moved.env", false, false, false, out, err);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->exit_status, 0) << err.str();
  pc::PluginCredentialStore ops(config_dir(), "ops"), fresh(config_dir(), "fresh");
  for (const char* plugin : {"psa", "rmm"}) {
    // Makes sure that the value is there first; two absent results would compare equal on the next
    // line.
    ASSERT_TRUE(fresh.read_values(plugin).value()) << plugin;
    EXPECT_EQ(fresh.read_values(plugin).value(), ops.read_values(plugin).value()) << plugin;
  }
  EXPECT_EQ(out.str().find("exp-secret"), std::string::npos);
}

TEST_F(ExportCommandTest, GitMustIgnoreADestinationInsideARepository) {
  configure();
  const auto repo = work_ / "repo";
  std::filesystem::create_directories(repo);
  ProcessOptions opts;
  // Gives git a home inside the temporary directory, so a .gitconfig in the real home does not
  // shape the repository.
  opts.env["HOME"] = work_.path().string();
  ASSERT_EQ(run_process({"/usr/bin/git", "init", "-q", repo.string()}, opts).status, 0);
  write_file(repo / ".gitignore", "/.secrets/\n");

  // Run from the repository's parent, with destinations as written there.
  const auto saved = std::filesystem::current_path();
  // The destinations are relative, so both the file and its repository must be found from the
  // current directory, which here lies outside the repository.
  std::filesystem::current_path(work_.path());
  // repo/.secrets does not exist yet, so the ignore rule has to be matched for a path whose
  // directory is still missing; the export then creates it.
  auto ignored = export_(std::filesystem::path("repo/.secrets/x.env"), true, false, true);
  // Force is set here and the export is still refused: it permits replacing a file, not writing
  // one that git could commit.
  auto refused = export_(std::filesystem::path("repo/x.env"), true, true, true);
  auto refused_human = export_(std::filesystem::path("repo/x.env"));
  auto bare = export_(std::filesystem::path("bare.env"), true, false, true);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  std::filesystem::current_path(saved);

  EXPECT_EQ(ignored.status, 0) << ignored.err;
  EXPECT_EQ(boost::json::parse(ignored.out).at("git_ignore_status"), "ignored");
  EXPECT_TRUE(std::filesystem::exists(repo / ".secrets" / "x.env"));

  EXPECT_EQ(refused.status, 2);
  auto doc = boost::json::parse(refused.out).as_object();
  EXPECT_EQ(doc.at("error"), "destination_not_gitignored");
  EXPECT_EQ(doc.at("git_ignore_status"), "not_ignored");
  EXPECT_EQ(refused_human.err,
            "Refusing to export: repo/x.env is inside the git repository at repo and is NOT gitignored — a credential "
            "file must never be committable. Add it to .gitignore, or choose an --out outside the repo.\n");
  EXPECT_FALSE(std::filesystem::exists(repo / "x.env"));

  // bare.env has no directory part and lies beside the repository, not in it, so there is no
  // ignore rule to ask about.
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(boost::json::parse(bare.out).at("git_ignore_status"), "not_checked");
}

}  // namespace
}  // namespace quillmere::test
