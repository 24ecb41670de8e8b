/*
 * Runs the settings store, the registry channel parser, the replica posture and the data mode
 * against tables of inputs and expected outcomes. The store tests write settings.toml in a
 * temporary directory, load it back and compare the record, the error kind or the bytes on disk.
 * The posture and data mode tests combine such a file, or a marker file, with one environment
 * variable and check which source wins. Table rows are independent: where a row needs a directory
 * or a record, it gets a fresh one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/data_mode.hpp"
#include "host/plugins/store/registry_client.hpp"
#include "host/replica/replica_posture.hpp"
#include "host/settings.hpp"
#include "tests/support/env.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace settings = quillmere::host::settings;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

using quillmere::test::EnvVar;

TEST(SettingsStore, SetValueRules) {
  struct Case {
    std::string key, value;
    std::optional<std::string> stored;  // nothing: refused
    // Read for refused rows only; the default leaves just the unknown-key rows to name their kind.
    settings::SettingsError::Kind kind = settings::SettingsError::Kind::InvalidValue;
  };
  using K = settings::SettingsError::Kind;
  // Normalising differs by key. Locale ignores case but is not trimmed, so "FR" is stored as "fr"
  // while " fr" is refused. Member keeps its spaces as typed and is refused only when blank. A
  // registry_env alias is trimmed and stored under its channel name, so " local " becomes "dev".
  // Keys are case-sensitive, and default_profile, though a field of the file, cannot be set this
  // way.
  const std::vector<Case> cases = {
      {"locale", "FR", "fr"},          {"locale", "En", "en"},          {"locale", "de", {}},
      {"locale", " fr", {}},           {"member", "  ", {}},            {"member", " a ", " a "},
      {"timezone", "\t", {}},          {"replica", "Off", "off"},       {"replica", "disabled", {}},
      {"registry_env", "Production", "prod"}, {"registry_env", "testing", "staging"},
      {"registry_env", " local ", "dev"},     {"registry_env", "qa", {}},
      {"default_profile", "x", {}, K::UnknownKey}, {"Locale", "fr", {}, K::UnknownKey},
      {"", "", {}, K::UnknownKey},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    auto r = settings::set_value(s, c.key, c.value);
    if (c.stored) {
      // The message is built only when the assertion fails, so r.error() is not touched on a
      // result that holds a value.
      ASSERT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().text();
      EXPECT_EQ(settings::get_value(s, c.key), c.stored);
    } else {
      ASSERT_FALSE(r) << c.key << "=" << c.value;
      EXPECT_EQ(r.error().kind, c.kind) << c.key;
      EXPECT_EQ(s, settings::Settings{}) << "a refusal leaves the record unchanged";
    }
  }
}

TEST(SettingsStore, MissingFileReadsAsUnset) {
  TempDir dir;
  auto s = settings::load_settings(dir / "nowhere");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, settings::Settings{});
  // A configuration "directory" that is a regular file is still "missing".
  write_file(dir / "plain", "x");
  // Here the lookup fails because a parent is not a directory, a different system error from a
  // missing entry, and both must load as unset.
  EXPECT_TRUE(settings::load_settings(dir / "plain"));
}

TEST(SettingsStore, OnlyAbsenceCountsAsMissing) {
  TempDir dir;
  // A path that exists but cannot be examined (a symlink loop) is unreadable
  // settings, not "no settings".
  std::filesystem::create_symlink("settings.toml", dir / "settings.toml");
  // The link's relative target is its own name, so following it ends in a loop error although the
  // entry exists.
  auto s = settings::load_settings(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, settings::SettingsError::Kind::Read);
  EXPECT_EQ(s.error().class_name(), "read_error");
}

TEST(SettingsStore, ReaderRefusals) {
  TempDir dir;
  // The second string is a fragment the error text must contain. An empty one is found in all
  // texts, so those rows check only the kind and the prefix and leave the parser's own wording
  // free.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"replica = false\n", "invalid type"},
      {"locale = 5\n", "invalid type"},
      {"extra = \"x\"\n", "unknown field `extra`, expected one of `locale`, `member`, `timezone`, `replica`, "
                          "`registry_env`, `default_profile`"},
      {"locale = \"fr\"\nlocale = \"en\"\n", ""},
      {"locale = \n", ""},
      {"[locale]\n", "invalid type"},
  };
  for (const auto& [content, needle] : cases) {
    write_file(dir / "settings.toml", content);
    auto s = settings::load_settings(dir.path());
    ASSERT_FALSE(s) << content;
    EXPECT_EQ(s.error().kind, settings::SettingsError::Kind::Toml) << content;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(s.error().text().rfind((dir / "settings.toml").string() + " is not valid TOML: ", 0), 0u);
    EXPECT_NE(s.error().text().find(needle), std::string::npos) << s.error().text();
  }
  // The byte 0xff cannot occur in UTF-8. Such a file counts as unreadable (Read), not as bad TOML,
  // so callers see a different kind from the rows above.
  write_file(dir / "settings.toml", "member = \"\xff\"\n");
  auto bad_utf8 = settings::load_settings(dir.path());
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, settings::SettingsError::Kind::Read);
}

// Loading checks field names and types but not values: "de", which set_value refuses, comes back
// untouched, and "OFF" keeps its case. Code that reads a loaded record must therefore cope with
// values set_value would not store.
TEST(SettingsStore, HandEditedValuesLoadAsWritten) {
  TempDir dir;
  write_file(dir / "settings.toml", "locale = \"de\"\nreplica = \"OFF\"\ndefault_profile = \"ops\"\n");
  auto s = settings::load_settings(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->locale, "de");
  EXPECT_EQ(s->replica, "OFF");
  EXPECT_EQ(s->default_profile, "ops");
  // The field is loaded, yet get_value does not offer it, in line with set_value treating the key
  // as unknown.
  EXPECT_EQ(settings::get_value(*s, "default_profile"), std::nullopt);
}

TEST(SettingsStore, SaveWritesOnlySetFieldsInOrder) {
  TempDir dir;
  settings::Settings s;
  // Saving a record with nothing set still creates the file, with no content.
  ASSERT_TRUE(settings::save_settings(dir.path(), s));
  EXPECT_EQ(read_file(dir / "settings.toml"), "");
  // The fields are assigned out of order on purpose: the file must list locale, registry_env,
  // default_profile whatever the order of assignment. The quote in the profile must be escaped on
  // writing and restored on loading.
  s.registry_env = "prod";
  s.default_profile = "a\"b";
  s.locale = "fr";
  ASSERT_TRUE(settings::save_settings(dir.path(), s));
  EXPECT_EQ(read_file(dir / "settings.toml"), "locale = \"fr\"\nregistry_env = \"prod\"\ndefault_profile = \"a\\\"b\"\n");
  auto back = settings::load_settings(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SettingsStore, ReplicaSwitchStopsOnABrokenFile) {
  TempDir dir;
  // The cfg directory does not exist yet, so the switch has to create it, and "OFF" is stored in
  // lower case. The lock file beside the settings stays behind after the call.
  ASSERT_TRUE(settings::set_replica_switch(dir / "cfg", "OFF"));
  EXPECT_EQ(read_file(dir / "cfg" / "settings.toml"), "replica = \"off\"\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "settings.toml.lock"));
  write_file(dir / "cfg" / "settings.toml", "nope = \"x\"\n");
  // The switch reads the old file before writing. If it wrote regardless, the hand-edited content
  // would be lost, so the bytes are compared afterwards.
  auto r = settings::set_replica_switch(dir / "cfg", "on");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, settings::SettingsError::Kind::Toml);
  EXPECT_EQ(read_file(dir / "cfg" / "settings.toml"), "nope = \"x\"\n");
}

TEST(RegistryChannel, Aliases) {
  namespace rc = quillmere::host::plugins::store::registry_client;
  // Aliases match whole words without regard to case, so "prod2" is no channel. The row with
  // U+00A0 and U+2003 shows that trimming covers Unicode spaces and not just ASCII ones.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"prod", "prod"},       {"STABLE", "prod"}, {"production", "prod"}, {"staging", "staging"},
      {"Stage", "staging"},   {"test", "staging"}, {"testing", "staging"}, {"dev", "dev"},
      {"\u00a0local\u2003", "dev"}, {"development", "dev"}, {"", std::nullopt}, {"  ", std::nullopt},
      {"qa", std::nullopt},   {"prod2", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(rc::parse_channel(in), out) << in;
}

TEST(ReplicaPosture, Decisions) {
  using P = quillmere::host::replica::replica_posture::ReplicaPosture;
  struct Case {
    std::optional<std::string> file;
    const char* env;
    P expected;
  };
  // An unreadable file outranks the variable, and the variable outranks the file's switch. Only
  // the exact text "off" disables through the file. The variable is trimmed and compared without
  // case: empty, "0" and "false" leave the replica enabled, while other text disables it, even
  // "no", because the variable asks whether the replica is disabled.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, P::Enabled},
      {"replica = \"off\"\n", nullptr, P::DisabledBySetting},
      {"replica = \"off\"\n", "1", P::DisabledByEnv},
      {"replica = \"OFF\"\n", nullptr, P::Enabled},
      {"replica = \" off\"\n", nullptr, P::Enabled},
      {std::nullopt, " FALSE ", P::Enabled},
      {std::nullopt, "0", P::Enabled},
      {std::nullopt, "", P::Enabled},
      {std::nullopt, "no", P::DisabledByEnv},
      {"replica = [\n", "1", P::DisabledSettingsUnreadable},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "settings.toml", *c.file);
    EnvVar env("QUILLMERE_REPLICA_DISABLED", c.env);
    EXPECT_EQ(quillmere::host::replica::replica_posture::replica_enabled(dir.path()), c.expected)
        << c.file.value_or("(none)") << " env=" << (c.env ? c.env : "(unset)");
  }
}

TEST(DataMode, Resolution) {
  namespace dm = quillmere::host::data_mode;
  struct Case {
    const char* env;
    bool marker;
    dm::DataMode mode;
    dm::DataModeSource source;
    // The variable's value as written, spaces included, when it names no known mode.
    std::optional<std::string> ignored;
  };
  // A recognised variable beats the marker, and a blank one counts as unset, so the marker
  // decides. An unknown value such as " staging " does not fall back to the marker: the mode is
  // live from the default, even with the marker present.
  const std::vector<Case> cases = {
      {nullptr, false, dm::DataMode::live, dm::DataModeSource::def, {}},
      {nullptr, true, dm::DataMode::demo, dm::DataModeSource::marker, {}},
      {"Demo", false, dm::DataMode::demo, dm::DataModeSource::env, {}},
      {"live", true, dm::DataMode::live, dm::DataModeSource::env, {}},
      {"   ", true, dm::DataMode::demo, dm::DataModeSource::marker, {}},
      {" staging ", true, dm::DataMode::live, dm::DataModeSource::def, " staging "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.marker) write_file(dir / "data-mode.demo", "# demo\n");
    EnvVar env("QUILLMERE_DATA_MODE", c.env);
    auto r = dm::resolve_data_mode(dir.path());
    EXPECT_EQ(r.mode, c.mode) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(r.source, c.source) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(r.ignored_env_value, c.ignored);
  }
  TempDir dir;
  std::filesystem::create_directory(dir / "data-mode.demo");
  EnvVar env("QUILLMERE_DATA_MODE", nullptr);
  EXPECT_EQ(dm::resolve_data_mode(dir.path()).mode, dm::DataMode::live) << "a directory is not a marker";
}

}  // namespace
