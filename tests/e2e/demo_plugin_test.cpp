// The demo plugins as the host sees them: their signed version directories
// install into a store, the manifest and the `describe` reply list the same
// tools, and the protocol answers (data-mode refusal, effect summaries,
// cancellation, a damaged overlay).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "demo-pack/demo_pack.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

const fs::path kStaged = DEMO_PLUGIN_DIR;

// The version is fixed here, so a new plugin version needs a change in this one place. The
// installation, the manifest and the program are all found through it.
fs::path version_dir(const std::string& id) { return kStaged / id / "1.0.0"; }

// Runs the installed plugin with `frames` on its standard input; its replies in order.
std::vector<json::object> converse(const std::string& id, const std::vector<json::object>& frames,
                                   const fs::path& state_root, bool demo = true) {
  ProcessOptions opts;
  // The plugin finds its overlays below this directory: a state_root of R makes it use
  // R/demo-state/psa.json.
  opts.env["QUILLMERE_CONFIG_DIR"] = state_root.string();
  if (demo) opts.env["QUILLMERE_DATA_MODE"] = "demo";
  std::string in;
  // One frame per line. Serializing escapes a newline inside a string, so a note text with two
  // lines still travels as a single frame. The whole input is prepared before the process starts,
  // which the cancel test depends on.
  for (const auto& f : frames) in += json::serialize(f) + "\n";
  opts.stdin_data = in;
  // The program is started from the staged version directory, so a test can converse with a plugin
  // without installing it first. It has to exit with 0 once its input ends.
  auto r = run_process({(version_dir(id) / ("quillmere-demo-" + id)).string()}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json::object> replies;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    auto nl = r.out.find('\n', pos);
    replies.push_back(json::parse(r.out.substr(pos, nl - pos)).as_object());
    pos = nl + 1;
  }
  return replies;
}

// The same frame serves both verbs: "call" runs the tool, while "describe_effect" asks for a
// summary of what it would do.
json::object call(const std::string& call_id, const std::string& tool, json::object args,
                  const char* verb = "call") {
  return json::object{{"verb", verb}, {"call_id", call_id}, {"tool", tool}, {"args", std::move(args)}};
}

TEST(DemoPlugin, SignedDirectoriesInstallAndDescribeTheirManifestTools) {
  TempDir cfg;
  // Both plugins go into the same store, so the second installation must leave the first in place;
  // the listing after the loop looks for both.
  for (const std::string id : {"psa", "rmm"}) {
    SCOPED_TRACE(id);
    auto install = run_quillmere({"plugin", "install", version_dir(id).string()}, cfg.path());
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const auto manifest = json::parse(read_file(version_dir(id) / "manifest.json")).as_object();
    EXPECT_EQ(manifest.at("id"), json::value(id));
    EXPECT_FALSE(manifest.contains("config_schema")) << "the demo plugins take no configuration";
    // Replies are matched by position: the first answers hello, the second describe.
    auto replies = converse(id, {json::object{{"verb", "hello"}, {"abi_version", 1}, {"host_features", json::array{}}},
                                 json::object{{"verb", "describe"}}},
                            cfg.path());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].at("plugin_features"), (json::array{"describe_effect"}));
    const auto& described = replies[1].at("tools").as_array();
    const auto& listed = manifest.at("tools").as_array();
    // Stops the test here when the counts differ, as the loop below indexes both arrays by the
    // length of one.
    ASSERT_EQ(described.size(), listed.size());
    for (std::size_t k = 0; k < listed.size(); ++k) {
      const auto& m = listed[k].as_object();
      // Tools are compared index by index, so the manifest and the describe reply must also agree
      // on their order.
      EXPECT_EQ(described[k].at("name"), m.at("name"));
      EXPECT_EQ(described[k].at("description"), m.at("description"));
      EXPECT_TRUE(m.at("name").as_string().starts_with(id + "_"));
      // The schema's side of a rule that the plugin enforces itself: the next test sends an extra
      // argument and expects it to be refused.
      EXPECT_EQ(m.at("input_schema").at("additionalProperties"), false) << m.at("name");
    }
    EXPECT_EQ(listed.size(), id == "psa" ? 5u : 2u);
  }
  auto list = run_quillmere({"plugin", "list", "--json"}, cfg.path());
  EXPECT_NE(list.out.find("\"psa\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"rmm\""), std::string::npos) << list.out;
}

