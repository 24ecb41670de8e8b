// The prompt listing and the rendering of one prompt, as the bound profile
// may see them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/host/context/fixture.hpp"

namespace {

namespace json = boost::json;
namespace ctx = quillmere::host::context;
namespace store = quillmere::host::plugins::store;

// Only the name is set; visibility in these tests turns on the name being in the profile's
// allowlist.
store::ManifestTool listing_tool(std::string name) {
  store::ManifestTool t;
  t.name = std::move(name);
  return t;
}

// Builds a manifest prompt in which each string of `steps` becomes one step. `requires_` names the
// tools that must be visible for the prompt to be listed; left empty, the prompt depends on none.
store::ManifestPrompt prompt(std::string name, std::vector<store::ManifestPromptArgument> args,
                             std::vector<std::string> steps, std::vector<std::string> requires_ = {}) {
  store::ManifestPrompt p;
  p.name = std::move(name);
  p.arguments = std::move(args);
  for (auto& s : steps) p.steps.push_back({std::move(s)});
  p.requires_.tools = std::move(requires_);
  return p;
}

class PromptListing : public ::testing::Test {
 protected:
  quillmere::test::ContextFixture fx;
  std::shared_ptr<ctx::HostContext> context;

  // Registers one plugin whose prompts cover the cases below. `purge` needs `delete_all`, which
  // the profile leaves out, while the prompts without required tools stay visible.
  void SetUp() override {
    auto profile = quillmere::test::ContextFixture::default_profile();
    profile.tools = {"search", "lookup"};  // `delete_all` is outside the allowlist
    context = fx.make(profile);
    store::Manifest m;
    m.id = "acme";
    m.tools = {listing_tool("search"), listing_tool("lookup"), listing_tool("delete_all")};
    // `id` is required and `user` optional. `{unknown}` matches no declared argument, so it has to
    // come through rendering unchanged.
    auto triage = prompt("triage", {{"id", "ticket id", true}, {"user", "", false}},
                         {"Look up ticket {id} for {user}.", "Then search {id} again; {unknown} stays."},
                         {"search", "lookup"});
    triage.title = "Triage";
    triage.description = "Triage one ticket";
    m.prompts = {triage, prompt("purge", {}, {"Delete everything"}, {"search", "delete_all"}),
                 prompt("plain", {}, {"No {placeholders} here"}),
                 prompt("pair", {{"a", "", true}, {"b", "", false}}, {"<{a}|{b}>", "{{a}} {a"}),
                 prompt("twice", {{"a", "", true}}, {"{a}", "{a}"}),
                 prompt("braced", {{"a", "", false}, {"a}b", "", false}, {"{x", "", false}},
                        {"<{a}b}|{a}|{{x}|{x}>"})};
    // Without a registered manifest each test would fail for the wrong reason, so a refusal stops
    // here with its text.
    auto r = context->register_plugin_tools("acme", m);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(PromptListing, ListsOnlyPromptsWhoseToolsAreVisible) {
  // Prompts come back sorted by name, not in manifest order: `triage` was declared first but is
  // listed fourth. Empty descriptions, missing titles and empty argument lists are left out of the
  // record. Comparing values ignores the key order inside objects but not the order of arrays.
  EXPECT_EQ(json::value(ctx::list_prompts(*context)), json::parse(R"([
    {"arguments":[{"name":"a","required":false},{"name":"a}b","required":false},{"name":"{x","required":false}],
     "name":"braced"},
    {"arguments":[{"name":"a","required":true},{"name":"b","required":false}],"name":"pair"},
    {"name":"plain"},
    {"arguments":[{"description":"ticket id","name":"id","required":true},{"name":"user","required":false}],
     "description":"Triage one ticket","name":"triage","title":"Triage"},
    {"arguments":[{"name":"a","required":true}],"name":"twice"}])"));
  // One hidden tool is enough: `search` is visible, `delete_all` is not. The error is NotFound, so
  // the reply does not reveal that the prompt exists.
  auto hidden = ctx::get_prompt(*context, "purge", std::nullopt);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind, ctx::PromptError::Kind::NotFound);
  EXPECT_FALSE(ctx::get_prompt(*context, "Triage", std::nullopt));  // exact names only
}

TEST_F(PromptListing, RendersArgumentsIntoTheSteps) {
  // The number 42 is filled in as its JSON text, a string without its quotes. The undeclared
  // `extra` is ignored, and the two steps become one user message with a blank line between them.
  auto r = ctx::get_prompt(*context, "triage", json::object{{"id", 42}, {"user", "Ana"}, {"extra", "ignored"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::value(*r), json::parse(R"({"description":"Triage one ticket","messages":[{"content":
    {"text":"Look up ticket 42 for Ana.\n\nThen search 42 again; {unknown} stays.","type":"text"},"role":"user"}]})"));

  // An optional argument not given leaves nothing; a non-string value is its compact JSON.
  r = ctx::get_prompt(*context, "triage", json::object{{"id", json::object{{"b", 1}, {"a", nullptr}}}});
  ASSERT_TRUE(r);
  // The object's keys are written sorted, a before b although b was given first. `user` was not
  // given, so its place is empty and the text reads "for .".
  EXPECT_EQ(r->at("messages").at(0).at("content").at("text"),
            "Look up ticket {\"a\":null,\"b\":1} for .\n\nThen search {\"a\":null,\"b\":1} again; {unknown} stays.");

  // No arguments at all, a null `id`, and other arguments without `id` all count as missing. A
  // null therefore does not satisfy a required argument.
  for (const auto& args : {std::optional<json::object>(), std::optional<json::object>(json::object{{"id", nullptr}}),
                           std::optional<json::object>(json::object{{"user", "x"}})}) {
    auto missing = ctx::get_prompt(*context, "triage", args);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ctx::PromptError::Kind::MissingArgument);
    EXPECT_EQ(missing.error().argument, "id");
  }

