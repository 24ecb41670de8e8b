// Skills: the quick-start hint document and its admission checks, the skill
// hash manifest and the drift check over fixture trees.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "host/context/skills.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace sk = quillmere::host::context::skills;
namespace fs = std::filesystem;

// Takes the skills module from short strings up to whole directory trees. The first tests feed
// text to the two admission checks, one for recipe-like text and one for tool-like identifiers
// absent from a list. The next ones parse hint and manifest documents, and the shipped hints are
// then put through both checks and matched to the shipped manifest. The last tests build trees in
// a temporary directory, hash them and compare the digests with a manifest. Tests share no state,
// only two helpers that write a fixture file and fetch a reference digest.
TEST(Skills, RecipesAreRecognised) {
  // The word step counts when a number follows, in either case and with or without white space,
  // but not as the tail of a longer word. A lone list marker counts only as the first thing in the
  // text; further in, two are needed. So `Collect 1) items` is false, `see 1.\tthen 22)\nend` is
  // true, and `_1. x 2. y` is false because the underscore leaves a single marker.
  const std::pair<const char*, bool> cases[] = {
      {"Open a ticket for the caller", false},
      {"", false},
      {"Do this in step 2 of the flow", true},
      {"Two steps: collect and file", false},
      {"(step 1) open", true},
      {"then STEP\t3", true},
      {"step2 first", true},
      {"footstep 1 is not a step number", false},
      {"the last word is step", false},
      {"1. collect 2. file", true},
      {"Collect 2.5 hours", false},
      {"Collect 1) items", false},
      {"  \n 2) close it", true},     // a marker at the first non-white byte
      {"\v2) close it", false},       // vertical tab is not one of the five
      {"a1. b2. are not markers", false},
      {"_1. x 2. y", false},          // preceded by an underscore: not a marker
      {"see 1.\tthen 22)\nend", true},
      {"ends with 1.", false},        // no white space after the point
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sk::scan_skill_text(text), want) << text;
}

TEST(Skills, UnlistedIdentifiers) {
  const std::vector<std::string> tools{"psa_ticket_get", "ticket_lookup"};
  // An identifier here is a run of lower-case letters, digits and single inner underscores that
  // starts with a letter. `x_y` is flagged although it resembles no tool, so the shape alone
  // decides what must be listed.
  const std::pair<const char*, bool> cases[] = {
      {"Look up a ticket with psa_ticket_get", false},
      {"Then call psa_ticket_close", true},
      {"Use ticket_lookup first", false},
      {"Use Ticket_Lookup first", false},       // upper case splits it into words that do not qualify
      {"ticket psa_ a__b 9_x _x_y", false},    // trailing, doubled or leading underscore, leading digit
      {"caf\u00e9_menu is fine", false},       // "menu" alone; the non-ASCII letter separates
      {"x_y", true},
      {"nothing here", false},
  };
  for (const auto& [job, want] : cases) EXPECT_EQ(sk::mentions_unlisted_identifier(job, tools), want) << job;
}