TEST(DemoPlugin, ServesOnlyInDemoModeAndNeverTouchesTheSeedOnRefusals) {
  TempDir root;
  const std::string refusal =
      "this stand-in plugin serves only the offline demo dataset; run `quillmere demo enable` and restart the server";
  // Without demo mode both verbs are refused alike, so not even a summary is given from the demo
  // data.
  auto live = converse("psa",
                       {call("1", "psa_companies_list", {}),
                        call("2", "psa_ticket_create", {{"company_id", 101}, {"summary", "x"}}, "describe_effect")},
                       root.path(), false);
  ASSERT_EQ(live.size(), 2u);
  for (const auto& r : live) {
    EXPECT_EQ(r.at("status"), "err");
    EXPECT_EQ(r.at("class"), "vendor_unavailable");
    EXPECT_EQ(r.at("message"), json::value(refusal));
  }

  // Three summaries come first, then five calls that must each fail for a single reason. The
  // checks below rely on this order.
  auto replies = converse(
      "psa",
      {call("p", "psa_ticket_create", {{"company_id", 101}, {"summary", "Replace toner"}}, "describe_effect"),
       call("q", "psa_ticket_note_add", {{"ticket_id", 5004}, {"text", "line one\nline two"}, {"internal", true}},
            "describe_effect"),
       call("r", "psa_tickets_list", {}, "describe_effect"),
       call("s", "psa_ticket_create", {{"company_id", 101}, {"summary", "x"}, {"urgent", true}}),
       call("t", "psa_ticket_create", {{"company_id", "101"}, {"summary", "x"}}),
       call("u", "psa_ticket_create", {{"summary", "x"}}),
       call("v", "psa_ticket_create", {{"company_id", 777}, {"summary", "x"}}),
       call("w", "rmm_devices_list", {})},
      root.path());
  ASSERT_EQ(replies.size(), 8u);
  // The summary adds the company's name, which the caller did not send, by looking up id 101.
  EXPECT_EQ(replies[0].at("effect").at("summary"), "Create ticket for company 101 (Harborview Dental Group): Replace toner");
  // The line break in the note becomes a space, which keeps the summary on one line, and the
  // `internal` flag shows in the wording.
  EXPECT_EQ(replies[1].at("effect").at("summary"),
            "Add internal note to ticket 5004 (VPN drops every afternoon): line one line two");
  // Listing tickets changes nothing, so there is no effect to describe; the answer is a status of
  // its own and not "err".
  EXPECT_EQ(replies[2].at("status"), "unsupported");
  // In the order of calls s to w. The id "101" is refused as a string rather than converted, and
  // 777 has the right type but matches no company, hence not_found instead of param_invalid.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"param_invalid", "unknown argument 'urgent'; psa_ticket_create takes company_id, summary, priority, description"},
      {"param_invalid", "company_id must be an integer"},
      {"param_invalid", "missing required argument company_id"},
      {"not_found", "no company 777; call psa_companies_list to see the companies"},
      {"param_invalid", "unknown tool rmm_devices_list; this plugin's tools are psa_companies_list, psa_tickets_list, "
                        "psa_ticket_get, psa_ticket_create, psa_ticket_note_add"},
  };
  for (std::size_t k = 0; k < refused.size(); ++k) {
    // The first three replies are the summaries, so refusal k is at 3 + k: the missing company_id,
    // k = 2, is replies[5].
    EXPECT_EQ(replies[3 + k].at("class"), refused[k].first);
    EXPECT_EQ(replies[3 + k].at("message"), refused[k].second);
  }
  // The root is shared by the conversations above, so this covers the summaries and the calls made
  // outside demo mode too.
  EXPECT_FALSE(fs::exists(root / "demo-state")) << "refused calls write nothing";
}

TEST(DemoPlugin, EarlyCancelAndDamagedOverlay) {
  TempDir root;
  // A cancel that arrives before the call runs: answered `cancelled`, nothing written.
  auto cancelled = converse("psa",
                            {call("c1", "psa_ticket_create", {{"company_id", 101}, {"summary", "x"}}),
                             json::object{{"verb", "$/cancel"}, {"call_id", "c1"}},
                             call("c2", "psa_companies_list", {})},
                            root.path());
  // Three frames give two replies, as the cancel gets none of its own. The plugin has to notice
  // the cancel frame waiting behind c1 before it runs c1.
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0].at("call_id"), "c1");
  EXPECT_EQ(cancelled[0].at("class"), "cancelled");
  // The cancel applies to its own call_id only, so the call after it runs as usual.
  EXPECT_EQ(cancelled[1].at("status"), "ok");
  EXPECT_EQ(cancelled[1].at("result").at("companies").as_array().size(), 6u);
  EXPECT_FALSE(fs::exists(root / "demo-state" / "psa.json"));

  const fs::path overlay = root / "demo-state" / "psa.json";
  fs::create_directories(overlay.parent_path());
  // Cut off in the middle of an object, so it cannot be parsed.
  write_file(overlay, "{\"_meta\":");
  // One reading and one writing tool, since both have to load the overlay first and must fail in
  // the same way.
  auto damaged = converse("psa", {call("d", "psa_tickets_list", {}),
                                  call("e", "psa_ticket_create", {{"company_id", 101}, {"summary", "x"}})},
                          root.path());
  for (const auto& r : damaged) {
    EXPECT_EQ(r.at("class"), "vendor_unavailable");
    // The message names the damaged file; the parser's own wording after the colon is not fixed by
    // the test.
    EXPECT_TRUE(r.at("message").as_string().starts_with("demo overlay " + overlay.string() + " is not valid JSON: "))
        << r.at("message");
  }
  // The file must stay as it was, byte for byte. A create call that started over from the seed
  // would overwrite what is left of the user's demo state.
  EXPECT_EQ(read_file(overlay), "{\"_meta\":");
}

}  // namespace
