/*
 * Builds the server's descriptive JSON and its common refusals, and carries progress and log
 * records to the client as notifications. Progress runs from a reporter through a bounded queue to
 * a task spawned on the session's executor, so a tool can report without waiting for output.
 * Dropping the reporter closes the queue, and the request then awaits finish so that its reports
 * go out before its answer. Log records take a similar path from a channel to one forwarding
 * coroutine, which runs until the channel is closed and drained.
 */
#include "host/mcp/server_services.hpp"

#include <array>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/mcp/server.hpp"
#include "host/version.hpp"

namespace quillmere::host::mcp::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "quillmere_host::server";
constexpr std::chrono::milliseconds kProgressAnswerGap{10};

// A level's position here is its numeric index in both directions of the lookup, so the order must
// not change.
constexpr std::array<std::string_view, 8> kMcpLevels{"debug", "info",     "notice", "warning",
                                                     "error", "critical", "alert",  "emergency"};

json::object list_changed() {
  json::object o;
  o["listChanged"] = true;
  return o;
}

// The bounded queue between a request's reporter and its forwarding task.
struct ProgressQueue {
  // Guards the events, both flags and last_sent. The two wakeups are set before the forwarder is
  // spawned and are not replaced afterwards.
  std::mutex mu;
  std::deque<ProgressEvent> events;
  bool senders_gone = false;
  bool forwarder_gone = false;
  std::shared_ptr<mcp::mcp_session::Wakeup> woken;
  std::shared_ptr<mcp::mcp_session::Wakeup> finished;  // notified when the forwarder ends
  // Keeps its default value until a report has been sent, which normally leaves finish with no gap
  // to wait out.
  std::chrono::steady_clock::time_point last_sent{};
};

// Closes the queue when the reporter (the last holder of the sink) goes.
struct ProgressSender {
  std::shared_ptr<ProgressQueue> queue;
  ~ProgressSender() {
    {
      std::lock_guard lock(queue->mu);
      queue->senders_gone = true;
    }
    queue->woken->notify();
  }
  // Never blocks on a slow client: when the queue is full the new event is dropped and the older
  // ones are kept.
  void push(ProgressEvent e) {
    {
      std::lock_guard lock(queue->mu);
      if (queue->forwarder_gone || queue->events.size() >= kProgressQueueCapacity) return;
      queue->events.push_back(std::move(e));
    }
    queue->woken->notify();
  }
};

json::value progress_params(const json::value& token, const ProgressEvent& e) {
  json::object p;
  p["progressToken"] = token;
  p["progress"] = e.progress;
  if (e.total) p["total"] = *e.total;
  if (e.message) p["message"] = *e.message;
  return p;
}

// Takes one event at a time under the lock and sends it with the lock released, since a mutex must
// not be held across a suspension. It ends when the senders are gone and the queue is empty, or
// when a send fails.
asio::awaitable<void> forward_progress(std::shared_ptr<ProgressQueue> queue,
                                       std::shared_ptr<mcp::mcp_session::Session> session, json::value token) {
  for (;;) {
    std::optional<ProgressEvent> next;
    {
      std::lock_guard lock(queue->mu);
      // Events are looked at before senders_gone, so reports queued before the reporter went away
      // are still sent.
      if (!queue->events.empty()) {
        next = std::move(queue->events.front());
        queue->events.pop_front();
      } else if (queue->senders_gone) {
        queue->forwarder_gone = true;
        queue->finished->notify();
        co_return;
      }
    }
    if (!next) {
      co_await queue->woken->wait();
      continue;
    }
    std::string method = "notifications/progress";
    json::value params = progress_params(token, *next);
    const bool sent = co_await session->notify(std::move(method), std::move(params));
    if (sent) {
      std::lock_guard lock(queue->mu);
      queue->last_sent = std::chrono::steady_clock::now();
    }
    if (!sent) {
      common::log::debug(kTarget, "failed to send notifications/progress: the session's output is closed");
      {
        std::lock_guard lock(queue->mu);
        // From here on push discards events, as nobody is left to take them out.
        queue->forwarder_gone = true;
        queue->events.clear();
      }
      queue->finished->notify();
      co_return;
    }
  }
}