TEST(Skills, UnlistedIdentifierEdges) {
  using Tools = std::vector<std::string>;
  const Tools docs{"search_docs"};
  struct Case {
    const char* job;
    // Each row brings its own list because several verdicts turn on it. `search_docs` is unlisted
    // against `Search_Docs` and against a name with a leading space, so names are compared
    // exactly, with no case folding or trimming.
    Tools tools;
    bool want;
  };
  // A listed name does not end the scan: `search_docs, then read_file` is true because of its
  // second identifier. Digits may follow the first letter, so `tool_v2` and `a_1` need listing,
  // while `2fa_code` does not qualify at all.
  const Case cases[] = {
      {"", {}, false},
      {"no underscore anywhere", {}, false},
      {"ONLY_UPPER_CASE 12_34", {}, false},
      {"use search_docs", {}, true},  // an empty list admits nothing
      {"search_docs, then search_docs again", docs, false},
      {"search_docs, then read_file", docs, true},
      {"read_file first; search_docs", docs, true},
      {"my__tool is odd", {}, false},  // two underscores in a row: no part of it is looked at
      {"my__tool_x tool__", {}, false},
      {"my_tool_ 2fa_code weather2", {}, false},
      {"_private_name", {}, false},
      {"My_Tool MY_TOOL", {}, false},
      {"caf\u00e9_menu", {}, false},  // runs "caf" and "_menu"
      {"na\u00efve_bayes", {}, true},  // its tail "ve_bayes" is an identifier
      {"search_docs() and config_file.toml", Tools{"search_docs"}, true},
      {"search_docs() and config_file.toml", Tools{"search_docs", "config_file"}, false},
      {"search-docs", {}, false},
      {"search_docs", Tools{"Search_Docs"}, true},
      {"search_docs", Tools{" search_docs"}, true},
      {"tool_v2 v2_tool a_1", Tools{"tool_v2", "v2_tool", "a_1"}, false},
      {"a_1", {}, true},  // the shortest identifier
      {"ends with a_b", Tools{"x_y"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sk::mentions_unlisted_identifier(c.job, c.tools), c.want) << c.job;
}

TEST(Skills, HintDocumentsAreReadStrictly) {
  // Used again as the good hint in front of a bad one, so it has to stay admissible itself.
  const std::string hint = R"({"skill":"a/b","job":"Do the thing","tools":["t_one","t_two"]})";
  // `_comment` may be null here, while a number in its place is refused below as a wrong type.
  auto ok = sk::parse_hints(R"({"_comment":null,"hints":[)" + hint + "]}");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  ASSERT_EQ(ok->hints.size(), 1u);
  EXPECT_EQ(ok->hints[0], (sk::QuickStartHint{"a/b", "Do the thing", {"t_one", "t_two"}}));
  EXPECT_TRUE(sk::parse_hints(R"({"hints":[]})")->hints.empty());
  // Strings are kept exactly as written; trimming only serves the emptiness test.
  EXPECT_EQ(sk::parse_hints(R"({"hints":[{"skill":" s ","job":" j ","tools":[" t "]}]})")->hints[0],
            (sk::QuickStartHint{" s ", " j ", {" t "}}));

  // In these raw strings `\n`, `\r` and `\t` are JSON escapes, so the rules see the real control
  // characters after parsing. `one line\n` is refused because even a trailing line break breaks
  // the one-line rule, and `t`, `u`, `t` shows that duplicates need not be neighbours.
  const std::pair<std::string, std::string> refused[] = {
      {R"({})", "missing field `hints`"},
      {R"({"hints":[],"extra":1})", "unknown field `extra`"},
      {R"({"_comment":5,"hints":[]})", "invalid type"},
      {R"({"hints":[]} x)", "trailing characters"},
      {R"({"hints":[{"skill":"   ","job":"j","tools":["t"]}]})", "skill must be a non-empty string"},
      {R"({"hints":[{"skill":"s","job":" \t","tools":["t"]}]})", "job must be a non-empty string"},
      {R"({"hints":[{"skill":"s","job":"one line\n","tools":["t"]}]})", "job must be exactly one line"},
      {R"({"hints":[{"skill":"s","job":"a\rb","tools":["t"]}]})", "job must be exactly one line"},
      {R"({"hints":[{"skill":"s","job":"j","tools":[]}]})", "tools must be a non-empty list"},
      {R"({"hints":[{"skill":"s","job":"j","tools":["t"," "]}]})", "tools entries must be non-empty strings"},
      {R"({"hints":[{"skill":"s","job":"j","tools":["t","u","t"]}]})", "tools must not contain duplicates"},
      {R"({"hints":[{"skill":"s","job":"j"}]})", "missing field `tools`"},
      {R"({"hints":[{"skill":"s","job":"j","tools":["t"],"why":1}]})", "unknown field `why`"},
      {R"({"hints":[{"skill":"s","job":"j","tools":"t"}]})", "invalid type"},
      // One bad hint voids the document, whatever comes before it.
      {R"({"hints":[)" + hint + R"(,{"skill":"","job":"j","tools":["t"]}]})", "skill must be a non-empty string"},
  };
  for (const auto& [text, want] : refused) {
    auto r = sk::parse_hints(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().text().find(want), std::string::npos) << text << " -> " << r.error().text();
    // A position is required for broken rules such as an empty tool list too, not just for syntax
    // errors.
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
}

TEST(Skills, HintListParsesOnceAcrossThreads) {
  const std::string good = R"({"hints":[{"skill":"s","job":"j","tools":["t"]}]})";
  sk::HintList list(good);
  // Sized before the threads start, so each one writes to its own element and no element moves
  // while a thread holds a reference to it.
  std::vector<const std::vector<sk::QuickStartHint>*> seen(8);
  {
    // The `jthread`s join when this scope ends, so the slots can be read afterwards without a
    // race.
    std::vector<std::jthread> threads;
    // The address is stored rather than a copy, so the comparison below proves that the callers
    // share one vector and not merely equal contents.
    for (auto& slot : seen) threads.emplace_back([&list, &slot] { slot = &list.get(); });
  }
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 1u);
  EXPECT_EQ(list.parses(), 1u);

  // A broken document serves no hints, and is not parsed again.
  sk::HintList broken(R"({"hints":[{"skill":"s","job":"j","tools":["t","t"]}]})");
  // `get` hands back a plain list with no error beside it, so the refused duplicate tool shows up
  // only as emptiness.
  EXPECT_TRUE(broken.get().empty());
  EXPECT_TRUE(broken.get().empty());
  EXPECT_EQ(broken.parses(), 1u);
}

// Each shipped skill yields one hint that passes the admission checks.
TEST(Skills, ShippedHintsAreAdmitted) {
  const auto manifest = sk::parse_skill_manifest(sk::embedded_skill_manifest());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  const auto& hints = sk::quick_start_hints();
  // Adding or removing a shipped skill without doing the same to its hint breaks this equality.
  ASSERT_EQ(hints.size(), manifest->size());
  for (const auto& h : hints) {
    // Manifest keys are relative paths with the extension, whereas a hint names its skill without
    // it.
    EXPECT_TRUE(manifest->contains(h.skill + ".md")) << h.skill;
    // Stricter than the parser, which accepts a hint with a single tool.
    EXPECT_GE(h.tools.size(), 2u) << h.skill;
    EXPECT_FALSE(sk::scan_skill_text(h.job)) << h.job;
    // The list is the hint's own, so a tool renamed in the job line but not in `tools` fails here.
    EXPECT_FALSE(sk::mentions_unlisted_identifier(h.job, h.tools)) << h.job;
  }
}

TEST(Skills, ManifestReading) {
  // Looser than the hint reader: the unrelated member `more` is ignored instead of refused.
  // Digests are taken as plain text, so `ff` passes although a SHA-256 digest has 64 hex digits.
  auto ok = sk::parse_skill_manifest(R"({"_comment":"x","files":{"b/c.md":"00","a/b.md":"ff"},"more":[1]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (sk::SkillDigests{{"a/b.md", "ff"}, {"b/c.md", "00"}}));
  for (const char* bad : {R"({})", R"({"files":[]})", R"({"files":{"a.md":1}})", R"({"files":{}} {})", R"([1])"}) {
    EXPECT_FALSE(sk::parse_skill_manifest(bad).has_value()) << bad;
  }
  // The stray comma is on the second line of the text, so the error must count lines. The column
  // number is left open.
  EXPECT_NE(sk::parse_skill_manifest("{\n  \"files\": {,}\n}").error().find(" at line 2 column "),
            std::string::npos);
  const sk::SkillIntegrityError unparsable{sk::SkillIntegrityError::Kind::ManifestUnparsable, "boom"};
  EXPECT_EQ(unparsable.text(),
            "embedded skill hash manifest could not be parsed: boom");
}

// ---- drift -------------------------------------------------------------------------------------

void skills_write(const fs::path& p, std::string_view bytes) {
  // An `ofstream` does not create directories, so without this a nested fixture would silently not
  // be written.
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // caller hashes it.
  std::ofstream(p, std::ios::binary) << bytes;
}

// The digests of `sha256sum`, the reference the walk is checked against.
std::string sha256sum(const fs::path& p) {
  // The quotes keep a path with spaces in one piece for the shell; the path must not contain a
  // single quote.
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  // Room for 64 hex digits and a terminator. The file name that follows the digest in the output
  // is not read.
  char buf[65] = {};
  // If the command cannot be started, `n` is 0 and the result is an empty string, which makes the
  // caller's comparison fail.
  const std::size_t n = f ? fread(buf, 1, 64, f) : 0;
  if (f) pclose(f);
  return std::string(buf, n);
}

TEST(Skills, InstalledSkillsAreWalkedByTheRules) {
  quillmere::test::TempDir tmp;
  const fs::path root = tmp.path() / "skills";
  // Each fixture isolates one rule: a README is skipped at the top but not below it, the extension
  // must be exactly `.md` with a name before it, and files under `generated` and `schema` are left
  // out.
  skills_write(root / "tickets/triage.md", "# triage\n");
  skills_write(root / "tickets/README.md", "nested read-me counts\n");
  skills_write(root / "README.md", "top read-me does not\n");
  skills_write(root / "notes.MD", "upper-case extension\n");
  skills_write(root / ".md", "no name\n");
  skills_write(root / "guide.markdown", "other extension\n");
  skills_write(root / "generated/guide.md", "generated\n");
  skills_write(root / "deep/schema/guide.md", "schema\n");
  // Also reachable through the file link and the directory link made next. Just the real path may
  // appear in the result, which shows that links inside the root are not followed.
  skills_write(root / "outside/real.md", "target of a link\n");
  fs::create_symlink(root / "outside/real.md", root / "extra.md");
  fs::create_symlink(root / "outside", root / "linked_dir");
  fs::create_directories(root / "empty");

  auto got = sk::hash_installed_skills(root);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *got) keys.push_back(k);
  // The comparison fixes order as well as content: `tickets/README.md` comes before
  // `tickets/triage.md` because upper-case letters sort first.
  EXPECT_EQ(keys, (std::vector<std::string>{"outside/real.md", "tickets/README.md", "tickets/triage.md"}));
  for (const auto& [k, v] : *got) EXPECT_EQ(v, sha256sum(root / k)) << k;

  // A root that is itself a link to a directory is followed.
  fs::create_symlink(root, tmp.path() / "link_root");
  // Keys are relative to the root that was passed in, so going through the link gives the very
  // same map.
  EXPECT_EQ(sk::hash_installed_skills(tmp.path() / "link_root").value(), *got);
  // A root that cannot be queried has no files.
  EXPECT_TRUE(sk::hash_installed_skills(tmp.path() / "absent").value().empty());

  // A scanned file under a name that is not UTF-8 ends the walk.
  skills_write(root / "bad\xff/x.md", "x");
  // Kept at the end of the test, since any walk of this root fails once that directory exists.
  auto bad = sk::hash_installed_skills(root);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("skill path is not valid UTF-8: "), std::string::npos) << bad.error().text();
  EXPECT_EQ(bad.error().class_name(), "io_error");
}

TEST(Skills, DriftAgainstTheShippedManifest) {
  const auto manifest = sk::parse_skill_manifest(sk::embedded_skill_manifest());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_FALSE(manifest->empty());
  quillmere::test::TempDir tmp;
  const fs::path root = tmp.path() / "skills";
  // Works on a copy because the test goes on to change and delete files.
  fs::copy(fs::path(QUILLMERE_SOURCE_DIR) / "skills", root, fs::copy_options::recursive);

  auto clean = sk::check_skill_drift(*manifest, root);
  ASSERT_TRUE(clean.has_value()) << clean.error().text();
  // The three counts are printed run together: `012` means none modified, one missing and two
  // unknown.
  EXPECT_TRUE(clean->clean()) << clean->modified.size() << clean->missing.size() << clean->unknown.size();

  // Needs two entries in the manifest: the first file is altered and the second deleted, so each
  // lands in a different list.
  auto it = manifest->begin();
  const std::string changed = it->first;
  const std::string deleted = (++it)->first;
  {
    // Opening for both input and output keeps the old contents, so one byte changes and the length
    // does not. The scope closes the stream, which puts the change on disk before the next check.
    std::fstream f(root / changed, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.get(c);
    // Reading moved the position on by one, and a file stream needs a seek between a read and a
    // write anyway.
    f.seekp(0);
    // Flipping the lowest bit is sure to give a different byte: `#` (0x23) would become 0x22.
    f.put(static_cast<char>(c ^ 1));
  }
  fs::remove(root / deleted);
  skills_write(root / "new.md", "# new\n");
  auto drift = sk::check_skill_drift(*manifest, root);
  ASSERT_TRUE(drift.has_value());
  EXPECT_EQ(drift->modified, std::vector<std::string>{changed});
  EXPECT_EQ(drift->missing, std::vector<std::string>{deleted});
  EXPECT_EQ(drift->unknown, std::vector<std::string>{"new.md"});

  // Digests compare as text: an upper-case manifest reports every present file.
  sk::SkillDigests upper = *manifest;
  for (auto& [k, v] : upper)
    for (auto& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The deleted file counts as missing, not modified, hence one less than the manifest. This
  // relies on each digest holding at least one letter, as upper case leaves digits unchanged.
  EXPECT_EQ(sk::check_skill_drift(upper, root)->modified.size(), manifest->size() - 1);
}

}  // namespace
