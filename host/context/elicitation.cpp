/*
 * Checks the schemas a plugin may ask a person to fill in, and carries them inside a tool result.
 * needs_input_request stores a question unchecked; parse_elicitation_schema later takes it out and
 * has read_elicitation_schema test each property against the primitive forms, giving either a
 * complete request or nothing. strip_needs_input_meta and merge_input_response serve the two ways
 * on: returning the result as it is, or retrying the call with the answer. The functions share no
 * state and work on values passed in and returned.
 */
#include "host/context/elicitation.hpp"

#include <boost/json.hpp>

namespace quillmere::host::context::elicitation {

namespace json = boost::json;

namespace {

// An absent member passes, but a present null does not: {"title": null} is refused.
bool opt_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return !v || v->is_string();
}

bool opt_number(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return !v || v->is_number();
}

// Boost.JSON may hold a whole number as signed or unsigned, so both kinds are tested. 3 passes,
// while -1 and 3.0 (a double) fail.
bool opt_count(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return true;
  if (v->is_uint64()) return true;
  return v->is_int64() && v->get_int64() >= 0;
}

bool string_array(const json::value& v, bool non_empty) {
  const auto* a = v.if_array();
  if (!a || (non_empty && a->empty())) return false;
  for (const auto& e : *a)
    if (!e.is_string()) return false;
  return true;
}

// [{const: string, title: string}, ...]
bool titled_options(const json::value& v) {
  const auto* a = v.if_array();
  if (!a || a->empty()) return false;
  for (const auto& e : *a) {
    const auto* o = e.if_object();
    if (!o) return false;
    const auto* c = o->if_contains("const");
    const auto* t = o->if_contains("title");
    // Both members are needed in every option; further members are ignored.
    if (!c || !c->is_string() || !t || !t->is_string()) return false;
  }
  return true;
}

// Each known member is checked by itself, not against the others, and unknown members are let
// through.
bool string_property(const json::object& o) {
  if (!opt_count(o, "minLength") || !opt_count(o, "maxLength") || !opt_string(o, "default")) return false;
  if (const auto* f = o.if_contains("format")) {
    if (!f->is_string()) return false;
    const auto& s = f->get_string();
    // A format outside these four makes the property fail, and with it the whole schema.
    if (s != "email" && s != "uri" && s != "date" && s != "date-time") return false;
  }
  if (const auto* e = o.if_contains("enum"); e && !string_array(*e, true)) return false;
  if (const auto* n = o.if_contains("enumNames"); n && !string_array(*n, false)) return false;
  if (const auto* one = o.if_contains("oneOf"); one && !titled_options(*one)) return false;
  return true;
}

bool multi_choice_property(const json::object& o) {
  const auto* items = o.if_contains("items");
  if (!items || !items->is_object()) return false;
  const auto& io = items->get_object();
  const auto* e = io.if_contains("enum");
  const auto* any = io.if_contains("anyOf");
  // When `enum` is present it alone decides: an empty one is refused even beside a valid `anyOf`.
  if (e) {
    if (!string_array(*e, true)) return false;
  } else if (!any || !titled_options(*any)) {
    return false;
  }
  if (!opt_count(o, "minItems") || !opt_count(o, "maxItems")) return false;
  // Unlike the list of choices, the default may be empty, meaning nothing is preselected.
  if (const auto* d = o.if_contains("default"); d && !string_array(*d, false)) return false;
  return true;
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these assignments is what yields
// ascending names; a new member must be inserted at its alphabetical place. Unset optionals are
// left out, but a required list that is set and empty is written as [].
json::object ElicitationSchema::to_json() const {
  json::object o;
  if (description) o["description"] = *description;
  o["properties"] = properties;
  if (required) {
    json::array r;
    for (const auto& n : *required) r.emplace_back(n);
    o["required"] = std::move(r);
  }
  if (title) o["title"] = *title;
  o["type"] = type;
  return o;
}

bool is_primitive_property_schema(const json::value& property) {
  const auto* o = property.if_object();
  if (!o) return false;
  if (!opt_string(*o, "title") || !opt_string(*o, "description")) return false;
  const auto* t = o->if_contains("type");
  // One type name is expected; a list such as ["string", "null"] is not a string and fails.
  if (!t || !t->is_string()) return false;
  const auto& type = t->get_string();
  if (type == "string") return string_property(*o);
  if (type == "number" || type == "integer")
    return opt_number(*o, "minimum") && opt_number(*o, "maximum") && opt_number(*o, "default");
  if (type == "boolean") {
    const auto* d = o->if_contains("default");
    return !d || d->is_bool();
  }
  if (type == "array") return multi_choice_property(*o);
  return false;
}

std::optional<ElicitationSchema> read_elicitation_schema(const json::value& schema) {
  // Both input forms are reduced to these pointers into `schema`, where null means absent, so the
  // checks below are written once.
  const json::value *type = nullptr, *title = nullptr, *description = nullptr, *properties = nullptr,
                    *required = nullptr;
  if (const auto* o = schema.if_object()) {
    type = o->if_contains("type");
    title = o->if_contains("title");
    description = o->if_contains("description");
    properties = o->if_contains("properties");
    required = o->if_contains("required");
  } else if (const auto* a = schema.if_array()) {
    // Positional form: type, title, description, properties, required.
    if (a->size() < 4 || a->size() > 5) return std::nullopt;
    type = &(*a)[0];
    // In the positional form null stands for an absent optional: ["object", null, null, {}] reads
    // as a schema without title or description. In the object form a null title keeps its pointer
    // and is refused below.
    title = (*a)[1].is_null() ? nullptr : &(*a)[1];
    description = (*a)[2].is_null() ? nullptr : &(*a)[2];
    properties = &(*a)[3];
    if (a->size() == 5 && !(*a)[4].is_null()) required = &(*a)[4];
  } else {
    return std::nullopt;
  }
  // Since no other type gets past this test, the default in `out` is already right and is not
  // copied.
  if (!type || !type->is_string() || type->get_string() != "object") return std::nullopt;
  if (!properties || !properties->is_object()) return std::nullopt;
  ElicitationSchema out;
  if (title) {
    if (!title->is_string()) return std::nullopt;
    out.title = std::string(title->get_string());
  }
  if (description) {
    if (!description->is_string()) return std::nullopt;
    out.description = std::string(description->get_string());
  }
  // One property of another form rejects the whole schema; an empty properties object passes.
  for (const auto& p : properties->get_object())
    if (!is_primitive_property_schema(p.value())) return std::nullopt;
  out.properties = properties->get_object();
  if (required) {
    if (!string_array(*required, false)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& n : required->get_array()) names.emplace_back(n.get_string());
    out.required = std::move(names);
  }
  return out;
}

json::object needs_input_request(json::object result, std::string_view message, json::value requested_schema) {
  json::object payload{{"message", message}, {"requested_schema", std::move(requested_schema)}};
  // operator[] inserts a null when `_meta` is absent, so the next test covers both a missing
  // `_meta` and one that is not an object; the latter's value is replaced.
  auto& meta = result["_meta"];
  if (!meta.is_object()) meta = json::object();
  meta.get_object()[kNeedsInputKey] = std::move(payload);
  return result;
}

// Each failure gives the same empty result, so a caller cannot tell a missing payload from a
// malformed one.
std::optional<ParsedRequest> parse_elicitation_schema(const json::value* meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  const auto* entry = meta->get_object().if_contains(kNeedsInputKey);
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto& e = entry->get_object();
  const auto* message = e.if_contains("message");
  if (!message || !message->is_string()) return std::nullopt;
  const auto* schema = e.if_contains("requested_schema");
  if (!schema) return std::nullopt;
  auto parsed = read_elicitation_schema(*schema);
  if (!parsed) return std::nullopt;
  return ParsedRequest{std::string(message->get_string()), std::move(*parsed)};
}

json::object strip_needs_input_meta(json::object result) {
  auto it = result.find("_meta");
  if (it == result.end() || !it->value().is_object()) return result;
  auto& meta = it->value().get_object();
  // Zero means the key was not there, and the result goes back untouched: a `_meta` that was
  // already empty stays.
  if (meta.erase(kNeedsInputKey) == 0) return result;
  // Erasing inside the nested object leaves `it` valid, but `meta` dangles once this line has
  // erased the member.
  if (meta.empty()) result.erase(it);
  return result;
}

// The merge is shallow: {"a":1,"b":{"x":1}} with the answer {"b":{"y":2}} gives
// {"a":1,"b":{"y":2}}. A null in the answer overwrites the argument and does not remove it.
json::object merge_input_response(const json::value& arguments, const json::value& answer) {
  json::object out;
  if (const auto* a = arguments.if_object()) out = *a;
  if (const auto* ans = answer.if_object())
    for (const auto& m : *ans) out[m.key()] = m.value();
  return out;
}

}  // namespace quillmere::host::context::elicitation
