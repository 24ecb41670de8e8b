#include "host/http_transport/mcp_service.hpp"

#include <sys/random.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "common/json_exact.hpp"
#include "common/log.hpp"
#include "host/mcp/jsonrpc.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/mcp/mcp_session.hpp"

namespace quillmere::host::http_transport::mcp_service {

namespace asio = boost::asio;
namespace json = boost::json;
using http_server::Reply;
using http_server::Response;
using http_server::StreamReply;
using mcp::mcp_session::Wakeup;

namespace {

constexpr std::string_view kTarget = "quillmere_host::http_transport::server";

std::string id_key(const json::value& id) { return mcp::jsonrpc::to_compact(id); }

// ASCII lower case without the C locale's lookup.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool lists(std::string_view value, std::string_view wanted) {
  // A comma-separated media-type list; parameters after ';' are ignored.
  std::size_t pos = 0;
  while (pos <= value.size()) {
    auto comma = value.find(',', pos);
    auto part = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (auto semi = part.find(';'); semi != std::string_view::npos) part = part.substr(0, semi);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == wanted.size()) {
      bool same = true;
      for (std::size_t i = 0; i < part.size() && same; ++i)
        same = ascii_lower(part[i]) == wanted[i];
      if (same) return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

Reply jsonrpc_error(unsigned status, std::int32_t code, std::string message) {
  const mcp::jsonrpc::Message m = mcp::jsonrpc::ErrorResponse{json::value(nullptr), {code, std::move(message), std::nullopt}};
  return Reply::json(status, mcp::jsonrpc::write_message(m));
}

Reply session_not_found() { return jsonrpc_error(404, -32001, "Session not found"); }
Reply session_id_required() {
  return jsonrpc_error(400, -32000, "Bad Request: Mcp-Session-Id header is required");
}

std::string sse_event(const std::string& line) { return "event: message\ndata: " + line + "\n\n"; }

// The id of an answer (a result or an error to a request) as the session
// writes it, `{"jsonrpc":"2.0","id":<id>,"result":...}` or `...,"error":...}`:
// the id's own compact text, which is its key, without reading the whole
// line. Nothing for any other line (a request, a notification, an error
// without an id), which is then read whole.
std::optional<std::string_view> answer_id(std::string_view line) {
  constexpr std::string_view head = R"({"jsonrpc":"2.0","id":)";
  if (!line.starts_with(head)) return std::nullopt;
  const std::string_view rest = line.substr(head.size());
  std::size_t end = 0;
  if (rest.starts_with('"')) {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
    if (i >= rest.size()) return std::nullopt;
    end = i + 1;
  } else {
    // A number: no comma can be part of it.
    end = rest.find(',');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
  }
  const std::string_view after = rest.substr(end);
  if (!after.starts_with(R"(,"result":)") && !after.starts_with(R"(,"error":)")) return std::nullopt;
  return rest.substr(0, end);
}

// Where the lines of one POSTed request (or of the standalone stream) go.
struct Route {
  Route(asio::any_io_executor ex, bool sse)
      : executor(std::move(ex)), sse(sse), cancel(std::make_shared<plugins::loader::CancelSignal>()) {}

  std::mutex mu;
  std::deque<std::string> lines;
  bool done = false;        // the request's answer is queued, or it ended without one
  bool unanswered = false;  // it ended without an answer (it was cancelled)
  bool aborted = false;     // the session ended first
  bool detached = false;    // the client closed the stream: lines are dropped
  bool cut = false;         // its carrier cancelled it (`client_left`): its outcome is still answered
  // Made by the first wait (under `mu`): a request answered before its
  // exchange waits, as most are, never needs one.
  std::shared_ptr<Wakeup> wake;
  const asio::any_io_executor executor;
  const bool sse;
  // The request's own cancellation, fired when its client goes away before
  // the answer (the connection closed, the stream was closed); the session
  // takes it as the request's signal, beside `notifications/cancelled`.
  const std::shared_ptr<plugins::loader::CancelSignal> cancel;

  void push(std::string line, bool final) {
    changed([&] {
      if (final) done = true;
      if (!detached) lines.push_back(std::move(line));
    });
  }
  void end_unanswered() {
    changed([&] {
      done = true;
      unanswered = true;
    });
  }
  // Wakes the route's waiter, if it has had one.
  void notify() {
    changed([] {});
  }
  // Makes `change` under the lock, then wakes the route's waiter, if it has
  // had one, outside it.
  template <typename F>
  void changed(F change) {
    std::shared_ptr<Wakeup> w;
    {
      std::lock_guard lock(mu);
      change();
      w = wake;
    }
    if (w) w->notify();
  }
  // Under `mu`: the route's wake-up, made on first need. A state change
  // after the caller's check (under the same lock) notifies it, and the
  // notification is kept until the wait.
  std::shared_ptr<Wakeup> waker_locked() {
    if (!wake) wake = std::make_shared<Wakeup>(executor);
    return wake;
  }
  // Cancels the request unless its end is already queued. What the request
  // then comes to is still its answer: a connection the server's stop cut
  // off is open to take it (a change that ran, or may have, is told, not
  // left for a retry), and one whose client went has it dropped unwritten.
  void client_left() {
    {
      std::lock_guard lock(mu);
      if (done || aborted) return;
      cut = true;
    }
    cancel->cancel();
  }
  bool cut_off() {
    std::lock_guard lock(mu);
    return cut;
  }
  void abort() {
    std::shared_ptr<Wakeup> w;
    {
      std::lock_guard lock(mu);
      aborted = true;
      w = wake;
    }
    if (w) w->notify();
  }
  void detach() {
    std::lock_guard lock(mu);
    detached = true;
    lines.clear();
  }
  bool accepting() {
    std::lock_guard lock(mu);
    return sse && !done && !aborted && !detached;
  }
};

// The session transport: lines out to the streams and replies of the
// session's HTTP requests (POSTed messages go in through `Session::accept`).
class SessionTransport final : public mcp::mcp_session::Transport {
 public:
  explicit SessionTransport(asio::any_io_executor ex) : wake_(std::make_shared<Wakeup>(std::move(ex))) {}

  // Messages are handed to the session by `Session::accept`; the serve
  // loop only waits here for the session's end.
  asio::awaitable<std::optional<mcp::jsonrpc::Message>> receive() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return std::nullopt;
      }
      co_await wake_->wait();
    }
  }

