/*
 * Follows an identity from text to record to disk: the TOML and JSON readers and writers, the
 * checks on a record, and the store that keeps one file per identity. The store relies on the
 * other two parts, since loading parses and validates a file, and saving validates before it
 * writes. Validation in turn needs the store, because an agent's owner is looked up there.
 * Refusals are mostly compared by their complete text, so a change in wording, in the order of
 * keys or in which rule is checked first shows up here.
 */
#include "host/identity/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"
#include "host/command_hint.hpp"

namespace fs = std::filesystem;
using namespace quillmere::host::identity;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

// Everything not set keeps its default, so the result can be compared as a whole with a record
// read back from disk.
Identity human(std::optional<std::string> name = std::nullopt) {
  Identity i;
  i.kind = IdentityKind::human;
  i.display_name = std::move(name);
  return i;
}

// The owner is set even when the text is empty. A record whose owner is absent has to be built by
// hand, as the owner rules below do.
Identity agent(std::string owner) {
  Identity i;
  i.kind = IdentityKind::agent;
  i.owner_identity_id = std::move(owner);
  return i;
}

// The reader's message without its position.
std::string read_error(std::string_view text) {
  // Input that reads well gives a text no refusal has, so a case that is wrongly accepted fails as
  // a plain mismatch.
  auto r = Identity::from_toml(text);
  if (r) return "<read ok>";
  return r.error().message;
}

// The names stand in the order in which the message lists them, so a key added to the format must
// be added at the same place here.
std::string kIdentityKeyList =
    "one of `kind`, `status`, `display_name`, `role`, `notes`, `person`, `owner_identity_id`, `psa_member`, "
    "`oidc_subjects`, `remote_profile_id`, `created_at`, `updated_at`, `schema_version`, `incarnation`, `owner_incarnation`";
std::string kPersonKeyList =
    "one of `primary_email`, `emails`, `primary_phone`, `phones`, `sex`, `job_title`, `department`, `company`, "
    "`address`, `socials`, `timezone`, `locale`, `avatar_rel`, `bio`";

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path config = tmp.path();
  // Only a path at this point. Tests that write files into it create it, and the others see how
  // the store behaves without it.
  fs::path dir = tmp / "identities";
  // Opening changes the disk when the directory exists, as it tightens its mode. A test about
  // loose modes must therefore set them before it calls this.
  IdentityStore store() {
    auto s = IdentityStore::open(config);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
};

}  // namespace

// ---- file format -----------------------------------------------------------------------

TEST(IdentityFormat, FullRecordIsWrittenInDocumentedLayoutAndReadsBackUnchanged) {
  Identity i = agent("alice");
  i.status = IdentityStatus::disabled;
  i.display_name.emplace("Ops \"bot\" \\ Zoë");
  i.role = "";
  i.notes = "line one\nline two\t\x01";
  // The writer keeps the spaces. Trimming belongs to the accessor and to the setter, so the raw
  // field must survive a round trip as it is.
  i.remote_profile_id_raw = " team-a ";
  i.created_at = "2026-01-31";
  i.updated_at = "2026-02-01";
  i.schema_version = 1;
  i.person.primary_email = " bot@example.com ";
  // Two entries are written one to a line with a trailing comma, and an empty string counts as an
  // entry. The single phone number below stays on one line.
  i.person.emails = {"a@example.com", ""};
  i.person.phones = {"+1 555 0100"};
  i.person.job_title = "Dispatcher";
  i.person.bio = "   ";
  // The empty second line and region are left out of the file and read back as empty, so the
  // records still compare equal.
  i.person.address = PersonAddress{"1 Main St", "", "Springfield", "", "12345", "US"};
  // An absent label is left out, while a present but empty one is written as `label = ""`. Without
  // that difference the two could not be told apart after reading. Kind and url are written even
  // when empty.
  i.person.socials = {PersonSocial{"github", "https://github.com/x", std::nullopt},
                      PersonSocial{"", "", std::string()}};
  i.psa_member = PsaMemberLink{-5, "bot", std::nullopt};
  i.oidc_subjects = {OidcSubject{"https://idp.example.com", "u1", "Work"},
                     OidcSubject{"https://idp.example.com", "u2", std::nullopt}};

  // Plain keys come before the first table header, because in TOML a key after a header belongs to
  // that table. The address likewise follows the plain keys of the person.
  const std::string expected =
      "kind = \"agent\"\n"
      "status = \"disabled\"\n"
      "display_name = \"Ops \\\"bot\\\" \\\\ Zoë\"\n"
      "role = \"\"\n"
      "notes = \"line one\\nline two\\t\\u0001\"\n"
      "owner_identity_id = \"alice\"\n"
      "remote_profile_id = \" team-a \"\n"
      "created_at = \"2026-01-31\"\n"
      "updated_at = \"2026-02-01\"\n"
      "schema_version = 1\n"
      "\n[person]\n"
      "primary_email = \" bot@example.com \"\n"
      "emails = [\n    \"a@example.com\",\n    \"\",\n]\n"
      "phones = [\"+1 555 0100\"]\n"
      "job_title = \"Dispatcher\"\n"
      "bio = \"   \"\n"
      "\n[person.address]\n"
      "line1 = \"1 Main St\"\n"
      "city = \"Springfield\"\n"
      "postal_code = \"12345\"\n"
      "country = \"US\"\n"
      "\n[[person.socials]]\n"
      "kind = \"github\"\n"
      "url = \"https://github.com/x\"\n"
      "\n[[person.socials]]\n"
      "kind = \"\"\n"
      "url = \"\"\n"
      "label = \"\"\n"
      "\n[psa_member]\n"
      "member_id = -5\n"
      "identifier = \"bot\"\n"
      "\n[[oidc_subjects]]\n"
      "iss = \"https://idp.example.com\"\n"
      "sub = \"u1\"\n"
      "label = \"Work\"\n"
      "\n[[oidc_subjects]]\n"
      "iss = \"https://idp.example.com\"\n"
      "sub = \"u2\"\n";
  auto text = i.to_toml();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, expected);

  auto back = Identity::from_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, i);
  // Writing the record just read gives the same bytes, so loading and saving again does not make a
  // file drift.
  EXPECT_EQ(back->to_toml().value(), expected);
}

