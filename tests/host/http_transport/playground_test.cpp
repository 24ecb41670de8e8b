/*
 * Exercises the playground's path rules, the OpenAPI document it builds from the tool list, and
 * its request handler. Requests skip the network: a helper assembles one in memory, runs the
 * handler coroutine to its end and hands back the reply. Behind the handler sits a fake tool host
 * that records what it was asked to run and answers with a preset result, so a test can check both
 * the HTTP reply and whether a tool was reached. The later tests follow a tool call from its
 * refusals to its result and its cancellation.
 */
#include "host/command_hint.hpp"
#include "host/http_transport/playground.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "host/approval/policy.hpp"
#include "host/plugins/loader/loader.hpp"

namespace pg = quillmere::host::http_transport::playground;
namespace hs = quillmere::host::http_server;
namespace json = boost::json;
namespace asio = boost::asio;
using Risk = quillmere::host::approval::RiskClass;

namespace {

// Runs a coroutine to completion from ordinary test code. The private io_context has no other
// work, so run() returns once the task is done, and the references captured by the lambda stay
// valid because this frame waits for it.
template <typename T>
T await(asio::awaitable<T> task) {
  asio::io_context io;
  // Optional because there is no value until the coroutine assigns one, and T need not be default
  // constructible.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, asio::detached);
  io.run();
  return std::move(*out);
}

class FixedBody final : public hs::Body {
 public:
  explicit FixedBody(std::string bytes, bool fail = false) : bytes_(std::move(bytes)), fail_(fail) {}
  asio::awaitable<std::expected<std::string, hs::BodyError>> read(std::optional<std::uint64_t> limit) override {
    if (fail_) co_return std::unexpected(hs::BodyError{hs::BodyError::Kind::read_failed, "reset"});
    // No limit means any size is accepted, and a body of exactly the limit still passes: with a
    // limit of 4, four bytes are returned and five give too_large.
    if (limit && bytes_.size() > *limit)
      co_return std::unexpected(hs::BodyError{hs::BodyError::Kind::too_large, std::to_string(*limit)});
    // Returns a copy, so bytes_ and the reported content length stay the same after a read.
    co_return bytes_;
  }
  std::optional<std::uint64_t> content_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  bool fail_;
};

// Stands in for the real tool host. Tests fill in the tools and the result beforehand, then
// inspect the recorded calls and the last cancellation signal.
class FakeHost final : public pg::ToolHost {
 public:
  std::vector<pg::ToolEntry> tools;
  std::vector<std::pair<std::string, json::object>> calls;
  // The image between the two texts shows that only text items reach the reply's text, and the
  // lack of structuredContent shows how the reply presents a missing one.
  json::value result = json::object{{"content", json::array{json::object{{"type", "text"}, {"text", "one"}},
                                                            json::object{{"type", "image"}, {"data", "x"}},
                                                            json::object{{"type", "text"}, {"text", "two"}}}},
                                    {"isError", false}};