  asio::awaitable<bool> send_line(std::string line) override { co_return deliver(std::move(line)); }

  std::shared_ptr<plugins::loader::CancelSignal> request_signal(const json::value& id) override {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id_key(id));
    return it == by_id_.end() ? nullptr : it->second->cancel;
  }

  // A cancelled request's exchange ends without an answer.
  void request_unanswered(const json::value& id) override {
    std::shared_ptr<Route> route;
    {
      std::lock_guard lock(mu_);
      auto it = by_id_.find(id_key(id));
      if (it == by_id_.end()) return;
      route = take(it);
    }
    route->end_unanswered();
  }

  bool answers_when_cancelled(const json::value& id) override {
    std::shared_ptr<Route> route;
    {
      std::lock_guard lock(mu_);
      auto it = by_id_.find(id_key(id));
      if (it == by_id_.end()) return false;
      route = it->second;
    }
    return route->cut_off();
  }

  enum class Added { ok, ended, id_in_flight };
  // Refused when the session has ended or a request with this id is still
  // in flight: an answer reaches only the request it answers.
  Added add_route(const std::string& key, std::optional<std::string> token, std::shared_ptr<Route> route) {
    std::lock_guard lock(mu_);
    if (closed_) return Added::ended;
    if (by_id_.contains(key)) return Added::id_in_flight;
    by_id_[key] = route;
    if (token) by_token_[*token] = route;
    if (route->sse) {
      // Finished streams leave here too, not only when a notification is
      // routed: a session that only ever gets answers would otherwise keep
      // every finished stream's memory (its weak reference holds the block).
      std::erase_if(streams_, [](const std::weak_ptr<Route>& w) {
        auto r = w.lock();
        return !r || !r->accepting();
      });
      streams_.push_back(route);
    }
    return Added::ok;
  }

  // False when a standalone stream is already open.
  bool open_standalone(std::shared_ptr<Route> route) {
    std::lock_guard lock(mu_);
    if (closed_ || standalone_) return false;
    standalone_ = std::move(route);
    return true;
  }
  void close_standalone(const std::shared_ptr<Route>& route) {
    std::lock_guard lock(mu_);
    if (standalone_ == route) standalone_.reset();
  }

  void close() {
    std::vector<std::shared_ptr<Route>> routes;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& [k, r] : by_id_) routes.push_back(r);
      by_id_.clear();
      by_token_.clear();
      streams_.clear();
      if (standalone_) routes.push_back(std::exchange(standalone_, nullptr));
    }
    wake_->notify();
    for (auto& r : routes) r->abort();
  }

 private:
  // Routes one outgoing line: an answer to the stream or reply of its
  // request; progress to the stream of the request that carries the token;
  // anything else to the newest open request stream, else the standalone
  // stream. A request to the client with nowhere to go fails (false).
  bool deliver(std::string line) {
    // An answer finds its request by the id's text alone.
    if (const auto id = answer_id(line)) {
      std::shared_ptr<Route> target;
      {
        std::lock_guard lock(mu_);
        auto it = by_id_.find(*id);
        if (it == by_id_.end()) return true;  // its client went away
        target = take(it);
      }
      target->push(std::move(line), true);
      return true;
    }
    // Read as requests are read, so an id finds the key its request left.
    auto read = common::json_exact::read(line);
    if (!read || !read->is_object()) return true;
    const auto& o = read->as_object();
    const bool has_method = o.contains("method");
    const auto* id = o.if_contains("id");
    std::shared_ptr<Route> target;
    bool final = false;
    {
      std::lock_guard lock(mu_);
      if (!has_method && id) {
        auto it = by_id_.find(id_key(*id));
        if (it == by_id_.end()) return true;  // its client went away
        target = take(it);
        final = true;
      } else {
        if (has_method && !id && o.at("method") == "notifications/progress") {
          if (const auto* p = o.if_contains("params"); p && p->is_object())
            if (const auto* tok = p->as_object().if_contains("progressToken")) {
              auto it = by_token_.find(id_key(*tok));
              if (it != by_token_.end()) {
                if (!it->second->sse) return true;
                target = it->second;
              }
            }
        }
        if (!target) {
          for (auto it = streams_.rbegin(); it != streams_.rend() && !target; ++it)
            if (auto r = it->lock(); r && r->accepting()) target = r;
          std::erase_if(streams_, [](const std::weak_ptr<Route>& w) {
            auto r = w.lock();
            return !r || !r->accepting();
          });
        }
        if (!target && standalone_) target = standalone_;
        if (!target) return !id;  // a notification is dropped; a request cannot be sent
      }
    }
    target->push(std::move(line), final);
    return true;
  }

  // Under `mu_`: removes a request's route (and its progress token).
  std::shared_ptr<Route> take(std::map<std::string, std::shared_ptr<Route>, std::less<>>::iterator it) {
    std::shared_ptr<Route> route = it->second;
    by_id_.erase(it);
    for (auto t = by_token_.begin(); t != by_token_.end();) t = t->second == route ? by_token_.erase(t) : std::next(t);
    return route;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> wake_;
  std::map<std::string, std::shared_ptr<Route>, std::less<>> by_id_;
  std::map<std::string, std::shared_ptr<Route>, std::less<>> by_token_;
  std::vector<std::weak_ptr<Route>> streams_;
  std::shared_ptr<Route> standalone_;
};