  auto plain = ctx::get_prompt(*context, "plain", std::nullopt);
  ASSERT_TRUE(plain);
  // A prompt without a description gives a result without that key, not one with an empty string.
  EXPECT_FALSE(plain->contains("description"));
  EXPECT_EQ(plain->at("messages").at(0).at("content").at("text"), "No {placeholders} here");
}

// Arguments go into the template in one pass: a value that names an argument
// (itself included) is sent as it is, never filled in, and a text that would
// pass the bound is refused rather than built.
TEST_F(PromptListing, SubstitutesIntoTheTemplateOnlyAndBoundsTheText) {
  // `twice` renders two copies of n bytes and a two-byte separator, 2n + 2 in all. With n = (max -
  // 2) / 2 that is at most `max`; one byte more in the argument gives 2n + 4, which is past it
  // whether `max` is odd or even.
  const std::size_t max = ctx::kPromptTextMax;
  struct Case {
    const char* name;
    const char* prompt;
    json::object args;
    std::optional<std::string> text;  // nothing: refused as too large
  };
  // In `braced`, `{a}b}` could be read as `{a}` followed by b}, but the longer name `a}b` wins and
  // gives AB. `{{x}` is the argument named `{x`, while `{x}` names nothing and stays. In `pair`,
  // the unclosed `{a` at the end stays too. The last case renders 2 * 200,002 + 2 = 400,006 bytes
  // and expects text, so the bound must not be lower than that.
  const std::vector<Case> cases = {
      {"value names another argument", "pair", {{"a", "x{b}y"}, {"b", "INJECTED"}}, "<x{b}y|INJECTED>\n\n{x{b}y} {a"},
      {"value names itself", "pair", {{"a", "{a}{a}"}}, "<{a}{a}|>\n\n{{a}{a}} {a"},
      {"value completes a brace of the template", "pair", {{"a", "}"}, {"b", "{a"}}, "<}|{a>\n\n{}} {a"},
      {"at the bound", "twice", {{"a", std::string((max - 2) / 2, 'x')}}, std::string((max - 2) / 2, 'x') + "\n\n" + std::string((max - 2) / 2, 'x')},
      {"one byte past the bound", "twice", {{"a", std::string((max - 2) / 2 + 1, 'x')}}, std::nullopt},
      {"a value alone past the bound", "pair", {{"a", std::string(max + 1, 'x')}}, std::nullopt},
      {"names holding braces, the longest spelled out wins", "braced", {{"a", "A"}, {"a}b", "AB"}, {"{x", "X"}}, "<AB|A|X|{x}>"},
      {"a braced name's value naming another", "braced", {{"a", "{a}b}"}, {"a}b", "{a}"}}, "<{a}|{a}b}||{x}>"},
      {"many copies of a nested name", "twice", {{"a", std::string(200000, '{') + "a}"}}, std::string(200000, '{') + "a}\n\n" + std::string(200000, '{') + "a}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ctx::get_prompt(*context, c.prompt, c.args);
    // A refusal has no text to compare, so the loop moves on before `r` is read as a value.
    if (!c.text) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ctx::PromptError::Kind::TooLarge);
      continue;
    }
    ASSERT_TRUE(r);
    // Refers into `r`, which must outlive the comparison.
    const auto& text = r->at("messages").at(0).at("content").at("text").as_string();
    EXPECT_EQ(std::string_view(text), *c.text);
  }
}

}  // namespace