TEST(IdentityFormat, MinimalFileReadsWithDefaultsAndWritesTwoLines) {
  auto i = Identity::from_toml("kind = \"human\"\n");
  ASSERT_TRUE(i.has_value());
  // A default record is therefore an active human without any texts, and a missing status means
  // active. The kind is still demanded from the file.
  EXPECT_EQ(*i, Identity{});
  EXPECT_TRUE(i->person.is_blank());
  EXPECT_EQ(i->to_toml().value(), "kind = \"human\"\nstatus = \"active\"\n");
}

TEST(IdentityFormat, HandEditedFileIsRegeneratedNotPatched) {
  // Valid TOML in a form the writer does not use: a comment, single quotes, another key order and
  // inline tables. None of this is kept in the record.
  const std::string hand =
      "# a comment\n"
      "status = 'active'\n"
      "kind = \"human\"\n"
      "notes = \"\"\n"
      "display_name = \"\"\n"
      "remote_profile_id = \"   \"\n"
      "oidc_subjects = [{ iss = \"https://a.example\", sub = \"s1\" }, { iss = \"https://a.example\", sub = \"s2\" }]\n"
      "psa_member = { member_id = 0, name = \"N\" }\n"
      "person = { bio = \"   \", emails = [] }\n";
  auto i = Identity::from_toml(hand);
  ASSERT_TRUE(i.has_value()) << i.error().text();
  EXPECT_EQ(i->remote_profile_id(), std::nullopt);
  // The two empty texts part ways: `notes` is dropped, while `display_name` is kept because empty
  // and absent differ for it. The blank pin and the person with only a blank bio vanish, but a
  // member id of 0 is a real value and stays.
  EXPECT_EQ(i->to_toml().value(),
            "kind = \"human\"\n"
            "status = \"active\"\n"
            "display_name = \"\"\n"
            "\n[psa_member]\n"
            "member_id = 0\n"
            "name = \"N\"\n"
            "\n[[oidc_subjects]]\n"
            "iss = \"https://a.example\"\n"
            "sub = \"s1\"\n"
            "\n[[oidc_subjects]]\n"
            "iss = \"https://a.example\"\n"
            "sub = \"s2\"\n");
}

TEST(IdentityFormat, PersonWithOnlyNestedTablesGetsNoHeaderOfItsOwn) {
  Identity i;
  // The header `[[person.socials]]` already implies the person table, so a `[person]` line of its
  // own would add nothing.
  i.person.socials = {PersonSocial{"x", "y", std::nullopt}};
  EXPECT_EQ(i.to_toml().value(),
            "kind = \"human\"\nstatus = \"active\"\n\n[[person.socials]]\nkind = \"x\"\nurl = \"y\"\n");

  Identity j;
  j.person.job_title = "CTO";
  j.person.address = PersonAddress{};  // present but empty: kept as an empty table
  const std::string text = j.to_toml().value();
  EXPECT_EQ(text, "kind = \"human\"\nstatus = \"active\"\n\n[person]\njob_title = \"CTO\"\n\n[person.address]\n");
  // This comparison is why the empty table is written: without its header the address would come
  // back as absent instead of present and empty.
  EXPECT_EQ(Identity::from_toml(text).value(), j);

  Identity blank;
  // White space alone counts as blank for the person as a whole, so unlike the record above this
  // address is not recoverable from the text.
  blank.person.address = PersonAddress{" ", "", "", "", "", "\t"};  // blank record: nothing written
  EXPECT_EQ(blank.to_toml().value(), "kind = \"human\"\nstatus = \"active\"\n");
}

TEST(IdentityFormat, TextThatIsNotUtf8CannotBeWritten) {
  Identity i;
  // The byte 0xff cannot occur in UTF-8. The space after it also ends the hexadecimal escape,
  // which would otherwise take in the `b` of the next word.
  i.display_name = std::string("bad \xff byte");
  auto text = i.to_toml();
  ASSERT_FALSE(text.has_value());
  // The writer refuses and names the key; it neither drops the text nor puts a replacement
  // character in.
  EXPECT_EQ(text.error(), "the value of `display_name` is not valid UTF-8");
}