struct Entry {
  std::shared_ptr<mcp::mcp_session::Session> session;
  std::shared_ptr<SessionTransport> transport;
  std::shared_ptr<mcp::mcp_session::RequestHandler> handler;
  std::optional<std::string> id;
  // Under the service's mutex: HTTP exchanges of the session in progress,
  // and when the last one ended (or the session began).
  std::size_t in_use = 0;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

// How a request's exchange ends.
struct FinalLine {
  enum class Kind { answered, unanswered, aborted };
  Kind kind = Kind::aborted;
  std::string line;  // the answer
};

// Waits until the route's answer is queued, the request ended without one,
// or the session ended.
asio::awaitable<FinalLine> final_line(std::shared_ptr<Route> route) {
  for (;;) {
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard lock(route->mu);
      if (route->done && route->unanswered) co_return FinalLine{FinalLine::Kind::unanswered, {}};
      if (route->done) {
        std::string last = route->lines.empty() ? std::string() : std::move(route->lines.back());
        route->lines.clear();
        co_return FinalLine{FinalLine::Kind::answered, std::move(last)};
      }
      if (route->aborted) co_return FinalLine{};
      wake = route->waker_locked();
    }
    co_await wake->wait();
  }
}

enum class First { answer, stream, ended };

// Waits for the route's first line: its answer alone, anything else first,
// or the session's end with nothing queued.
asio::awaitable<First> first_event(std::shared_ptr<Route> route) {
  for (;;) {
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard lock(route->mu);
      if (route->done && route->lines.size() == 1) co_return First::answer;
      if (!route->lines.empty()) co_return First::stream;
      if (route->done || route->aborted) co_return First::ended;
      wake = route->waker_locked();
    }
    co_await wake->wait();
  }
}

