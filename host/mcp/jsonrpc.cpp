/*
 * Turns the text of one JSON-RPC message into a typed `Message` and back into compact text. On the
 * way in, `read_message` parses through `read_value`, then `message_from_value` picks the variant
 * from the members present; a failure after the syntax check comes back as an `Invalid` holding
 * the answer to send. On the way out, `write_message` writes the envelope and hands ids, params,
 * results and error data to `write_compact`. The functions keep no state between calls, so they
 * need no set order.
 */
#include "host/mcp/jsonrpc.hpp"

#include <cmath>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_exact.hpp"
#include "common/json_parse.hpp"
#include "common/text.hpp"

namespace quillmere::host::mcp::jsonrpc {

namespace json = boost::json;

namespace {

// A missing id becomes a JSON null here, because an empty optional would make `write_message`
// leave the member out of the answer.
ErrorResponse invalid_request(std::optional<json::value> id) {
  return ErrorResponse{id ? std::move(id) : std::optional<json::value>(json::value(nullptr)),
                       ErrorObject{kInvalidRequest, "Invalid request", std::nullopt}};
}

// Null, booleans, arrays and objects fail; a fractional number such as 1.5 passes.
bool is_valid_id(const json::value& v) { return v.is_string() || v.is_int64() || v.is_uint64() || v.is_double(); }

// The validity check comes first so that well-formed text is written without building a repaired
// copy.
void write_string(std::string_view s, std::string& out) {
  if (common::is_valid_utf8(s)) {
    common::canonical::append_json_string(out, s);
  } else {
    common::canonical::append_json_string(out, common::utf8_lossy(s));
  }
}

void write_error_object(const ErrorObject& e, std::string& out) {
  out += "{\"code\":";
  out += std::to_string(e.code);
  out += ",\"message\":";
  write_string(e.message, out);
  if (e.data) {
    out += ",\"data\":";
    write_compact(*e.data, out);
  }
  out += '}';
}

}  // namespace

// Appends to `out` without clearing it, so callers can build a larger text piece by piece.
// Recurses once per level of nesting.
void write_compact(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(v.get_int64()); return;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case json::kind::double_:
      // JSON has no spelling for NaN or infinity.
      if (std::isfinite(v.get_double())) {
        common::detail::format_double(v.get_double(), common::detail::DoubleStyle::Compact, out);
      } else {
        out += "null";
      }
      return;
    case json::kind::string: write_string(v.get_string(), out); return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(item, out);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        write_string(kv.key(), out);
        out += ':';
        write_compact(kv.value(), out);
      }
      out += '}';
      return;
    }
  }
}