TEST(IdentityFormat, ReaderRefusalsHaveTheFixedTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Names of keys and variants are compared with case, and unknown keys are refused at every level
  // of nesting. When several required keys are absent, the first one is reported: a subject with
  // only a label lacks both, and the text says `iss`. For the version, 4294967296 is one more than
  // 32 bits hold, and 1.5 is refused, not rounded.
  const std::vector<Case> cases = {
      {"", "missing field `kind`"},
      {"status = \"active\"\n", "missing field `kind`"},
      {"kind = \"Human\"\n", "unknown variant `Human`, expected `human` or `agent`"},
      {"kind = \"human\"\nstatus = \"paused\"\n", "unknown variant `paused`, expected `active` or `disabled`"},
      {"kind = 1\n", "wanted string or table"},
      {"kind = [\"human\"]\n", "wanted string or table"},
      {"kind = \"human\"\nstatus = true\n", "wanted string or table"},
      {"kind = \"human\"\nemail = \"a@b.c\"\n", "unknown field `email`, expected " + kIdentityKeyList},
      {"kind = \"human\"\nKind = \"human\"\n", "unknown field `Kind`, expected " + kIdentityKeyList},
      {"kind = \"human\"\n[psa_member]\nmember_id = 1\nemail = \"x\"\n",
       "unknown field `email`, expected one of `member_id`, `identifier`, `name`"},
      {"kind = \"human\"\n[[oidc_subjects]]\niss = \"https://a\"\nsub = \"s\"\nemail = \"x\"\n",
       "unknown field `email`, expected one of `iss`, `sub`, `label`"},
      {"kind = \"human\"\n[[oidc_subjects]]\nlabel = \"x\"\n", "missing field `iss`"},
      {"kind = \"human\"\n[[oidc_subjects]]\niss = \"https://a\"\n", "missing field `sub`"},
      {"kind = \"human\"\n[psa_member]\nname = \"x\"\n", "missing field `member_id`"},
      {"kind = \"human\"\nschema_version = -1\n", "invalid value: integer `-1`, expected u32"},
      {"kind = \"human\"\nschema_version = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"kind = \"human\"\nschema_version = \"1\"\n", "invalid type: string \"1\", expected u32"},
      {"kind = \"human\"\nschema_version = 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {"kind = \"human\"\n[psa_member]\nmember_id = \"42\"\n", "invalid type: string \"42\", expected i64"},
      {"kind = \"human\"\ndisplay_name = 5\n", "invalid type: integer `5`, expected a string"},
      {"kind = \"human\"\nnotes = false\n", "invalid type: boolean `false`, expected a string"},
      {"kind = \"human\"\npsa_member = 5\n", "invalid type: integer `5`, expected struct PsaMemberLink"},
      {"kind = \"human\"\noidc_subjects = { iss = \"x\" }\n", "invalid type: map, expected a sequence"},
      {"kind = \"human\"\noidc_subjects = [5]\n", "invalid type: integer `5`, expected struct OidcSubject"},
      {"kind = \"human\"\nperson = \"x\"\n", "invalid type: string \"x\", expected struct PersonProfile"},
      {"kind = \"human\"\n[person]\nBio = \"x\"\n", "unknown field `Bio`, expected " + kPersonKeyList},
      {"kind = \"human\"\n[person]\nemails = \"a@b\"\n", "invalid type: string \"a@b\", expected a sequence"},
      {"kind = \"human\"\n[person]\nemails = [1]\n", "invalid type: integer `1`, expected a string"},
      {"kind = \"human\"\n[person]\naddress = 3\n", "invalid type: integer `3`, expected struct PersonAddress"},
      {"kind = \"human\"\n[person.address]\nstreet = \"x\"\n",
       "unknown field `street`, expected one of `line1`, `line2`, `city`, `region`, `postal_code`, `country`"},
      {"kind = \"human\"\n[[person.socials]]\nlabel = \"x\"\n", "missing field `kind`"},
      {"kind = \"human\"\n[[person.socials]]\nkind = \"x\"\n", "missing field `url`"},
      {"kind = \"human\"\n[[person.socials]]\nkind = \"x\"\nurl = \"y\"\nextra = 1\n",
       "unknown field `extra`, expected one of `kind`, `url`, `label`"},
      {"kind = \"human\"\n[person]\nsocials = [\"x\"]\n", "invalid type: string \"x\", expected struct PersonSocial"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(IdentityFormat, RefusalsPointAtTheOffendingValueAndRepeatedKeysAreRefused) {
  auto bad = Identity::from_toml("kind = \"human\"\ndisplay_name = 5\n");
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().pos.has_value());
  // Lines count from 1, so the value on the second line is reported as 2. The column is not pinned
  // down to a number.
  EXPECT_EQ(bad.error().pos->line, 2u);
  EXPECT_NE(bad.error().text().find(" at line 2 column "), std::string::npos) << bad.error().text();

  // A repeated key or table is an error, so neither the first nor the last value quietly wins.
  EXPECT_FALSE(Identity::from_toml("kind = \"human\"\nkind = \"agent\"\n").has_value());
  EXPECT_FALSE(Identity::from_toml("kind = \"human\"\n[psa_member]\nmember_id = 1\n[psa_member]\nmember_id = 2\n")
                   .has_value());
  EXPECT_FALSE(Identity::from_toml("kind = \"human\"\nthis is not toml\n").has_value());
}

TEST(IdentityFormat, DatesMustBeQuotedAndIntegersKeepTheirRange) {
  // Without quotes TOML reads this as a date, not as a string. The test fixes both ends of the
  // message and leaves the reader's name for the date type open.
  const std::string bare = read_error("kind = \"human\"\ncreated_at = 2026-01-31\n");
  EXPECT_TRUE(bare.starts_with("invalid type: ")) << bare;
  EXPECT_TRUE(bare.ends_with(", expected a string")) << bare;
  EXPECT_EQ(Identity::from_toml("kind = \"human\"\ncreated_at = \"2026-01-31\"\n").value().created_at, "2026-01-31");

  // The smallest 64-bit value must be read exactly. It is an edge case because its positive
  // counterpart does not fit, so parsing the digits first and negating afterwards would overflow.
  auto link = Identity::from_toml("kind = \"human\"\n[psa_member]\nmember_id = -9223372036854775808\n");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->psa_member->member_id, INT64_MIN);
  // The largest 32-bit value still passes; the next one is among the refusals above.
  EXPECT_EQ(Identity::from_toml("kind = \"human\"\nschema_version = 4294967295\n").value().schema_version,
            4294967295u);
}

TEST(IdentityFormat, EnumerationAlsoReadsFromTheOneKeyTableShape) {
  // The variant may also be the only key of a table, which is why a wrong type is answered above
  // with `wanted string or table`. Case still counts in this shape, and two keys are refused even
  // if both are valid names.
  auto i = Identity::from_toml("kind = { agent = {} }\nstatus = { disabled = {} }\n");
  ASSERT_TRUE(i.has_value()) << i.error().text();
  EXPECT_EQ(i->kind, IdentityKind::agent);
  EXPECT_EQ(i->status, IdentityStatus::disabled);
  EXPECT_EQ(read_error("kind = { Agent = {} }\n"), "unknown variant `Agent`, expected `human` or `agent`");
  EXPECT_FALSE(Identity::from_toml("kind = { human = {}, agent = {} }\n").has_value());
}

// ---- person record ------------------------------------------------------------------------

TEST(PersonRecord, JsonReadingFollowsTheStrictRules) {
  struct Case {
    std::string json;
    std::string message;  // empty: reads
  };
  // Null means absent for the optional members, the address and the label, and is a type error for
  // plain texts and lists. A repeated member is refused as well, where many JSON readers would
  // keep one of the two.
  const std::vector<Case> cases = {
      {R"({"address": null, "socials": [{"kind": "x", "url": "y", "label": null}]})", ""},
      {R"({"bio": null})", "invalid type: null, expected a string"},
      {R"({"emails": null})", "invalid type: null, expected a sequence"},
      {R"({"bio": "a", "bio": "b"})", "duplicate field `bio`"},
      {R"({"Bio": "a"})", "unknown field `Bio`, expected " + kPersonKeyList},
      {R"("x")", "invalid type: string \"x\", expected struct PersonProfile"},
      {R"({"address": []})", "invalid type: sequence, expected struct PersonAddress"},
      {R"({"socials": [{"url": "y"}]})", "missing field `kind`"},
      {R"({"socials": [{"kind": "x", "url": "y", "label": 1}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto p = PersonProfile::from_json(c.json);
    if (c.message.empty()) {
      // The text after `<<` is evaluated only if the check fails, so `error()` is not called on a
      // result that holds a value.
      EXPECT_TRUE(p.has_value()) << c.json << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p.has_value()) << c.json;
      EXPECT_EQ(p.error().message, c.message) << c.json;
    }
  }
  // The table checks only that this input reads; here it is read again to see that null really
  // left both members absent.
  auto p = PersonProfile::from_json(R"({"address": null, "socials": [{"kind": "x", "url": "y", "label": null}]})");
  EXPECT_FALSE(p->address.has_value());
  EXPECT_FALSE(p->socials.at(0).label.has_value());
}

TEST(PersonRecord, BlanknessAndJsonOmissions) {
  PersonProfile p;
  EXPECT_TRUE(p.is_blank());
  EXPECT_EQ(p.to_json(), "{}");
  p.bio = " \u00a0\u2003 ";  // Unicode white space only
  EXPECT_TRUE(p.is_blank());
  // The bio set above is still blank, so the list alone turns the record non-blank.
  p.emails = {""};  // one empty string is not an empty list
  EXPECT_FALSE(p.is_blank());

  PersonProfile q;
  // An empty address leaves the record blank, yet once another field is filled it is written as an
  // empty object, so that reading gives back an address that is present.
  q.address = PersonAddress{};
  EXPECT_TRUE(q.is_blank());
  q.company = "Acme";
  q.socials = {PersonSocial{"k", "", std::string()}};
  // Empty texts at the top level are left out, but an entry in `socials` keeps its empty url and
  // its empty label.
  EXPECT_EQ(q.to_json(), R"({"company":"Acme","address":{},"socials":[{"kind":"k","url":"","label":""}]})");
  EXPECT_EQ(PersonProfile::from_json(q.to_json()).value(), q);
}

// ---- store: listing, loading, writing -------------------------------------------------------------

TEST_F(StoreTest, WithoutDirectoryListIsEmptyAndLoadIsNotFoundFirstWriteMakesPrivateDir) {
  auto s = store();
  EXPECT_FALSE(fs::exists(dir));  // open creates nothing
  EXPECT_EQ(s.list().value(), std::vector<std::string>{});
  // A missing directory is treated like a missing file, so the caller gets NotFound with the hint
  // to create the identity and not a read error.
  auto missing = s.load("alice");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IdentityError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(),
            "no identity alice — create it with `" +
                quillmere::host::program_command("identity create alice --kind human") + "`");
  EXPECT_EQ(missing.error().class_name(), "not_found");

  ASSERT_TRUE(s.create("alice", human("Alice")).has_value());
  // The first write makes the directory, and both it and the file are open to the owner only,
  // whatever the umask would have allowed.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "alice.toml"), 0600u);
  // A created identity carries its creation stamp, written as the file's last line.
  auto loaded = s.load("alice").value();
  // The stamp differs from one creation to the next, so only its presence is checked, and its
  // value is then used to build the expected file.
  ASSERT_TRUE(loaded.incarnation.has_value());
  EXPECT_FALSE(loaded.incarnation->empty());
  EXPECT_EQ(read_file(dir / "alice.toml"), "kind = \"human\"\nstatus = \"active\"\ndisplay_name = \"Alice\"\nincarnation = \"" +
                                                *loaded.incarnation + "\"\n");
  // The record passed in had no stamp; with it taken off, all the other fields must equal the
  // input.
  loaded.incarnation.reset();
  EXPECT_EQ(loaded, human("Alice"));
}

