/*
 * Tests how the registry of error classes is built from a document and how names are checked
 * against it. `build_set` turns a document into a set and reports failure through two output
 * arguments; `registry()` must equal the set built from the embedded document. `sanitize` and
 * `is_known` then have to agree on which names are listed.
 */
#include "host/error_classes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillmere::host::error_classes {
namespace {

TEST(ErrorClasses, EmbeddedDocumentBuildsTheKnownSet) {
  // Both outputs start with wrong values, so the test shows that a successful build resets them.
  bool failed = true;
  std::string error = "stale";
  const auto set = build_set(embedded_document(), failed, error);
  EXPECT_FALSE(failed);
  EXPECT_EQ(error, "");
  EXPECT_EQ(registry(), set);

  for (const std::string_view table :
       {"plugin-psa", "plugin-cpq", "plugin-rmm", "plugin-x360", "plugin-sentinelone",
        "plugin-screenconnect", "plugin-quorrel", "plugin-auvik", "plugin-unifi",
        "host-approval", "host-boundary", "host-dispatch", "host-effect-plan", "host-registry",
        "host-calc", "host-hazard-latch", "host-profile", "host-profile-tools",
        "host-tunnel-dispatch", "host-tunnel-oidc", "host-install-guard", "host-settings",
        "host-identity", "host-profile-cli", "host-keychain", "host-local-token"}) {
    // The newlines on both sides demand a whole header line, so `[host-profile-cli]` cannot pass
    // for `[host-profile]`.
    EXPECT_NE(embedded_document().find("\n[" + std::string(table) + "]\n"), std::string_view::npos)
        << table;
  }
  for (const auto& cls : set) {
    EXPECT_LE(cls.size(), 64u) << cls;
    EXPECT_EQ(cls.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos)
        << cls;
  }
}

TEST(ErrorClasses, Sanitize) {
  // 1 + 63 = 64 characters, within the length bound, yet unlisted and therefore still replaced.
  const std::string listed64 = "x" + std::string(63, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plugin_timeout", "plugin_timeout"},
      {"PLUGIN_TIMEOUT", "plugin_unknown_class"},
      {"Plugin_timeout", "plugin_unknown_class"},
      {"", "plugin_unknown_class"},
      {"param_invalid", "param_invalid"},  // listed by every plugin
      {"install_refused_system_account", "install_refused_system_account"},
      {"unknown_key", "unknown_key"},
      {"quillmere_status", "plugin_unknown_class"},  // a built-in tool name, not a class
      {"actions", "plugin_unknown_class"},
      {"classes", "plugin_unknown_class"},
      {"plugin_timeout ", "plugin_unknown_class"},
      {std::string(65, 'a'), "plugin_unknown_class"},
      {"plugin_unknown_class", "plugin_unknown_class"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize(in), out);
    // A name is known exactly when it comes back unchanged, which makes `plugin_unknown_class`
    // itself a listed class.
    EXPECT_EQ(is_known(in), in == out);
  }
  EXPECT_EQ(sanitize(listed64), "plugin_unknown_class");
}

TEST(ErrorClasses, BuildSetSkipsMalformedEntries) {
  bool failed = true;
  std::string error;
  const auto set = build_set(R"(
top = "not a table"
[a]
classes = ["one", 2, "two", "one"]
[b]
classes = "three"
[c]
other = ["four"]
[d]
classes = ["five"]
[host_builtin_actions]
actions = ["six"]
classes = ["seven"]
)",
                             failed, error);
  EXPECT_FALSE(failed);
  // Table `a` gives "one" and "two": the number is skipped and the repeat collapses. "seven" stays
  // out although its table has a `classes` array.
  EXPECT_EQ(std::set<std::string>(set.begin(), set.end()),
            (std::set<std::string>{"one", "two", "five"}));
}

TEST(ErrorClasses, CorruptDocumentReportsParseFailure) {
  // The last document fails because TOML forbids defining a table twice.
  for (const std::string_view doc : {"[plugin-psa\nclasses = [", "a = = 1", "[x]\n[x]\n"}) {
    SCOPED_TRACE(doc);
    bool failed = false;
    std::string error;
    const auto set = build_set(doc, failed, error);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(set.empty());
  }
}

}  // namespace
}  // namespace quillmere::host::error_classes
