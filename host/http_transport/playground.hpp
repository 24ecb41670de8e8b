#pragma once
// The playground: a browser page on the local HTTP transport that lists every
// tool of the serving profile in an API explorer and runs one by hand through
// the same dispatch as an MCP `tools/call`.
//
// Paths: "/playground" (302 to the page), "/playground/" and
// "/playground/index.html" (the page), "/playground/mark.png" (the logo),
// "/playground/openapi.json" (the document, rebuilt on every request), the
// explorer's own files under "/playground/" (embedded, pinned by the build's
// lock file; the page loads nothing from elsewhere), and
// "POST /playground/v1/tools/{name}" (runs one tool).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/http_server/http_server.hpp"

namespace quillmere::host::approval {
enum class RiskClass;
}
namespace quillmere::host::plugins::loader {
class CancelSignal;
}

namespace quillmere::host::http_transport::playground {

// One registered tool as the document shows it.
struct ToolEntry {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  boost::json::object input_schema;
  approval::RiskClass risk;
  std::string plugin;  // "host" for a built-in tool
};

// What the playground needs of the serving host.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // The registered tools, in listing order (a tool without metadata is READ,
  // a built-in tool's plugin is "host").
  virtual std::vector<ToolEntry> tool_entries() const = 0;
  // The risk class of a registered tool that the bound profile admits.
  virtual std::optional<approval::RiskClass> risk_of(std::string_view tool) const = 0;
  // Runs the tool through the recording wrapper and the whole dispatch, with
  // `cancel` as its cancellation signal (fired when the client leaves) and no
  // MCP session; the MCP tool result (`content`, `isError`,
  // `structuredContent`).
  virtual boost::asio::awaitable<boost::json::value> call_tool(std::string name, boost::json::object arguments,
                                                               std::shared_ptr<plugins::loader::CancelSignal> cancel) = 0;
};

// ---- paths -------------------------------------------------------------------------------------

inline constexpr std::string_view kToolsPrefix = "/playground/v1/tools/";

// The page, the logo, the document and the explorer's files.
bool is_asset_path(std::string_view path);
// The asset paths and every path of at least 21 bytes under the tools prefix.
bool is_playground_path(std::string_view path);
// A GET of an asset path: served without a bearer token.
bool is_public_asset(std::string_view method, std::string_view path);

// ---- response builders -------------------------------------------------------------------------

// `value` with its object members sorted at every depth, two-space indented.
http_server::Reply json_response(unsigned status, const boost::json::value& value);
http_server::Reply static_json_response(unsigned status, std::string_view body);
http_server::Reply png_response(std::string_view bytes);
http_server::Reply html_response(std::string_view page);
http_server::Reply preflight_response();
http_server::Reply redirect_to_index();

// ---- the document ------------------------------------------------------------------------------

// The OpenAPI 3.1 document of `tools`.
boost::json::value build_openapi_document(const std::vector<ToolEntry>& tools);

// ---- the handler -------------------------------------------------------------------------------

// Answers a request that the transport's routing hands to the playground.
// The tool endpoint reads at most 4194304 bytes of body (more: the MCP
// endpoint's 413). Never fails: every outcome is a reply.
boost::asio::awaitable<http_server::Reply> handle_playground(const http_server::Request& request,
                                                             http_server::Body& body, ToolHost& host,
                                                             bool allow_writes);

// The embedded files (for tests).
std::string_view page();
std::string_view mark_png();

}  // namespace quillmere::host::http_transport::playground
