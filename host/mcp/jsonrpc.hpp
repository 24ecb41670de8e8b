#pragma once
// JSON-RPC 2.0 as MCP speaks it: the message model, reading one message from
// a line, and the compact writer.
//
// The writer keeps object members in the order they are stored: MCP records
// are built in their declared order, host-built objects sorted by name, and
// the writer never reorders either. It writes no white space, escapes only
// the quotation mark, the reverse solidus and control characters, and writes
// other characters as UTF-8.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace quillmere::host::mcp::jsonrpc {

// An error object of an error response.
struct ErrorObject {
  std::int32_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
};

// A request: ids are a number or a string, kept exactly as received.
struct Request {
  boost::json::value id;
  std::string method;
  std::optional<boost::json::value> params;
};

struct Notification {
  std::string method;
  std::optional<boost::json::value> params;
};

struct Response {
  boost::json::value id;
  boost::json::value result;
};

struct ErrorResponse {
  // Absent: the id is unknown and the member is left out. A JSON null is
  // written as `"id":null` (the answer to a message whose id cannot be read).
  std::optional<boost::json::value> id;
  ErrorObject error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// Well-known codes.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

// What reading one line gave.
struct NotJson {
  std::string reason;
};
// Valid JSON that is no JSON-RPC message (a batch included): the answer to
// write back is `answer`.
struct Invalid {
  ErrorResponse answer;
};
using ReadOutcome = std::variant<Message, NotJson, Invalid>;

// Reads one message from `text` (one line without its line break).
// A batch (a JSON array) is never served: it is answered -32600
// "Invalid request" with id null, like any other JSON value that is not a
// message; the answer carries the id when one could be read.
// Numbers are read exactly (common/json_exact): a number beyond the double
// range or one a double cannot hold as sent is answered -32700 "Parse error",
// an object naming a member twice -32600 "Invalid request", both with id
// null and the reader's reason as `data`; text that is not JSON is NotJson.
ReadOutcome read_message(std::string_view text);

// The JSON value of one message body read as read_message reads it: the
// value, or what read_message would give for the body (NotJson or Invalid).
std::expected<boost::json::value, ReadOutcome> read_value(std::string_view text);

// Classifies an already parsed JSON value as a message.
std::variant<Message, Invalid> message_from_value(boost::json::value value);

// Compact JSON of one value, members in stored order. Invalid UTF-8 in a
// string is written with U+FFFD in its place; a non-finite number as null.
void write_compact(const boost::json::value& value, std::string& out);
std::string to_compact(const boost::json::value& value);

// The message as one compact JSON text (no line break). Member order:
// `jsonrpc`, `id`, `method`, `params` for requests; `jsonrpc`, `method`,
// `params` for notifications; `jsonrpc`, `id`, `result` for responses;
// `jsonrpc`, `id`, `error` (`code`, `message`, `data`) for error responses.
std::string write_message(const Message& message);

// The method of a request or notification; nothing for responses.
std::optional<std::string_view> method_of(const Message& message);
// True for a request.
inline bool is_request(const Message& m) { return std::holds_alternative<Request>(m); }

// `params._meta` of a request or notification when both are objects.
const boost::json::object* meta_of(const std::optional<boost::json::value>& params);

// A string member of `params._meta`: the value only when it is a JSON string.
std::optional<std::string> meta_string(const std::optional<boost::json::value>& params, std::string_view key);

}  // namespace quillmere::host::mcp::jsonrpc
