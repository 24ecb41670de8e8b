/*
 * Plays the host's side of a request handler with fixed answers that a test can predict. Each tool
 * call is recorded and then answered by tool name. A call to "needs" without a company_id returns
 * a question inside _meta, which parse_needs_input reads; merge_input_response adds the user's
 * answer to the arguments, and a second call with them succeeds. The public atomics let a test
 * change the clock and the change signals while a handler runs on another thread.
 */
#pragma once
// A host context stand-in for request-handler tests: a few tools with
// scripted behaviour, prompts, and a multi-round store on an injected clock.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "host/plugins/loader/loader.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/mcp/mrtr.hpp"
#include "host/mcp/server.hpp"
#include "host/mcp/server_handler.hpp"

namespace quillmere::test {

namespace json = boost::json;

// The isError key is added only for failures, so a successful result lacks it altogether and does
// not carry false.
inline json::value text_result(std::string text, bool is_error = false) {
  json::object item;
  item["type"] = "text";
  item["text"] = std::move(text);
  json::array content;
  content.emplace_back(std::move(item));
  json::object r;
  r["content"] = std::move(content);
  if (is_error) r["isError"] = true;
  return r;
}

inline json::value needs_input_result() {
  json::value r = text_result("{\"error_class\":\"needs_input\"}", true);
  json::object schema;
  schema["type"] = "object";
  json::object prop;
  prop["type"] = "integer";
  json::object props;
  props["company_id"] = std::move(prop);
  schema["properties"] = std::move(props);
  json::object payload;
  payload["message"] = "Which company?";
  payload["requested_schema"] = std::move(schema);
  json::object meta;
  meta["io.quillmere/needs_input"] = std::move(payload);
  // An unrelated key, so that stripping the question leaves a _meta that is not empty.
  meta["other"] = 1;
  r.get_object()["_meta"] = std::move(meta);
  return r;
}

class FakeHost : public host::mcp::server::HandlerHost {
 public:
  std::atomic<std::int64_t> now_ms{1'700'000'000'000};
  // The clock callback holds this object's address and reads now_ms, which is declared first and
  // so is ready before the store is built.
  host::mcp::mrtr::RequestStateStore store{"p1", "p1", [this] { return now_ms.load(); }};
  std::atomic<int> reconcile_changes{0};  // how many of the next reconciles report a change
  // Stays set until the test clears it, so each later call raises the change flag again.
  std::atomic<bool> tools_changed_after_call{false};

  // Returns a copy made under the lock, so a test can inspect it while calls are still being
  // recorded.
  std::vector<std::pair<std::string, json::value>> dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }

  boost::asio::awaitable<bool> reconcile_plugins(host::change_watch::Look&) override {
    int n = reconcile_changes.load();
    // A failed exchange reloads n, so the loop retries with the current count and stops at zero
    // without going below it. Starting from 2, three calls give true, true, false.
    while (n > 0 && !reconcile_changes.compare_exchange_weak(n, n - 1)) {
    }
    co_return n > 0;
  }
  json::array list_tool_descriptors() override {
    json::array a;
    for (const char* name : {"echo", "needs", "progress"}) {
      json::object t;
      t["name"] = name;
      t["inputSchema"] = json::object{{"type", "object"}};
      a.emplace_back(std::move(t));
    }
    return a;
  }
  json::array list_prompts() override {
    json::object p;
    p["name"] = "triage";
    return json::array{p};
  }
  std::expected<json::object, host::mcp::server::PromptError> get_prompt(std::string_view name,
                                                                    const json::object& args) override {
    if (name != "triage") return std::unexpected(host::mcp::server::PromptError{});
    // Checked before "huge", so a test for the size error has to pass "ticket" as well.
    if (!args.contains("ticket"))
      return std::unexpected(host::mcp::server::PromptError{host::mcp::server::PromptError::Kind::MissingArgument, "ticket"});
    if (args.contains("huge"))
      return std::unexpected(host::mcp::server::PromptError{host::mcp::server::PromptError::Kind::TooLarge, {}, 1048576});
    json::object r;
    r["messages"] = json::array();
    return r;
  }
  boost::asio::awaitable<json::value> dispatch_and_record(std::string tool, json::value args,
                                                          std::shared_ptr<host::mcp::server::ProgressReporter> progress,
                                                          std::shared_ptr<host::plugins::loader::CancelSignal>,
                                                          host::change_watch::Look&) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the tool is chosen, so a two-round "needs" call appears twice, first with
      // the original arguments and then with the merged ones.
      dispatched_.emplace_back(tool, args);
    }
    if (tools_changed_after_call) tools_changed_ = true;
    if (tool == "needs") {
      if (args.is_object() && args.get_object().contains("company_id")) co_return text_result("found");
      co_return needs_input_result();
    }
    if (tool == "progress") {
      // The reporter is used without a null check, so this tool needs one. The third value drops
      // from 0.1 to 0.05 and has no message, which gives the reporter a step backwards to deal
      // with; only the last one has a total.
      progress->report(0, std::nullopt, std::string("awaiting operator approval"));
      progress->report(0.1, std::nullopt, std::string("dispatched to plugin"));
      progress->report(0.05, std::nullopt, std::nullopt);
      progress->report(0.5, 1.0, std::string("half"));
      co_return text_result("done");
    }
    // Any other name, even one not listed, echoes its arguments as JSON text.
    co_return text_result(json::serialize(args));
  }
  // Reads and clears in one step, so a change is reported once even if two callers ask together.
  bool take_tools_list_changed() override { return tools_changed_.exchange(false); }
  host::mcp::mrtr::RequestStateStore& request_state_store() override { return store; }
  json::value error_result(std::string_view cls, std::string_view message) override {
    json::object o;
    o["error_class"] = cls;
    o["message"] = message;
    return text_result(json::serialize(o), true);
  }
  std::optional<host::mcp::server::ElicitationRequest> parse_needs_input(const json::value& result) override {
    // Throws if the payload is absent, so call it only on a result that has one, and before
    // strip_needs_input removes it.
    const auto& p = result.at("_meta").at("io.quillmere/needs_input");
    return host::mcp::server::ElicitationRequest{std::string(p.at("message").as_string()), p.at("requested_schema")};
  }
  json::value strip_needs_input(json::value result) override {
    if (!result.is_object()) return result;
    auto* meta = result.get_object().if_contains("_meta");
    if (!meta || !meta->is_object()) return result;
    meta->get_object().erase("io.quillmere/needs_input");
    // Drops _meta once nothing is left in it. The result of the "needs" tool keeps its "other"
    // key, so there _meta remains.
    if (meta->get_object().empty()) result.get_object().erase("_meta");
    return result;
  }
  json::value merge_input_response(const json::value& args, const json::value& answer) override {
    json::object out = args.is_object() ? args.get_object() : json::object();
    if (answer.is_object())
      for (const auto& kv : answer.get_object()) out[kv.key()] = kv.value();
    return out;
  }
  json::array list_host_resources() override { return {}; }
  std::optional<json::object> read_host_resource(std::string_view) override { return std::nullopt; }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json::value>> dispatched_;
  std::atomic<bool> tools_changed_{false};
};

}  // namespace quillmere::test