TEST_F(StoreTest, ListKeepsOnlySlugStemsSortedAndCorruptFilesAreListedButNotLoaded) {
  // A name is kept if it ends in .toml and its stem is a valid id. Bob has a capital, a_b an
  // underscore, and the long stem has 33 characters, one too many. The hyphen at the end of 0- is
  // allowed.
  for (const char* name : {"dave.toml", "alice.toml", "Bob.toml", "carol.bak", ".quillmere-tmp-1-2", "a_b.toml",
                           "abcdefghijabcdefghijabcdefghijabc.toml", "0-.toml"})
    write_file(dir / name, "kind = \"human\"\n");
  write_file(dir / "eve.toml", "kind = \"human\"\nmood = \"grumpy\"\n");
  fs::create_directory(dir / "zed.toml");  // entries are not checked for being files
  auto s = store();
  // The order is by character code, so the digit comes before the letters. eve is listed because
  // listing does not open the files.
  EXPECT_EQ(s.list().value(), (std::vector<std::string>{"0-", "alice", "dave", "eve", "zed"}));

  auto eve = s.load("eve");
  ASSERT_FALSE(eve.has_value());
  EXPECT_EQ(eve.error().kind, IdentityError::Kind::Corrupt);
  // The position is that of the value, not of the key: in `mood = "grumpy"` the opening quote is
  // the eighth character.
  EXPECT_EQ(eve.error().text(),
            "identity file " + (dir / "eve.toml").string() + " is not valid: unknown field `mood`, expected " +
                kIdentityKeyList +
                " at line 2 column 8 — fix or recreate it (an identity is never assumed from a broken file)");
  EXPECT_EQ(eve.error().class_name(), "corrupt");
}

