// The needs-input payload of tool results and the merge of a person's answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/context/elicitation.hpp"

namespace {

namespace json = boost::json;
namespace el = quillmere::host::context::elicitation;

// Covers six property shapes in one schema: a bounded integer, a formatted string, a boolean with
// a default, an enum with display names, titled choices through oneOf, and an array of choices. A
// field dropped by the parser shows up in the round trip.
const char* kSchema = R"({"type":"object","properties":{
  "company_id":{"type":"integer","minimum":1,"description":"which company"},
  "name":{"type":"string","format":"email","maxLength":40},
  "confirm":{"type":"boolean","default":false},
  "colour":{"type":"string","enum":["red","blue"],"enumNames":["Red","Blue"]},
  "size":{"type":"string","oneOf":[{"const":"s","title":"Small"}]},
  "tags":{"type":"array","items":{"type":"string","enum":["a","b"]}}},
  "required":["company_id"],"title":"Pick"})";

// Builds the entry from raw JSON text, so it can hold payloads that are malformed. Both arguments
// are JSON, not plain text: a string message needs its own quotes, as in "q" with quotes, while a
// bare 5 gives a number.
json::value payload_meta(const std::string& message_json, const std::string& schema_json) {
  return json::parse(R"({"io.quillmere/needs_input":{"message":)" + message_json + R"(,"requested_schema":)" +
                     schema_json + "}}");
}

TEST(Elicitation, BuildsAndParsesThePayload) {
  // The unrelated key in _meta shows that adding the request extends the object and does not
  // replace it.
  json::object result{{"content", json::array{}}, {"isError", true}, {"_meta", json::object{{"other", 1}}}};
  auto with = el::needs_input_request(result, "Which company?", json::parse(kSchema));
  ASSERT_TRUE(with["_meta"].as_object().contains("other"));
  auto parsed = el::parse_elicitation_schema(with.if_contains("_meta"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message, "Which company?");
  EXPECT_EQ(parsed->schema.title, "Pick");
  EXPECT_EQ(parsed->schema.properties.size(), 6u);
  EXPECT_EQ(parsed->schema.required, (std::vector<std::string>{"company_id"}));
  // Boost.JSON compares objects without regard to key order, so this checks content and not
  // layout.
  EXPECT_EQ(json::value(parsed->schema.to_json()), json::parse(kSchema));

  // A second request replaces the first entry.
  auto again = el::needs_input_request(with, "Again?", json::parse(kSchema));
  EXPECT_EQ(el::parse_elicitation_schema(again.if_contains("_meta"))->message, "Again?");
}

TEST(Elicitation, UnreadablePayloadsGiveNothing) {
  const std::pair<const char*, json::value> cases[] = {
      {"no properties", payload_meta(R"("q")", R"({"type":"object"})")},
      {"array type", payload_meta(R"("q")", R"({"type":"array","properties":{}})")},
      {"numeric message", payload_meta("5", R"({"type":"object","properties":{}})")},
      {"nested object property", payload_meta(R"("q")", R"({"type":"object","properties":{"a":{"type":"object"}}})")},
      {"bad format", payload_meta(R"("q")", R"({"type":"object","properties":{"a":{"type":"string","format":"ip"}}})")},
      {"required not names", payload_meta(R"("q")", R"({"type":"object","properties":{},"required":[1]})")},
      {"entry not an object", json::parse(R"({"io.quillmere/needs_input":"x"})")},
      {"no entry", json::parse(R"({"other":{}})")},
      {"meta null", json::value()},
  };
  // The "meta null" case passes a pointer to a JSON null, which differs from the null pointer
  // checked next; both must give an empty result.
  for (const auto& [name, meta] : cases) EXPECT_FALSE(el::parse_elicitation_schema(&meta)) << name;
  EXPECT_FALSE(el::parse_elicitation_schema(nullptr));
  // The positional form of the schema is read too.
  auto positional = payload_meta(R"("q")", R"(["object",null,"d",{"a":{"type":"boolean"}},["a"]])");
  auto p = el::parse_elicitation_schema(&positional);
  ASSERT_TRUE(p);
  // The third element of the array form, "d", is read as the description, and the null before it
  // is accepted.
  EXPECT_EQ(p->schema.description, "d");
}

TEST(Elicitation, StripsOnlyThePayload) {
  json::object only{{"content", json::array{}}};
  only = el::needs_input_request(only, "q", json::parse(kSchema));
  // The request created _meta here, so removing its entry leaves the object empty and _meta goes
  // with it.
  EXPECT_EQ(json::value(el::strip_needs_input_meta(only)), json::parse(R"({"content":[]})"));

  // With another key present, _meta must stay. The empty schema would not parse as a request, yet
  // stripping still removes the entry.
  auto both = el::needs_input_request(json::object{{"_meta", json::object{{"keep", true}}}}, "q", json::object{});
  EXPECT_EQ(json::value(el::strip_needs_input_meta(both)), json::parse(R"({"_meta":{"keep":true}})"));

  json::object none{{"isError", false}};
  EXPECT_EQ(el::strip_needs_input_meta(none), none);
}

TEST(Elicitation, MergesTheAnswer) {
  // The answer wins on a shared key, even with a different type: "acme" becomes 42, while limit
  // stays 5 because the answer does not mention it.
  EXPECT_EQ(json::value(el::merge_input_response(json::parse(R"({"company_id":"acme","limit":5})"),
                                                 json::parse(R"({"company_id":42})"))),
            json::parse(R"({"company_id":42,"limit":5})"));
  // Null arguments count as an empty object, so the result is the answer alone.
  EXPECT_EQ(json::value(el::merge_input_response(json::value(), json::parse(R"({"a":1,"b":[2]})"))),
            json::parse(R"({"a":1,"b":[2]})"));
  // An answer that is not an object has no keys to merge, and the arguments come back unchanged.
  EXPECT_EQ(json::value(el::merge_input_response(json::parse(R"({"a":1})"), json::value("text"))),
            json::parse(R"({"a":1})"));
}

}  // namespace
