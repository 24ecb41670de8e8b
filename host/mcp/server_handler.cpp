/*
 * Answers the JSON-RPC requests of an MCP session in two eras: legacy ones, and modern ones that
 * carry their revision in `_meta`. `HostHandler::handle` settles the era and checks the metadata
 * without suspending, then returns the coroutine that does the work. Every outcome passes through
 * `normalise`, which shapes it for the entry era. Listings, prompts, resource reads and calls
 * first let the host reconcile its plugins, so a change is announced before the answer. A tool
 * result that needs input is settled by an elicitation on a legacy session, or by an
 * input-required result that a modern client answers with a repeated call.
 */
#include "host/mcp/server_handler.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/change_watch.hpp"
#include "host/mcp/era.hpp"
#include "host/mcp/jsonrpc.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/mcp/mrtr.hpp"
#include "host/mcp/server.hpp"
#include "host/mcp/server_services.hpp"
#include "host/mcp/subscriptions.hpp"

namespace quillmere::host::mcp::server {

namespace asio = boost::asio;
namespace json = boost::json;
using mcp::mcp_session::IncomingRequest;
using mcp::mcp_session::Outcome;

namespace {

constexpr std::string_view kTarget = "quillmere_host::server";
constexpr std::string_view kNeedsInputKey = "io.quillmere/needs_input";
constexpr std::string_view kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";
// One text covers every way the check can fail; the specific reason goes to the log alone, in
// `repeated_call`.
constexpr std::string_view kMrtrRefusal =
    "The MRTR requestState failed verification (forged, replayed, expired, or not minted for this tool/arguments); "
    "the call was not performed.";

// JSON values are built outside the coroutines below (g++ 12 mishandles
// braced initialisers with string literals inside a coroutine).

Outcome method_not_found(std::string_view method) {
  // The message is the bare method name, and no data is attached.
  return std::unexpected(mcp::jsonrpc::ErrorObject{mcp::jsonrpc::kMethodNotFound, std::string(method), std::nullopt});
}

Outcome invalid_params(std::string message) {
  return std::unexpected(mcp::jsonrpc::ErrorObject{mcp::jsonrpc::kInvalidParams, std::move(message), std::nullopt});
}

// Absent or non-object params give null, so the readers below treat both as a request without
// parameters.
const json::object* params_object(const IncomingRequest& r) { return r.params.is_object() ? &r.params.get_object() : nullptr; }

const json::value* param(const IncomingRequest& r, std::string_view key) {
  const auto* p = params_object(r);
  return p ? p->if_contains(key) : nullptr;
}

// A missing member and one of the wrong type look the same to the caller: both give nullopt.
std::optional<std::string> string_param(const IncomingRequest& r, std::string_view key) {
  const auto* v = param(r, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The revision this one request names for itself in `_meta`. `handle` prefers it to the one the
// session negotiated.
std::optional<std::string> meta_revision(const IncomingRequest& r) {
  const auto* meta = r.meta();
  if (!meta) return std::nullopt;
  const auto* v = meta->if_contains(mcp::era::kMetaProtocolVersion);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Marks a result as final. Callers need not look at the era first, because `normalise` takes the
// mark off again for a legacy entry.
json::object complete(json::object o) {
  o["resultType"] = "complete";
  return o;
}

json::object with_member(std::string_view key, json::value v) {
  json::object o;
  o[key] = std::move(v);
  return o;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Only the presence of the key counts here. Whether its content is a usable question is decided
// later by `parse_needs_input`.
bool has_needs_input(const json::value& result) {
  if (!result.is_object()) return false;
  const auto* meta = result.get_object().if_contains("_meta");
  return meta && meta->is_object() && meta->get_object().contains(kNeedsInputKey);
}

// Whether the client of a legacy session can answer a form-mode elicitation.
bool can_elicit(const mcp::mcp_session::Session& session) {
  // Form mode is assumed unless the client names other modes only: `{}` and `{"form":{},"url":{}}`
  // give true, `{"url":{}}` gives false. A session without recorded capabilities cannot be asked.
  auto caps = session.client_capabilities();
  if (!caps) return false;
  const auto* e = caps->if_contains("elicitation");
  if (!e || !e->is_object()) return false;
  const auto& modes = e->get_object();
  if (modes.contains("form")) return true;
  return !modes.contains("url");
}

json::value elicitation_params(const ElicitationRequest& req) {
  json::object p;
  p["message"] = req.message;
  p["requestedSchema"] = req.requested_schema;
  return p;
}

// The protocol version is set after the shared server information, so the negotiated value is the
// one that stands.
json::object initialize_result(bool modern_only, const std::string& negotiated) {
  json::object o = host_server_info(modern_only);
  o["protocolVersion"] = negotiated;
  return o;
}

json::object discover_result(const HandlerSettings& s) {
  json::object o;
  json::array versions;
  // This must stay the same choice as the `supported` list in `HostHandler::handle`, or the host
  // would advertise a revision that it then refuses.
  for (const auto& v : s.modern_only ? std::vector<std::string>{std::string(mcp::era::kModernRevision)}
                                     : mcp::era::legacy_revisions(s.accept_modern))
    versions.emplace_back(v);
  o["supportedVersions"] = std::move(versions);
  json::object caps = host_capabilities();
  // Logging is withdrawn because `logging/setLevel` is answered as an unknown method for a modern
  // request.
  caps.erase("logging");
  o["capabilities"] = std::move(caps);
  o["instructions"] = kInstructions;
  o["resultType"] = "complete";
  result_with_server_info(o, true);
  return o;
}

// The host offers no completions, so the answer is a well-formed empty list rather than an error.
json::object empty_completion() {
  json::object completion;
  completion["values"] = json::array();
  return complete(with_member("completion", std::move(completion)));
}

// Each kind is reported as invalid params, with the prompt's name in the data. A missing argument
// adds `argument`, an oversized text adds `limit`, and what is left counts as an unknown prompt.
mcp::jsonrpc::ErrorObject prompt_error(const PromptError& e, std::string_view name) {
  json::object data;
  data["name"] = name;
  if (e.kind == PromptError::Kind::MissingArgument) {
    data["argument"] = e.argument;
    return {mcp::jsonrpc::kInvalidParams, "missing required prompt argument '" + e.argument + "'",
            json::value(std::move(data))};
  }
  if (e.kind == PromptError::Kind::TooLarge) {
    data["limit"] = e.limit;
    return {mcp::jsonrpc::kInvalidParams,
            "the prompt's text with these arguments would pass " + std::to_string(e.limit) +
                " bytes; send shorter arguments",
            json::value(std::move(data))};
  }
  return {mcp::jsonrpc::kInvalidParams, "no such prompt on this host; call prompts/list for what is available",
          json::value(std::move(data))};
}

// The id of the listen request doubles as the subscription id, both here in the final result and
// in the acknowledgement.
json::object listen_result(const json::value& id) {
  json::object meta;
  meta[kSubscriptionIdKey] = id;
  json::object o;
  o["_meta"] = std::move(meta);
  result_with_server_info(o, true);
  return o;
}

json::value listen_ack(const json::value& id) {
  json::object meta;
  meta[kSubscriptionIdKey] = id;
  return with_member("_meta", std::move(meta));
}

mcp::jsonrpc::ErrorObject cap_reached() {
  return {mcp::jsonrpc::kInternalError,
          "the server's live subscription cap is reached; close an existing subscriptions/listen stream and retry",
          std::nullopt};
}

// Section 5: the answer shaped for the entry era.
Outcome normalise(Outcome out, bool entry_modern) {
  if (!out) {
    // For a modern entry -32002 is renumbered to invalid params; message and data stay as they
    // were.
    if (entry_modern && out.error().code == -32002) out.error().code = mcp::jsonrpc::kInvalidParams;
    return out;
  }
  if (entry_modern || !out->is_object()) return out;
  auto& o = out->get_object();
  if (const auto* rt = o.if_contains("resultType"); rt && rt->is_string()) {
    // A legacy client has no way to read an input-required result, so it gets an error in its
    // place.
    if (rt->get_string() == "input_required")
      return std::unexpected(mcp::jsonrpc::ErrorObject{
          mcp::jsonrpc::kInvalidRequest, "InputRequiredResult requires negotiated protocol version 2026-07-28 or newer",
          std::nullopt});
    // Undoes `complete`. A `resultType` with some other value is left in the result.
    if (rt->get_string() == "complete") o.erase("resultType");
  }
  return out;
}

asio::awaitable<Outcome> handle_listen(HostHandler& h, const IncomingRequest& r) {
  std::string ack_method = "notifications/subscriptions/acknowledged";
  // The acknowledgement is sent before the sink is registered, so no change notice for this
  // subscription can overtake it.
  json::value ack = listen_ack(r.id);
  if (!co_await r.session->notify(std::move(ack_method), std::move(ack)))
    co_return std::unexpected(mcp::jsonrpc::ErrorObject{mcp::jsonrpc::kInternalError, "the session's output is closed", {}});
  const auto session_id = r.session->session_id();
  mcp::subscriptions::ListenSink sink{r.session, session_id, r.id};
  if (!h.subscriptions().try_listen(std::move(sink))) {
    common::log::warn(kTarget,
                      "refused subscriptions/listen: the live-subscription cap (" +
                          std::to_string(h.settings().subscription_cap) + ") is reached",
                      {{"subscription_id", mcp::jsonrpc::to_compact(r.id)}});
    co_return std::unexpected(cap_reached());
  }
  // The listen stays open until the client cancels it or the session ends.
  auto woken = std::make_shared<mcp::mcp_session::Wakeup>(co_await asio::this_coro::executor);
  // The callback shares ownership of the wakeup, so it may still run after this frame is gone. The
  // loop tests the flag before each wait, which covers a cancel that came before the callback was
  // set and a wake without a cancel.
  r.cancel->on_cancel([woken] { woken->notify(); });
  while (!r.cancel->cancelled()) co_await woken->wait();
  // Session id and request id together are the key, since another session may use the same request
  // id.
  h.subscriptions().remove_listen(session_id, r.id);
  co_return listen_result(r.id);
}

}  // namespace

// ---- notifications -------------------------------------------------------------------------------

asio::awaitable<void> notify_tools_list_changed(std::shared_ptr<mcp::mcp_session::Session> session) {
  std::string method = "notifications/tools/list_changed";
  // A closed output is only logged: the notice is a courtesy, and the request that caused it still
  // gets its answer.
  if (!co_await session->notify(std::move(method)))
    common::log::warn(kTarget, "failed to send tools/list_changed notification: the session's output is closed");
}

asio::awaitable<void> notify_list_changed(HostHandler& handler, std::shared_ptr<mcp::mcp_session::Session> session,
                                          bool modern) {
  // For callers with no look to share. The look lives in this frame and is passed by reference, so
  // the inner coroutine has to be awaited here and not simply returned.
  change_watch::Look look;
  co_await notify_list_changed(handler, std::move(session), modern, look);
}

asio::awaitable<void> notify_list_changed(HostHandler& handler, std::shared_ptr<mcp::mcp_session::Session> session,
                                          bool modern, change_watch::Look& look) {
  // When the reconcile returns false nothing is sent.
  if (!co_await handler.host().reconcile_plugins(look)) co_return;
  if (modern) {
    // Modern clients hear of changes through their listen streams. The three flags cover the same
    // three lists as the separate notices below; the first is the tool list, which `tools_call`
    // sets alone.
    handler.subscriptions().notify_list_changed({true, true, true});
    co_return;
  }
  co_await notify_tools_list_changed(session);
  std::string resources = "notifications/resources/list_changed";
  if (!co_await session->notify(std::move(resources)))
    common::log::warn(kTarget, "failed to send resources/list_changed notification: the session's output is closed");
  std::string prompts = "notifications/prompts/list_changed";
  if (!co_await session->notify(std::move(prompts)))
    common::log::warn(kTarget, "failed to send prompts/list_changed notification: the session's output is closed");
}

// ---- needs input -----------------------------------------------------------------------------------

json::value needs_input_outcome(HandlerHost& host, std::string_view tool, const json::value& arguments,
                                json::value result, const IncomingRequest& request) {
  // Lets `tools_call` send every result through here: one without the entry comes back untouched.
  if (!has_needs_input(result)) return result;
  const json::object* caps = nullptr;
  if (const auto* meta = request.meta()) {
    // The capabilities are read from the request's own `_meta`, not from the session, so a client
    // that declares them only at `initialize` gets the stripped result.
    if (const auto* c = meta->if_contains(mcp::era::kMetaClientCapabilities); c && c->is_object()) caps = &c->get_object();
  }
  if (caps && caps->contains("elicitation")) {
    // If the question cannot be parsed or no input-required result can be made, control falls
    // through to the strip below and the client still gets an ordinary result.
    if (auto parsed = host.parse_needs_input(result)) {
      if (auto ir = mcp::mrtr::input_required_result(host.request_state_store(), tool, arguments, parsed->message,
                                                parsed->requested_schema))
        return std::move(*ir);
    }
  }
  return host.strip_needs_input(std::move(result));
}

asio::awaitable<json::value> call_tool(HostHandler& handler, json::value first, const json::value& arguments,
                                       const std::string& tool, const IncomingRequest& request) {
  auto& host = handler.host();
  // The legacy round trip: ask the client over the session, merge its answer into the arguments
  // and dispatch once more. There is one round at most, because the second result is stripped even
  // if it asks again.
  if (!has_needs_input(first)) co_return first;
  auto parsed = host.parse_needs_input(first);
  // The order matters: the session is tested for null before `can_elicit` dereferences it.
  if (!parsed || !request.session || !can_elicit(*request.session)) co_return host.strip_needs_input(std::move(first));
  std::string method = "elicitation/create";
  json::value params = elicitation_params(*parsed);
  // The tool call stays suspended here until the client answers or the exchange fails.
  auto answer = co_await request.session->request(std::move(method), std::move(params));
  // A failed exchange surfaces the needs_input result as it came from the
  // plugin; the handler's needs-input outcome then settles its entry.
  if (!answer) {
    common::log::debug(kTarget, "elicitation/create failed; surfacing the original needs_input error: " + answer.error());
    co_return first;
  }
  const json::object* a = answer->is_object() ? &answer->get_object() : nullptr;
  const json::value* action = a ? a->if_contains("action") : nullptr;
  const json::value* content = a ? a->if_contains("content") : nullptr;
  if (!action || !action->is_string()) {
    common::log::debug(kTarget,
                       "elicitation/create failed; surfacing the original needs_input error: the answer is not an "
                       "elicitation result");
    co_return first;
  }
  // A declined or cancelled form, or an acceptance without content, ends with the first result and
  // no second dispatch.
  if (action->get_string() != "accept" || !content) co_return host.strip_needs_input(std::move(first));
  json::value merged = host.merge_input_response(arguments, *content);
  RequestProgress progress(request);
  // The files are looked at again: the answer came after the first look.
  change_watch::Look look;
  json::value second =
      co_await host.dispatch_and_record(tool, std::move(merged), progress.reporter, request.cancel, look);
  // Awaited before returning, so progress still being sent is finished ahead of the result.
  co_await progress.finish();
  co_return host.strip_needs_input(std::move(second));
}

namespace {

// Every method but tools/call (which has a coroutine of its own, so that a
// call's frame holds none of these methods' locals).
asio::awaitable<Outcome> other_method(std::shared_ptr<HostHandler> self, const IncomingRequest& r, bool dispatch_modern,
                                      bool entry_modern) {
  // Wrapping the methods in a lambda brings all their returns to the single `normalise` below. It
  // captures by reference, which holds because the enclosing frame awaits it to the end.
  auto body = [&]() -> asio::awaitable<Outcome> {
    const std::string& method = r.method;
    // Runs the method-era check E; the refusal is the method's answer.
    auto method_era = [&]() { return mcp::era::request_era(r, self->settings().accept_modern); };

    if (method == "ping") {
      // `ping` belongs to the legacy dialect only; a modern dispatch treats it as unknown.
      if (dispatch_modern) co_return method_not_found(method);
      co_return json::object();
    }
    if (method == "initialize") {
      // A missing version becomes an empty string, which matches no revision and so leads to the
      // server's default.
      const std::string requested = string_param(r, "protocolVersion").value_or("");
      if (mcp::era::is_modern(requested))
        common::log::warn(kTarget,
                          "MCP initialize requested a MODERN revision on a transport without the era clamp; an "
                          "initialize opening is always legacy (see the stdio clamp) and this transport still owes "
                          "the clamp",
                          {{"requested_protocol", requested}});
      const std::string server_default = self->settings().modern_only ? "2026-07-28" : "2025-06-18";
      std::string negotiated = server_default;
      // The client's revision is taken only when it is on the supported list; otherwise the
      // default stands. On a host that is not modern-only, a request for `1.0` therefore
      // negotiates `2025-06-18`.
      for (auto rev : mcp::era::kSupportedRevisions)
        if (requested.size() == 10 && requested == rev) negotiated = requested;
      std::string client_name, client_version;
      // Name and version serve the log line alone, so malformed client information is left blank
      // and does not fail the handshake.
      if (const auto* ci = param(r, "clientInfo"); ci && ci->is_object()) {
        if (const auto* n = ci->get_object().if_contains("name"); n && n->is_string()) client_name = n->get_string();
        if (const auto* v = ci->get_object().if_contains("version"); v && v->is_string())
          client_version = v->get_string();
      }
      common::log::info(kTarget, "MCP initialize: protocol negotiated",
                        {{"client_name", client_name},
                         {"client_version", client_version},
                         {"requested_protocol", requested},
                         {"negotiated_protocol", negotiated},
                         {"server_default", server_default}});
      // The log channel is installed before the answer is returned, while the forwarding runs
      // detached on the session's executor, so `initialize` does not wait for it.
      if (r.session) asio::co_spawn(r.session->executor(), forward_log_messages(r.session, install_log_channel()),
                                    asio::detached);
      co_return initialize_result(self->settings().modern_only, negotiated);
    }
    if (method == "server/discover") {
      if (auto e = method_era(); !e) co_return std::unexpected(e.error());
      co_return discover_result(self->settings());
    }
    if (method == "completion/complete") co_return empty_completion();
    if (method == "logging/setLevel") {
      auto e = method_era();
      if (!e) co_return std::unexpected(e.error());
      if (e->modern) co_return method_not_found(method);
      const auto level = string_param(r, "level");
      const auto index = level ? mcp_level_index(*level) : std::nullopt;
      if (!index) co_return invalid_params("logging/setLevel needs a `level`: one of debug, info, notice, warning, error, critical, alert, emergency");
      // Without a gate there is no level to set, and the request still succeeds.
      if (auto* gate = common::log::gate()) gate->set_client_min_level(*index);
      common::log::info(kTarget, "MCP logging/setLevel", {{"level", *level}});
      co_return json::object();
    }
    if (method == "prompts/list" || method == "resources/list" || method == "tools/list") {
      // Listings come in one piece, so a cursor is refused, and this happens before any plugin
      // work.
      if (auto c = refuse_cursor(r.params)) co_return std::unexpected(std::move(*c));
      auto e = method_era();
      if (!e) co_return std::unexpected(e.error());
      // The reconcile comes before the list is read, so the answer shows the fleet as it is now.
      co_await notify_list_changed(*self, r.session, e->modern);
      json::object result;
      if (method == "prompts/list") {
        result = with_member("prompts", self->host().list_prompts());
      } else if (method == "resources/list") {
        result = with_member("resources", self->host().list_host_resources());
      } else {
        result = with_member("tools", self->host().list_tool_descriptors());
      }
      result = complete(std::move(result));
      if (method == "tools/list") {
        tool_list_with_server_info(result, e->modern);
      } else {
        result_with_server_info(result, e->modern);
      }
      co_return result;
    }
    if (method == "prompts/get") {
      auto e = method_era();
      if (!e) co_return std::unexpected(e.error());
      co_await notify_list_changed(*self, r.session, e->modern);
      const std::string name = string_param(r, "name").value_or("");
      json::object args;
      // Arguments that are not an object count as none here, whereas `tools/call` refuses them.
      if (const auto* a = param(r, "arguments"); a && a->is_object()) args = a->get_object();
      auto prompt = self->host().get_prompt(name, args);
      if (!prompt) co_return std::unexpected(prompt_error(prompt.error(), name));
      json::object result = complete(std::move(*prompt));
      result_with_server_info(result, e->modern);
      co_return result;
    }
    if (method == "resources/templates/list") {
      auto e = method_era();
      if (!e) co_return std::unexpected(e.error());
      // The host has no resource templates, so the list is empty and no reconcile is needed.
      json::object result = complete(with_member("resourceTemplates", json::array()));
      result_with_server_info(result, e->modern);
      co_return result;
    }
    if (method == "resources/read") {
      auto e = method_era();
      if (!e) co_return std::unexpected(e.error());
      co_await notify_list_changed(*self, r.session, e->modern);
      const std::string uri = string_param(r, "uri").value_or("");
      auto content = self->host().read_host_resource(uri);
      // The era check's result picks the form of the error, which `normalise` may still adjust for
      // the entry era.
      if (!content) co_return std::unexpected(resource_not_found_error(uri, e->modern));
      json::array contents;
      contents.emplace_back(std::move(*content));
      json::object result = complete(with_member("contents", std::move(contents)));
      result_with_server_info(result, e->modern);
      co_return result;
    }
    if (method == "subscriptions/listen") {
      // A listen needs a session to carry its notifications, so without one the method does not
      // exist.
      if (!dispatch_modern || !r.session) co_return method_not_found(method);
      co_return co_await handle_listen(*self, r);
    }
    co_return method_not_found(method);
  };
  Outcome out = co_await body();
  co_return normalise(std::move(out), entry_modern);
}

// A repeated modern call: its request state is verified before anything runs.
asio::awaitable<json::value> repeated_call(HostHandler& handler, const IncomingRequest& r, const std::string& name,
                                           const json::value& arguments, std::string_view state,
                                           change_watch::Look& look) {
  auto& host = handler.host();
  // The state is checked against the arguments as sent, before the answer is merged in. A client
  // must therefore repeat the original arguments unchanged and put its answer in `inputResponses`.
  auto verified = mcp::mrtr::verify_request_state(host.request_state_store(), name, arguments, state);
  if (!verified) {
    common::log::warn(kTarget, "MRTR requestState refused; not dispatching",
                      {{"tool", name}, {"error", verified.error().text()}});
    // The refusal is a tool result, not a JSON-RPC error, and the tool has not run.
    co_return host.error_result("mrtr_state_invalid", kMrtrRefusal);
  }
  json::value args = arguments;
  if (const auto* responses = param(r, "inputResponses")) {
    // Without a usable answer the call goes ahead with the original arguments.
    if (auto answer = mcp::mrtr::needs_input_response(*responses)) args = host.merge_input_response(arguments, *answer);
  }
  RequestProgress progress(r);
  json::value result = co_await host.dispatch_and_record(name, std::move(args), progress.reporter, r.cancel, look);
  co_await progress.finish();
  co_return result;
}

// tools/call. Its frame holds what a call needs and no more: the request's
// arguments are read in place (the dispatch gets the one copy it consumes),
// the fleet check is a plain call, and the rarer branches (a repeated modern
// call, a needs-input answer, progress still being sent) are coroutines of
// their own.
asio::awaitable<Outcome> tools_call(std::shared_ptr<HostHandler> self, const IncomingRequest& r, bool entry_modern) {
  auto& host = self->host();
  // The check's result is dropped at the end of the block, so only this flag stays in the frame
  // across the suspensions below.
  bool modern = false;
  {
    auto e = mcp::era::request_era(r, self->settings().accept_modern);
    if (!e) co_return normalise(std::unexpected(std::move(e.error())), entry_modern);
    modern = e->modern;
  }
  const json::value* name_value = param(r, "name");
  if (!name_value || !name_value->is_string())
    co_return normalise(invalid_params("tools/call needs a `name` string"), entry_modern);
  const std::string name(name_value->get_string());
  const json::value* given = param(r, "arguments");
  // An explicit null is the same as no arguments: both are dispatched as JSON null. An array or a
  // string is refused.
  if (given && given->is_null()) given = nullptr;
  if (given && !given->is_object())
    co_return normalise(invalid_params("tools/call `arguments` must be an object"), entry_modern);
  // Static, because `arguments` may refer to it across every suspension of this coroutine.
  static const json::value kNoArguments = nullptr;
  const json::value& arguments = given ? *given : kNoArguments;
  // One look at the files for the reconcile and the call.
  change_watch::Look look;
  if (host.reconcile_needed(look)) co_await notify_list_changed(*self, r.session, modern, look);
  json::value result;
  const auto* state = param(r, "requestState");
  // A legacy request that carries `requestState` is run as an ordinary first call, and the state
  // is ignored.
  if (modern && state && state->is_string()) {
    result = co_await repeated_call(*self, r, name, arguments, state->get_string(), look);
  } else {
    RequestProgress progress(r);
    // The dispatch consumes a copy, because the original arguments are needed again for the
    // elicitation and the input-required result.
    result = co_await host.dispatch_and_record(name, json::value(arguments), progress.reporter, r.cancel, look);
    // With nothing being forwarded there is nothing to wait for, so dropping the reporter saves
    // the extra coroutine.
    if (progress.forwarding()) {
      co_await progress.finish();
    } else {
      progress.reporter.reset();
    }
    // Only legacy calls ask over the session. A modern result keeps its entry for
    // `needs_input_outcome` to turn into an input-required result.
    if (!modern && has_needs_input(result)) result = co_await call_tool(*self, std::move(result), arguments, name, r);
  }
  // Every result, the retried call of a multi-round request included:
  // input needed again is a new input-required result for a request that
  // declares elicitation, else the result without its needs-input entry.
  result = needs_input_outcome(host, name, arguments, std::move(result), r);
  // The call itself may have changed the tool list, so this is asked after the dispatch and the
  // notice goes out before the result.
  if (host.take_tools_list_changed()) {
    if (modern) {
      self->subscriptions().notify_list_changed({true, false, false});
    } else if (r.session) {
      co_await notify_tools_list_changed(r.session);
    }
  }
  // A `resultType` already present, such as `input_required`, is kept; anything else is marked
  // complete.
  if (result.is_object() && !result.get_object().contains("resultType")) result.get_object()["resultType"] = "complete";
  call_outcome_with_server_info(result, modern);
  co_return normalise(Outcome(std::move(result)), entry_modern);
}

// Lets the plain function `handle` return an early refusal as an awaitable. The outcome is taken
// by value because this body runs only once awaited, after `handle` has returned.
asio::awaitable<Outcome> refused(Outcome out, bool entry_modern) { co_return normalise(std::move(out), entry_modern); }

}  // namespace

// ---- the handler -------------------------------------------------------------------------------------

HostHandler::HostHandler(std::shared_ptr<HandlerHost> host,
                         std::shared_ptr<mcp::subscriptions::SubscriptionRegistry> subscriptions, HandlerSettings settings)
    : host_(std::move(host)), subscriptions_(std::move(subscriptions)), settings_(settings) {}

// The checks every method shares are plain calls; the method's own coroutine
// is returned as it is, without a frame of the handler's around it.
asio::awaitable<Outcome> HostHandler::handle(const IncomingRequest& r) {
  const std::string& method = r.method;
  const auto request_revision = meta_revision(r);
  // The request's own revision wins, then the session's negotiated one. Without either the
  // revision stays empty.
  const std::optional<std::string> effective =
      request_revision ? request_revision : (r.session ? r.session->negotiated_protocol() : std::nullopt);
  const bool entry_modern = mcp::era::is_modern_revision(effective);
  // The two flags can part: `entry_modern` shapes the answer, `dispatch_modern` chooses the
  // methods. A handshake-less request with a supported legacy revision and full metadata is
  // refused `ping`, yet its answer is shaped as legacy.
  bool dispatch_modern = entry_modern;

  // `initialize` skips both checks, since it is the step that negotiates the revision.
  if (method != "initialize") {
    // 3. A request revision must be one this handler supports.
    if (request_revision) {
      const auto supported = settings_.modern_only ? std::vector<std::string>{std::string(mcp::era::kModernRevision)}
                                                   : mcp::era::legacy_revisions(settings_.accept_modern);
      if (std::find(supported.begin(), supported.end(), *request_revision) == supported.end())
        return refused(std::unexpected(mcp::era::unsupported_version_error(*request_revision, supported)), entry_modern);
    }
    // 4. Handshake-less and modern requests carry the required metadata.
    const bool handshake_less = r.session && r.session->handshake_less();
    if (method == "server/discover" || handshake_less || (request_revision && mcp::era::is_modern(*request_revision))) {
      // Fields are checked even when no revision was named, so `server/discover` without metadata
      // is refused here with a list of what is missing.
      auto missing = mcp::era::missing_meta_fields(std::optional<json::value>(r.params));
      if (!missing.empty())
        return refused(invalid_params("request _meta is missing or has malformed required fields: " + joined(missing)),
                       entry_modern);
      dispatch_modern = true;
    }
  }

  // The coroutine shares ownership of the handler, so a HostHandler must be held by a
  // `shared_ptr`. The request is only referenced, and the caller must keep it alive until the
  // coroutine ends.
  if (method == "tools/call") return tools_call(shared_from_this(), r, entry_modern);
  return other_method(shared_from_this(), r, dispatch_modern, entry_modern);
}

}  // namespace quillmere::host::mcp::server