TEST_F(StoreTest, InvalidIdsAreRefusedBeforeTheFileSystemIsTouched) {
  auto s = store();
  // Each id as its refusal shows it: unchanged, control characters escaped.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", ""},           {"-a", "-a"},   {"A", "A"},
      {"a_b", "a_b"},     {"a.b", "a.b"}, {"../x", "../x"},
      {std::string(33, 'a'), std::string(33, 'a')},
      {"é", "é"},         {"a b\n", R"(a b\n)"}, {"a\"b", "a\"b"}};
  // The directory does not exist, so a store that looked at the disk first would answer NotFound.
  // Every operation must give InvalidSlug instead, even for `../x`, which as a path would lead out
  // of the directory.
  for (const auto& [id, shown] : bad) {
    for (auto r : {s.load(id).error(), s.save(id, human()).error(), s.create(id, human()).error(),
                   s.remove(id).error()}) {
      EXPECT_EQ(r.kind, IdentityError::Kind::InvalidSlug) << id;
      EXPECT_EQ(r.text(), "invalid identity id " + shown +
                              ": must match [a-z0-9][a-z0-9-]{0,31} (lowercase letters, digits and hyphens; 1-32 "
                              "chars; no leading hyphen)");
    }
  }
  // Saving and creating make the directory when they write, so its absence shows that they stopped
  // before that step.
  EXPECT_FALSE(fs::exists(dir));
  // The limits from the inside: one character and 32 characters pass, and hyphens may be doubled
  // or stand at the end.
  for (const auto& id : {std::string("a"), std::string("a-"), std::string("a--b"), std::string(32, 'z')})
    EXPECT_TRUE(s.save(id, human()).has_value()) << id;
}

TEST_F(StoreTest, CreateNeverReplacesSaveDoesAndRemoveDeletesOnlyTheFile) {
  auto s = store();
  ASSERT_TRUE(s.create("bob", human("Bob")).has_value());
  // The second record differs in its name, so the load below can tell whether the refused call
  // replaced the file.
  auto again = s.create("bob", human("Other"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "identity bob already exists at " + (dir / "bob.toml").string());
  EXPECT_EQ(again.error().class_name(), "already_exists");
  EXPECT_EQ(s.load("bob")->display_name, "Bob");

  ::chmod((dir / "bob.toml").c_str(), 0640);
  // Saving does not carry over the mode of the file it replaces: 0640 becomes 0600 again.
  ASSERT_TRUE(s.save("bob", human("Robert")).has_value());
  EXPECT_EQ(s.load("bob")->display_name, "Robert");
  EXPECT_EQ(mode_of(dir / "bob.toml"), 0600u);

  ASSERT_TRUE(s.remove("bob").has_value());
  EXPECT_FALSE(fs::exists(dir / "bob.toml"));
  // Removing is not idempotent; a caller that wants the identity gone must treat NotFound as done.
  EXPECT_EQ(s.remove("bob").error().kind, IdentityError::Kind::NotFound);
  // No temporary file is left behind by the writes (the store lock stays).
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != ".lock") ADD_FAILURE() << e.path();
}

TEST_F(StoreTest, OpenAndLoadTightenModes) {
  write_file(dir / "alice.toml", "kind = \"human\"\n");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "alice.toml").c_str(), 0644);
  // Open takes care of the directory and load of the file it reads, so the two modes are checked
  // after different calls.
  auto s = store();
  EXPECT_EQ(mode_of(dir), 0700u);
  ASSERT_TRUE(s.load("alice").has_value());
  EXPECT_EQ(mode_of(dir / "alice.toml"), 0600u);
}

TEST_F(StoreTest, UnreadableOrNonUtf8FilesAreReadErrors) {
  // The bytes are checked before the text is parsed, so this counts as a read error with class
  // `io_error` and not as a corrupt identity.
  write_file(dir / "bin.toml", "kind = \"human\"\nnotes = \"\xff\"\n");
  auto s = store();
  auto r = s.load("bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "could not read " + (dir / "bin.toml").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().class_name(), "io_error");

  fs::create_directory(dir / "sub.toml");  // reading a directory fails with the system error
  auto d = s.load("sub");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, IdentityError::Kind::Read);
  EXPECT_EQ(d.error().text(), "could not read " + (dir / "sub.toml").string() + ": Is a directory (os error 21)");
}

TEST_F(StoreTest, ListingADirectoryThatCannotBeReadIsAReadError) {
  // A file stands where the directory should be. Opening still succeeds, and the error comes out
  // when the entries are read. It must not be taken for a missing directory, which gives an empty
  // list.
  write_file(dir, "not a directory");
  auto r = store().list();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not read " + dir.string() + ": Not a directory (os error 20)");
}

TEST(IdentityStoreOpen, RefusesACloudSyncedFolderWithoutCreatingAnything) {
  TempDir tmp;
  // None of these directories exist, so the check works on the names in the path alone. The folder
  // is recognised with its suffix, and the message uses the bare service name.
  const fs::path config = tmp / "Dropbox (Team)" / "quillmere";
  auto s = IdentityStore::open(config);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "the identities directory " + (config / "identities").string() +
                                  " is inside a cloud-synced folder (Dropbox) — move <config_dir> out of Dropbox, or "
                                  "set QUILLMERE_CONFIG_DIR to a local path");
  EXPECT_EQ(s.error().class_name(), "synced_dir");
  // The check must come before any directory is made, or the refused store would leave a trace in
  // the synced folder.
  EXPECT_FALSE(fs::exists(tmp / "Dropbox (Team)"));
}