json::value log_params(const common::log::McpLogRecord& r) {
  json::object p;
  p["level"] = mcp_level_name(r.level);
  p["logger"] = r.logger;
  json::error_code ec;
  json::value data = json::parse(r.data_json, ec);
  // Data that does not parse as JSON is replaced by an empty object, and the record is still sent
  // with its level and logger.
  p["data"] = ec ? json::value(json::object()) : std::move(data);
  return p;
}

}  // namespace

json::object host_implementation() {
  json::object o;
  o["name"] = kHostName;
  o["version"] = HOST_VERSION;
  return o;
}

json::object host_capabilities() {
  json::object caps;
  caps["logging"] = json::object();
  caps["prompts"] = list_changed();
  caps["resources"] = list_changed();
  caps["tools"] = list_changed();
  return caps;
}

json::object host_server_info(bool modern_only) {
  json::object o;
  o["protocolVersion"] = modern_only ? "2026-07-28" : "2025-06-18";
  o["capabilities"] = host_capabilities();
  o["serverInfo"] = host_implementation();
  o["instructions"] = kInstructions;
  return o;
}

// Only the presence of the extension's key counts; its value is not examined.
bool client_supports_tasks(const json::object* capabilities) {
  if (!capabilities) return false;
  const auto* ext = capabilities->if_contains("extensions");
  return ext && ext->is_object() && ext->get_object().contains(kTasksExtension);
}

void result_with_server_info(json::object& result, bool modern) {
  if (!modern) return;
  auto& meta = result["_meta"];
  // A missing or non-object _meta is replaced, while an existing object keeps its other keys.
  if (!meta.is_object()) meta = json::object();
  meta.get_object()[kServerInfoKey] = host_implementation();
}

void call_outcome_with_server_info(json::value& outcome, bool modern) {
  if (!outcome.is_object()) return;
  auto& o = outcome.get_object();
  // A tool result carries `content`; an input-required result its `resultType`.
  const auto* rt = o.if_contains("resultType");
  if (o.contains("content") || (rt && rt->is_string() && rt->get_string() == "input_required"))
    result_with_server_info(o, modern);
}

void tool_list_with_server_info(json::object& result, bool modern) { result_with_server_info(result, modern); }

// Null and the empty string count as no cursor. So {"cursor": ""} passes, while {"cursor": "abc"}
// and {"cursor": 5} are refused with the value echoed in the error's data.
std::optional<mcp::jsonrpc::ErrorObject> refuse_cursor(const json::value& params) {
  if (!params.is_object()) return std::nullopt;
  const auto* c = params.get_object().if_contains("cursor");
  if (!c || c->is_null() || (c->is_string() && c->get_string().empty())) return std::nullopt;
  json::object data;
  data["cursor"] = *c;
  return mcp::jsonrpc::ErrorObject{mcp::jsonrpc::kInvalidParams,
                              "unknown pagination cursor: this server returns a single complete page with no "
                              "nextCursor, so it never issues a cursor to continue from",
                              json::value(std::move(data))};
}

mcp::jsonrpc::ErrorObject resource_not_found_error(std::string_view uri, bool modern) {
  json::object data;
  data["uri"] = uri;
  return {modern ? mcp::jsonrpc::kInvalidParams : -32002,
          "no such resource on this host; call resources/list for what is available", json::value(std::move(data))};
}

// Suits callers that do not wait for delivery: finish is not available to them, but the forwarding
// task holds the queue itself and ends once the reporter is released.
std::shared_ptr<ProgressReporter> progress_reporter(const mcp::mcp_session::IncomingRequest& request) {
  return RequestProgress(request).reporter;
}