// Writes the route's lines as events until its answer went out (a request
// stream) or the session or the stream ended.
asio::awaitable<void> pump(std::shared_ptr<Route> route, http_server::StreamWriter& w) {
  // A stream waits between its lines: its wake-up exists from here on, so
  // no line or close queued while it writes goes unnoticed.
  std::shared_ptr<Wakeup> wake;
  {
    std::lock_guard lock(route->mu);
    wake = route->waker_locked();
  }
  w.on_close([route] { route->notify(); });
  for (;;) {
    std::deque<std::string> batch;
    bool finished = false;
    {
      std::lock_guard lock(route->mu);
      batch.swap(route->lines);
      finished = route->done || route->aborted;
    }
    for (auto& line : batch) {
      if (!co_await w.write(sse_event(line))) {
        route->detach();
        co_return;
      }
    }
    if (finished) {
      std::lock_guard lock(route->mu);
      if (route->lines.empty()) co_return;
      continue;
    }
    if (!w.open()) {
      route->detach();
      co_return;
    }
    co_await wake->wait();
  }
}

}  // namespace

std::string new_session_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

struct McpService::Impl : std::enable_shared_from_this<McpService::Impl> {
  asio::any_io_executor executor;
  HandlerFactory factory;
  SessionLimits limits;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> sessions;
  bool stopped = false;
  std::shared_ptr<asio::steady_timer> sweeper;
  // Sessions whose task (their run and its end) is not over yet, and the
  // wake-up told when one ends.
  std::size_t running = 0;
  std::shared_ptr<Wakeup> task_ended;

  // One HTTP exchange of a session: the session is not idle while it lasts.
  class Use {
   public:
    Use(std::shared_ptr<Impl> impl, std::shared_ptr<Entry> entry) : impl_(std::move(impl)), entry_(std::move(entry)) {}
    ~Use() {
      std::lock_guard lock(impl_->mu);
      --entry_->in_use;
      entry_->last_used = std::chrono::steady_clock::now();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<Entry> entry_;
  };

  // The session of `id`, in use until the returned guard is dropped.
  std::pair<std::shared_ptr<Entry>, std::shared_ptr<Use>> lookup(std::string_view id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return {nullptr, nullptr};
    ++it->second->in_use;
    it->second->last_used = std::chrono::steady_clock::now();
    return {it->second, std::make_shared<Use>(shared_from_this(), it->second)};
  }

