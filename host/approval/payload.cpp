/*
 * Turns a gated call into the record that is shown for approval, hashes it, and reads such records
 * back from JSON. On the way into a payload the arguments are redacted, escaped and cut for the
 * preview but hashed whole, while the effect plan is escaped and replaced by a placeholder when
 * too large. Reading and rendering go over the same fixed set of fields, and the hash is taken
 * over the canonical text of the rendered form, so the two must change together. Building a
 * payload does not reject a plan: freeze_effect_plan has to run before the plan is put into the
 * call.
 */
#include "host/approval/payload.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "host/approval/display_text.hpp"
#include "host/clock.hpp"
#include "host/identity/identity_bindings.hpp"

namespace quillmere::host::approval {

namespace json = boost::json;

namespace {

// A member holds a secret by the one rule of every place that decides it.
bool secret_looking(std::string_view name) { return common::is_secret_name(name); }

}  // namespace

// Recurses through objects and arrays into a new value, keeping member names. The value under a
// secret-looking name is replaced whole, so an object such as {"x":1} there becomes one string and
// nothing below it is visited. The input stays untouched, which lets build_render_payload hash the
// original arguments after making the preview.
json::value redact_secret_params(const json::value& value) {
  switch (value.kind()) {
    case json::kind::object: {
      json::object out;
      out.reserve(value.get_object().size());
      for (const auto& kv : value.get_object()) {
        if (secret_looking(kv.key())) {
          out[kv.key()] = "[REDACTED]";
        } else {
          out[kv.key()] = redact_secret_params(kv.value());
        }
      }
      return out;
    }
    case json::kind::array: {
      json::array out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(redact_secret_params(item));
      return out;
    }
    default:
      return value;
  }
}

// Takes the same walk as redact_secret_params but stops at the first hit. A matching name counts
// whatever its value is, even null or an empty object; a scalar at the top gives false.
bool has_secret_params(const json::value& value) {
  if (const auto* o = value.if_object()) {
    for (const auto& kv : *o)
      if (secret_looking(kv.key()) || has_secret_params(kv.value())) return true;
    return false;
  }
  if (const auto* a = value.if_array()) {
    for (const auto& item : *a)
      if (has_secret_params(item)) return true;
  }
  return false;
}

namespace {

// Entered only below a secret-looking name, so the names further down are no longer asked: nested
// strings and numbers all count as secret.
void every_leaf(const json::value& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case json::kind::string:
      // An empty string is left out because, as text to be masked, it would match at every
      // position.
      if (!value.get_string().empty()) out.emplace_back(value.get_string());
      return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      // Stored as JSON text, the form in which a number shows up in serialized output: integer
      // 4711 is added as "4711".
      out.push_back(json::serialize(value));
      return;
    case json::kind::array:
      for (const auto& item : value.get_array()) every_leaf(item, out);
      return;
    case json::kind::object:
      for (const auto& kv : value.get_object()) every_leaf(kv.value(), out);
      return;
    default:
      return;
  }
}

}  // namespace

// Goes down until a name on the path looks secret and then hands that whole value to every_leaf,
// so no leaf is added twice for one occurrence. Values are appended to what `out` already holds,
// and equal values found in different places are not merged.
void add_secret_param_values(const json::value& value, std::vector<std::string>& out) {
  if (const auto* o = value.if_object()) {
    for (const auto& kv : *o) {
      if (secret_looking(kv.key())) {
        every_leaf(kv.value(), out);
      } else {
        add_secret_param_values(kv.value(), out);
      }
    }
  } else if (const auto* a = value.if_array()) {
    for (const auto& item : *a) add_secret_param_values(item, out);
  }
}

std::string params_preview(const json::value& arguments) {
  // The nesting order matters. Redaction needs member names, so it comes before serializing;
  // truncation comes last, so that it measures the escaped text that is really shown.
  return truncate_for_display(escape_for_display(common::canonical::to_canonical_json(redact_secret_params(arguments))));
}

}  // namespace quillmere::host::approval

