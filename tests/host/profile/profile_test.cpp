/*
 * Exercises profiles from their TOML text up to the decision whether one may be served: reading
 * and writing, validation, the store on disk, forking and rebinding, tool allowlists and the
 * one-time identity migration. The store tests share a fixture over one temporary configuration
 * directory, and state passes between their steps through the files in it. There,
 * `resolve_profile` turns an id or the default pointer into a profile, and `check_runnable` then
 * judges the identity it binds. Refusals are told apart by class name, and many also by their
 * text. Opening a store can itself change files, so the migration marker must be in place or
 * removed before that call.
 */
#include "host/profile/profile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/command_hint.hpp"
#include "host/identity/identity.hpp"
#include "host/settings.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/utc_days.hpp"

namespace quillmere::host::profile {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

// A configuration directory whose profiles directory already carries the
// migration marker, so hand-written flat profiles stay as written unless a
// test asks for the migration.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // The one root that the profile store, the identity store, the settings and the serve gate are
  // all given, so what a test writes through one is seen by the others.
  fs::path config() const { return tmp_.path(); }
  fs::path profiles() const { return tmp_ / "profiles"; }

  void SetUp() override { write_file(profiles() / kMigrationMarker, ""); }

  // Writes the text straight to disk, past the store's checks, so that tests can set up broken
  // files and names the store would refuse, such as `Bob`.
  void write_profile(std::string_view id, std::string_view text) {
    write_file(profiles() / (std::string(id) + ".toml"), text);
  }

  // Opens the directory anew on each call. A check made through a second call therefore rests on
  // what is on disk, and each call is also a new chance for the migration to run if the marker is
  // missing.
  ProfileStore store() {
    auto s = ProfileStore::open(config());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return std::move(*s);
  }

  // A failed assertion in here leaves only this helper; the test that called it goes on.
  void add_identity(std::string_view id, identity::IdentityStatus status = identity::IdentityStatus::active,
                    std::optional<std::string> display_name = std::nullopt) {
    auto ids = identity::IdentityStore::open(config());
    ASSERT_TRUE(ids.has_value());
    identity::Identity person;
    person.status = status;
    person.display_name = std::move(display_name);
    auto r = ids->create(id, person);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // For tests that need only yes or no. Those that care about the reason call `check_runnable`
  // themselves and look at the error.
  bool gate_ok(const Profile& p) { return check_runnable(p, config()).has_value(); }

  // The framework builds a new fixture object for each test, so each test starts with a directory
  // of its own.
  TempDir tmp_;
};

// ---- file format ---------------------------------------------------------------------

TEST(ProfileFormat, WriterLayoutAndRoundTrip) {
  // `remote` stays unset here; its layout and round trip are tested apart from the other keys.
  Profile p;
  p.kind = ProfileKind::instance;
  p.identity_id = "alice";
  // An explicit false is kept in the text, unlike `legacy = false`, because for `localhost` unset
  // and false are two different states.
  p.localhost = false;
  p.display_name = "Alice \"A\" Ops";
  p.created_at = "2026-01-31";
  p.plugins = {"psa", "rmm"};
  p.parent_id = "base";
  p.tools = {"psa_ticket_query"};
  // Given with `rmm` first, yet written with `psa` first: the table comes out ordered by plugin
  // id. The empty `rmm` list must be written too, since an empty entry admits no tool, while a
  // missing one falls back to `tools`.
  p.plugin_tools = {{"rmm", {}}, {"psa", {"psa_ticket_query", "psa_ticket_note"}}};
  p.http = HttpConfig{8123};
  p.schema_version = 1;
  p.legacy = true;

  auto text = p.to_toml();
  ASSERT_TRUE(text.has_value()) << text.error();
  // Fixes the layout byte for byte. A list of one stays on its line, while a list of two is broken
  // up with a trailing comma. The tables come last because in TOML a plain key after a header
  // would belong to that table.
  EXPECT_EQ(*text,
            "kind = \"instance\"\n"
            "identity_id = \"alice\"\n"
            "localhost = false\n"
            "display_name = \"Alice \\\"A\\\" Ops\"\n"
            "created_at = \"2026-01-31\"\n"
            "parent_id = \"base\"\n"
            "schema_version = 1\n"
            "legacy = true\n"
            "plugins = [\n"
            "    \"psa\",\n"
            "    \"rmm\",\n"
            "]\n"
            "tools = [\"psa_ticket_query\"]\n"
            "\n"
            "[plugin_tools]\n"
            "psa = [\n"
            "    \"psa_ticket_query\",\n"
            "    \"psa_ticket_note\",\n"
            "]\n"
            "rmm = []\n"
            "\n"
            "[http]\n"
            "port = 8123\n");

  // The text is read back and compared field by field, so that a lost value is reported under its
  // own name.
  auto back = Profile::from_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->kind, p.kind);
  EXPECT_EQ(back->identity_id, p.identity_id);
  EXPECT_EQ(back->localhost, p.localhost);
  EXPECT_EQ(back->display_name, p.display_name);
  EXPECT_EQ(back->plugins, p.plugins);
  EXPECT_EQ(back->tools, p.tools);
  EXPECT_EQ(back->plugin_tools, p.plugin_tools);
  EXPECT_EQ(back->http, p.http);
  EXPECT_EQ(back->schema_version, p.schema_version);
  EXPECT_TRUE(back->legacy);
  // A second write must give the same bytes as the first.
  EXPECT_EQ(back->to_toml(), text);
}