  // Under `mu`: takes the sessions idle for longer than the limit out of the
  // table (and, when `room` is asked for, the one idle the longest while the
  // table is full); the caller ends them.
  std::vector<std::shared_ptr<Entry>> take_idle_locked(bool room) {
    std::vector<std::shared_ptr<Entry>> out;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second->in_use == 0 && now - it->second->last_used >= limits.idle) {
        out.push_back(it->second);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    if (room && sessions.size() >= limits.max_sessions) {
      auto oldest = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->second->in_use == 0 && (oldest == sessions.end() || it->second->last_used < oldest->second->last_used))
          oldest = it;
      if (oldest != sessions.end()) {
        out.push_back(oldest->second);
        sessions.erase(oldest);
      }
    }
    return out;
  }

  static void end_sessions(const std::vector<std::shared_ptr<Entry>>& ended) {
    for (const auto& e : ended) e->transport->close();
    if (!ended.empty())
      common::log::info(kTarget, "idle MCP sessions ended", {{"count", static_cast<std::uint64_t>(ended.size())}});
  }

  void sweep() {
    std::vector<std::shared_ptr<Entry>> ended;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      ended = take_idle_locked(false);
    }
    end_sessions(ended);
  }

  void start_sweeper() {
    sweeper = std::make_shared<asio::steady_timer>(executor);
    arm_sweeper(weak_from_this(), sweeper, limits.sweep_every);
  }

  static void arm_sweeper(std::weak_ptr<Impl> weak, std::shared_ptr<asio::steady_timer> timer,
                          std::chrono::milliseconds every) {
    timer->expires_after(every);
    timer->async_wait([weak, timer, every](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      self->sweep();
      {
        std::lock_guard lock(self->mu);
        if (self->stopped) return;
      }
      arm_sweeper(weak, timer, every);
    });
  }

  // A new session, in use by the request that starts it (`use`); nothing
  // when the service is stopping, or (`full`) when every session slot is
  // held by a session in use.
  std::shared_ptr<Entry> start_session(std::optional<std::string> id, std::shared_ptr<Use>& use, bool& full) {
    auto e = std::make_shared<Entry>();
    e->transport = std::make_shared<SessionTransport>(executor);
    e->session = mcp::mcp_session::Session::create(executor, e->transport);
    e->id = id;
    if (id) e->session->set_session_id(*id);
    std::vector<std::shared_ptr<Entry>> ended;
    {
      std::lock_guard lock(mu);
      if (stopped) return nullptr;
      if (id) {
        ended = take_idle_locked(true);
        full = sessions.size() >= limits.max_sessions;
        if (!full) sessions[*id] = e;
      }
      if (!full) ++e->in_use;
    }
    end_sessions(ended);
    if (full) {
      e->transport->close();
      return nullptr;
    }
    use = std::make_shared<Use>(shared_from_this(), e);
    auto handler = factory();
    e->handler = handler;
    {
      std::lock_guard lock(mu);
      ++running;
    }
    asio::co_spawn(
        executor,
        [self = shared_from_this(), e, handler]() -> asio::awaitable<void> {
          try {
            co_await e->session->run(handler);
          } catch (const std::exception& ex) {
            common::log::error(kTarget, std::string("an MCP session failed: ") + ex.what());
          }
          e->transport->close();
          {
            std::lock_guard lock(self->mu);
            if (e->id)
              if (auto it = self->sessions.find(*e->id); it != self->sessions.end() && it->second == e)
                self->sessions.erase(it);
            --self->running;
          }
          self->task_ended->notify();
        },
        asio::detached);
    return e;
  }

  asio::awaitable<Response> post(const http_server::Headers& headers, std::string body,
                                 std::shared_ptr<http_server::Abandon> abandon,
                                 std::shared_ptr<http_server::Abandon> sending_ended) {
    auto read = mcp::jsonrpc::read_message(body);
    if (std::holds_alternative<mcp::jsonrpc::NotJson>(read)) co_return jsonrpc_error(400, mcp::jsonrpc::kParseError, "Parse error");
    if (auto* bad = std::get_if<mcp::jsonrpc::Invalid>(&read)) co_return Reply::json(400, mcp::jsonrpc::write_message(bad->answer));
    mcp::jsonrpc::Message msg = std::move(std::get<mcp::jsonrpc::Message>(read));
    const auto sid = http_server::find_header(headers, "mcp-session-id");

    auto* request = std::get_if<mcp::jsonrpc::Request>(&msg);
    if (!request) {
      if (!sid) co_return session_id_required();
      auto [entry, use] = lookup(*sid);
      if (!entry) co_return session_not_found();
      co_await entry->session->accept(entry->handler, std::move(msg));
      co_return Reply::text(202, "");
    }

    std::shared_ptr<Entry> entry;
    std::shared_ptr<Use> use;
    bool one_shot = false;
    if (sid) {
      std::tie(entry, use) = lookup(*sid);
      if (!entry) co_return session_not_found();
    } else {
      one_shot = request->method != "initialize";
      bool full = false;
      entry = start_session(one_shot ? std::nullopt : std::optional<std::string>(new_session_id()), use, full);
      if (!entry && full) co_return jsonrpc_error(503, -32000, "too many MCP sessions are open; try again later");
      if (!entry) co_return Reply::text(503, "the MCP service is stopping");
    }
    // A request may be answered on an event stream when the client takes one:
    // a `tools/call` (its progress and its requests to the client ride the
    // stream), or any request of a client that takes nothing else.
    const auto accept = http_server::find_header(headers, "accept");
    const bool takes_sse = accept && lists(*accept, "text/event-stream");
    const bool takes_json =
        !accept || lists(*accept, "application/json") || lists(*accept, "application/*") || lists(*accept, "*/*");
    const bool sse = takes_sse && (request->method == "tools/call" || !takes_json);
    // The route's wake-up resumes this exchange on its connection's loop.
    auto route = std::make_shared<Route>(co_await asio::this_coro::executor, sse);
    std::optional<std::string> token;
    if (const auto* meta = mcp::jsonrpc::meta_of(request->params))
      if (const auto* t = meta->if_contains("progressToken"); t && (t->is_string() || t->is_number()))
        token = id_key(*t);
    switch (entry->transport->add_route(id_key(request->id), token, route)) {
      case SessionTransport::Added::ok: break;
      case SessionTransport::Added::ended: co_return session_not_found();
      case SessionTransport::Added::id_in_flight: {
        // The earlier request keeps its id and runs on.
        const mcp::jsonrpc::Message m = mcp::jsonrpc::ErrorResponse{
            request->id, {mcp::jsonrpc::kInvalidRequest, std::string(mcp::mcp_session::kIdInFlight), std::nullopt}};
        co_return Reply::json(400, mcp::jsonrpc::write_message(m));
      }
    }
    // The request runs on this connection's executor: its answer comes back
    // here without a trip through another thread.
    co_await entry->session->accept(entry->handler, std::move(msg));
    // A client that leaves before the answer (its connection closed, or a
    // gateway in front of it went away) cancels the request, as
    // `notifications/cancelled` would: a call waiting for approval then never
    // runs.
    if (abandon) abandon->on_fire([route] { route->client_left(); });
    // An HTTP/1.0 client that ended its sending side may still read its
    // answer: only a call still waiting for a person's approval is withdrawn
    // (and answered so); one that runs is answered its outcome.
    if (sending_ended) sending_ended->on_fire([route] { route->cancel->withdraw_waiting(); });

    http_server::Headers extra;
    if (entry->id) extra.emplace_back("Mcp-Session-Id", *entry->id);
    // The exchange of a request answered without a stream: its answer, an
    // empty 202 for a cancelled request (its exchange still ends), or 503
    // when the session ended first.
    auto plain_end = [&]() -> asio::awaitable<Response> {
      auto end = co_await final_line(route);
      if (one_shot) entry->transport->close();
      if (end.kind == FinalLine::Kind::aborted) co_return Reply::text(503, "the MCP session ended before answering");
      Reply r = end.kind == FinalLine::Kind::answered ? Reply::json(200, std::move(end.line)) : Reply::text(202, "");
      for (auto& h : extra) r.headers.push_back(std::move(h));
      co_return r;
    };
    if (!sse) co_return co_await plain_end();
    if (takes_json) {
      // Decided by what comes first: an answer alone goes back as one JSON
      // reply; anything before it (progress, a request to the client, a
      // notification) opens the stream, which then carries it all.
      if (co_await first_event(route) != First::stream) co_return co_await plain_end();
    }
    StreamReply s;
    s.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    for (auto& h : extra) s.headers.push_back(std::move(h));
    s.produce = [route, entry, one_shot, use](http_server::StreamWriter& w) -> asio::awaitable<void> {
      co_await pump(route, w);
      // A stream that the client closed before the answer cancels its request.
      route->client_left();
      if (one_shot) {
        co_await final_line(route);
        entry->transport->close();
      }
    };
    co_return s;
  }

  asio::awaitable<Response> get(const http_server::Request& req) {
    const auto sid = req.header("mcp-session-id");
    if (!sid) co_return session_id_required();
    auto [entry, use] = lookup(*sid);
    if (!entry) co_return session_not_found();
    const auto accept = req.header("accept");
    if (!accept || !lists(*accept, "text/event-stream"))
      co_return jsonrpc_error(406, -32000, "Not Acceptable: Client must accept text/event-stream");
    auto route = std::make_shared<Route>(co_await asio::this_coro::executor, true);
    if (!entry->transport->open_standalone(route))
      co_return jsonrpc_error(409, -32000, "Conflict: Only one SSE stream is allowed per session");
    StreamReply s;
    s.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Mcp-Session-Id", *entry->id}};
    s.produce = [route, entry, use](http_server::StreamWriter& w) -> asio::awaitable<void> {
      co_await pump(route, w);
      entry->transport->close_standalone(route);
    };
    co_return s;
  }

  asio::awaitable<Response> del(const http_server::Request& req) {
    const auto sid = req.header("mcp-session-id");
    if (!sid) co_return session_id_required();
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(std::string(*sid));
      if (it == sessions.end()) co_return session_not_found();
      entry = it->second;
      sessions.erase(it);
    }
    entry->transport->close();
    co_return Reply::text(200, "");
  }
};

