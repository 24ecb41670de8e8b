/*
 * Answers the playground's HTTP requests: it serves a page with its embedded files, describes the
 * registered tools as an OpenAPI document, and runs one tool by name. `handle_playground` is the
 * entry and picks the answer by method and exact path; a POST under the tools prefix goes on to
 * `tool_endpoint`, which checks name, body and risk class before `ToolHost::call_tool` runs
 * anything. Tool results are reshaped by `result_object`, and JSON built per request passes
 * through `sorted`, so its member order does not depend on how it was put together. The tables and
 * embedded bytes are constant, so requests share no mutable state here.
 */
#include "host/http_transport/playground.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "common/json_exact.hpp"
#include "host/approval/policy.hpp"
#include "host/command_hint.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/local_oauth/page.hpp"
#include "host/plugins/loader/loader.hpp"

namespace quillmere::host::http_transport::playground {

// Embedded at build time.
extern const std::string_view kPage;
extern const std::string_view kMark;
extern const std::string_view kSwaggerCss;
extern const std::string_view kSwaggerBundle;
extern const std::string_view kSwaggerPreset;
extern const std::string_view kSwaggerLicense;

namespace json = boost::json;
using http_server::Reply;
using RiskClass = approval::RiskClass;

namespace {

// Sent byte for byte through `static_json_response`, so unlike the other error bodies it is
// neither sorted nor indented. Its list of routes is kept by hand and has to follow
// `handle_playground`.
constexpr std::string_view kRoutesBody =
    R"({"error":"not_found","message":"playground routes: GET /playground/ , GET /playground/openapi.json , POST /playground/v1/tools/{name}"})";

// One row of the explorer table. `path` is compared whole, so a query string or a trailing slash
// must not be part of it.
struct Asset {
  std::string_view path;
  std::string_view content_type;
  // Points at the view instead of copying it: the views are defined in another translation unit,
  // and a copy taken during static initialization could be made before they are set. It is read
  // when a request is answered.
  const std::string_view* bytes;
};

// The explorer's files: public, cacheable, immutable for this build.
const std::array<Asset, 4> kExplorer{{
    {"/playground/swagger-ui.css", "text/css; charset=utf-8", &kSwaggerCss},
    {"/playground/swagger-ui-bundle.js", "text/javascript; charset=utf-8", &kSwaggerBundle},
    {"/playground/swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8", &kSwaggerPreset},
    {"/playground/swagger-ui-LICENSE.txt", "text/plain; charset=utf-8", &kSwaggerLicense},
}};

// Paths answered by branches of their own in `handle_playground`. A path added here or to
// `kExplorer` also becomes one whose GET `is_public_asset` accepts, that is, one served without a
// bearer token; it needs a matching branch too, or it ends in the 404.
constexpr std::array<std::string_view, 5> kPagePaths{"/playground", "/playground/", "/playground/index.html",
                                                     "/playground/mark.png", "/playground/openapi.json"};

std::string_view label(RiskClass r) { return approval::risk_class_name(r); }

// The HTTP method under which a tool is listed in the document, where it stands for the risk and
// sets the badge colour. It is not how a tool is run: that is a POST to the tools prefix whatever
// the risk.
std::string_view method_of(RiskClass r) {
  switch (r) {
    case RiskClass::write: return "post";
    case RiskClass::intense: return "delete";
    default: return "get";
  }
}

// Object members sorted by their names' bytes, at every depth.
json::value sorted(const json::value& v) {
  // Sorts views and pointers into `v` rather than copies, so each value is copied once, on the way
  // into the result. `v` must stay unchanged until the loop below is done. Boost.JSON objects keep
  // insertion order, which is what makes the sorted order last.
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const json::value*>> members;
    for (const auto& m : v.as_object()) members.emplace_back(m.key(), &m.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object out;
    out.reserve(members.size());
    for (const auto& [k, val] : members) out.emplace(k, sorted(*val));
    return out;
  }
  // Elements keep their places, since order in an array has meaning; only objects inside them are
  // reordered. `[{"b":1,"a":2},0]` becomes `[{"a":2,"b":1},0]`.
  if (v.is_array()) {
    json::array out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(sorted(e));
    return out;
  }
  return v;
}

// Plain ASCII ranges, independent of the locale. A percent sign or a byte of a multi-byte
// character is refused, so a name that is still percent-encoded does not pass.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Builds one tool's OpenAPI operation. The result schema mirrors the members that `result_object`
// writes, so a member added or renamed there has to change here as well.
json::object operation(const ToolEntry& t) {
  const std::string lbl(label(t.risk));
  std::string summary = "[" + lbl + "] " + t.name;
  // The title is added when it says something more than the name: a READ tool `x` titled `x` or
  // with an empty title is summed up as `[READ] x`, without a repeated name.
  if (t.title && !t.title->empty() && *t.title != t.name) summary += " — " + *t.title;
  const std::string description =
      t.description.value_or("") + "\n\n| | |\n|---|---|\n| **Tool** | `" + t.name + "` |\n| **Plugin** | `" + t.plugin +
      "` |\n| **Risk** | `" + lbl + "` |\n| **Execute** | `POST /playground/v1/tools/" + t.name +
      "` |\n\n> Grouped by **plugin**. Badge colour = risk: **GET=READ**, **POST=WRITE**, **DELETE=INTENSE**.";
  json::object result_schema{
      {"type", "object"},
      {"properties",
       json::object{{"ok", {{"type", "boolean"}}},
                    {"is_error", {{"type", "boolean"}}},
                    {"tool", {{"type", "string"}}},
                    {"risk_class", {{"type", "string"}}},
                    {"text", {{"type", "string"}}},
                    {"source", {{"type", "string"}}},
                    {"structured_content", json::object{}}}}};
  json::object responses{
      {"200", {{"description", "Playground result (`ok` / `text` / `structured_content`)."},
               {"content", {{"application/json", {{"schema", result_schema}}}}}}},
      {"403", {{"description", "WRITE/INTENSE blocked (playground_allow_writes=false) or bad auth."}}},
      {"404", {{"description", "Unknown tool: it is not registered for this profile."}}}};
  json::object op{{"operationId", t.name},
                  {"tags", json::array{json::value(t.plugin)}},
                  {"summary", summary},
                  {"description", description},
                  {"x-mcp-tool", t.name},
                  {"x-mcp-plugin", t.plugin},
                  {"x-mcp-risk-class", lbl},
                  {"responses", responses}};
  // OpenAPI gives a GET body no defined meaning, so the arguments of a READ tool are listed as
  // query parameters, one for each top-level property of its input schema. Other tools show the
  // whole schema as a JSON request body.
  if (t.risk == RiskClass::read) {
    json::array params;
    std::vector<std::string> required;
    // A missing or misshapen `required` marks nothing as required, and entries that are not
    // strings are skipped, so an odd schema from a plugin still gives a document.
    if (auto* r = t.input_schema.if_contains("required"); r && r->is_array())
      for (const auto& e : r->as_array())
        if (e.is_string()) required.emplace_back(e.as_string());
    if (auto* props = t.input_schema.if_contains("properties"); props && props->is_object()) {
      std::vector<std::string_view> names;
      for (const auto& m : props->as_object()) names.push_back(m.key());
      // Sorted here because `sorted` leaves arrays alone: without this the parameters would follow
      // the order in which the plugin wrote its properties.
      std::sort(names.begin(), names.end());
      for (auto name : names) {
        const json::value& schema = props->as_object().at(name);
        std::string desc;
        // A property's schema may legally be a bare `true` or `false`, which has no members to
        // look into; its description then stays empty.
        if (schema.is_object())
          if (auto* d = schema.as_object().if_contains("description"); d && d->is_string()) desc = d->as_string();
        params.push_back(json::object{
            {"name", name},
            {"in", "query"},
            {"required", std::find(required.begin(), required.end(), name) != required.end()},
            {"description", desc},
            {"schema", schema}});
      }
    }
    op["parameters"] = std::move(params);
  } else {
    op["requestBody"] =
        json::object{{"required", true}, {"content", {{"application/json", {{"schema", t.input_schema}}}}}};
  }
  return op;
}

Reply not_found_routes() { return static_json_response(404, kRoutesBody); }

Reply param_invalid(std::string message) {
  return json_response(400, json::object{{"error", "param_invalid"}, {"message", std::move(message)}});
}

// Flattens an MCP tool result into the playground's answer. Members of an unexpected type are
// ignored: without a boolean `isError` the call counts as ok, and without `structuredContent` that
// member is null.
json::value result_object(const json::value& result, const std::string& tool, RiskClass risk) {
  bool is_error = false;
  std::string text;
  json::value structured = nullptr;
  if (result.is_object()) {
    const auto& o = result.as_object();
    if (auto* e = o.if_contains("isError"); e && e->is_bool()) is_error = e->as_bool();
    if (auto* s = o.if_contains("structuredContent")) structured = *s;
    bool first = true;
    if (auto* c = o.if_contains("content"); c && c->is_array())
      for (const auto& item : c->as_array()) {
        if (!item.is_object()) continue;
        auto* type = item.as_object().if_contains("type");
        auto* t = item.as_object().if_contains("text");
        // Only items of type `text` with a string `text` count. Content of text "a", an image and
        // text "b" gives "a\nb"; the image leaves no gap.
        if (!type || !type->is_string() || type->as_string() != "text" || !t || !t->is_string()) continue;
        // Tracks the first item by a flag instead of testing `text` for emptiness, so an empty
        // first item still counts as a line: "" followed by "b" gives "\nb".
        if (!first) text += "\n";
        text += t->as_string();
        first = false;
      }
  }
  return json::object{{"is_error", is_error},       {"ok", !is_error},    {"risk_class", label(risk)},
                      {"source", "playground"},      {"structured_content", structured},
                      {"text", text},                {"tool", tool}};
}

boost::asio::awaitable<Reply> tool_endpoint(const http_server::Request& req, http_server::Body& body, ToolHost& host,
                                            bool allow_writes) {
  // The caller has already matched the prefix, so the cut is within the path. A path equal to the
  // prefix gives an empty name and is answered 400, not with the 404 of an unknown route.
  const std::string name = req.path.substr(kToolsPrefix.size());
  if (name.empty() || name.find('/') != std::string::npos)
    co_return param_invalid("tool name missing or malformed");
  if (!std::all_of(name.begin(), name.end(), name_char)) co_return param_invalid("tool name must be [A-Za-z0-9_-]+");
  // The body is read and parsed before the tool is looked up, so a malformed body is answered 400
  // even when the tool does not exist.
  auto bytes = co_await body.read(kBodyCap);
  if (!bytes) {
    if (bytes.error().kind == http_server::BodyError::Kind::too_large) {
      Reply r = Reply::text(413, std::string(kPayloadTooLarge));
      // The body was not read to its end, and on a kept connection its remaining bytes would be
      // taken for the next request.
      r.close = true;
      co_return r;
    }
    co_return param_invalid("failed to read request body");
  }
  json::object args;
  // An empty body and a JSON `null` both mean no arguments and leave `args` empty. An array,
  // string, number or boolean is refused.
  if (!bytes->empty()) {
    // Read exactly: an amount reaches the plugin as it was sent, or is refused.
    auto read = common::json_exact::read(*bytes);
    if (!read) co_return param_invalid("body is not valid JSON: " + read.error().message);
    json::value v = std::move(*read);
    if (v.is_object()) {
      args = std::move(v.as_object());
    } else if (!v.is_null()) {
      co_return param_invalid("body must be a JSON object (tool arguments)");
    }
  }
  // The class found here decides the write gate and is also reported in the answer, so both speak
  // of the same lookup.
  auto risk = host.risk_of(name);
  if (!risk)
    co_return json_response(404, json::object{{"error", "not_found"},
                                              {"message", "tool `" + name + "` is not registered"}});
  // Tests for anything other than READ, so a risk class added later is held back by default. It
  // has to come before `call_tool`, as nothing after this point looks at `allow_writes`.
  if (*risk != RiskClass::read && !allow_writes) {
    const std::string lbl(label(*risk));
    co_return json_response(
        403, json::object{{"error", "playground_writes_disabled"},
                          {"message", "`" + name + "` is " + lbl +
                                          " — playground is READ-only by default. Set `playground_allow_writes = "
                                          "true` in transport.toml and restart `" +
                                          program_command("transport http serve") + "` (approval still applies)."},
                          {"risk_class", lbl},
                          {"tool", name}});
  }
  // A client that leaves before its answer cancels the call, as an MCP
  // request whose connection closes is cancelled: a gated write it left
  // never runs.
  auto cancel = std::make_shared<plugins::loader::CancelSignal>();
  // Both hooks are set before the call starts, so that a client leaving early in the call is
  // noticed. They share ownership of `cancel`, which therefore outlives this coroutine if a hook
  // fires late.
  if (req.abandon) req.abandon->on_fire([cancel] { cancel->cancel(); });
  // An HTTP/1.0 client that ended its sending side: a call still waiting for
  // approval is withdrawn, one that runs is answered.
  if (req.sending_ended) req.sending_ended->on_fire([cancel] { cancel->withdraw_waiting(); });
  // A tool that fails still gets status 200: the failure is told by `ok` and `is_error` in the
  // body, while the 4xx codes are kept for requests that never reached the tool.
  json::value result = co_await host.call_tool(name, std::move(args), cancel);
  co_return json_response(200, result_object(result, name, *risk));
}

}  // namespace

// The embedded page as built, without the command names that `served_page` fills in.
std::string_view page() { return kPage; }
std::string_view mark_png() { return kMark; }

bool is_asset_path(std::string_view path) {
  if (std::find(kPagePaths.begin(), kPagePaths.end(), path) != kPagePaths.end()) return true;
  return std::any_of(kExplorer.begin(), kExplorer.end(), [&](const Asset& a) { return a.path == path; });
}

bool is_playground_path(std::string_view path) {
  return is_asset_path(path) || (path.size() >= kToolsPrefix.size() && path.starts_with(kToolsPrefix));
}

// The method is compared exactly, so a HEAD or POST of the same path does not count as public.
bool is_public_asset(std::string_view method, std::string_view path) { return method == "GET" && is_asset_path(path); }

Reply json_response(unsigned status, const json::value& value) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  try {
    r.body = common::to_pretty_json(sorted(value));
  } catch (...) {
    // Sorting or printing may throw, for instance when memory runs out. The reply then keeps its
    // status and type with an empty object as body, so callers need not handle an exception from
    // here.
    r.body = "{}";
  }
  return r;
}

