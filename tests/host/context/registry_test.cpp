// The built-in tools' registry entries and the host resources that mirror
// the status and meta tools.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "host/context/calc.hpp"
#include "host/context/registry.hpp"
#include "tests/host/context/fixture.hpp"

namespace {

namespace json = boost::json;
namespace ctx = quillmere::host::context;
namespace reg = quillmere::host::context::registry;
using quillmere::test::ContextFixture;

// True when every object under `v` has its keys in ascending byte order.
bool keys_sorted(const json::value& v) {
  // The order of an array's elements is data and is not checked; only the objects inside them are.
  if (const auto* a = v.if_array())
    return std::all_of(a->begin(), a->end(), [](const json::value& x) { return keys_sorted(x); });
  const auto* o = v.if_object();
  // Strings, numbers, booleans and null have no keys, so they count as sorted.
  if (!o) return true;
  std::string_view prev;
  // `prev` starts out empty, and an empty first key is not greater than it. Without this flag such
  // an object would be reported as unsorted.
  bool first = true;
  for (const auto& kv : *o) {
    // The comparison is strict, so an equal neighbour fails as well as a smaller one.
    if (!first && !(prev < kv.key())) return false;
    prev = kv.key();
    first = false;
    if (!keys_sorted(kv.value())) return false;
  }
  return true;
}

TEST(Builtins, EntriesAndSchemas) {
  const auto tools = reg::with_builtins();
  // A new built-in has to be added here, and it must also meet the read-risk and sorted-schema
  // rules that the loop applies to each entry.
  ASSERT_EQ(tools.size(), 3u);
  for (const auto& [name, e] : tools) {
    EXPECT_TRUE(e.source.is_builtin()) << name;
    EXPECT_EQ(e.risk, quillmere::host::approval::RiskClass::read) << name;
    EXPECT_TRUE(keys_sorted(e.input_schema)) << name;
    if (e.output_schema) {
      EXPECT_TRUE(keys_sorted(*e.output_schema)) << name;
    }
  }
  const auto& calc = tools.at("quillmere_calc");
  EXPECT_EQ(calc.source.builtin, ctx::Builtin::Calc);
  EXPECT_EQ(calc.title, "Server-side exact calculator");
  // Pins the length in bytes, so any edit of the description that changes its length has to be
  // matched here.
  EXPECT_EQ(calc.description.size(), 307u);
  EXPECT_FALSE(calc.output_schema.has_value());
  const auto& in = calc.input_schema.as_object();
  EXPECT_EQ(in.at("required"), (json::array{"operation"}));
  EXPECT_EQ(in.at("additionalProperties"), false);
  const auto& props = in.at("properties").as_object();
  EXPECT_EQ(props.size(), 13u);
  // Both limits must be held as signed integers; a limit written as 10.0 would be stored as a
  // double and fail.
  EXPECT_TRUE(props.at("decimals").at("minimum").is_int64());
  EXPECT_TRUE(props.at("decimals").at("maximum").is_int64());
  EXPECT_EQ(props.at("decimals").at("maximum"), 10);
  // Array equality depends on order, so the schemas must list "number" before "string".
  const json::array number_or_string{"number", "string"};
  for (const char* k : {"value", "percent", "of", "from", "to", "cost", "price"})
    EXPECT_EQ(props.at(k).at("type"), number_or_string) << k;
  for (const char* k : {"values", "weights"}) EXPECT_EQ(props.at(k).at("items").at("type"), number_or_string) << k;
  // The order of the rounding modes is pinned along with their names.
  EXPECT_EQ(props.at("rounding").at("enum"), (json::array{"half_up", "half_even", "floor", "ceil"}));

  const auto& status = tools.at("quillmere_status");
  EXPECT_EQ(status.source.builtin, ctx::Builtin::Status);
  EXPECT_EQ(quillmere::common::to_sorted_compact_json(status.input_schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(status.output_schema->at("properties").as_object().size(), 3u);
  EXPECT_FALSE(status.output_schema->as_object().contains("additionalProperties"));
  EXPECT_FALSE(status.title || status.annotations);
  const auto& meta = tools.at("quillmere_meta");
  EXPECT_EQ(meta.source.builtin, ctx::Builtin::Meta);
  // An empty schema object puts no constraint on `gotchas`, so it may hold any JSON value.
  EXPECT_EQ(meta.output_schema->at("properties").at("gotchas"), json::object{});
}

// Goes through a real context, so it checks the records a client would be given and not the
// registry entries behind them. The calculator must come first in the listing.
TEST(Builtins, ListedRecordsCarryTitleAndAnnotationsInDeclaredOrder) {
  ContextFixture f;
  auto c = f.make();
  const auto records = c->list_tool_descriptors();
  ASSERT_EQ(records.size(), 3u);
  const auto& calc = records[0].as_object();
  EXPECT_EQ(calc.at("name"), "quillmere_calc");
  EXPECT_EQ(calc.at("title"), "Server-side exact calculator");
  // Serialized rather than compared as values because object equality ignores key order.
  // `readOnlyHint` before `openWorldHint` is not alphabetical, so sorting the annotations would
  // fail here.
  EXPECT_EQ(json::serialize(calc.at("annotations")), R"({"readOnlyHint":true,"openWorldHint":false})");
  EXPECT_FALSE(calc.contains("outputSchema"));
  // Status and meta are the reverse of the calculator: they have an output schema but no title or
  // annotations.
  for (std::size_t i : {1u, 2u}) {
    const auto& r = records[i].as_object();
    EXPECT_TRUE(r.contains("outputSchema")) << r.at("name");
    EXPECT_FALSE(r.contains("title") || r.contains("annotations")) << r.at("name");
  }
  // A find result of 0 means the schema starts with this text. It shows the sorted keys reaching
  // the wire: `additionalProperties` before `properties`, and `cost` as the first property.
  EXPECT_EQ(json::serialize(calc.at("inputSchema")).find(R"({"additionalProperties":false,"properties":{"cost":)"),
            0u);
}

// Serves only the tools listed, as a remote surface's exposure list does.
class Exposure final : public ctx::RemotePolicy {
 public:
  explicit Exposure(std::set<std::string> tools) : tools_(std::move(tools)) {}
  // Returning nothing means the tool is not served on this surface; a listed tool is served for
  // reading.
  std::optional<ctx::ExposureMode> exposure(std::string_view tool) const override {
    // The set's default comparison takes only `std::string`, so the view has to be copied for the
    // lookup.
    if (!tools_.contains(std::string(tool))) return std::nullopt;
    return ctx::ExposureMode::Read;
  }
  // Reports no mismatch for any tool, which leaves the exposure list as the one thing that decides
  // what is served. The remaining overrides likewise hold fixed answers: writes are not allowed
  // and proposals are refused.
  std::optional<std::string> pin_mismatch(std::string_view, std::string_view, const boost::json::value&) const override {
    return std::nullopt;
  }
  ctx::ExposureCheck exposure_argument_check(std::string_view, const json::value&) const override { return {}; }
  bool remote_write_allowed_for(const std::filesystem::path&, const quillmere::host::profile::Profile&) const override {
    return false;
  }
  std::expected<ctx::CallToolResult, ctx::ProposalRefusal> submit_remote_proposal(
      const quillmere::host::approval::mobile_store::MobileStore&, std::string_view, const json::value&,
      std::string_view, std::string_view, const quillmere::host::profile::Profile&) override {
    return std::unexpected(ctx::ProposalRefusal{"unavailable", "no"});
  }

 private:
  std::set<std::string> tools_;
};

// Keeps the listing's order, so the comparisons below check order as well as content.
std::vector<std::string> uris(const json::array& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.emplace_back(r.at("uri").as_string());
  return out;
}

TEST(HostResources, ListedAndReadWhileTheirToolIsServed) {
  ContextFixture f;
  auto c = f.make();
  const auto all = reg::list_host_resources(*c);
  EXPECT_EQ(uris(all), (std::vector<std::string>{"quillmere://host/catalog", "quillmere://host/status"}));
  // The serialized form pins the field order of a record, which a comparison of values would miss.
  EXPECT_EQ(json::serialize(all[1]),
            R"({"uri":"quillmere://host/status","name":"host_status","title":"Quillmere host status",)"
            R"("description":"Host posture: the host version, the loaded plugins and the approval policy state. )"
            R"(Same body as the `quillmere_status` tool, computed live at read.","mimeType":"application/json"})");

  const auto status = reg::read_host_resource(*c, "quillmere://host/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("uri"), "quillmere://host/status");
  EXPECT_EQ(status->at("mimeType"), "application/json");
  const std::string text(status->at("text").as_string());
  // The body is computed a second time for the comparison, so the status must come out the same
  // for two calls in a row on an unchanged context.
  EXPECT_EQ(text, quillmere::common::to_sorted_compact_json(c->status_tool_body()));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto catalog = reg::read_host_resource(*c, "quillmere://host/catalog");
  ASSERT_TRUE(catalog.has_value());
  // Parsed before comparing, so here only the content counts and not the spacing or key order.
  EXPECT_EQ(json::parse(catalog->at("text").as_string()), json::value(c->meta_tool_body(nullptr)));

  // A resource is matched by its exact URI. A trailing slash, another letter case, a query, a
  // fragment, an unknown name and the empty string each find nothing.
  for (const char* uri : {"quillmere://host/status/", "QUILLMERE://host/status", "quillmere://host/status?x=1",
                          "quillmere://host/status#a", "quillmere://host/other", ""})
    EXPECT_FALSE(reg::read_host_resource(*c, uri).has_value()) << uri;

  // Served is asked afresh: a status-only surface lists and reads the status alone.
  c->remote_policy = std::make_shared<Exposure>(std::set<std::string>{"quillmere_status"});
  // The same context is used after its policy is swapped, so a listing cached from the first call
  // would show up here. The catalog goes because its tool, `quillmere_meta`, is not on the list.
  EXPECT_EQ(uris(reg::list_host_resources(*c)), (std::vector<std::string>{"quillmere://host/status"}));
  EXPECT_TRUE(reg::read_host_resource(*c, "quillmere://host/status").has_value());
  EXPECT_FALSE(reg::read_host_resource(*c, "quillmere://host/catalog").has_value());
  // The calculator has no resource that mirrors it, so serving it alone leaves the list empty.
  c->remote_policy = std::make_shared<Exposure>(std::set<std::string>{"quillmere_calc"});
  EXPECT_TRUE(reg::list_host_resources(*c).empty());
  EXPECT_FALSE(reg::read_host_resource(*c, "quillmere://host/status").has_value());
}

}  // namespace