// ---- validation --------------------------------------------------------------------------------

TEST_F(StoreTest, OwnerRulesGiveTheFirstBrokenRule) {
  auto s = store();
  ASSERT_TRUE(s.create("alice", human("Alice")).has_value());
  // broken is used only as an owner at the end of the test; bot in turn is a valid agent, so as an
  // owner it fails on its kind alone.
  write_file(dir / "broken.toml", "kind = \"human\"\nx = 1\n");
  write_file(dir / "bot.toml", "kind = \"agent\"\nowner_identity_id = \"alice\"\n");

  struct Case {
    std::string id;
    Identity record;
    std::string text;  // empty: valid
  };
  // The order of the rules shows where several apply. helper is not in the store, so owning itself
  // must be checked before existence, and Bob is refused as an id before any lookup. An empty
  // owner counts as none: an error for an agent, fine for a human. An absent schema version is
  // accepted like version 1.
  const std::vector<Case> cases = {
      {"helper", agent("alice"), ""},
      {"helper", agent("helper"), R"(agent helper owner helper is invalid: agent cannot own itself)"},
      {"helper", agent("Bob"), R"(agent helper owner Bob is invalid: owner id is not a valid slug)"},
      {"helper", agent("ghost"), R"(agent helper owner ghost is invalid: owner identity does not exist)"},
      {"helper", agent("bot"), R"(agent helper owner bot is invalid: owner must be kind=human)"},
      {"helper", agent(""),
       "identity helper is kind=agent but owner_identity_id is missing — pass --owner <human_id> (agents must "
       "have "
       "a human owner)"},
      {"helper", [] { Identity i; i.kind = IdentityKind::agent; return i; }(),
       "identity helper is kind=agent but owner_identity_id is missing — pass --owner <human_id> (agents must "
       "have "
       "a human owner)"},
      {"carol", [] { auto i = human(); i.owner_identity_id = ""; return i; }(), ""},
      {"carol", [] { auto i = human(); i.owner_identity_id = "alice"; return i; }(),
       R"(identity carol is kind=human but owner_identity_id is set (alice) — only agents have an owner)"},
      {"carol", [] { auto i = human(); i.schema_version = 2; return i; }(),
       "identity file " + (dir / "carol.toml").string() +
           " declares schema_version 2, but this host understands version 1"},
      {"carol", [] { auto i = human(); i.schema_version = 1; return i; }(), ""},
  };
  for (const auto& c : cases) {
    // The id is passed separately, because the record and its file have no key for it.
    auto r = validate_identity(s, c.record, c.id);
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << c.id << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.text);
      // Saving refuses the same record and writes nothing.
      EXPECT_EQ(s.save(c.id, c.record).error().text(), c.text);
      // Valid rows are only validated and not saved, so no row leaves a file behind that could
      // spoil this check for a later one.
      EXPECT_FALSE(fs::exists(dir / (c.id + ".toml")));
    }
  }
  // An owner whose file is corrupt gives the owner's own error, unchanged.
  auto r = validate_identity(s, agent("broken"), "helper");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IdentityError::Kind::Corrupt);
  // The path is the owner's file, so the caller is pointed to the file that needs repair and not
  // to helper's.
  EXPECT_EQ(r.error().path, dir / "broken.toml");
}

TEST_F(StoreTest, AgentOfADeletedOwnerIsListedButNoLongerLoads) {
  auto s = store();
  ASSERT_TRUE(s.create("alice", human()).has_value());
  ASSERT_TRUE(s.create("bot", agent("alice")).has_value());
  // Removing a human neither fails because of its agents nor removes them.
  ASSERT_TRUE(s.remove("alice").has_value());
  EXPECT_EQ(s.list().value(), std::vector<std::string>{"bot"});
  // Loading validates again, so a file that was valid when written can be refused later because
  // another file has changed.
  auto r = s.load("bot");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), R"(agent bot owner alice is invalid: owner identity does not exist)");
  EXPECT_EQ(r.error().class_name(), "invalid_owner");
}

TEST_F(StoreTest, AgentsOwningEachOtherInACircleAreRefusedWithoutEndlessRecursion) {
  write_file(dir / "a.toml", "kind = \"agent\"\nowner_identity_id = \"b\"\n");
  write_file(dir / "b.toml", "kind = \"agent\"\nowner_identity_id = \"a\"\n");
  auto s = store();
  // For a the owner b is read and refused for its kind. Were b validated in full first, its owner
  // a would be looked up, then b again, without end.
  auto r = s.load("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), R"(agent a owner b is invalid: owner must be kind=human)");
}

TEST(IdentityValidation, OidcSubjectForm) {
  struct Case {
    std::string iss;
    std::string sub;
    std::string reason;  // empty: passes the form check
  };
  // The issuer is checked first, so a row with both parts empty reports `iss`. The scheme is
  // compared with case, and the host is the part up to the next slash: `idp example.com` holds a
  // space and so gives no host, while a space in the path is accepted.
  const std::vector<Case> cases = {
      {"https://login.example.com/tenant", "u1", ""},
      {"https://idp.example.com/a b", "u1", ""},  // a space after the host's slash is fine
      {"  https://idp.example.com  ", " u1 ", ""},  // trimmed for the form check
      {"", "u1", "iss is empty"},
      {" \u3000", "u1", "iss is empty"},
      {"https://a", "  ", "sub is empty"},
      {"", "", "iss is empty"},
      {"http://idp.example.com", "u1",
       R"(iss http://idp.example.com is not an https:// URL (http:// and bare hostnames are refused))"},
      {"HTTPS://idp.example.com", "u1",
       R"(iss HTTPS://idp.example.com is not an https:// URL (http:// and bare hostnames are refused))"},
      {"idp.example.com", "u1",
       R"(iss idp.example.com is not an https:// URL (http:// and bare hostnames are refused))"},
      {"https://", "u1", R"(iss https:// has no host after https://)"},
      {"https:///path", "u1", R"(iss https:///path has no host after https://)"},
      {"https://idp example.com/x", "u1", R"(iss https://idp example.com/x has no host after https://)"},
  };
  for (const auto& c : cases) {
    // Needs no store, as only the form of the two texts is judged. Spaces around them pass here
    // and are refused when the complete record is validated.
    auto r = validate_oidc_subject(c.iss, c.sub);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value()) << c.iss;
    } else {
      ASSERT_FALSE(r.has_value()) << c.iss;
      EXPECT_EQ(r.error().text(), "invalid OIDC subject: " + c.reason +
                                      " — iss must be a non-empty https:// URL; sub must be the non-empty IdP "
                                      "subject claim");
      EXPECT_EQ(r.error().class_name(), "invalid_oidc_subject");
    }
  }
}