TEST(ProfileFormat, UnsetFalseAndEmptyValuesAreLeftOut) {
  Profile p;
  p.legacy = false;
  // The comparison holds only for a successful write of an empty string; an error would not equal
  // it.
  EXPECT_EQ(p.to_toml(), "");
  auto back = Profile::from_toml("plugins = []\nlegacy = false\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->plugins.empty());
  // Keys that were present in the input with their empty or false value vanish on the next write,
  // so a save does not keep a hand-written file's text as it was.
  EXPECT_EQ(back->to_toml(), "");
}

TEST(ProfileFormat, RemoteBlockIsReadAndWrittenBack) {
  const std::string text =
      "kind = \"instance\"\n"
      "identity_id = \"alice\"\n"
      "plugins = [\"psa\"]\n"
      "\n"
      "[remote]\n"
      "schema = 1\n"
      "port = 9443\n"
      "issuer = \"https://idp.example\"\n"
      "audience = \"aud-1\"\n"
      "subjects = [\"u1\", \"u2\"]\n"
      "\n"
      "[[remote.expose]]\n"
      "tool = \"psa_ticket_query\"\n"
      "artifact_digest = \"sha256:aa\"\n"
      "schema_digest = \"sha256:bb\"\n"
      "mode = \"read\"\n"
      "\n"
      "[remote.expose.constrain]\n"
      "company_id = 42\n"
      "boards = [\"a\", \"b\"]\n";
  // The input is hand-written and need not match the writer's layout. What must hold is that the
  // value survives one write and that a second write equals the first.
  auto p = Profile::from_toml(text);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_TRUE(p->remote.has_value());
  EXPECT_EQ(p->remote->issuer, "https://idp.example");
  EXPECT_EQ(p->remote->audience, "aud-1");
  EXPECT_EQ(p->remote->port, 9443);
  EXPECT_EQ(p->remote->subjects.size(), 2u);
  // Asserted, because the entry at index 0 is read further down.
  ASSERT_EQ(p->remote->expose.size(), 1u);

  auto written = p->to_toml();
  ASSERT_TRUE(written.has_value()) << written.error();
  auto again = Profile::from_toml(*written);
  ASSERT_TRUE(again.has_value()) << again.error().text() << "\n" << *written;
  EXPECT_EQ(again->remote, p->remote);
  // The pins are optional in an entry, so their presence is settled before they are looked into.
  ASSERT_TRUE(again->remote->expose[0].constrain.has_value());
  EXPECT_EQ(again->remote->expose[0].constrain->at("company_id"), quillmere::host::profile::ConstraintValue{std::int64_t{42}});
  EXPECT_EQ(again->to_toml(), written);
}

TEST(ProfileFormat, StrictReaderRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The unquoted `2026-01-31` is refused because TOML reads it as a date, not as a string, and
  // `Template` because variant names are compared with their case. Port 70000 is above 65535, the
  // largest u16.
  const Case cases[] = {
      {"colour = \"red\"\n",
       "unknown field `colour`, expected one of `kind`, `identity_id`, `localhost`, `display_name`, `created_at`, "
       "`plugins`, `parent_id`, `tools`, `plugin_tools`, `http`, `remote`, `schema_version`, `legacy`"},
      {"kind = \"Template\"\n", "unknown variant `Template`, expected `template` or `instance`"},
      {"localhost = \"yes\"\n", "invalid type: string \"yes\", expected"},
      {"plugins = \"psa\"\n", "invalid type: string \"psa\""},
      {"created_at = 2026-01-31\n", "invalid type"},
      {"[http]\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
      {"[http]\nhost = \"x\"\n", "unknown field `host`, expected `port`"},
      {"[plugin_tools]\npsa = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
      {"[plugin_tools]\npsa = [1]\n", "invalid type: integer `1`, expected a string"},
      {"remote = 5\n", "expected struct RemoteConfig"},
      {"schema_version = -1\n", "invalid value: integer `-1`, expected u32"},
  };
  // The message has to occur somewhere in the error text, not equal it; both texts are printed
  // when it does not.
  for (const auto& c : cases) {
    auto p = Profile::from_toml(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_NE(p.error().text().find(c.message), std::string::npos) << c.text << " -> " << p.error().text();
  }
  // A repeated key is not valid TOML. Only the refusal is checked, not its wording.
  EXPECT_FALSE(Profile::from_toml("kind = \"instance\"\nkind = \"template\"\n").has_value());
}

// ---- validation ------------------------------------------------------------------------

TEST_F(ProfileStoreTest, ValidationReportsTheFirstBrokenRuleInOrder) {
  // `cls` is the class that must be reported, even when the file also breaks a later rule.
  struct Case {
    const char* file;
    const char* cls;
    const char* value;  // the carried value, when the case is about which one
  };
  // Each of the first six files breaks two rules, which fixes the order: version, template with an
  // identity, identity id, parent id, plugin ids, tool names. In the sixth, the `[plugin_tools]`
  // key `X` is reported before the bad name in `tools`, so those keys are checked together with
  // the plugin ids. The last file shows that even an empty per-plugin list needs `plugins`.
  const Case cases[] = {
      {"schema_version = 2\nkind = \"template\"\nidentity_id = \"a\"\n", "unknown_version", ""},
      {"kind = \"template\"\nidentity_id = \"Bad\"\n", "template_has_identity", ""},
      {"identity_id = \"Bad\"\nparent_id = \"X\"\n", "invalid_identity_id", "Bad"},
      {"parent_id = \"X\"\nplugins = [\"Bad\"]\n", "invalid_parent_id", "X"},
      {"plugins = [\"ok\", \"B-1\"]\ntools = [\"Bad\"]\n", "invalid_plugin", "B-1"},
      {"plugins = [\"ok\"]\ntools = [\"Bad\"]\n[plugin_tools]\n\"X\" = []\n", "invalid_plugin", "X"},
      {"plugins = [\"ok\"]\ntools = [\"9x\"]\n", "malformed_tool_list", "9x"},
      {"plugins = [\"ok\"]\n[plugin_tools]\nok = [\"Bad\"]\n", "malformed_tool_list", "Bad"},
      {"tools = [\"x\"]\n", "tools_without_plugins", ""},
      {"[plugin_tools]\npsa = []\n", "tools_without_plugins", ""},
  };
  // Numbers the files p0, p1 and so on, so that each case loads a file of its own.
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "p";
    id += std::to_string(n++);  // (not "p" + ...: g++ 12 warns falsely on that form)
    write_profile(id, c.file);
    // These texts are well-formed TOML with known keys, so the refusal comes from the rules
    // checked on load, and its class is the rule's and not `corrupt`.
    auto p = store().load(id);
    ASSERT_FALSE(p.has_value()) << c.file;
    EXPECT_EQ(p.error().class_name(), c.cls) << c.file << " -> " << p.error().text();
    // An empty `value` marks a case that does not check the carried value.
    if (*c.value) {
      EXPECT_EQ(p.error().value, c.value) << c.file;
    }
  }
  // The same rules refuse a write before anything reaches the disk.
  Profile bad;
  // The same breach as the `tools = ["x"]` file above, this time built in memory and given to
  // `save`.
  bad.tools = {"x"};
  auto saved = store().save("fresh", bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().class_name(), "tools_without_plugins");
  EXPECT_FALSE(fs::exists(profiles() / "fresh.toml"));
}

// The errors are built directly from their parts, with no store and no files, so the paths in them
// need not exist. Texts are compared whole, because operators read them and follow the commands
// they contain.
TEST(ProfileErrors, TextsAndClasses) {
  struct Case {
    ProfileError error;
    std::string text;
    const char* cls;
  };
  // This program by its path, as the operator can run it.
  const auto cmd = [](std::string_view words) { return quillmere::host::program_command(words); };
  // `parent_not_found` takes the missing parent first and the profile that names it second;
  // swapped arguments would still compile, and only the text would show it. Commands that can be
  // run as they stand go through `cmd`, while a bare mention such as `profile fork --from` does
  // not.
  const Case cases[] = {
      {ProfileError::not_found("ops"), "no profile ops — create it with `" + cmd("profile create ops") + "`",
       "not_found"},
      {ProfileError::synced_dir("/home/u/Dropbox/q/profiles", "Dropbox"),
       "the profiles directory /home/u/Dropbox/q/profiles is inside a cloud-synced folder (Dropbox) — profile "
       "topology and credential scoping must not sync between machines; move <config_dir> out of Dropbox, or set "
       "QUILLMERE_CONFIG_DIR to a local path",
       "synced_dir"},
      {ProfileError::identity_required(),
       "profile fork requires --identity <id> (every instance binds an identity actor)", "identity_required"},
      {ProfileError::identity_disabled("bob"),
       "identity bob is disabled — re-enable with `" + cmd("identity enable bob") +
           "` before forking a profile bound to it",
       "identity_disabled"},
      {ProfileError::parent_not_found("base", "kid"),
       "parent template base for profile kid does not exist — create it with `" + cmd("profile template create base") +
           "` or fix parent_id",
       "parent_not_found"},
      {ProfileError::unknown_version("/c/profiles/a.toml", 2),
       "profile file /c/profiles/a.toml declares schema_version 2, but this host understands version 1 — upgrade "
       "Quillmere or recreate the profile",
       "unknown_version"},
      {ProfileError::read("/c/p.toml", "Permission denied (os error 13)"),
       "could not read /c/p.toml: Permission denied (os error 13)", "read_error"},
      {ProfileError::not_a_template("kid", "unset"),
       "profile kid is not a template (kind=unset) — `profile fork --from` requires a template parent; create one "
       "with `" + cmd("profile template create <id>") + "`",
       "not_a_template"},
      {ProfileError::invalid_slug("-x"),
       "invalid profile id -x: must match [a-z0-9][a-z0-9-]{0,31} (lowercase letters, digits and hyphens; 1-32 "
       "chars; no leading hyphen)",
       "invalid_slug"},
  };
  // Expectations rather than assertions, so that one run reports each text that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.class_name(), c.cls);
  }
}

TEST(ProfileIds, SlugPluginAndToolRules) {
  // The last id has 26 letters and 6 digits, 32 characters, which is the longest allowed.
  for (auto ok : {"a", "a-", "a--b", "0ops", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(is_valid_slug(ok)) << ok;
  // The last one is a character longer, 33 in all. The refusals go through `parse_profile_id`, so
  // the parser is shown to apply the same rule as the plain check above.
  for (auto bad : {"", "-a", "A", "a_b", "a.b", " a", "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_FALSE(parse_profile_id(bad).has_value()) << bad;
  EXPECT_EQ(parse_profile_id("ops").value(), "ops");
  // Plugin ids differ from slugs in allowing an underscore, though not as the first character.
  for (auto ok : {"psa_lite", "9lives", "a-b"}) EXPECT_TRUE(is_valid_plugin_id(ok)) << ok;
  for (auto bad : {"_x", "-x", "Psa", ""}) EXPECT_FALSE(is_valid_plugin_id(bad)) << bad;
  // 64 characters pass and 65 do not, twice the length allowed for a profile id.
  EXPECT_TRUE(is_valid_plugin_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_plugin_id(std::string(65, 'a')));
  // Tool ids are stricter than plugin ids: they start with a letter and take no hyphen. So
  // `9lives` and `a-b` are good plugin ids, while `9x` and `psa-query` are not tool ids.
  for (auto ok : {"psa_ticket_query", "x", "a9_"}) EXPECT_TRUE(is_valid_tool_id(ok)) << ok;
  for (auto bad : {"9x", "_x", "psa-query", "Psa", ""}) EXPECT_FALSE(is_valid_tool_id(bad)) << bad;
  EXPECT_FALSE(is_valid_tool_id(std::string(65, 'a')));
}

// ---- the store ----------------------------------------------------------------------------

TEST_F(ProfileStoreTest, ListTakesSlugStemsOnlyAndReportsCorruptFilesOnLoad) {
  // The directory does not exist here; opening the store still succeeds and the list is empty, not
  // an error.
  EXPECT_EQ(ProfileStore::open(tmp_ / "elsewhere")->list().value(), std::vector<std::string>{});
  write_profile("ops", "kind = \"template\"\n");
  write_profile("Bob", "");
  write_profile("dave", "");
  write_profile("eve", "kind = [\n");
  write_file(profiles() / "carol.bak", "");
  write_file(profiles() / ".quillmere-tmp-1-2", "");
  // `eve` is listed although it cannot be parsed: the list goes by file names and leaves the
  // content to `load`. `Bob` fails the slug rule, and the other two files lack the `.toml` ending.
  // The result is sorted, whatever order the files were written in.
  EXPECT_EQ(store().list().value(), (std::vector<std::string>{"dave", "eve", "ops"}));

  auto eve = store().load("eve");
  ASSERT_FALSE(eve.has_value());
  EXPECT_EQ(eve.error().class_name(), "corrupt");
  // The error carries the path as a field of its own, so callers need not take it out of the text.
  EXPECT_EQ(eve.error().path, profiles() / "eve.toml");
  EXPECT_TRUE(eve.error().text().starts_with("profile file " + (profiles() / "eve.toml").string() + " is not valid: "));

  EXPECT_EQ(store().load("nobody").error().class_name(), "not_found");
  // The id is checked before a file is looked for; otherwise this would be `not_found` like the
  // line above.
  EXPECT_EQ(store().load("No").error().class_name(), "invalid_slug");
  // The byte 0xff cannot occur in UTF-8. Such a file counts as unreadable rather than as
  // `corrupt`, the class for text that can be read but not parsed.
  write_profile("bin", std::string("display_name = \"\xff\"\n"));
  EXPECT_EQ(store().load("bin").error().class_name(), "read_error");
}

// Only an absent directory lists as empty: one that is there but cannot be
// read must not pass for "no profiles" (the tunnel would skip its port checks).
TEST(ProfileStoreListing, ADirectoryThatCannotBeReadIsAReadErrorNotAnEmptyList) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*make)(const fs::path& dir);
    const char* system_error;
  };
  // The first case links the directory to itself, so following the path never ends. The numbers in
  // the texts are Linux error codes.
  const Case cases[] = {
      {"symlink loop", [](const fs::path& dir) { fs::create_directory_symlink(dir, dir); },
       "Too many levels of symbolic links (os error 40)"},
      {"regular file", [](const fs::path& dir) { write_file(dir, "not a directory"); },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, since both put something different at the same `profiles`
    // path.
    TempDir tmp;
    const fs::path dir = tmp / "profiles";
    c.make(dir);
    // Opening must succeed even with the obstacle in place, so that the error checked below is the
    // one from `list`.
    auto s = ProfileStore::open(tmp.path());
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
    auto ids = s->list();
    ASSERT_FALSE(ids.has_value()) << c.name;
    EXPECT_EQ(ids.error().class_name(), "read_error") << c.name;
    EXPECT_EQ(ids.error().text(), "could not read " + dir.string() + ": " + c.system_error) << c.name;
  }
}

TEST_F(ProfileStoreTest, CreateNeverReplacesAndWritesArePrivate) {
  // Takes the fixture's directory and marker away, so that the modes checked below are those of a
  // directory the store made itself.
  fs::remove_all(profiles());
  Profile p;
  p.display_name = "first";
  ASSERT_TRUE(store().create("ops", p).has_value());
  EXPECT_EQ(mode_of(profiles()), 0700u);
  EXPECT_EQ(mode_of(profiles() / "ops.toml"), 0600u);
  // Kept to show further down that the refused `create` left the file's bytes alone, not merely
  // that it returned an error.
  const std::string before = read_file(profiles() / "ops.toml");

  p.display_name = "second";
  auto again = store().create("ops", p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "profile ops already exists at " + (profiles() / "ops.toml").string());
  EXPECT_EQ(read_file(profiles() / "ops.toml"), before);

  ::chmod((profiles() / "ops.toml").c_str(), 0644);
  ::chmod(profiles().c_str(), 0755);
  // `save` replaces where `create` refuses. Both modes were loosened just above, and the write has
  // to bring them back to 0600 and 0700.
  ASSERT_TRUE(store().save("ops", p).has_value());
  EXPECT_EQ(store().load("ops")->display_name, "second");
  EXPECT_EQ(mode_of(profiles() / "ops.toml"), 0600u);
  EXPECT_EQ(mode_of(profiles()), 0700u);

  // Loading tightens modes loosened by hand.
  ::chmod((profiles() / "ops.toml").c_str(), 0644);
  ::chmod(profiles().c_str(), 0755);
  // Only a read, yet it changes modes on disk. Code that calls `load` must expect that side
  // effect.
  ASSERT_TRUE(store().load("ops").has_value());
  EXPECT_EQ(mode_of(profiles() / "ops.toml"), 0600u);
  EXPECT_EQ(mode_of(profiles()), 0700u);

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(profiles()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quillmere-tmp-")) << e.path();

  ASSERT_TRUE(store().remove("ops").has_value());
  EXPECT_FALSE(store().exists("ops"));
  // Removing twice is an error the second time, not a silent success.
  EXPECT_EQ(store().remove("ops").error().class_name(), "not_found");
}

TEST_F(ProfileStoreTest, SyncedFolderIsRefused) {
  // Nothing exists at this path, so the provider is recognised from the path alone.
  const fs::path synced = tmp_ / "Dropbox" / "quillmere";
  auto s = ProfileStore::open(synced);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().class_name(), "synced_dir");
  EXPECT_EQ(s.error().provider, "Dropbox");
  EXPECT_EQ(s.error().path, synced / "profiles");
  // The refusal has to come before any directory is made; otherwise an empty folder would already
  // be in the synced place.
  EXPECT_FALSE(fs::exists(synced));
}

TEST(ProfilePlacement, RestrictHelpersChangeModesAndNeverCreate) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  ::chmod((tmp / "f").c_str(), 0666);
  fs::create_directories(tmp / "d");
  ::chmod((tmp / "d").c_str(), 0777);
  restrict_file_to_owner(tmp / "f");
  restrict_dir_to_owner(tmp / "d");
  EXPECT_EQ(mode_of(tmp / "f"), 0600u);
  EXPECT_EQ(mode_of(tmp / "d"), 0700u);
  // Returns without an error to handle and without making the directory, so callers may use it
  // before they know that the path exists.
  restrict_dir_to_owner(tmp / "missing");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// ---- fork, reassign, templates ------------------------------------------------------------------

TEST_F(ProfileStoreTest, ForkCopiesCompositionAndBindsTheIdentity) {
  // The template deliberately carries `localhost`, `[http]` and `legacy`, which belong to the
  // template itself and must not reach the child.
  write_profile("base",
                "kind = \"template\"\nlocalhost = true\nschema_version = 1\nlegacy = true\nplugins = [\"psa\", "
                "\"rmm\"]\ntools = [\"a\"]\n[plugin_tools]\npsa = [\"psa_q\"]\n[http]\nport = 9000\n");
  // One identity with a display name and one without, for the two defaults of the child's name.
  add_identity("alice", identity::IdentityStatus::active, "Alice");
  add_identity("bob");

  const quillmere::test::UtcDays days;
  auto child = store().fork_instance("base", "alice-ops", "alice");
  ASSERT_TRUE(child.has_value()) << child.error().text();
  // Read from disk rather than taken from the returned child, which proves that the fork was
  // saved.
  auto loaded = store().load("alice-ops");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->kind, ProfileKind::instance);
  EXPECT_EQ(loaded->identity_id, "alice");
  EXPECT_EQ(loaded->parent_id, "base");
  EXPECT_EQ(loaded->display_name, "Alice");
  EXPECT_TRUE(days.hold(loaded->created_at.value_or(""))) << loaded->created_at.value_or("(none)");
  EXPECT_EQ(loaded->plugins, (std::vector<std::string>{"psa", "rmm"}));
  EXPECT_EQ(loaded->tools, std::vector<std::string>{"a"});
  EXPECT_EQ(loaded->plugin_tools.at("psa"), std::vector<std::string>{"psa_q"});
  // The version goes along with the composition (plugins, tools and per-plugin tools).
  EXPECT_EQ(loaded->schema_version, 1u);
  // These three were set in the template and must be absent here. A copied port 9000, for example,
  // would have parent and child configured for the same port.
  EXPECT_FALSE(loaded->localhost.has_value());
  EXPECT_FALSE(loaded->http.has_value());
  EXPECT_FALSE(loaded->legacy);

  // An identity without a display name leaves the child id as the default.
  EXPECT_EQ(store().fork_instance("base", "bob-ops", "bob")->display_name, "bob-ops");
  // A name given by the caller comes first, then the identity's display name, then the child's id.
  EXPECT_EQ(store().fork_instance("base", "named", "bob", std::string("Named"))->display_name, "Named");
}

TEST_F(ProfileStoreTest, ForkRefusals) {
  write_profile("base", "kind = \"template\"\n");
  write_profile("inst", "kind = \"instance\"\n");
  // No `kind` at all. A fork needs an explicit template, so this is refused like an instance, with
  // `unset` in the text.
  write_profile("flat", "display_name = \"flat\"\n");
  add_identity("alice");
  add_identity("off", identity::IdentityStatus::disabled);
  struct Case {
    const char* from;
    const char* id;
    const char* identity;
    const char* cls;
    const char* text_part;
  };
  // The same child id `c1` can serve seven cases because none of them may create it; the last case
  // aims at an id already taken. An empty identity counts as not given, which is a different class
  // from one that is badly formed.
  const Case cases[] = {
      {"ghost", "c1", "alice", "not_found", "no profile ghost"},
      {"inst", "c1", "alice", "not_a_template", "(kind=instance)"},
      {"flat", "c1", "alice", "not_a_template", "(kind=unset)"},
      {"base", "c1", "", "identity_required", "requires --identity"},
      {"base", "c1", "Alice", "invalid_identity_id", "invalid identity id Alice"},
      {"base", "c1", "nobody", "identity_not_found", "no identity nobody"},
      {"base", "c1", "off", "identity_disabled", "identity off is disabled"},
      {"base", "inst", "alice", "already_exists", "profile inst already exists"},
  };
  for (const auto& c : cases) {
    auto r = store().fork_instance(c.from, c.id, c.identity);
    ASSERT_FALSE(r.has_value()) << c.from << " " << c.identity;
    EXPECT_EQ(r.error().class_name(), c.cls) << r.error().text();
    EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << r.error().text();
  }
  // After all the refusals no child has been left behind, and the existing `inst` has not been
  // overwritten.
  EXPECT_FALSE(store().exists("c1"));
  EXPECT_EQ(store().load("inst")->kind, ProfileKind::instance);
}

// `flat` has no `kind` and can still be bound, while a template cannot. The refusals come first
// and must leave the file untouched, and then the hook is followed through a change that is saved.
TEST_F(ProfileStoreTest, ReassignChecksInOrderAndChangesOnlyTheBinding) {
  write_profile("base", "kind = \"template\"\n");
  write_profile("flat", "display_name = \"Flat\"\nplugins = [\"psa\"]\n");
  add_identity("alice");
  add_identity("off", identity::IdentityStatus::disabled);
  struct Case {
    const char* profile;
    const char* identity;
    const char* cls;
  };
  // The first case is wrong in both arguments and must report the profile id, so that is checked
  // before the missing identity.
  const Case cases[] = {
      {"Bad", "", "invalid_slug"},          {"flat", "", "identity_required"},
      {"flat", "A", "invalid_identity_id"}, {"ghost", "alice", "not_found"},
      {"base", "alice", "not_an_instance"}, {"flat", "nobody", "identity_not_found"},
      {"flat", "off", "identity_disabled"},
  };
  const std::string before = read_file(profiles() / "flat.toml");
  // The hook that runs before the save (the reassignment's release) runs
  // only for a change that will be saved, and sees the profile as it was.
  int hooks = 0;
  for (const auto& c : cases) {
    // The hook agrees to everything, so each refusal here comes from the checks and not from the
    // hook.
    auto r = store().reassign_identity(c.profile, c.identity, [&](const auto&) -> std::expected<void, ProfileError> {
      ++hooks;
      return {};
    });
    ASSERT_FALSE(r.has_value()) << c.profile << " " << c.identity;
    EXPECT_EQ(r.error().class_name(), c.cls) << r.error().text();
  }
  // The hook may release something that cannot be taken back, so a change that is refused must not
  // have reached it.
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(read_file(profiles() / "flat.toml"), before);

  std::optional<std::string> bound_in_hook;
  // Two layers: the outer one tells whether the hook ran at all, the inner one whom the profile
  // was bound to, which may be nobody.
  std::optional<std::optional<std::string>> owner_in_hook;
  auto r = store().reassign_identity(
      "flat", "alice", [&](const std::optional<std::string>& owner) -> std::expected<void, ProfileError> {
        // Reading the file inside the hook shows the order: the old text must still be there, so
        // the save comes afterwards.
        bound_in_hook = read_file(profiles() / "flat.toml");
        owner_in_hook = owner;
        return {};
      });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(bound_in_hook, before);
  // The hook is told whom the profile bound until then: nobody here, alice
  // for the next change.
  ASSERT_TRUE(owner_in_hook.has_value());
  EXPECT_EQ(*owner_in_hook, std::nullopt);
  // Rebinding to the identity already bound is not skipped; the hook runs again and is told
  // `alice`.
  ASSERT_TRUE(store().reassign_identity("flat", "alice", [&](const auto& owner) -> std::expected<void, ProfileError> {
    owner_in_hook = owner;
    return {};
  }));
  EXPECT_EQ(*owner_in_hook, std::optional<std::string>("alice"));
  // A hook that refuses leaves the profile unsaved, with its error.
  auto refused = store().reassign_identity("flat", "alice", [&](const auto&) -> std::expected<void, ProfileError> {
    // A class that the checks in the table above do not give, so finding it in the result shows
    // that the hook's own error is passed on.
    return std::unexpected(ProfileError::write(profiles() / "x", "refused"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().class_name(), "write_error");
  auto loaded = store().load("flat").value();
  EXPECT_EQ(loaded.identity_id, "alice");
  // Binding does not turn a flat profile into an instance; `kind` stays unset.
  EXPECT_FALSE(loaded.kind.has_value());
  EXPECT_EQ(loaded.display_name, "Flat");
  EXPECT_EQ(loaded.plugins, std::vector<std::string>{"psa"});
}

TEST_F(ProfileStoreTest, ChooseTemplatePrefersWellKnownNamesThatAreTemplates) {
  // A name given by the caller is returned without a look at the store: no profile `given` exists
  // here.
  EXPECT_EQ(choose_template(std::string("given"), store()), "given");
  // With no template to choose from, the answer is none rather than an error.
  EXPECT_EQ(choose_template(std::nullopt, store()), std::nullopt);
  write_profile("zeta", "kind = \"template\"\n");
  write_profile("alpha", "kind = \"instance\"\n");
  // `alpha` sorts first but is an instance, so it is passed over for the only template.
  EXPECT_EQ(choose_template(std::nullopt, store()), "zeta");
  // A well-known name counts only if that profile is a template, so this `full` is skipped. The
  // steps below add the names from the weakest up: `default` beats `zeta`, `developer` beats
  // `default`, and `full` beats them both once it is rewritten as a template.
  write_profile("full", "kind = \"instance\"\n");
  write_profile("default", "kind = \"template\"\n");
  EXPECT_EQ(choose_template(std::nullopt, store()), "default");
  write_profile("developer", "kind = \"template\"\n");
  EXPECT_EQ(choose_template(std::nullopt, store()), "developer");
  write_profile("full", "kind = \"template\"\n");
  EXPECT_EQ(choose_template(std::nullopt, store()), "full");
}

TEST(ProfileAllowlists, ProfileAllowsTool) {
  // Left without any list, which means no restriction: each plugin and tool is allowed.
  Profile open_profile;
  Profile narrowed;
  // `rmm` has no entry in `plugin_tools` and so falls back to `tools`, while `mail` has an empty
  // one and must not. `send` stands in `tools` to show that difference.
  narrowed.plugins = {"psa", "rmm", "mail"};
  narrowed.tools = {"list_devices", "send"};
  narrowed.plugin_tools = {{"psa", {"psa_ticket_query"}}, {"mail", {}}};
  struct Case {
    // Points at the locals above, which outlive the table.
    const Profile* profile;
    const char* plugin;
    const char* tool;
    bool allowed;
  };
  const Case cases[] = {
      {&open_profile, "anything", "any_tool", true},
      {&narrowed, "other", "list_devices", false},          // plugin not listed
      {&narrowed, "psa", "psa_ticket_query", true},         // per-plugin entry admits
      {&narrowed, "psa", "list_devices", false},            // per-plugin entry wins over `tools`
      {&narrowed, "mail", "send", false},                   // empty entry admits nothing
      {&narrowed, "rmm", "list_devices", true},             // falls back to `tools`
      {&narrowed, "rmm", "reboot", false},
      {&narrowed, "PSA", "psa_ticket_query", false},        // exact comparison
  };
  for (const auto& c : cases)
    EXPECT_EQ(profile_allows_tool(*c.profile, c.plugin, c.tool), c.allowed) << c.plugin << "/" << c.tool;
  Profile plugins_only;
  // A plugin list without tool lists limits only the plugins; a listed plugin keeps all its tools.
  plugins_only.plugins = {"psa"};
  EXPECT_TRUE(profile_allows_tool(plugins_only, "psa", "whatever"));
}

// ---- the serve gate and resolution ------------------------------------------------------------------

TEST_F(ProfileStoreTest, ServeGateRefusalsAndTheirClasses) {
  add_identity("alice");
  add_identity("off", identity::IdentityStatus::disabled);
  // Written past the identity store, because `robot` is not a kind that can be read. The gate must
  // report this as an identity it cannot verify, not as one that does not exist.
  write_file(config() / "identities" / "broken.toml", "kind = \"robot\"\n");
  write_profile("base", "kind = \"template\"\n");
  write_profile("unbound", "kind = \"instance\"\n");
  write_profile("orphan", "identity_id = \"ghost\"\n");
  write_profile("sleepy", "kind = \"instance\"\nidentity_id = \"off\"\n");
  write_profile("murky", "kind = \"instance\"\nidentity_id = \"broken\"\n");
  // The counterpart that passes: an identity alone is enough, and `kind` may stay unset.
  write_profile("good", "identity_id = \"alice\"\n");
  // An agent whose owner `alice` was deleted: the alice there now is another.
  write_file(config() / "identities" / "bot.toml",
             "kind = \"agent\"\nowner_identity_id = \"alice\"\nowner_incarnation = \"deleted-alice\"\n");
  write_profile("unowned", "kind = \"instance\"\nidentity_id = \"bot\"\n");
  // Given to an alice deleted since: the alice there now was never given it.
  write_profile("stale", "kind = \"instance\"\nidentity_id = \"alice\"\nidentity_incarnation = \"deleted-alice\"\n");

  struct Case {
    const char* id;
    const char* cls;
    std::string text;
  };
  // This program by its path, as the operator can run it.
  const auto cmd = [](std::string_view words) { return quillmere::host::program_command(words); };
  const Case cases[] = {
      {"base", "not_runnable_template",
       "profile base is a template (composition-only parent) — templates cannot be served, connected, or paired. "
       "Fork an instance: `" + cmd("profile fork --from base --id <child> --identity <identity_id>") +
           "`, then use the child id"},
      {"unbound", "not_runnable_identity_missing",
       "profile unbound binds no identity (identity_id is unset) — bind one with `" +
           cmd("identity reassign-profile unbound --to <identity_id>") + "`, or fork a new instance with `" +
           cmd("profile fork --from <template> --id <child> --identity <identity_id>") + "`"},
      {"orphan", "not_runnable_identity_not_found",
       "profile orphan is bound to identity ghost, which does not exist — create it with `" +
           cmd("identity create ghost --kind human") + "` or rebind with `" +
           cmd("identity reassign-profile orphan --to <identity_id>") + "`"},
      {"sleepy", "not_runnable_identity_disabled",
       "profile sleepy is bound to identity off, which is disabled — re-enable it with `" +
           cmd("identity enable off") + "`"},
      {"murky", "not_runnable_identity_store",
       "profile murky cannot be served: its identity cannot be verified because the identity store cannot be read "
       "(identity file "},
      {"unowned", "not_runnable_identity_unowned",
       "profile unowned is bound to agent bot, which is owned by nobody and is not served: agent bot owner alice is "
       "invalid: the owner it was given to was deleted"},
      {"stale", "not_runnable_identity_replaced",
       "profile stale was given to an earlier identity alice, deleted since; the identity of that id now is another "
       "and is not given this profile by the id alone — give it to them with `" +
           cmd("identity reassign-profile stale --to alice") + "`"},
  };
  for (const auto& c : cases) {
    // Resolving must succeed for each profile here, even the template. Whether it may be served is
    // decided by the gate alone, in a step of its own.
    auto p = resolve_profile(std::string(c.id), config());
    ASSERT_TRUE(p.has_value()) << c.id;
    auto gate = check_runnable(*p, config());
    ASSERT_FALSE(gate.has_value()) << c.id;
    EXPECT_EQ(gate.error().class_name(), c.cls);
    // Compared from the start only, because the text for `murky` goes on with details of the
    // identity file after the open bracket.
    EXPECT_TRUE(gate.error().text().starts_with(c.text)) << gate.error().text();
    // Wrapping for the resolver's error type must keep both text and class, so callers see the
    // same refusal whichever type they hold.
    const auto wrapped = ResolveError::not_runnable(gate.error());
    EXPECT_EQ(wrapped.text(), gate.error().text());
    EXPECT_EQ(wrapped.class_name(), c.cls);
  }
  EXPECT_TRUE(gate_ok(resolve_profile(std::string("good"), config()).value()));
}

TEST_F(ProfileStoreTest, ResolveWithoutAnIdFollowsTheDefaultPointer) {
  // Reads the settings anew on each call, so the same expression can be checked again after each
  // change on disk.
  auto resolve = [&] { return resolve_profile(std::nullopt, config()); };
  // No settings file has been written yet; its absence means that no default is set and is not a
  // settings error.
  EXPECT_EQ(resolve().error().class_name(), "no_profile_selected");
  EXPECT_EQ(resolve().error().text(),
            "no profile given: pass `--profile <id>` (`" + quillmere::host::program_command("profile list") +
                "` shows the profiles; `" + quillmere::host::program_command("profile create <id>") +
                "` makes one)");

  settings::Settings s;
  // The pointer can be saved although no such profile exists; that is noticed only when it is
  // followed.
  s.default_profile = "gone";
  ASSERT_TRUE(settings::save_settings(config(), s).has_value());
  EXPECT_EQ(resolve().error().class_name(), "dangling_default");
  EXPECT_EQ(resolve().error().text(),
            "default_profile gone in settings.toml names no profile — pass `--profile <id>` or clear it with `" +
                quillmere::host::program_command("profile unset-default") + "`");

  // The file is there now but cannot be parsed, so the class changes from a dangling pointer to a
  // corrupt profile.
  write_profile("gone", "kind = [\n");
  EXPECT_EQ(resolve().error().class_name(), "corrupt");

  write_profile("gone", "display_name = \"Back\"\n");
  EXPECT_EQ(resolve().value().display_name, "Back");
  // The file holds no id; the resolved profile gets it from the pointer.
  EXPECT_EQ(resolve().value().id, "gone");

  // An explicit id never consults the pointer.
  EXPECT_EQ(resolve_profile(std::string("other"), config()).error().class_name(), "not_found");

  // An unknown settings key is an error. Treating it as an unset default would give
  // `no_profile_selected` and hide the broken file.
  write_file(config() / "settings.toml", "nonsense = 1\n");
  EXPECT_EQ(resolve().error().class_name(), "settings_error");
  EXPECT_TRUE(resolve().error().text().starts_with("settings: "));
}

// ---- the one-time identity migration ------------------------------------------------------------------

TEST_F(ProfileStoreTest, MigrationBindsFlatProfilesOnceAndMakesThemRunnable) {
  // Without the marker the next `store()` call migrates, so the files and the identity below have
  // to be in place before it.
  fs::remove(profiles() / kMigrationMarker);
  // Has the same id as the flat profile `dev`, so the migration finds an identity there already;
  // it must bind that one and not change its status.
  add_identity("dev", identity::IdentityStatus::disabled);
  write_profile("ops", "display_name = \"Ops Desk\"\nplugins = [\"psa\"]\n");
  write_profile("dev", "kind = \"instance\"\n");
  write_profile("base", "kind = \"template\"\n");
  write_profile("bound", "identity_id = \"dev\"\n");
  // Cannot be parsed. It must neither stop the other profiles from being bound nor keep the marker
  // from being written.
  write_profile("bad", "kind = [\n");

  const quillmere::test::UtcDays days;
  auto s = store();  // runs the migration
  EXPECT_TRUE(fs::exists(profiles() / kMigrationMarker));

  auto ops = s.load("ops").value();
  // The identity takes the id of the profile it is made for, and the profile's display name.
  EXPECT_EQ(ops.identity_id, "ops");
  // Marks a profile that was bound while it had no `kind`; `dev` below had one and stays unmarked.
  EXPECT_TRUE(ops.legacy);
  auto ids = identity::IdentityStore::open(config()).value();
  auto created = ids.load("ops").value();
  EXPECT_EQ(created.kind, identity::IdentityKind::human);
  EXPECT_EQ(created.status, identity::IdentityStatus::active);
  EXPECT_EQ(created.display_name, "Ops Desk");
  EXPECT_TRUE(days.hold(created.created_at.value_or(""))) << created.created_at.value_or("(none)");
  EXPECT_TRUE(days.hold(created.updated_at.value_or(""))) << created.updated_at.value_or("(none)");
  EXPECT_LE(created.created_at, created.updated_at);
  EXPECT_TRUE(gate_ok(ops));

  // An existing identity is bound whatever its state; the gate then judges it.
  auto dev = s.load("dev").value();
  EXPECT_EQ(dev.identity_id, "dev");
  EXPECT_FALSE(dev.legacy);  // it had a kind
  EXPECT_EQ(check_runnable(dev, config()).error().class_name(), "not_runnable_identity_disabled");
  EXPECT_FALSE(s.load("base")->identity_id.has_value());
  // A template is skipped altogether: it is not bound, and no identity is made in its name.
  EXPECT_FALSE(ids.load("base").has_value());

  // With the marker present a later flat profile stays unbound.
  write_profile("later", "display_name = \"Later\"\n");
  EXPECT_FALSE(store().load("later")->identity_id.has_value());

  // The explicit run ignores the marker and reports every profile.
  auto rows = store().migrate_identities();
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  // Rows become pairs of id and action name, so that a mismatch prints as readable text. The rows
  // are expected in order of profile id.
  for (const auto& r : *rows) got.emplace_back(r.id, std::string(to_string(r.action)));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"bad", "unreadable"},
                                                                   {"base", "skipped_template"},
                                                                   {"bound", "already_bound"},
                                                                   {"dev", "already_bound"},
                                                                   {"later", "created_identity"},
                                                                   {"ops", "already_bound"}}));
}

// The identities directory reached through a symlink into a synced folder: the
// identity store refuses to open, and everything that needs it fails closed.
TEST_F(ProfileStoreTest, AnIdentityStoreThatCannotBeOpenedFailsClosed) {
  // The path of `identities` itself does not mention a synced folder, so the refusal depends on
  // following the link to its target.
  fs::create_directories(tmp_ / "Dropbox" / "ids");
  fs::create_directory_symlink(tmp_ / "Dropbox" / "ids", config() / "identities");
  // Kept so that the errors below can be compared with the identity store's own words.
  const std::string refusal = identity::IdentityStore::open(config()).error().text();
  ASSERT_TRUE(refusal.starts_with("the identities directory ")) << refusal;

  fs::remove(profiles() / kMigrationMarker);
  write_profile("flat", "display_name = \"Flat\"\n");
  write_profile("base", "kind = \"template\"\n");
  write_profile("bound", "kind = \"instance\"\nidentity_id = \"alice\"\n");
  const std::string flat_before = read_file(profiles() / "flat.toml");

  // Opening still succeeds, but the migration binds nothing and leaves no
  // marker, so that it runs again once the identities are reachable.
  auto s = store();
  EXPECT_FALSE(fs::exists(profiles() / kMigrationMarker));
  EXPECT_EQ(read_file(profiles() / "flat.toml"), flat_before);
  // The explicit run reports the failure, while opening the store passes over it. The class and
  // text are those of the identity store's refusal.
  auto rows = s.migrate_identities();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().class_name(), "synced_dir");
  EXPECT_EQ(rows.error().text(), refusal);
  EXPECT_FALSE(fs::exists(profiles() / kMigrationMarker));
  EXPECT_EQ(read_file(profiles() / "flat.toml"), flat_before);

  auto gate = check_runnable(s.load("bound").value(), config());
  ASSERT_FALSE(gate.has_value());
  // No identity `alice` exists either, but that cannot be known here. The gate must say that it
  // could not check, not that the identity is missing.
  EXPECT_EQ(gate.error().class_name(), "not_runnable_identity_store");
  EXPECT_EQ(gate.error().text(), "profile bound cannot be served: its identity cannot be verified because the identity "
                                 "store cannot be read (" + refusal + ") — failing closed");

  // A fork needs the identity store before it writes, so a failure there leaves no child.
  auto fork = s.fork_instance("base", "kid", "alice");
  ASSERT_FALSE(fork.has_value());
  EXPECT_EQ(fork.error().class_name(), "identity_store_error");
  EXPECT_EQ(fork.error().text(), "identity store error while forking: " + refusal);
  EXPECT_FALSE(s.exists("kid"));

  // The hook argument is left out here; a plain rebinding does not need one.
  auto reassign = s.reassign_identity("flat", "alice");
  ASSERT_FALSE(reassign.has_value());
  EXPECT_EQ(reassign.error().class_name(), "identity_store_error");
  EXPECT_EQ(read_file(profiles() / "flat.toml"), flat_before);
}

TEST_F(ProfileStoreTest, ADirectoryMadeByTheStoreNeedsNoMigration) {
  // Also removes the marker, so the store starts with neither directory nor marker and has to
  // provide both.
  fs::remove_all(profiles());
  Profile flat;
  flat.display_name = "Fresh";
  ASSERT_TRUE(store().create("fresh", flat).has_value());
  EXPECT_TRUE(fs::exists(profiles() / kMigrationMarker));
  // This opens the store once more. Had the marker been missing, that call would have bound the
  // flat `fresh` and made an identity for it, which the next line rules out as well.
  EXPECT_FALSE(store().load("fresh")->identity_id.has_value());
  EXPECT_FALSE(fs::exists(config() / "identities" / "fresh.toml"));
}

}  // namespace
}  // namespace quillmere::host::profile