Reply static_json_response(unsigned status, std::string_view body) { return Reply::json(status, std::string(body)); }

Reply png_response(std::string_view bytes) {
  Reply r;
  r.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=86400"}};
  r.body = std::string(bytes);
  return r;
}

// The page as served: the command line it names is this program by its path
// and configuration directory, as the terminal names it.
std::string served_page() {
  // The marker includes the tag and the blank after the name, so the bare word in running text, or
  // a longer name that begins with it, is left as it is.
  constexpr std::string_view kBare = "<code>quillmere ";
  const std::string program = local_oauth::html_escape(program_command(""));
  std::string page;
  std::size_t from = 0;
  // Copies the text before each marker, then the replacement, and goes on behind the marker, so
  // inserted text is never searched again. With no marker left, the rest of the page is appended
  // unchanged.
  for (std::size_t at; (at = kPage.find(kBare, from)) != std::string_view::npos; from = at + kBare.size())
    page.append(kPage.substr(from, at - from)).append("<code>").append(program);
  return page.append(kPage.substr(from));
}

Reply html_response(std::string_view page) {
  Reply r;
  // The page names a program path and configuration directory that can differ from one serve to
  // the next on the same port, so a browser must not reuse an earlier copy.
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = std::string(page);
  return r;
}

Reply preflight_response() {
  Reply r;
  r.status = 204;
  // `Authorization` is named because browsers do not let a wildcard in the allowed headers cover
  // it.
  r.headers = {{"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "Authorization, Content-Type"}};
  return r;
}

Reply redirect_to_index() {
  Reply r;
  r.status = 302;
  // The trailing slash matters: a relative link resolves below `/playground/` from there, but
  // would resolve against the root from `/playground`.
  r.headers = {{"Location", "/playground/"}};
  return r;
}

json::value build_openapi_document(const std::vector<ToolEntry>& tools) {
  json::object paths;
  // Ordered by plugin name, which gives the tags a stable order whatever the listing order of the
  // tools.
  std::map<std::string, std::size_t> per_plugin;
  std::size_t reads = 0, writes = 0, intense = 0;
  for (const auto& t : tools) {
    ++per_plugin[t.plugin];
    switch (t.risk) {
      case RiskClass::write: ++writes; break;
      case RiskClass::intense: ++intense; break;
      default: ++reads; break;
    }
    json::object item;
    item[method_of(t.risk)] = operation(t);
    // Keyed by plugin and name, so equal tool names from two plugins stay apart. These paths are
    // entries for display; the route that runs a tool is the one in its description.
    paths["/" + t.plugin + "/" + t.name] = std::move(item);
  }
  json::array tags;
  auto tag = [](const std::string& plugin, std::size_t n) {
    return json::object{{"name", plugin}, {"description", std::to_string(n) + " tool(s) — expand to list"}};
  };
  // Built-in tools lead the tag list, and the loop below skips them. With one `host` tool and two
  // of plugin `alpha`, the tags are `host` with "1 tool(s)", then `alpha` with "2 tool(s)".
  // `sorted` keeps this order because tags are an array.
  if (auto h = per_plugin.find("host"); h != per_plugin.end()) tags.push_back(tag(h->first, h->second));
  for (const auto& [plugin, n] : per_plugin)
    if (plugin != "host") tags.push_back(tag(plugin, n));
  json::object doc{
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "Tools"},
        {"version", std::to_string(tools.size())},
        {"description", "READ " + std::to_string(reads) + " · WRITE " + std::to_string(writes) + " · INTENSE " +
                            std::to_string(intense) + " — grouped by plugin."}}},
      {"servers", json::array{json::object{{"url", "/playground/v1"}, {"description", "This local transport (same origin)"}}}},
      {"tags", std::move(tags)},
      {"paths", std::move(paths)},
      {"components",
       {{"securitySchemes",
         {{"bearerAuth",
           {{"type", "http"},
            {"scheme", "bearer"},
            {"description", "Token from `" + program_command("transport http token show --reveal") + "`"}}}}}}},
      {"security", json::array{json::object{{"bearerAuth", json::array{}}}}}};
  return sorted(doc);
}