// The session also keys its running requests by this text: the number 1 and the string "1" stay
// distinct because the string keeps its quotes.
std::string to_compact(const json::value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

// Takes the value by value so that params and result can be moved out of it instead of copied.
std::variant<Message, Invalid> message_from_value(json::value value) {
  if (!value.is_object()) return Invalid{invalid_request(std::nullopt)};
  auto& obj = value.get_object();
  std::optional<json::value> id;
  // Read before the version check so that a refusal can name the request: `{"id":7,"method":"x"}`
  // lacks `jsonrpc` and is refused with id 7. An id of a wrong kind leaves this empty, and the
  // refusal then carries null.
  if (auto* p = obj.if_contains("id"); p && is_valid_id(*p)) id = *p;
  const auto* version = obj.if_contains("jsonrpc");
  if (!version || !version->is_string() || version->get_string() != "2.0") return Invalid{invalid_request(id)};

  std::optional<json::value> params;
  // Any kind is accepted here, and an explicit null is kept as a present value, distinct from no
  // `params` at all.
  if (auto* p = obj.if_contains("params")) params = std::move(*p);

  // `method` is tested first, so a message that also has `result` or `error` still counts as a
  // request or notification.
  if (auto* m = obj.if_contains("method")) {
    if (!m->is_string()) return Invalid{invalid_request(id)};
    std::string method(m->get_string());
    // The presence of `id`, not its value, separates a request from a notification: `"id":null` is
    // refused rather than run as a notification that gets no answer.
    if (const auto* raw_id = obj.if_contains("id")) {
      if (!is_valid_id(*raw_id)) return Invalid{invalid_request(std::nullopt)};
      return Message{Request{*raw_id, std::move(method), std::move(params)}};
    }
    return Message{Notification{std::move(method), std::move(params)}};
  }
  // A response or an error response from the client.
  const auto* raw_id = obj.if_contains("id");
  if (auto* r = obj.if_contains("result")) {
    if (!raw_id || !is_valid_id(*raw_id)) return Invalid{invalid_request(std::nullopt)};
    return Message{Response{*raw_id, std::move(*r)}};
  }
  if (auto* e = obj.if_contains("error")) {
    // Unlike a result, an error may carry a null id, since the peer may have failed to read the id
    // it is answering.
    if (!raw_id || !(raw_id->is_null() || is_valid_id(*raw_id)) || !e->is_object())
      return Invalid{invalid_request(id)};
    const auto& eo = e->get_object();
    const auto* code = eo.if_contains("code");
    const auto* message = eo.if_contains("message");
    if (!code || !code->is_int64() || !message || !message->is_string()) return Invalid{invalid_request(id)};
    ErrorObject err{static_cast<std::int32_t>(code->get_int64()), std::string(message->get_string()), std::nullopt};
    if (const auto* d = eo.if_contains("data")) err.data = *d;
    return Message{ErrorResponse{*raw_id, std::move(err)}};
  }
  return Invalid{invalid_request(id)};
}

// The error side is a full `ReadOutcome`, so `read_message` can return it unchanged.
std::expected<json::value, ReadOutcome> read_value(std::string_view text) {
  auto value = common::json_exact::read(text);
  if (value) return std::move(*value);
  using Kind = common::json_exact::ReadError::Kind;
  auto& e = value.error();
  switch (e.kind) {
    // Kept apart from `Invalid` because the line transport skips such a line, while it answers an
    // `Invalid` one.
    case Kind::Syntax: return std::unexpected(NotJson{std::move(e.message)});
    case Kind::DuplicateMember:
      return std::unexpected(
          Invalid{ErrorResponse{json::value(nullptr), ErrorObject{kInvalidRequest, "Invalid request", json::value(e.message)}}});
    // Both number failures leave the switch for the shared parse error below; 1e400, for example,
    // is beyond the double range.
    case Kind::OutOfRange:
    case Kind::Inexact: break;
  }
  return std::unexpected(
      Invalid{ErrorResponse{json::value(nullptr), ErrorObject{kParseError, "Parse error", json::value(e.message)}}});
}

ReadOutcome read_message(std::string_view text) {
  auto read = read_value(text);
  if (!read) return std::move(read.error());
  json::value value = std::move(*read);
  auto m = message_from_value(std::move(value));
  if (auto* msg = std::get_if<Message>(&m)) return std::move(*msg);
  return std::get<Invalid>(std::move(m));
}

std::string write_message(const Message& message) {
  // Room for a typical answer and the line feed a transport adds, so the
  // text is laid out without regrowing.
  std::string out;
  out.reserve(512);
  // Assigning this shorter text keeps the capacity reserved above.
  out = "{\"jsonrpc\":\"2.0\"";
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Request>) {
          out += ",\"id\":";
          write_compact(m.id, out);
          out += ",\"method\":";
          write_string(m.method, out);
          // Absent params are left out, while params holding a JSON null are written as
          // `"params":null`, matching what the reader keeps.
          if (m.params) {
            out += ",\"params\":";
            write_compact(*m.params, out);
          }
        } else if constexpr (std::is_same_v<T, Notification>) {
          out += ",\"method\":";
          write_string(m.method, out);
          if (m.params) {
            out += ",\"params\":";
            write_compact(*m.params, out);
          }
        } else if constexpr (std::is_same_v<T, Response>) {
          out += ",\"id\":";
          write_compact(m.id, out);
          out += ",\"result\":";
          write_compact(m.result, out);
        } else {
          if (m.id) {
            out += ",\"id\":";
            write_compact(*m.id, out);
          }
          out += ",\"error\":";
          write_error_object(m.error, out);
        }
      },
      message);
  out += '}';
  return out;
}

// The view points into `message`, so it must not outlive it or be used after the method is moved
// out.
std::optional<std::string_view> method_of(const Message& message) {
  if (const auto* r = std::get_if<Request>(&message)) return r->method;
  if (const auto* n = std::get_if<Notification>(&message)) return n->method;
  return std::nullopt;
}

// The pointer refers into `params` and is valid only while that value is alive and unchanged.
const json::object* meta_of(const std::optional<json::value>& params) {
  if (!params || !params->is_object()) return nullptr;
  const auto* meta = params->get_object().if_contains("_meta");
  if (!meta || !meta->is_object()) return nullptr;
  return &meta->get_object();
}

// Returns a copy, so the result may outlive `params`. A missing `_meta`, a missing key and a value
// of another kind all give nothing, and a caller cannot tell them apart.
std::optional<std::string> meta_string(const std::optional<json::value>& params, std::string_view key) {
  const auto* meta = meta_of(params);
  if (!meta) return std::nullopt;
  const auto* v = meta->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace quillmere::host::mcp::jsonrpc