RequestProgress::RequestProgress(const mcp::mcp_session::IncomingRequest& request) {
  // Without a token or a session there is nowhere to send progress. The reporter gets an empty
  // sink and queue_ stays unset, so finish returns at once.
  if (!request.progress_token || !request.session) {
    reporter = std::make_shared<ProgressReporter>(ProgressReporter::Sink{});
    return;
  }
  auto queue = std::make_shared<ProgressQueue>();
  queue->woken = std::make_shared<mcp::mcp_session::Wakeup>(request.session->executor());
  queue->finished = std::make_shared<mcp::mcp_session::Wakeup>(request.session->executor());
  auto sender = std::make_shared<ProgressSender>();
  sender->queue = queue;
  // The task is given the queue and not the sender. If it held the sender, the sender's destructor
  // could not run while the task waits, and the queue would never close.
  asio::co_spawn(request.session->executor(), forward_progress(queue, request.session, *request.progress_token),
                 asio::detached);
  reporter = std::make_shared<ProgressReporter>(
      [sender](double progress, std::optional<double> total, std::optional<std::string> message) {
        sender->push(ProgressEvent{progress, total, std::move(message)});
      });
  queue_ = queue;
}

asio::awaitable<void> RequestProgress::finish(std::chrono::milliseconds limit) {
  // Releases this object's hold on the sink so the queue can close. If the tool still holds a copy
  // of the reporter, the forwarder keeps running and the wait below lasts up to the limit.
  reporter.reset();
  auto queue = std::static_pointer_cast<ProgressQueue>(queue_);
  if (!queue) co_return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::chrono::steady_clock::time_point last_sent;
    bool gone;
    {
      std::lock_guard lock(queue->mu);
      gone = queue->forwarder_gone;
      last_sent = queue->last_sent;
    }
    if (gone) {
      // A client may read a progress line and the answer in one chunk and
      // handle the answer first, dropping the progress; a short gap after
      // the last report keeps them apart.
      const auto gap = last_sent + kProgressAnswerGap;
      if (gap > std::chrono::steady_clock::now()) {
        asio::steady_timer t(co_await asio::this_coro::executor, gap);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    // At the limit the answer goes ahead even if reports are still queued; the forwarder is not
    // cancelled.
    if (now >= deadline) co_return;
    co_await queue->finished->wait(deadline - now);
  }
}

std::shared_ptr<common::log::LogChannel> install_log_channel() {
  auto channel = std::make_shared<common::log::LogChannel>();
  // Without a gate the channel is still returned, but it is not attached to any source here.
  if (auto* gate = common::log::gate()) gate->install_sender(channel);
  return channel;
}

asio::awaitable<void> forward_log_messages(std::shared_ptr<mcp::mcp_session::Session> session,
                                           std::shared_ptr<common::log::LogChannel> channel) {
  auto woken = std::make_shared<mcp::mcp_session::Wakeup>(session->executor());
  // The hook owns a share of the wakeup, so a call from the logging side cannot reach a destroyed
  // one.
  channel->set_notify([woken] { woken->notify(); });
  // However this task ends (or is dropped with the runtime), the channel
  // stops calling into it.
  struct Unhook {
    common::log::LogChannel& channel;
    ~Unhook() { channel.set_notify({}); }
  } unhook{*channel};
  for (;;) {
    auto record = channel->try_receive();
    if (!record) {
      if (channel->closed()) {
        // A record may have arrived between the empty receive and the closed check, so the channel
        // is read once more before the task ends.
        record = channel->try_receive();
        if (!record) co_return;
      } else {
        co_await woken->wait();
        continue;
      }
    }
    std::string method = "notifications/message";
    json::value params = log_params(*record);
    // A failed send loses only that record. The loop goes on draining the channel, unlike progress
    // forwarding, which stops at the first failure.
    if (!co_await session->notify(std::move(method), std::move(params)))
      common::log::debug(kTarget, "failed to send notifications/message: the session's output is closed");
  }
}

// An index outside the table reads as "debug": 3 gives "warning", 9 gives "debug".
std::string_view mcp_level_name(std::uint8_t index) { return kMcpLevels[index < kMcpLevels.size() ? index : 0]; }

// Matches the exact lower-case name, so "warning" gives 3 while "warn" and "Warning" give nothing.
std::optional<std::uint8_t> mcp_level_index(std::string_view name) {
  for (std::size_t k = 0; k < kMcpLevels.size(); ++k)
    if (kMcpLevels[k] == name) return static_cast<std::uint8_t>(k);
  return std::nullopt;
}

}  // namespace quillmere::host::mcp::server
