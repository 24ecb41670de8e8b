#pragma once
// Elicitation of missing input: a plugin call that ends with class
// `needs_input` carries a question and an elicitation schema. The host puts
// them into the tool result's `_meta` under "io.quillmere/needs_input", reads
// them back when it asks the client, strips them from a result returned as
// is, and merges the person's answer into the retried call's arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quillmere::host::context::elicitation {

inline constexpr std::string_view kNeedsInputKey = "io.quillmere/needs_input";

// The requested schema of an elicitation: an object of primitive-typed properties.
struct ElicitationSchema {
  std::string type = "object";
  std::optional<std::string> title;
  std::optional<std::string> description;
  boost::json::object properties;  // name -> primitive property schema, as given
  std::optional<std::vector<std::string>> required;

  // The schema as MCP sends it (members in ascending name order).
  boost::json::object to_json() const;
};

struct ParsedRequest {
  std::string message;
  ElicitationSchema schema;
};

// The result with {message, requested_schema} set under `_meta`'s key
// (`_meta` created when absent; an existing entry of the key replaced).
boost::json::object needs_input_request(boost::json::object result, std::string_view message,
                                        boost::json::value requested_schema);

// The payload of a result's `_meta` (null or absent: nothing), or nothing
// when it is missing or does not read as a message and an elicitation schema.
std::optional<ParsedRequest> parse_elicitation_schema(const boost::json::value* meta);
// Reads one requested schema (object form, or the positional array form).
std::optional<ElicitationSchema> read_elicitation_schema(const boost::json::value& schema);
// Whether a property schema is one of the primitive forms (string, number,
// integer, boolean, single and multiple choice enumerations).
bool is_primitive_property_schema(const boost::json::value& property);

// The result without the payload; `_meta` goes too when nothing else is left in it.
boost::json::object strip_needs_input_meta(boost::json::object result);

// The arguments' members (none when not an object) overwritten by the
// answer's members (an answer that is not an object is ignored).
boost::json::object merge_input_response(const boost::json::value& arguments, const boost::json::value& answer);

}  // namespace quillmere::host::context::elicitation
