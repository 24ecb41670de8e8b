// The typed `[remote]` block of a profile: what the strict reader refuses
// (with its exact texts), what it accepts, and that the writer gives back a
// block the reader reads as the same value.
#include <gtest/gtest.h>

#include <string>

#include "host/profile/profile.hpp"

namespace {

using quillmere::host::profile::ConstraintValue;
using quillmere::host::profile::ExposeMode;
using quillmere::host::profile::Profile;
using quillmere::host::profile::RemoteConfig;

// The four required keys; the refusal cases below drop `audience` and `schema` in turn and get a
// missing-field text. The string ends in a newline so that further text can follow as another key
// of `[remote]` or as a new table. The minimal case also compares it byte for byte with the
// writer's output, so key order and spacing count.
const std::string kHead =
    "[remote]\n"
    "schema = 1\n"
    "port = 9443\n"
    "issuer = \"https://idp.example\"\n"
    "audience = \"aud-1\"\n";

// `extra` follows the entry's own keys. A plain `mode = ...` line is therefore still a key of this
// entry, while a `[remote.expose.constrain]` header opens a sub-table of the newest array element
// and takes the lines after it.
std::string profile_remote_entry(const std::string& extra) {
  return "[[remote.expose]]\ntool = \"psa_ticket_query\"\nartifact_digest = \"sha256:aa\"\nschema_digest = "
         "\"sha256:bb\"\n" +
         extra;
}

TEST(RemoteBlock, ReaderRefusalsCarryTheirTexts) {
  struct Case {
    std::string text;
    // Looked for as a part of the error text, so a case need not spell out what the reader puts
    // around it.
    std::string message;
  };
  // The numeric cases lie just outside their types: a u16 ends at 65535, so 70000 and -1 are
  // refused, and 4294967296 is 2^32, one more than a u32 holds.
  const Case cases[] = {
      {"remote = \"x\"\n", "invalid type: string \"x\", expected struct RemoteConfig"},
      {"[remote]\nschema = 1\nport = 70000\nissuer = \"https://a\"\naudience = \"x\"\n",
       "invalid value: integer `70000`, expected u16"},
      {"[remote]\nschema = 1\nport = -1\nissuer = \"https://a\"\naudience = \"x\"\n",
       "invalid value: integer `-1`, expected u16"},
      {"[remote]\nschema = 4294967296\nport = 1\nissuer = \"https://a\"\naudience = \"x\"\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"[remote]\nschema = 1\nport = 1\nissuer = \"https://a\"\n", "missing field `audience`"},
      {"[remote]\nport = 1\nissuer = \"https://a\"\naudience = \"x\"\n", "missing field `schema`"},
      {"[remote]\nschema = 1\nport = \"1\"\nissuer = \"https://a\"\naudience = \"x\"\n", "invalid type: string \"1\""},
      {kHead + "colour = \"red\"\n",
       "unknown field `colour`, expected one of `schema`, `port`, `issuer`, `audience`, `subjects`, `expose`"},
      {kHead + "subjects = [1]\n", "invalid type: integer `1`, expected a string"},
      {kHead + "expose = [\"x\"]\n", "expected struct ExposeEntry"},
      {kHead + profile_remote_entry("mode = \"Propose\"\n"), "unknown variant `Propose`, expected `read` or `propose`"},
      {kHead + profile_remote_entry("comment = \"why\"\n"),
       "unknown field `comment`, expected one of `tool`, `artifact_digest`, `schema_digest`, `constrain`, `mode`"},
      {kHead + "[[remote.expose]]\ntool = \"t\"\nschema_digest = \"s\"\n", "missing field `artifact_digest`"},
      {kHead + profile_remote_entry("[remote.expose.constrain]\ncompany_id = 19.0\n"),
       "data did not match any variant of untagged enum ConstraintValue"},
      {kHead + profile_remote_entry("[remote.expose.constrain]\nids = [1, \"a\"]\n"),
       "data did not match any variant of untagged enum ConstraintValue"},
      {kHead + profile_remote_entry("[remote.expose.constrain]\nsince = 2026-01-01\n"),
       "data did not match any variant of untagged enum ConstraintValue"},
      {kHead + profile_remote_entry("[remote.expose.constrain.nested]\na = 1\n"),
       "data did not match any variant of untagged enum ConstraintValue"},
  };
  for (const auto& c : cases) {
    auto p = Profile::from_toml(c.text);
    // An assertion that ends the test, because `error()` may be read only when there is no value.
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_NE(p.error().text().find(c.message), std::string::npos) << c.text << " -> " << p.error().text();
  }
}

TEST(RemoteBlock, ReaderAcceptsEveryFormOfTheSameData) {
  // The minimal block: no subjects and no exposure, and none written back.
  auto minimal = Profile::from_toml(kHead);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
  EXPECT_TRUE(minimal->remote->subjects.empty());
  EXPECT_TRUE(minimal->remote->expose.empty());
  // Byte equality also shows that empty `subjects` and `expose` leave no key behind.
  EXPECT_EQ(*minimal->to_toml(), kHead);

  // A port of 0 is read (the start checks refuse it).
  auto zero = Profile::from_toml("[remote]\nschema = 7\nport = 0\nissuer = \"\"\naudience = \"\"\n");
  ASSERT_TRUE(zero.has_value()) << zero.error().text();
  EXPECT_EQ(zero->remote->port, 0);
  // The reader checks the range of `schema`, not its meaning: 7 is read as it stands, and so are
  // the empty issuer and audience.
  EXPECT_EQ(zero->remote->schema, 7u);

  // Inline and sub-table pins read alike; a quoted number is a text pin; an
  // empty array is an empty list; a missing mode is read; no table stays absent.
  auto inline_form = Profile::from_toml(kHead + profile_remote_entry("constrain = { company_id = 19, tag = \"19\" }\n"));
  // The pins stand in the opposite order to the inline form, so the comparison below also shows
  // that their order does not count.
  auto table_form = Profile::from_toml(kHead + profile_remote_entry("[remote.expose.constrain]\ntag = \"19\"\ncompany_id = 19\n"));
  ASSERT_TRUE(inline_form.has_value()) << inline_form.error().text();
  ASSERT_TRUE(table_form.has_value()) << table_form.error().text();
  EXPECT_EQ(inline_form->remote, table_form->remote);
  const auto& pins = *inline_form->remote->expose[0].constrain;
  // The integer type is spelled out because the kind of a pin is part of its value: 19 here and
  // the text "19" below are different pins.
  EXPECT_EQ(pins.at("company_id"), ConstraintValue{std::int64_t{19}});
  EXPECT_EQ(pins.at("tag"), ConstraintValue{std::string("19")});
  EXPECT_EQ(inline_form->remote->expose[0].mode, ExposeMode::read);

  // `mode` has to come before the constrain header; after it, the line would be read as a pin
  // named `mode`.
  auto lists = Profile::from_toml(kHead + profile_remote_entry("mode = \"propose\"\n[remote.expose.constrain]\nresponse_format = "
                                                "[\"markdown\", \"json\"]\nnone = []\nflag = false\n"));
  ASSERT_TRUE(lists.has_value()) << lists.error().text();
  const auto& lp = *lists->remote->expose[0].constrain;
  // The inner parentheses keep the comma between the two strings from splitting the macro's
  // arguments.
  EXPECT_EQ(lp.at("response_format"), ConstraintValue{(std::vector<std::string>{"markdown", "json"})});
  // An empty array has no element to tell its type, and the reader settles on a list of integers.
  EXPECT_EQ(lp.at("none"), ConstraintValue{std::vector<std::int64_t>{}});
  EXPECT_EQ(lp.at("flag"), ConstraintValue{false});
  EXPECT_EQ(lists->remote->expose[0].mode, ExposeMode::propose);

  auto bare = Profile::from_toml(kHead + profile_remote_entry(""));
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_FALSE(bare->remote->expose[0].constrain.has_value());
  // The default mode is written out, so text that left it out does not come back byte for byte.
  EXPECT_NE(bare->to_toml()->find("mode = \"read\""), std::string::npos);
}

TEST(RemoteBlock, WrittenBlocksReadBackUnchanged) {
  RemoteConfig c;
  c.port = 9443;
  c.issuer = "https://idp.example/realms/a b";
  // A quote, a backslash and a non-ASCII letter have to survive the writer's escaping and the
  // reader's unescaping.
  c.audience = "aud \"quoted\" \\ é";
  // Unsorted and with a duplicate: neither the writer nor the reader may sort the list or drop the
  // second `u2`.
  c.subjects = {"u2", "u1", "u2"};
  c.expose.push_back({"b_tool", "sha256:aa", "sha256:bb", std::nullopt, ExposeMode::read});
  // Holds one pin of each kind: integer (negative here), integer list, flag, text list and text.
  // The entry follows `b_tool`, so sorting by tool name would show as a difference.
  c.expose.push_back({"a_tool", "sha256:cc", "sha256:dd",
                      std::map<std::string, ConstraintValue>{{"company_id", std::int64_t{-5}},
                                                             {"ids", std::vector<std::int64_t>{3, 1, 3}},
                                                             {"on", true},
                                                             {"who", std::vector<std::string>{"b", "a"}},
                                                             {"x", std::string("y")}},
                      ExposeMode::propose});
  // A constrain table that is present but empty must not come back as an absent one; the
  // comparison of the whole block tells the two apart.
  c.expose.push_back({"c_tool", "sha256:ee", "sha256:ff", std::map<std::string, ConstraintValue>{},
                      ExposeMode::read});
  Profile p;
  p.kind = quillmere::host::profile::ProfileKind::instance;
  p.remote = c;
  auto text = p.to_toml();
  ASSERT_TRUE(text.has_value()) << text.error();
  auto back = Profile::from_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text() << "\n" << *text;
  EXPECT_EQ(back->remote, c) << *text;
  // Writing what was read gives the same bytes, so repeated load and save cycles do not make the
  // file drift.
  EXPECT_EQ(back->to_toml(), text);
}

}  // namespace