McpService::McpService(asio::any_io_executor executor, HandlerFactory factory, SessionLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->factory = std::move(factory);
  impl_->limits = limits;
  impl_->task_ended = std::make_shared<Wakeup>(impl_->executor);
  impl_->start_sweeper();
}

McpService::~McpService() { shutdown(); }

asio::awaitable<Response> McpService::handle(const http_server::Request& request, const http_server::Headers& headers,
                                             std::string body) {
  auto impl = impl_;
  if (request.method == "POST")
    co_return co_await impl->post(headers, std::move(body), request.abandon, request.sending_ended);
  if (request.method == "GET") co_return co_await impl->get(request);
  if (request.method == "DELETE") co_return co_await impl->del(request);
  Reply r = jsonrpc_error(405, -32000, "Method not allowed.");
  r.headers.emplace_back("Allow", "GET, POST, DELETE");
  co_return r;
}

void McpService::shutdown() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    for (auto& [id, e] : impl_->sessions) all.push_back(e);
    impl_->sessions.clear();
  }
  if (impl_->sweeper) asio::post(impl_->executor, [t = impl_->sweeper] { t->cancel(); });
  for (auto& e : all) e->transport->close();
}

asio::awaitable<bool> McpService::sessions_ended_within(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->running == 0) co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await impl_->task_ended->wait(deadline - now);
  }
}

std::size_t McpService::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace quillmere::host::http_transport::mcp_service