namespace quillmere::host::approval::payload {

using common::record::RecordError;

namespace {

// The closed set of names parse_render_payload accepts, in the order its error text lists them. A
// new field needs its name and a larger count here, a read in the parser and a write in
// render_payload_json; without the name here the parser refuses it as unknown.
constexpr std::array<std::string_view, 15> kPayloadKeys = {
    "nonce",    "plugin",       "action",      "risk_class", "risk_label",
    "summary",  "effect_plan",  "params_preview", "params_hash", "expires_at",
    "remote_proposer", "profile_id", "identity_id", "identity_display_name", "identity_kind",
};

std::string backticked(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// Words the offending value for an error: integer 5 gives "integer `5`" and true gives "boolean
// `true`". Arrays and objects are named by kind only, which keeps their content out of the
// message.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + json::serialize(v) + "`";
    case json::kind::string: return "string " + common::debug_quote(v.get_string());
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

RecordError invalid_type(const json::value& v, std::string_view expected) {
  return RecordError{"invalid type: " + describe(v) + ", expected " + std::string(expected), {}};
}

RecordError missing(std::string_view key) { return RecordError{"missing field " + backticked(key), {}}; }

// A null is present here but of the wrong type, so it is reported as an invalid type and not as a
// missing field, unlike in opt_string.
std::expected<std::string, RecordError> req_string(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(missing(key));
  if (!it->value().is_string()) return std::unexpected(invalid_type(it->value(), "a string"));
  return std::string(it->value().get_string());
}

// Absent and null both succeed with an empty inner optional. Only a present value that is neither
// null nor a string fails, so callers test the expected first and the optional after it.
std::expected<std::optional<std::string>, RecordError> opt_string(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) return std::unexpected(invalid_type(it->value(), "a string"));
  return std::string(it->value().get_string());
}

std::expected<RemoteProposer, RecordError> parse_proposer(const json::value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct RemoteProposer"));
  const auto& o = v.get_object();
  auto subject = req_string(o, "subject");
  if (!subject) return std::unexpected(subject.error());
  auto issuer = req_string(o, "issuer");
  if (!issuer) return std::unexpected(issuer.error());
  return RemoteProposer{std::move(*subject), std::move(*issuer)};
}

}  // namespace

// Unknown names are looked for first, then the fields are read in a fixed order, and the first
// problem ends the parse. Nothing of a partly filled payload is returned.
std::expected<RenderPayload, RecordError> parse_render_payload(const json::value& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct RenderPayload"));
  const auto& o = value.get_object();
  // An unknown member would otherwise be dropped without notice, and the hash computed from the
  // parsed record would not cover it.
  for (const auto& kv : o) {
    if (std::find(kPayloadKeys.begin(), kPayloadKeys.end(), kv.key()) != kPayloadKeys.end()) continue;
    std::string list = "one of ";
    for (std::size_t k = 0; k < kPayloadKeys.size(); ++k) list += (k ? ", " : "") + backticked(kPayloadKeys[k]);
    return std::unexpected(RecordError{"unknown field " + backticked(kv.key()) + ", expected " + list, {}});
  }
  RenderPayload p;
  // An empty result means success here: the error is what is returned, and the slot is written
  // only when there is none.
  const auto take = [&](std::string& slot, std::string_view key) -> std::optional<RecordError> {
    auto v = req_string(o, key);
    if (!v) return v.error();
    slot = std::move(*v);
    return std::nullopt;
  };
  const auto take_opt = [&](std::optional<std::string>& slot, std::string_view key) -> std::optional<RecordError> {
    auto v = opt_string(o, key);
    if (!v) return v.error();
    slot = std::move(*v);
    return std::nullopt;
  };
  if (auto e = take(p.nonce, "nonce")) return std::unexpected(*e);
  if (auto e = take(p.plugin, "plugin")) return std::unexpected(*e);
  if (auto e = take(p.action, "action")) return std::unexpected(*e);
  if (auto e = take(p.risk_class, "risk_class")) return std::unexpected(*e);
  if (auto e = take_opt(p.risk_label, "risk_label")) return std::unexpected(*e);
  if (auto e = take(p.summary, "summary")) return std::unexpected(*e);
  // A plan may be any JSON kind and is not inspected here. Null counts as absent, so it is left
  // out when the payload is rendered again.
  if (auto it = o.find("effect_plan"); it != o.end() && !it->value().is_null()) p.effect_plan = it->value();
  std::optional<std::string> preview;
  if (auto e = take_opt(preview, "params_preview")) return std::unexpected(*e);
  // Since render_payload_json writes this field even when empty, input without a preview hashes
  // the same as input with an empty one.
  p.params_preview = preview.value_or("");
  if (auto e = take(p.params_hash, "params_hash")) return std::unexpected(*e);
  auto exp = o.find("expires_at");
  if (exp == o.end()) return std::unexpected(missing("expires_at"));
  // Only the signed kind is stored. Boost.JSON's parser gives the unsigned kind to integers above
  // the signed range, such as 9223372036854775808, and these get a message of their own. A
  // floating-point number is a type error even when it is whole, such as 1.0.
  if (exp->value().is_int64()) {
    p.expires_at = exp->value().get_int64();
  } else if (exp->value().is_uint64()) {
    return std::unexpected(RecordError{
        "invalid value: integer `" + std::to_string(exp->value().get_uint64()) + "`, expected i64", {}});
  } else {
    return std::unexpected(invalid_type(exp->value(), "i64"));
  }
  if (auto it = o.find("remote_proposer"); it != o.end() && !it->value().is_null()) {
    auto rp = parse_proposer(it->value());
    if (!rp) return std::unexpected(rp.error());
    p.remote_proposer = std::move(*rp);
  }
  if (auto e = take_opt(p.profile_id, "profile_id")) return std::unexpected(*e);
  if (auto e = take_opt(p.identity_id, "identity_id")) return std::unexpected(*e);
  if (auto e = take_opt(p.identity_display_name, "identity_display_name")) return std::unexpected(*e);
  if (auto e = take_opt(p.identity_kind, "identity_kind")) return std::unexpected(*e);
  return p;
}

// Repeated members have to be caught while the text is parsed: a Boost.JSON object holds one value
// per name, so parse_render_payload could no longer see them.
std::expected<RenderPayload, RecordError> RenderPayload::from_json(std::string_view text) {
  auto value = common::canonical::from_str_strict(text);
  if (!value) return std::unexpected(RecordError{value.error().text(), {}});
  return parse_render_payload(*value);
}

// An absent optional is omitted and not written as null, because a null would change the canonical
// text and with it the payload hash.
json::value render_payload_json(const RenderPayload& p) {
  json::object o;
  o["nonce"] = p.nonce;
  o["plugin"] = p.plugin;
  o["action"] = p.action;
  o["risk_class"] = p.risk_class;
  if (p.risk_label) o["risk_label"] = *p.risk_label;
  o["summary"] = p.summary;
  if (p.effect_plan) o["effect_plan"] = *p.effect_plan;
  o["params_preview"] = p.params_preview;
  o["params_hash"] = p.params_hash;
  o["expires_at"] = p.expires_at;
  if (p.remote_proposer) {
    json::object rp;
    rp["subject"] = p.remote_proposer->subject;
    rp["issuer"] = p.remote_proposer->issuer;
    o["remote_proposer"] = std::move(rp);
  }
  if (p.profile_id) o["profile_id"] = *p.profile_id;
  if (p.identity_id) o["identity_id"] = *p.identity_id;
  if (p.identity_display_name) o["identity_display_name"] = *p.identity_display_name;
  if (p.identity_kind) o["identity_kind"] = *p.identity_kind;
  return o;
}

std::string render_payload_canonical(const RenderPayload& payload) {
  return common::canonical::to_canonical_json(render_payload_json(payload));
}

// Covers the nonce and the expiry as well as what is shown, so two payloads built for the same
// call with different nonces have different hashes.
std::string payload_hash(const RenderPayload& payload) {
  return common::canonical::sha256_hex(render_payload_canonical(payload));
}

bool payload_hash_matches(const RenderPayload& payload, std::string_view expected) {
  return payload_hash(payload) == expected;
}

std::string canonical_digest(const json::value& value) { return common::canonical::canonical_digest(value); }

std::string plan_reject_message(const PlanReject& reject, std::string_view tool) {
  const std::string name(tool);
  if (reject.kind == PlanReject::Kind::Invalid)
    return "The effect plan for '" + name +
           "' is not display-stable (it contains control/format characters, or its raw form was non-canonical). "
           "Refusing to freeze a plan whose displayed form could differ from what executes.";
  return "The effect plan for '" + name +
         "' is too large to freeze and display in full. Reduce the batch size (fewer targets) and re-run — the "
         "plan is the thing you approve, so it is never truncated.";
}

// Compares the canonical text of the plan with that of its escaped copy; any difference means the
// shown form would not be the executed one. An unstable plan that is also too large is therefore
// reported as Invalid.
std::expected<json::value, PlanReject> freeze_effect_plan(const json::value& plan) {
  const std::string raw = common::canonical::to_canonical_json(plan);
  if (common::canonical::to_canonical_json(escape_json_for_display(plan)) != raw)
    return std::unexpected(PlanReject{PlanReject::Kind::Invalid});
  // The limit is inclusive and counts bytes, not characters: 16384 passes, 16385 is refused.
  if (raw.size() > kMaxPlanBytes) return std::unexpected(PlanReject{PlanReject::Kind::TooLarge});
  return plan;
}

std::optional<json::value> display_effect_plan(const std::optional<json::value>& plan) {
  if (!plan) return std::nullopt;
  // The plan itself, made display-safe (for a frozen plan, unchanged): what
  // the operator sees and the payload hash binds is what the plugin gets.
  json::value shown = escape_json_for_display(*plan);
  // Measured after escaping, which can change the length. A frozen plan is unchanged by escaping
  // and already within the limit, so the placeholder can only replace a plan that was not frozen.
  if (common::canonical::to_canonical_json(shown).size() <= kMaxPlanBytes) return shown;
  json::object placeholder;
  placeholder["note"] = "effect plan too large to display";
  placeholder["truncated"] = true;
  return placeholder;
}

// Fills the payload from the call at the moment of asking. The call itself is not changed, so its
// arguments and names remain available in their raw form.
RenderPayload build_render_payload(const GatedCall& call, std::string nonce, std::int64_t request_timeout_secs,
                                   const std::optional<std::filesystem::path>& config_dir,
                                   std::string_view profile_id) {
  RenderPayload p;
  // Without a configuration directory there is nowhere to look up the actor, so only the profile
  // id is recorded; with an empty profile id none of the four actor fields is set.
  if (config_dir && !profile_id.empty()) {
    const auto actor = identity::actor_for_profile(*config_dir, profile_id);
    p.profile_id = actor.profile_id;
    p.identity_id = actor.identity_id;
    p.identity_display_name = actor.identity_display_name;
    p.identity_kind = actor.identity_kind;
  } else if (!profile_id.empty()) {
    p.profile_id = std::string(profile_id);
  }
  // Escapes before cutting, for the same reason as params_preview. The payload's plugin and action
  // are display text and may differ from the names in the call.
  const auto safe = [](std::string_view text) { return truncate_for_display(escape_for_display(text)); };
  p.nonce = std::move(nonce);
  p.plugin = safe(call.plugin);
  p.action = safe(call.action);
  p.risk_class = std::string(risk_class_name(call.risk_class));
  if (call.risk_label) p.risk_label = safe(*call.risk_label);
  p.summary = safe(call.summary);
  p.effect_plan = display_effect_plan(call.effect_plan);
  p.params_preview = params_preview(call.args);
  // Hashes the raw arguments, not the redacted preview, so two calls that differ only in a blanked
  // value show the same preview but have different hashes.
  p.params_hash = common::canonical::canonical_digest(call.args);
  // An absolute time in Unix seconds: built at 1000 with a timeout of 120, the payload expires at
  // 1120.
  p.expires_at = static_cast<std::int64_t>(clock::unix_now()) + request_timeout_secs;
  return p;
}

}  // namespace quillmere::host::approval::payload