  std::vector<pg::ToolEntry> tool_entries() const override { return tools; }
  std::optional<Risk> risk_of(std::string_view tool) const override {
    for (const auto& t : tools)
      if (t.name == tool) return t.risk;
    return std::nullopt;
  }
  // Shares ownership of the latest call's signal, so a test can still query it after the handler
  // has returned.
  std::shared_ptr<quillmere::host::plugins::loader::CancelSignal> cancel;
  asio::awaitable<json::value> call_tool(std::string name, json::object args,
                                         std::shared_ptr<quillmere::host::plugins::loader::CancelSignal> signal) override {
    calls.emplace_back(std::move(name), std::move(args));
    cancel = std::move(signal);
    // Hands out a copy, so the same preset serves repeated calls until a test replaces it.
    co_return result;
  }
};

// Builds a catalogue entry with a fixed description. Without a schema the tool takes no declared
// arguments, and without a title only its name is shown.
pg::ToolEntry playground_tool(std::string name, Risk risk, std::string plugin, json::object schema = {},
                   std::optional<std::string> title = std::nullopt) {
  return pg::ToolEntry{std::move(name), std::move(title), std::string("does things"), std::move(schema), risk,
                       std::move(plugin)};
}

hs::Reply call(FakeHost& host, std::string method, std::string path, std::string body = {}, bool writes = false,
               std::shared_ptr<hs::Abandon> abandon = nullptr) {
  hs::Request req;
  // Replaced only when the caller supplies one; otherwise the request keeps whatever it was
  // constructed with.
  if (abandon) req.abandon = std::move(abandon);
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  // The handler gets the body by reference, which is fine because await blocks until the handler
  // has finished.
  FixedBody b(std::move(body));
  return await(pg::handle_playground(req, b, host, writes));
}

std::string header(const hs::Reply& r, std::string_view name) {
  return std::string(hs::find_header(r.headers, name).value_or("<none>"));
}

json::value body_json(const hs::Reply& r) { return json::parse(r.body); }

}  // namespace

TEST(PlaygroundPaths, ClassifiesExactly) {
  struct Case {
    std::string_view path;
    bool playground;
    // Applies to GET only; the loop checks that POST is not public for these same paths. Tool
    // paths belong to the playground but are not public. Matching is case-sensitive, and a near
    // miss such as /playground/v1/tool, without the final "s/", is outside the playground.
    bool public_get;
  } cases[] = {
      {"/playground", true, true},
      {"/playground/", true, true},
      {"/playground/index.html", true, true},
      {"/playground/mark.png", true, true},
      {"/playground/openapi.json", true, true},
      {"/playground/swagger-ui-bundle.js", true, true},
      {"/playground/v1/tools/", true, false},
      {"/playground/v1/tools/x", true, false},
      {"/playground/v1/tool", false, false},
      {"/Playground/", false, false},
      {"/playground/other", false, false},
      {"/mcp", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pg::is_playground_path(c.path), c.playground) << c.path;
    EXPECT_EQ(pg::is_public_asset("GET", c.path), c.public_get) << c.path;
    EXPECT_FALSE(pg::is_public_asset("POST", c.path)) << c.path;
  }
}

TEST(PlaygroundDocument, EmptyCatalogue) {
  auto doc = pg::build_openapi_document({}).as_object();
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_TRUE(doc.at("paths").as_object().empty());
  EXPECT_TRUE(doc.at("tags").as_array().empty());
  // The version is the number of tools as a string, so it is "0" here and "4" in the next test.
  EXPECT_EQ(doc.at("info").at("version"), "0");
  EXPECT_EQ(doc.at("info").at("description"), "READ 0 · WRITE 0 · INTENSE 0 — grouped by plugin.");
  EXPECT_EQ(doc.at("servers").at(0).at("url"), "/playground/v1");
  EXPECT_EQ(doc.at("components").at("securitySchemes").at("bearerAuth").at("scheme"), "bearer");
  EXPECT_EQ(doc.at("security"), json::parse(R"([{"bearerAuth":[]}])"));
}