TEST_F(StoreTest, RecordRulesForSubjectsAndRemotePin) {
  auto s = store();
  auto with_subjects = [](std::vector<OidcSubject> subjects) {
    auto i = human();
    i.oidc_subjects = std::move(subjects);
    return i;
  };
  // Sets the raw field directly, past the setter that trims, as reading a file would.
  auto with_pin = [](std::string pin) {
    auto i = human();
    i.remote_profile_id_raw = std::move(pin);
    return i;
  };
  const std::string ws = "invalid OIDC subject: iss/sub must not have leading or trailing whitespace — iss must be a "
                         "non-empty https:// URL; sub must be the non-empty IdP subject claim";
  struct Case {
    Identity record;
    std::string text;
  };
  // The pair alone decides about duplicates: different labels do not help, but u1 and U1 are
  // different subjects. Spaces are treated unlike in subjects: a pin is judged trimmed, and a
  // blank one counts as no pin.
  const std::vector<Case> cases = {
      {with_subjects({{" https://a.example", "u1", {}}}), ws},
      {with_subjects({{"https://a.example", "u1\n", {}}}), ws},
      {with_subjects({{"https://a.example", "u1", "x"}, {"https://a.example", "u1", "y"}}),
       R"(OIDC subject already linked: iss=https://a.example sub=u1 — each (iss, sub) pair may appear at most )"
       "once on an identity"},
      {with_subjects({{"https://a.example", "u1", {}}, {"https://a.example", "U1", {}}}), ""},
      {with_pin("   "), ""},
      {with_pin(" team-a "), ""},
      {with_pin("Team A"),
       "invalid remote_profile_id Team A: must match [a-z0-9][a-z0-9-]{0,31} (same rules as profile ids; lowercase "
       "letters, digits and hyphens)"},
  };
  for (const auto& c : cases) {
    auto r = validate_identity(s, c.record, "alice");
    if (c.text.empty())
      EXPECT_TRUE(r.has_value()) << r.error().text();
    else
      EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), c.text);
  }
}

// ---- record operations and lookups ------------------------------------------------------------

TEST(IdentityRecord, AddRemoveSubjectsAndPin) {
  Identity i;
  ASSERT_TRUE(i.add_oidc_subject({"https://a.example", "u1", "work"}).has_value());
  // The label is no part of the comparison, so a new label does not make a new subject.
  EXPECT_EQ(i.add_oidc_subject({"https://a.example", "u1", "other label"}).error().kind,
            IdentityError::Kind::DuplicateOidcSubject);
  EXPECT_EQ(i.add_oidc_subject({"http://a.example", "u2", {}}).error().kind, IdentityError::Kind::InvalidOidcSubject);
  ASSERT_TRUE(i.add_oidc_subject({"https://b.example", "u2", {}}).has_value());
  // Both refused calls in between must have left the list alone, so only the two accepted subjects
  // are in it.
  ASSERT_EQ(i.oidc_subjects.size(), 2u);

  // Both arguments are trimmed before the search, and the message shows the trimmed forms.
  auto missing = i.remove_oidc_subject(" https://b.example ", " nobody ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "no OIDC subject iss=https://b.example sub=nobody on this identity — list with `" +
                quillmere::host::program_command("identity oidc list <id>") + "`");
  ASSERT_TRUE(i.remove_oidc_subject("  https://a.example\t", "u1").has_value());
  ASSERT_EQ(i.oidc_subjects.size(), 1u);
  EXPECT_EQ(i.oidc_subjects[0].sub, "u2");

  // The setter stores the trimmed id, so the raw field and the accessor agree afterwards, which
  // need not hold for a record read from a file.
  ASSERT_TRUE(set_remote_profile(i, " team-a ").has_value());
  EXPECT_EQ(i.remote_profile_id_raw, "team-a");
  EXPECT_EQ(i.remote_profile_id(), "team-a");
  // The id is checked before the field is touched, so a refused value leaves the earlier pin in
  // place.
  auto bad = set_remote_profile(i, "Team A");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().class_name(), "invalid_remote_profile_id");
  EXPECT_EQ(i.remote_profile_id(), "team-a");  // unchanged
  // A blank text clears the pin just as an absent value does, and is not refused as an invalid id.
  ASSERT_TRUE(set_remote_profile(i, "  ").has_value());
  EXPECT_FALSE(i.remote_profile_id_raw.has_value());
  ASSERT_TRUE(set_remote_profile(i, "x").has_value());
  ASSERT_TRUE(set_remote_profile(i, std::nullopt).has_value());
  EXPECT_FALSE(i.remote_profile_id_raw.has_value());
}

