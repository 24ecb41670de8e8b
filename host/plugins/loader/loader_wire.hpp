#pragma once
// The plugin protocol's frames: what the host writes on a plugin's standard
// input (requests, tagged by `verb`) and what it reads back from its standard
// output (replies, tagged by `kind`, call-like replies also by `status`).
// Pure data and codecs; no I/O.
//
// Requests are compact JSON, `verb` first, then the members in a fixed order;
// optional members without a value are left out; every object inside is
// written with its members in ascending byte order of their names.
//
// Replies are flat objects read by one set of rules: a tag may stand anywhere
// among the members and must name a known value exactly; unknown members are
// ignored; a known member given twice, a missing required member or a value of
// the wrong JSON type fails the whole frame with the reader's message. Every
// value is read by the exact rules of a client's message (common/json_exact):
// a number that a double cannot carry as sent, or a member named twice
// anywhere inside a value, fails the whole frame too.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace quillmere::host::plugins::loader::wire {

// ---- requests ------------------------------------------------------------------------

// The plugin's stored configuration (plain values) and secrets, sent as `ctx`.
struct CallCtx {
  std::map<std::string, boost::json::value> config;
  std::map<std::string, std::string> secrets;
};

struct HelloRequest {
  std::uint32_t abi_version = 1;
  std::vector<std::string> host_features;
};
struct DescribeRequest {};
struct CallRequest {
  std::string call_id;
  std::string tool;
  boost::json::value args;
  std::optional<std::int64_t> deadline;
  std::optional<CallCtx> ctx;
  std::optional<boost::json::value> approved_effect;  // a JSON null is a value
};
struct DescribeEffectRequest {
  std::string call_id;
  std::string tool;
  boost::json::value args;
  std::optional<std::int64_t> deadline;
  std::optional<CallCtx> ctx;
};
struct ValidateConfigRequest {
  std::string call_id;
  std::optional<CallCtx> ctx;
};
struct CancelRequest {
  std::string call_id;
};
struct ShutdownRequest {};

using PluginRequest = std::variant<HelloRequest, DescribeRequest, CallRequest, DescribeEffectRequest,
                                   ValidateConfigRequest, CancelRequest, ShutdownRequest>;

// The frame bytes without a line end, or the writer's message (a string that
// is not UTF-8, a number that is not finite).
std::expected<std::string, std::string> serialize_plugin_request(const PluginRequest& request);
// Appends the encoding (no line end) to `out`; on failure `out` may hold part of it.
std::expected<void, std::string> append_plugin_request(const PluginRequest& request, std::string& out);

// ---- replies -------------------------------------------------------------------------

struct HelloResponse {
  std::uint32_t abi_version = 0;
  std::vector<std::string> plugin_features;
};

struct ToolDescriptor {
  std::string name;
  std::string description;
};

struct DescribeResponse {
  std::string id;
  std::string version;
  std::uint32_t abi_version = 0;
  std::vector<ToolDescriptor> tools;
};

struct ProgressNotification {
  std::string call_id;
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

struct CallOk {
  std::string call_id;
  boost::json::value result;
  std::optional<std::string> text_render;
  std::optional<boost::json::value> executed_effect;
};
struct CallErr {
  std::string call_id;
  std::string class_;  // `class`
  std::string message;
  std::optional<boost::json::value> detail;
};
using CallResponse = std::variant<CallOk, CallErr>;

struct EffectPreview {
  std::string summary;
  std::optional<boost::json::value> effect_plan;
  std::vector<std::string> risk_hints;
};
struct DescribeEffectOk {
  std::string call_id;
  EffectPreview effect;
};
// The error of a preview or a configuration check: exactly these three members.
struct CheckErr {
  std::string call_id;
  std::string class_;
  std::string message;
};
struct Unsupported {
  std::string call_id;
};
using DescribeEffectResponse = std::variant<DescribeEffectOk, CheckErr, Unsupported>;

struct ValidateConfigOk {
  std::string call_id;
  boost::json::value detail;  // JSON null when absent
};
using ValidateConfigResponse = std::variant<ValidateConfigOk, CheckErr, Unsupported>;

// One reply frame; the alternatives in declaration order (kinds "hello",
// "describe", "call", "describe_effect", "validate_config", "$/progress").
using PluginResponse = std::variant<HelloResponse, DescribeResponse, CallResponse, DescribeEffectResponse,
                                    ValidateConfigResponse, ProgressNotification>;

// Decodes the text of one frame (trailing white space already removed); the
// failure is the reader's message.
std::expected<PluginResponse, std::string> decode_response(std::string_view text);

// The one-line diagnostic form used when an error quotes a frame, e.g.
// Hello(HelloResponse { abi_version: 1, plugin_features: ["progress"] }).
std::string diagnostic(const PluginResponse& response);

// The `kind` word of a frame.
std::string_view kind_of(const PluginResponse& response);

// The description of the first ill-formed UTF-8 sequence of `bytes`
// ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte
// sequence from index 7"); nothing when the bytes are well-formed.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace quillmere::host::plugins::loader::wire