TEST(PlaygroundDocument, OperationsFollowTheRiskClass) {
  json::object schema = json::parse(R"({"type":"object","required":["id"],
      "properties":{"id":{"type":"string","description":"The id"},"limit":{"type":"integer","description":5}}})")
                            .as_object();
  // Covers the three risk classes and four plugins, listed out of order so that the sorting of the
  // tags shows. The counts in the description come from here: two READ, one WRITE and one INTENSE.
  std::vector<pg::ToolEntry> tools{
      playground_tool("psa_list", Risk::read, "psa", schema, "psa_list"),
      playground_tool("rmm_reboot", Risk::intense, "rmm", schema),
      playground_tool("quillmere_status", Risk::read, "host", {}, "Host status"),
      playground_tool("cpq_quote", Risk::write, "cpq", schema),
  };
  auto doc = pg::build_openapi_document(tools).as_object();
  EXPECT_EQ(doc.at("info").at("description"), "READ 2 · WRITE 1 · INTENSE 1 — grouped by plugin.");
  EXPECT_EQ(doc.at("info").at("version"), "4");
  std::vector<std::string> tag_names;
  for (const auto& t : doc.at("tags").as_array()) tag_names.emplace_back(t.at("name").as_string());
  // The host's own group comes first although it was third in the input, and the plugins follow
  // alphabetically.
  EXPECT_EQ(tag_names, (std::vector<std::string>{"host", "cpq", "psa", "rmm"}));
  EXPECT_EQ(doc.at("tags").at(0).at("description"), "1 tool(s) — expand to list");

  const auto& paths = doc.at("paths").as_object();
  const auto& read = paths.at("/psa/psa_list").as_object();
  // A path carries a single operation, chosen by risk class: READ becomes get, WRITE becomes post
  // and INTENSE becomes delete.
  ASSERT_EQ(read.size(), 1u);
  const auto& get = read.at("get").as_object();
  // A READ tool's schema properties turn into parameters, so there is no request body.
  EXPECT_FALSE(get.contains("requestBody"));
  EXPECT_EQ(get.at("summary"), "[READ] psa_list") << "a title equal to the name is not repeated";
  EXPECT_EQ(get.at("x-mcp-risk-class"), "READ");
  EXPECT_EQ(get.at("x-mcp-plugin"), "psa");
  const auto& params = get.at("parameters").as_array();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params.at(0).at("name"), "id");
  EXPECT_EQ(params.at(0).at("required"), true);
  EXPECT_EQ(params.at(0).at("description"), "The id");
  // The schema's required list names only "id", so "limit" is optional.
  EXPECT_EQ(params.at(1).at("required"), false);
  EXPECT_EQ(params.at(1).at("description"), "") << "a non-string description is empty";
  EXPECT_TRUE(std::string(get.at("description").as_string())
                  .starts_with("does things\n\n| | |\n|---|---|\n| **Tool** | `psa_list` |"));

  // This title differs from the name, so it is appended after the dash.
  EXPECT_EQ(paths.at("/host/quillmere_status").at("get").at("summary"), "[READ] quillmere_status — Host status");
  EXPECT_TRUE(paths.at("/host/quillmere_status").at("get").at("parameters").as_array().empty());
  const auto& post = paths.at("/cpq/cpq_quote").at("post").as_object();
  // For a WRITE tool the input schema goes into the JSON request body as a whole, its required
  // list included, rather than being split into parameters.
  EXPECT_FALSE(post.contains("parameters"));
  EXPECT_EQ(post.at("requestBody").at("content").at("application/json").at("schema").at("required"),
            json::parse(R"(["id"])"));
  EXPECT_TRUE(paths.at("/rmm/rmm_reboot").as_object().contains("delete"));
  EXPECT_EQ(post.at("responses").at("200").at("content").at("application/json").at("schema").at("properties").at("ok"),
            json::parse(R"({"type":"boolean"})"));
}