TEST_F(StoreTest, FindAndLinkOidcSubjects) {
  auto s = store();
  auto bob = human();
  bob.oidc_subjects = {{"https://idp.example", "u1", {}}};
  ASSERT_TRUE(s.create("bob", bob).has_value());
  ASSERT_TRUE(s.create("alice", human()).has_value());
  write_file(dir / "eve.toml", "kind = \"human\"\nx = 1\n[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = \"e1\"\n");

  // The arguments are trimmed, so ` u1` finds the subject stored as `u1`. A blank issuer is simply
  // no match and not an error.
  EXPECT_EQ(s.find_by_oidc_subject("https://idp.example", " u1").value(), "bob");
  EXPECT_EQ(s.find_by_oidc_subject("https://idp.example", "e1").value(), std::nullopt);  // corrupt: skipped
  EXPECT_EQ(s.find_by_oidc_subject(" ", "u1").value(), std::nullopt);

  // The claim check uses the same trimmed lookup and so finds bob, but the message repeats the
  // subject as it was given, with its space.
  auto claimed = s.link_oidc_subject("alice", {"https://idp.example", " u1", {}});
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().text(),
            R"(OIDC subject iss=https://idp.example sub= u1 is already linked to identity bob: each (iss, sub) )"
            "pair may be bound to at most one identity install-wide (remove it there first, or pick another sub)");
  EXPECT_EQ(claimed.error().class_name(), "oidc_subject_claimed");
  // bob holds the pair himself, so this is a duplicate on one identity and not a claim by another,
  // although the lookup finds an owner in both cases.
  EXPECT_EQ(s.link_oidc_subject("bob", {"https://idp.example", "u1", {}}).error().kind,
            IdentityError::Kind::DuplicateOidcSubject);
  // Surrounding spaces pass the lookup and the add but not the save's validation.
  EXPECT_EQ(s.link_oidc_subject("alice", {"https://idp.example", " u9", {}}).error().message,
            "iss/sub must not have leading or trailing whitespace");

  ASSERT_TRUE(s.link_oidc_subject("alice", {"https://idp.example", "e1", "laptop"}).has_value());
  // Linking saves the record as well, so the subject, with its label, is there when the identity
  // is loaded again.
  EXPECT_EQ(s.load("alice")->oidc_subjects, (std::vector<OidcSubject>{{"https://idp.example", "e1", "laptop"}}));
}

TEST(IdentityReadinessTest, NameAndEmailRules) {
  struct Case {
    IdentityKind kind;
    std::optional<std::string> name;
    std::string email;
    std::vector<std::string> missing;
    bool ready;
  };
  // A name needs two bytes and an address five, both counted after trimming: ` ab@c ` comes to
  // four and fails, `abcd@` has five and passes. An address with a space inside fails too. Agents
  // need a name but no address. Missing fields are listed with the name first.
  const std::vector<Case> cases = {
      {IdentityKind::human, "A", "a@b.c", {"display_name"}, false},
      {IdentityKind::human, "\u00e9", "a@b.c", {}, true},  // one character, two bytes
      {IdentityKind::human, std::nullopt, "", {"display_name", "primary_email"}, false},
      {IdentityKind::human, "  Al  ", " ab@c ", {"primary_email"}, false},  // four bytes once trimmed
      {IdentityKind::human, "Al", "a @b.c", {"primary_email"}, false},
      {IdentityKind::human, "Al", "abcd@", {}, true},  // where the @ stands does not matter
      {IdentityKind::agent, "Bot", "", {}, true},
      {IdentityKind::agent, "B", "", {"display_name"}, false},
  };
  for (const auto& c : cases) {
    Identity i;
    i.kind = c.kind;
    i.display_name = c.name;
    i.person.primary_email = c.email;
    auto r = readiness(i);
    EXPECT_EQ(r.missing, c.missing) << c.email;
    EXPECT_EQ(r.ready, c.ready) << c.email;
    // None of these records has a PSA link, and some are ready all the same, so the link is
    // reported but does not count towards readiness.
    EXPECT_FALSE(r.psa_member_ok);
  }
  Identity linked;
  // A link with default values is enough; its presence is tested, not its content.
  linked.psa_member = PsaMemberLink{};
  EXPECT_TRUE(readiness(linked).psa_member_ok);
}

TEST(IdentityDateStamp, TodayIsAnIsoDate) {
  const std::string today = utc_today();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
  // Dates of this form sort as text in the order of time, so a string comparison will do. A lower
  // bound is used because the exact day depends on the clock.
  EXPECT_GE(today, std::string("2024-01-01"));
}

// ---- error texts not reached above ----------------------------------------------------------------

TEST(IdentityErrorText, RemotePinRefusalsAndIoErrors) {
  struct Case {
    IdentityError error;
    std::string text;
    std::string cls;
  };
  // The errors are built directly, so neither files nor a store are needed. The class is coarser
  // than the kind: a failed write and a failed serialisation both give `io_error`, as read errors
  // do above, so callers that must tell them apart need the kind.
  const std::vector<Case> cases = {
      {IdentityError::remote_profile_not_found("p1"),
       "remote profile p1 does not exist — create an instance with `" +
           quillmere::host::program_command("profile fork") + "` (or `" +
           quillmere::host::program_command("profile create") + "`) first, then pin it",
       "remote_profile_not_found"},
      {IdentityError::remote_profile_is_template("t1"),
       "remote profile t1 is a template — only instance profiles can be gateway-routable remote pins (refuse "
       "templates)",
       "remote_profile_is_template"},
      {IdentityError::remote_profile_not_instance("p1", "unset"),
       "remote profile p1 is not an instance (kind=unset) — only instance profiles may be set as remote_profile_id",
       "remote_profile_not_instance"},
      {IdentityError::remote_profile_identity_mismatch("p1", "bob", "alice"),
       "remote profile p1 belongs to identity bob, not alice — pin only a child instance of this identity",
       "remote_profile_identity_mismatch"},
      {IdentityError::write("/x/y.toml", "No space left on device (os error 28)"),
       "could not write /x/y.toml: No space left on device (os error 28)", "io_error"},
      {IdentityError::serialize("boom"), "could not serialize identity: boom", "io_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.class_name(), c.cls);
  }
}