boost::asio::awaitable<Reply> handle_playground(const http_server::Request& req, http_server::Body& body,
                                                ToolHost& host, bool allow_writes) {
  const std::string& path = req.path;
  // Answered before the path is looked at, since a browser's preflight carries no credentials and
  // expects an answer for whatever path it is about to call.
  if (req.method == "OPTIONS") co_return preflight_response();
  if (req.method == "GET") {
    if (path == "/playground") co_return redirect_to_index();
    if (path == "/playground/" || path == "/playground/index.html") co_return html_response(served_page());
    if (path == "/playground/mark.png") co_return png_response(kMark);
    // Built from the registry at each request, so tools that came or went since the last load are
    // reflected. Its reply sets no long cache lifetime, unlike the embedded files.
    if (path == "/playground/openapi.json") co_return json_response(200, build_openapi_document(host.tool_entries()));
    for (const auto& a : kExplorer)
      if (a.path == path) {
        Reply r;
        r.headers = {{"Content-Type", std::string(a.content_type)}, {"Cache-Control", "public, max-age=86400"}};
        r.body = std::string(*a.bytes);
        co_return r;
      }
    co_return not_found_routes();
  }
  if (req.method == "POST" && path.size() > 20 && path.starts_with(kToolsPrefix))
    co_return co_await tool_endpoint(req, body, host, allow_writes);
  // Reached by methods other than GET, POST and OPTIONS, and by a POST outside the tools prefix;
  // these get the 404 with the list of routes, not a 405.
  co_return not_found_routes();
}

}  // namespace quillmere::host::http_transport::playground