TEST(PlaygroundRoutes, AssetsRedirectPreflightAndUnknownRoutes) {
  FakeHost host;
  host.tools = {playground_tool("psa_list", Risk::read, "psa")};
  auto r = call(host, "GET", "/playground");
  EXPECT_EQ(r.status, 302u);
  EXPECT_EQ(header(r, "location"), "/playground/");
  auto page = call(host, "GET", "/playground/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  // The page must be fetched afresh, while the image below may be cached for 86400 seconds, which
  // is one day.
  EXPECT_EQ(header(page, "cache-control"), "no-store");
  EXPECT_EQ(call(host, "GET", "/playground/index.html").body, page.body);
  // The page loads only what this host serves.
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Quillmere · Playground</title>"), std::string::npos);
  EXPECT_NE(page.body.find("/playground/swagger-ui-bundle.js"), std::string::npos);
  auto mark = call(host, "GET", "/playground/mark.png");
  EXPECT_EQ(header(mark, "content-type"), "image/png");
  EXPECT_EQ(header(mark, "cache-control"), "public, max-age=86400");
  // PNG files start with byte 0x89 followed by the letters PNG. The hex escape ends before the P
  // because P is not a hex digit.
  EXPECT_TRUE(mark.body.starts_with("\x89PNG"));
  auto bundle = call(host, "GET", "/playground/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200u);
  // The lower bound shows that a full script is served and not a short placeholder, without tying
  // the test to an exact size.
  EXPECT_GT(bundle.body.size(), 100000u);
  auto doc = call(host, "GET", "/playground/openapi.json");
  EXPECT_EQ(header(doc, "content-type"), "application/json");
  EXPECT_TRUE(body_json(doc).at("paths").as_object().contains("/psa/psa_list"));
  EXPECT_NE(doc.body.find("\n  \"components\""), std::string::npos) << "pretty, two-space indented";

  // No tool named "anything" is registered, so the preflight is answered without looking the tool
  // up.
  auto pre = call(host, "OPTIONS", "/playground/v1/tools/anything");
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(header(pre, "access-control-allow-origin"), "*");
  EXPECT_EQ(header(pre, "access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(header(pre, "access-control-allow-headers"), "Authorization, Content-Type");

  const std::string routes =
      R"({"error":"not_found","message":"playground routes: GET /playground/ , GET /playground/openapi.json , POST /playground/v1/tools/{name}"})";
  // A wrong method on a known path gets the same 404 and fixed body as an unknown route, not a
  // 405. The explicit std::pair on the first entry sets the element type for the whole list.
  for (auto [m, p] : {std::pair{"POST", "/playground/"}, {"GET", "/playground/v1/tools/x"}, {"PUT", "/playground/"}}) {
    auto nf = call(host, m, p);
    EXPECT_EQ(nf.status, 404u) << m << " " << p;
    EXPECT_EQ(nf.body, routes);
  }
}

// The cases pin the order of the checks as well as their answers. An unregistered tool with a
// malformed body gets 400, and only with a valid one 404, so the body is judged before the lookup.
// A name with a slash and a name with a forbidden character get different messages.
TEST(PlaygroundToolEndpoint, RefusalsInOrder) {
  FakeHost host;
  host.tools = {playground_tool("psa_list", Risk::read, "psa"), playground_tool("cpq_quote", Risk::write, "cpq"),
                playground_tool("rmm_wipe", Risk::intense, "rmm")};
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string error;
    // Compared as a prefix, so the parser's own detail after "body is not valid JSON: " is free to
    // vary.
    std::string message_start;
  } cases[] = {
      {"/playground/v1/tools/", "", 400, "param_invalid", "tool name missing or malformed"},
      {"/playground/v1/tools/a/b", "", 400, "param_invalid", "tool name missing or malformed"},
      {"/playground/v1/tools/a.b", "", 400, "param_invalid", "tool name must be [A-Za-z0-9_-]+"},
      {"/playground/v1/tools/a%2Eb", "", 400, "param_invalid", "tool name must be [A-Za-z0-9_-]+"},
      {"/playground/v1/tools/nope", "[]", 400, "param_invalid", "body must be a JSON object (tool arguments)"},
      {"/playground/v1/tools/nope", "{bad", 400, "param_invalid", "body is not valid JSON: "},
      {"/playground/v1/tools/nope", "{}", 404, "not_found", "tool `nope` is not registered"},
      {"/playground/v1/tools/cpq_quote", "{}", 403, "playground_writes_disabled",
       quillmere::host::commands_named("`cpq_quote` is WRITE — playground is READ-only by default. Set "
                                       "`playground_allow_writes = true` in transport.toml and restart `quillmere "
                                       "transport http serve` (approval still applies).")},
      {"/playground/v1/tools/rmm_wipe", "", 403, "playground_writes_disabled", "`rmm_wipe` is INTENSE"},
  };
  for (const auto& c : cases) {
    // Writes are left at their default of false, which is why the WRITE and INTENSE tools end in
    // 403.
    auto r = call(host, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    auto j = body_json(r);
    EXPECT_EQ(j.at("error"), c.error.c_str()) << c.path;
    EXPECT_TRUE(std::string(j.at("message").as_string()).starts_with(c.message_start)) << j.at("message");
    if (c.status == 403) {
      // "/playground/v1/tools/" is 21 characters long, so cpq_quote is what remains of its path.
      EXPECT_EQ(j.at("tool"), json::value(c.path.substr(21)));
      EXPECT_TRUE(j.at("risk_class") == "WRITE" || j.at("risk_class") == "INTENSE");
    }
  }
  // None of the refusals above may reach the host.
  EXPECT_TRUE(host.calls.empty());
  // 4194305 is 4 MiB plus one byte. The tool is registered and READ, so its name and risk class
  // give no reason to refuse and the size alone decides.
  EXPECT_EQ(call(host, "POST", "/playground/v1/tools/psa_list", std::string(4194305, ' ')).status, 413u);
}

TEST(PlaygroundToolEndpoint, RunsToolsAndAnswersTheResultObject) {
  FakeHost host;
  host.tools = {playground_tool("psa_list", Risk::read, "psa"), playground_tool("cpq_quote", Risk::write, "cpq")};
  // A JSON null runs the tool with an empty argument object, just as {} does, whereas the array in
  // the refusal cases is rejected.
  for (const std::string body : {"", "null", "{}"}) {
    auto r = call(host, "POST", "/playground/v1/tools/psa_list", body);
    ASSERT_EQ(r.status, 200u) << body << r.body;
    EXPECT_EQ(host.calls.back().second, json::object{}) << body;
  }
  auto r = call(host, "POST", "/playground/v1/tools/psa_list", R"({"id":"7"})");
  EXPECT_EQ(host.calls.back().second, json::parse(R"({"id":"7"})"));
  // The two texts are joined by a newline and the image between them is dropped. Since the host
  // gave no structuredContent, the field is present as null.
  EXPECT_EQ(body_json(r), json::parse(R"({"is_error":false,"ok":true,"risk_class":"READ","source":"playground",
      "structured_content":null,"text":"one\ntwo","tool":"psa_list"})"));
  // A refusal of the pipeline is a 200 with ok false.
  host.result = json::parse(R"({"content":[{"type":"text","text":"denied"}],"isError":true,
      "structuredContent":{"error_class":"approval_denied"}})");
  // With writes allowed, the WRITE tool that was refused with 403 above now reaches the host. Its
  // isError shows up as is_error and, negated, as ok, while the HTTP status stays 200.
  r = call(host, "POST", "/playground/v1/tools/cpq_quote", "{}", /*writes=*/true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_json(r), json::parse(R"({"is_error":true,"ok":false,"risk_class":"WRITE","source":"playground",
      "structured_content":{"error_class":"approval_denied"},"text":"denied","tool":"cpq_quote"})"));
  EXPECT_EQ(host.calls.back().first, "cpq_quote");
  // The call's cancellation signal fires when its client leaves.
  auto abandon = std::make_shared<hs::Abandon>();
  // The reply is ignored; the call is made only so that the host receives a signal tied to this
  // Abandon.
  call(host, "POST", "/playground/v1/tools/psa_list", "{}", false, abandon);
  ASSERT_TRUE(host.cancel);
  // Finishing normally must not count as a cancellation.
  EXPECT_FALSE(host.cancel->cancelled());
  abandon->fire();
  // The signal changes within fire() itself: the io_context that ran the handler is already gone,
  // so nothing could deliver the cancellation later.
  EXPECT_TRUE(host.cancel->cancelled());
}
