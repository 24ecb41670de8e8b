/*
 * Builds the JSON Schemas and registry entries of the host's built-in tools, and answers listing
 * and reading of the resources that mirror two of them. Small helpers make single schema
 * properties, the schema functions assemble these into objects, and `with_builtins` wraps the
 * results into entries. Boost.JSON keeps object members in insertion order, so the order of the
 * assignments is the order a client sees. The resource functions keep no state: each call asks the
 * context whether the mirrored tool is served, and a read takes its body from the context at that
 * moment.
 */
#include "host/context/registry.hpp"

#include <boost/json.hpp>

#include "common/json_pretty.hpp"

namespace quillmere::host::context::registry {

namespace json = boost::json;

namespace {

// Schema objects are written with their members in ascending byte order.

json::object typed(std::string_view type) { return json::object{{"type", type}}; }

// A JSON Schema type list: a value matches when it is either kind, so 12.5 and "12.50" both pass.
json::array number_or_string() { return json::array{"number", "string"}; }

// Assigning a string_view to a Boost.JSON value copies the characters, so the description may be a
// temporary, as the results of `with_note` are.
json::object described(std::string_view description, std::string_view type) {
  json::object p;
  p["description"] = description;
  p["type"] = type;
  return p;
}

// The members go in as description, enum, type to keep the ascending order; the values themselves
// stay in the order given.
json::object described_enum(std::string_view description, json::array values) {
  json::object p;
  p["description"] = description;
  p["enum"] = std::move(values);
  p["type"] = "string";
  return p;
}

json::object number_or_string_property(std::string_view description) {
  json::object p;
  p["description"] = description;
  p["type"] = number_or_string();
  return p;
}

// The type choice sits on `items`, so it is made per element and a mixed list such as [7, "12.50"]
// matches.
json::object number_or_string_list(std::string_view description) {
  json::object p;
  p["description"] = description;
  p["items"] = json::object{{"type", number_or_string()}};
  p["type"] = "array";
  return p;
}

// This note and the next begin with a blank because `with_note` joins head and note with nothing
// between them; without it the sentences would run together.
constexpr std::string_view kExactInput =
    " Pass as a JSON string for exact decimal fidelity; a bare number is not guaranteed exact beyond ~15-17 "
    "significant digits.";
constexpr std::string_view kListInput =
    " Pass as JSON strings (e.g. \"12.50\") for exact decimal fidelity; bare numbers are also accepted.";

std::string with_note(std::string_view head, std::string_view note) { return std::string(head) + std::string(note); }

// Properties are added in ascending byte order, from `cost` to `weights`; a new one belongs at its
// sorted place, not at the end.
json::object calc_input_schema() {
  json::object props;
  props["cost"] = number_or_string_property(with_note("For `margin`: the cost basis.", kExactInput));
  {
    json::object p;
    p["description"] =
        "Optional output rounding, in decimal places. Required for `round`. Omitted (other operations) = exact, "
        "unrounded.";
    // Unlike the other numeric inputs this is a plain integer from 0 to 10, so a string such as
    // "2" does not match. `maximum` comes before `minimum` because "ma" sorts before "mi".
    p["maximum"] = 10;
    p["minimum"] = 0;
    p["type"] = "integer";
    props["decimals"] = std::move(p);
  }
  // The caps are told to the caller in the description only; the schema carries no `maxLength` or
  // `pattern` for them.
  props["expression"] = described(
      "For `expression`: a literals-only arithmetic expression, e.g. \"(12.5 + 7) * 2\". Caps: <=1000 chars, <=256 "
      "literals, <=32 paren depth, <=28 significant digits per literal.",
      "string");
  props["from"] = number_or_string_property(
      with_note("For `percent_change`: the starting value (must be nonzero).", kExactInput));
  props["of"] = number_or_string_property(with_note("For `percent_of`: e.g. 12847 in \"47% of 12847\".", kExactInput));
  props["operation"] = described_enum(
      "Which calculation to run. `expression` evaluates a literals-only arithmetic string (+ - * / ( ) and unary "
      "minus \u2014 no identifiers, no functions). `aggregate` returns sum/mean/min/max/count over `values`. "
      "`weighted_sum` sums `values[i] * weights[i]` (e.g. hours \u00d7 rates). `percent_of` computes `of * percent / "
      "100`. `percent_change` computes `(to - from) / from * 100`. `margin` returns profit, margin %, and markup % "
      "from `cost`/`price`. `round` rounds `value` or `values` to `decimals` places.",
      json::array{"expression", "aggregate", "weighted_sum", "percent_of", "percent_change", "margin", "round"});
  props["percent"] =
      number_or_string_property(with_note("For `percent_of`: e.g. 47 in \"47% of 12847\".", kExactInput));
  props["price"] = number_or_string_property(with_note("For `margin`: the sale price.", kExactInput));
  props["rounding"] = described_enum(
      "Rounding mode when `decimals` is set (or for `round`). `half_up` (default) rounds a midpoint away from zero "
      "\u2014 the everyday commercial-arithmetic convention. `half_even` is banker's rounding.",
      json::array{"half_up", "half_even", "floor", "ceil"});
  props["to"] = number_or_string_property(with_note("For `percent_change`: the ending value.", kExactInput));
  // Spells out its own note in place of `kExactInput`, since it also tells how a bare number is
  // recovered. A change to the shared wording does not reach this one.
  props["value"] = number_or_string_property(
      "For `round` (scalar form): the number to round. Pass as a JSON string (e.g. \"12.50\") for exact decimal "
      "fidelity; a bare number is recovered via shortest-round-trip formatting, which is not guaranteed exact beyond "
      "~15-17 significant digits.");
  props["values"] = number_or_string_list(
      with_note("For `aggregate`/`weighted_sum`/`round`: up to 10000 numbers.", kListInput));
  props["weights"] = number_or_string_list(
      with_note("For `weighted_sum`: must be the same length as `values` (e.g. hours x rates).", kListInput));
  json::object schema;
  // A misspelt argument name fails the schema instead of being ignored.
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(props);
  // Only `operation` is required, because what else is needed depends on its value. The schema
  // therefore accepts {"operation": "margin"} without `cost` or `price`; that pairing is stated in
  // the descriptions alone.
  schema["required"] = json::array{"operation"};
  schema["type"] = "object";
  return schema;
}

// Nothing is required here, so an empty object matches; the defaults are named in the descriptions
// and not as schema `default` members.
json::object meta_input_schema() {
  json::object props;
  props["detail"] = described_enum(
      "`brief` (default) = tool tables only. `full` adds the cross-plugin gotchas, the error-class table, and (when "
      "approval is unconfigured/off) the wide-open posture banner.",
      json::array{"brief", "full"});
  props["plugin"] = described(
      "Restrict the catalog to a single plugin id (e.g. `psa`). Omit for the full registered surface.", "string");
  props["view"] =
      described_enum("The meta view. Only `catalog` exists in v1 (the default).", json::array{"catalog"});
  json::object schema;
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(props);
  schema["type"] = "object";
  return schema;
}

// Names the top-level members and their kinds without going into them. With no `required` and no
// `additionalProperties`, a document that lacks a member or has an extra one still matches.
json::object meta_output_schema() {
  json::object props;
  props["approval_posture"] = typed("object");
  props["builtins"] = typed("array");
  props["detail"] = typed("string");
  // An empty schema accepts a value of any kind, so this member and `gotchas` are named but left
  // unconstrained.
  props["error_classes"] = json::object{};
  props["gotchas"] = json::object{};
  props["host_version"] = typed("string");
  props["plugin"] = typed("string");
  props["plugins"] = typed("array");
  props["view"] = typed("string");
  json::object schema;
  schema["properties"] = std::move(props);
  schema["type"] = "object";
  return schema;
}

// Takes no arguments, yet does not forbid them: without `additionalProperties` an object with
// extra members still matches.
json::object status_input_schema() {
  json::object schema;
  schema["properties"] = json::object{};
  schema["type"] = "object";
  return schema;
}

json::object status_output_schema() {
  json::object props;
  props["approval"] = typed("object");
  props["host_version"] = typed("string");
  props["loaded_plugins"] = typed("array");
  json::object schema;
  schema["properties"] = std::move(props);
  schema["type"] = "object";
  return schema;
}

// Sets what the built-in entries share: the host as source and the read risk class. The title and
// annotations are left at their defaults for the caller to fill in.
context::RegistryEntry builtin(context::Builtin kind, std::string_view description, json::object input,
                               std::optional<json::object> output) {
  context::RegistryEntry e;
  e.source = context::ToolSource::host(kind);
  e.risk = approval::RiskClass::read;
  e.description = description;
  e.input_schema = std::move(input);
  // Without an output schema the entry's field stays unset, which differs from an empty schema
  // that accepts anything.
  if (output) e.output_schema = json::value(std::move(*output));
  return e;
}

// The views point at string literals, which live as long as the program, so the constants below
// own nothing. `tool` is the built-in whose being served decides whether the resource exists.
struct HostResource {
  std::string_view uri;
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view tool;
};

constexpr HostResource kCatalog{
    kCatalogUri, "host_catalog", "Quillmere tool catalog",
    "The host's discovery catalog: every tool this host currently exposes, with its risk class and arguments. Same "
    "body as the `quillmere_meta` tool, computed live at read.",
    "quillmere_meta"};
constexpr HostResource kStatus{
    kStatusUri, "host_status", "Quillmere host status",
    "Host posture: the host version, the loaded plugins and the approval policy state. Same body as the "
    "`quillmere_status` tool, computed live at read.",
    "quillmere_status"};

// The one gate for listing and reading, so a resource that is not listed cannot be read by its URI
// either.
bool served(const context::HostContext& context, const HostResource& r) {
  return context.component_meta(r.tool).has_value();
}

}  // namespace

std::map<std::string, context::RegistryEntry> with_builtins() {
  std::map<std::string, context::RegistryEntry> tools;
  auto calc = builtin(
      context::Builtin::Calc,
      "Use this for any calculation you would otherwise do mentally \u2014 LLMs make arithmetic errors; this does "
      "not. Exact decimal arithmetic (never floats) for sums, aggregates, percentages, margins, and rounding over "
      "figures you already have. Never sum ConnectWise (or any) decimals by hand \u2014 call this instead.",
      calc_input_schema(), std::nullopt);
  calc.title = "Server-side exact calculator";
  // Filled by position, so the four values depend on the field order of `ManifestAnnotations`;
  // reordering its fields would change their meaning here.
  calc.annotations = plugins::store::ManifestAnnotations{true, std::nullopt, std::nullopt, false};
  tools.emplace("quillmere_calc", std::move(calc));
  // This name and `quillmere_status` are repeated as text in `kCatalog` and `kStatus`; a rename
  // has to change both places.
  tools.emplace("quillmere_meta",
                builtin(context::Builtin::Meta,
                        "Discovery catalog: list every currently available tool with its plugin, risk class, and "
                        "description. Call this first to learn what you can do.",
                        meta_input_schema(), meta_output_schema()));
  tools.emplace("quillmere_status",
                builtin(context::Builtin::Status,
                        "Report the host version, the approval policy posture, and the plugins currently loaded.",
                        status_input_schema(), status_output_schema()));
  return tools;
}

// The records keep the order of the assignments below, which is not the ascending order used for
// the schemas.
json::array list_host_resources(const context::HostContext& context) {
  json::array out;
  for (const HostResource* r : {&kCatalog, &kStatus}) {
    if (!served(context, *r)) continue;
    json::object record;
    record["uri"] = r->uri;
    record["name"] = r->name;
    record["title"] = r->title;
    record["description"] = r->description;
    record["mimeType"] = "application/json";
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<json::object> read_host_resource(context::HostContext& context, std::string_view uri) {
  json::object body;
  // A matching URI whose tool is not served falls through both tests and ends as nothing, exactly
  // like an unknown URI.
  if (uri == kStatus.uri && served(context, kStatus)) {
    body = context.status_tool_body();
  } else if (uri == kCatalog.uri && served(context, kCatalog)) {
    // A resource read carries no tool arguments, so null is passed in their place.
    body = context.meta_tool_body(json::value(nullptr));
  } else {
    return std::nullopt;
  }
  json::object content;
  content["uri"] = uri;
  content["mimeType"] = "application/json";
  // The body is sent as text inside the JSON, not as a nested object, and its keys are sorted
  // whatever order the context built them in.
  content["text"] = common::to_sorted_compact_json(body);
  return content;
}

}  // namespace quillmere::host::context::registry
