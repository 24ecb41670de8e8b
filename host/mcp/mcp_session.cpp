#include "host/mcp/mcp_session.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/plugins/loader/loader.hpp"

namespace quillmere::host::mcp::mcp_session {

namespace json = boost::json;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quillmere_host::server";
// How long cancelled requests get to finish once the input has ended.
constexpr std::chrono::seconds kCancelGrace{3};

std::string id_key(const json::value& id) { return mcp::jsonrpc::to_compact(id); }

}  // namespace

// ---- Wakeup ----------------------------------------------------------------------------------------

Wakeup::Wakeup(asio::any_io_executor executor) : timer_(std::move(executor)) {}

void Wakeup::notify() {
  std::lock_guard lock(mu_);
  fired_ = true;
  timer_.cancel();
}

asio::awaitable<bool> Wakeup::wait(std::optional<steady_clock::duration> timeout) {
  boost::system::error_code ec;
  // The timer is armed and its wait started under the lock, so a notify
  // either finds `fired_` already consumed and cancels this wait, or comes
  // before it and is seen here at once.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, timeout](auto handler) {
        std::unique_lock lock(mu_);
        if (fired_) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler, timer_.get_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          return;
        }
        if (timeout) {
          timer_.expires_after(*timeout);
        } else {
          timer_.expires_at(steady_clock::time_point::max());
        }
        timer_.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(mu_);
  const bool notified = fired_;
  fired_ = false;
  co_return notified;
}

// ---- FdLineTransport ---------------------------------------------------------------------------------

struct FdLineTransport::Reader {
  std::mutex mu;
  std::deque<std::string> lines;
  bool eof = false;
  std::shared_ptr<Wakeup> waker;  // null once the transport is gone
  int fd = -1;

  void push(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    if (waker) waker->notify();
  }
  void finish() {
    std::lock_guard lock(mu);
    eof = true;
    if (waker) waker->notify();
  }
};

struct FdLineTransport::Writer {
  struct Item {
    std::string bytes;
    std::shared_ptr<Wakeup> done;
    std::shared_ptr<int> result;  // -1 pending, 0 failed, 1 written
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  bool closed = false;    // the output failed
  bool stopping = false;  // the transport is being destroyed
  int fd = -1;
};

namespace {

// Strips a byte-order mark at the start and a carriage return at the end.
std::string_view clean_line(std::string_view line) {
  if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
      static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF)
    line.remove_prefix(3);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// Appends the whole lines of `chunk` (after what `pending` holds of the
// current line) to `push`, keeping the unfinished tail in `pending`.
template <typename Push>
void split_lines(std::string& pending, std::string_view chunk, Push&& push) {
  std::size_t start = 0;
  for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
    pending.append(chunk.substr(start, nl - start));
    start = nl + 1;
    std::string_view line = clean_line(pending);
    if (!blank(line)) push(std::string(line));
    pending.clear();
  }
  pending.append(chunk.substr(start));
}

// A last line without its line feed still counts.
template <typename Push>
void finish_lines(std::string& pending, Push&& push) {
  if (std::string_view line = clean_line(pending); !blank(line)) push(std::string(line));
  pending.clear();
}

void read_loop(std::shared_ptr<FdLineTransport::Reader> reader) {
  std::string pending;
  char buf[65536];
  const auto push = [&](std::string line) { reader->push(std::move(line)); };
  for (;;) {
    const ssize_t n = ::read(reader->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::log::error(kTarget, std::string("failed to read the MCP input: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    split_lines(pending, std::string_view(buf, static_cast<std::size_t>(n)), push);
  }
  finish_lines(pending, push);
  reader->finish();
}

void write_loop(std::shared_ptr<FdLineTransport::Writer> writer) {
  for (;;) {
    FdLineTransport::Writer::Item item;
    {
      std::unique_lock lock(writer->mu);
      writer->cv.wait(lock, [&] { return writer->stopping || !writer->queue.empty(); });
      if (writer->queue.empty()) return;
      item = std::move(writer->queue.front());
      writer->queue.pop_front();
    }
    bool ok;
    {
      std::lock_guard lock(writer->mu);
      ok = !writer->closed;
    }
    std::size_t off = 0;
    while (ok && off < item.bytes.size()) {
      const ssize_t n = ::write(writer->fd, item.bytes.data() + off, item.bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        common::log::debug(kTarget, std::string("failed to write the MCP output: ") + std::strerror(errno));
        ok = false;
        std::lock_guard lock(writer->mu);
        writer->closed = true;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    *item.result = ok ? 1 : 0;
    item.done->notify();
  }
}

}  // namespace

// ---- the event-loop sides ---------------------------------------------------------------------------

namespace {

// A descriptor that one side of the transport waits on in the event loop.
struct LoopFd {
  int fd = -1;
  bool socket = false;    // written with per-call non-blocking flags
  bool owned = false;     // a description of our own, closed at the end
  int saved_flags = -1;   // a socket's flags as inherited, put back at the end
  std::optional<asio::posix::stream_descriptor> wait;

  LoopFd() = default;
  LoopFd(const LoopFd&) = delete;
  LoopFd& operator=(const LoopFd&) = delete;
  ~LoopFd() {
    if (wait && wait->is_open()) (void)wait->release();
    wait.reset();
    if (owned && fd >= 0) ::close(fd);
    // The event loop makes a descriptor it waits on non-blocking; a socket
    // we did not open gets its flags back.
    if (socket && saved_flags >= 0) ::fcntl(fd, F_SETFL, saved_flags);
  }

  ssize_t write_some(const char* buf, std::size_t n) const {
    return socket ? ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, buf, n);
  }
};

// `fd` as a descriptor the event loop can wait on, or null when it cannot:
// a pipe is reopened through /proc as a non-blocking description of our own
// (the inherited one may be shared with other processes and stays blocking);
// a socket is used as it is. Terminals, regular files and devices get null.
std::unique_ptr<LoopFd> loop_fd(const asio::any_io_executor& ex, int fd, bool reading) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return nullptr;
  auto l = std::make_unique<LoopFd>();
  if (S_ISSOCK(st.st_mode)) {
    l->saved_flags = ::fcntl(fd, F_GETFL);
    if (l->saved_flags < 0) return nullptr;
    l->fd = fd;
    l->socket = true;
  } else if (S_ISFIFO(st.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own;
    do {
      own = ::open(path.c_str(), (reading ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
    } while (own < 0 && errno == EINTR);
    if (own < 0) return nullptr;  // no /proc, or a pipe nobody reads any more
    l->fd = own;
    l->owned = true;
    struct stat again{};
    if (::fstat(own, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) return nullptr;
  } else {
    return nullptr;
  }
  boost::system::error_code ec;
  l->wait.emplace(ex);
  l->wait->assign(l->fd, ec);
  if (ec) return nullptr;
  return l;
}

}  // namespace

struct FdLineTransport::LoopInput {
  std::unique_ptr<LoopFd> io;
  std::vector<char> buf = std::vector<char>(65536);
  std::string pending;
  std::deque<std::string> lines;
  bool eof = false;
};

struct FdLineTransport::LoopOutput {
  struct Item {
    std::string bytes;
    std::shared_ptr<Wakeup> done;
    std::shared_ptr<int> result;  // -1 pending, 0 failed, 1 written
  };
  std::unique_ptr<LoopFd> io;
  std::mutex mu;
  bool busy = false;    // a sender is writing and takes the queue after its own line
  bool closed = false;  // the output failed
  std::deque<Item> queue;
};

namespace {

// Writes what the peer takes now: 1 when all of `bytes` went out, 0 when the
// output failed, -1 when the peer is full (`off` says how far it got).
int write_now(LoopFd& io, std::string_view bytes, std::size_t& off) {
  while (off < bytes.size()) {
    const ssize_t n = io.write_some(bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    common::log::debug(kTarget, std::string("failed to write the MCP output: ") +
                                    (n == 0 ? std::string("wrote nothing") : std::string(std::strerror(errno))));
    return 0;
  }
  return 1;
}

// Writes all of `bytes`, waiting in the event loop while the peer is full.
asio::awaitable<bool> write_all(LoopFd& io, std::string_view bytes) {
  std::size_t off = 0;
  for (;;) {
    if (const int done = write_now(io, bytes, off); done >= 0) co_return done == 1;
    auto [ec] = co_await io.wait->async_wait(asio::posix::stream_descriptor::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      common::log::debug(kTarget, "failed to write the MCP output: " + ec.message());
      co_return false;
    }
  }
}

}  // namespace

// The output's own descriptor waited on for its error alone (a duplicate:
// the writes' readiness waits stay apart from it), closed with the transport.
struct FdLineTransport::OutputWatch {
  explicit OutputWatch(asio::any_io_executor ex) : wait(std::move(ex)) {}
  asio::posix::stream_descriptor wait;
};

FdLineTransport::FdLineTransport(asio::any_io_executor executor, int in_fd, int out_fd)
    : reader_(std::make_shared<Reader>()), writer_(std::make_shared<Writer>()) {
  if (auto io = loop_fd(executor, in_fd, true)) {
    loop_in_ = std::make_unique<LoopInput>();
    loop_in_->io = std::move(io);
  }
  if (auto io = loop_fd(executor, out_fd, false)) {
    loop_out_ = std::make_unique<LoopOutput>();
    loop_out_->io = std::move(io);
  }
  reader_->fd = in_fd;
  reader_->waker = std::make_shared<Wakeup>(executor);
  writer_->fd = out_fd;
  // The reader may sit in a blocking read for the life of the process, so it
  // is detached and owns what it touches; the writer is joined.
  if (!loop_in_) std::thread(read_loop, reader_).detach();
  if (!loop_out_) writer_thread_ = std::thread(write_loop, writer_);
}

FdLineTransport::~FdLineTransport() {
  if (output_watch_) {
    boost::system::error_code ignored;
    output_watch_->wait.close(ignored);
  }
  {
    std::lock_guard lock(writer_->mu);
    writer_->stopping = true;
  }
  writer_->cv.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
  std::lock_guard lock(reader_->mu);
  reader_->waker.reset();
}

void FdLineTransport::end_input() {
  ended_ = true;
  if (loop_in_) {
    boost::system::error_code ignored;
    loop_in_->io->wait->cancel(ignored);
  }
  std::lock_guard lock(reader_->mu);
  if (reader_->waker) reader_->waker->notify();
}

void FdLineTransport::on_output_closed(std::function<void()> fn) {
  if (!loop_out_ || output_watch_) return;
  const int own = ::fcntl(loop_out_->io->fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  auto watch = std::make_shared<OutputWatch>(loop_out_->io->wait->get_executor());
  boost::system::error_code ec;
  watch->wait.assign(own, ec);
  if (ec) {
    ::close(own);
    return;
  }
  output_watch_ = watch;
  asio::co_spawn(
      watch->wait.get_executor(),
      [watch, fn = std::move(fn)]() -> asio::awaitable<void> {
        for (;;) {
          // The error is a state: one that came before the wait (whose
          // edge the event loop may have taken with nothing waiting) is
          // seen here.
          pollfd p{watch->wait.native_handle(), 0, 0};
          if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) {
            fn();
            co_return;
          }
          auto [ec] = co_await watch->wait.async_wait(asio::posix::stream_descriptor::wait_error,
                                                     asio::as_tuple(asio::use_awaitable));
          // Closed with the transport.
          if (ec || !watch->wait.is_open()) co_return;
        }
      },
      asio::detached);
}

asio::awaitable<std::optional<std::string>> FdLineTransport::next_line() {
  // The reader thread's lines (the event-loop input is read in `receive`).
  for (;;) {
    if (ended_) co_return std::nullopt;
    std::shared_ptr<Wakeup> waker;
    {
      std::lock_guard lock(reader_->mu);
      if (!reader_->lines.empty()) {
        std::string line = std::move(reader_->lines.front());
        reader_->lines.pop_front();
        co_return line;
      }
      if (reader_->eof) co_return std::nullopt;
      waker = reader_->waker;
    }
    if (!waker) co_return std::nullopt;
    co_await waker->wait();
  }
}

asio::awaitable<std::optional<mcp::jsonrpc::Message>> FdLineTransport::receive() {
  for (;;) {
    if (ended_) co_return std::nullopt;
    std::optional<std::string> line;
    if (loop_in_) {
      // Lines already read are taken without reading. Otherwise one read,
      // which the event loop tries at once and waits for only when the input
      // has nothing yet; a read (unlike a readiness wait) leaves the
      // descriptor's registration alone, so a wait costs no system call of
      // its own.
      LoopInput& in = *loop_in_;
      const auto push = [&in](std::string l) { in.lines.push_back(std::move(l)); };
      if (in.lines.empty() && !in.eof) {
        auto [ec, n] = co_await in.io->wait->async_read_some(asio::buffer(in.buf.data(), in.buf.size()),
                                                             asio::as_tuple(asio::use_awaitable));
        if (ended_) co_return std::nullopt;
        if (n > 0) split_lines(in.pending, std::string_view(in.buf.data(), n), push);
        if (ec) {
          if (ec != asio::error::eof) common::log::error(kTarget, "failed to read the MCP input: " + ec.message());
          finish_lines(in.pending, push);
          in.eof = true;
        }
        continue;
      }
      if (!in.lines.empty()) {
        line = std::move(in.lines.front());
        in.lines.pop_front();
      }
    } else {
      line = co_await next_line();
    }
    if (!line) co_return std::nullopt;
    auto read = mcp::jsonrpc::read_message(*line);
    if (auto* m = std::get_if<mcp::jsonrpc::Message>(&read)) co_return std::move(*m);
    if (auto* bad = std::get_if<mcp::jsonrpc::NotJson>(&read)) {
      common::log::debug(kTarget, "skipping an input line that is not JSON", {{"error", bad->reason}});
      continue;
    }
    auto& invalid = std::get<mcp::jsonrpc::Invalid>(read);
    std::string answer = mcp::jsonrpc::write_message(invalid.answer);
    if (!co_await send_line(std::move(answer))) co_return std::nullopt;
  }
}

asio::awaitable<bool> FdLineTransport::send_line(std::string line) {
  line += '\n';
  if (loop_out_) {
    LoopOutput& out = *loop_out_;
    std::shared_ptr<Wakeup> done;
    std::shared_ptr<int> result;
    {
      std::lock_guard lock(out.mu);
      if (out.closed) co_return false;
      if (out.busy) {
        done = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
        result = std::make_shared<int>(-1);
        out.queue.push_back(LoopOutput::Item{std::move(line), done, result});
      } else {
        out.busy = true;
      }
    }
    if (done) {
      // Another sender is writing; it writes this line after the ones before it.
      for (;;) {
        co_await done->wait();
        std::lock_guard lock(out.mu);
        if (*result >= 0) co_return *result == 1;
      }
    }
    // A line the peer takes at once is written without a coroutine of its
    // own; only a full peer is waited for in the event loop.
    std::size_t off = 0;
    const int now = write_now(*out.io, line, off);
    bool mine = now == 1;
    if (now < 0) mine = co_await write_all(*out.io, std::string_view(line).substr(off));
    bool ok = mine;
    for (;;) {
      LoopOutput::Item item;
      {
        std::lock_guard lock(out.mu);
        if (!ok) out.closed = true;
        if (out.queue.empty()) {
          out.busy = false;
          break;
        }
        item = std::move(out.queue.front());
        out.queue.pop_front();
      }
      ok = ok && co_await write_all(*out.io, item.bytes);
      {
        std::lock_guard lock(out.mu);
        *item.result = ok ? 1 : 0;
      }
      item.done->notify();
    }
    co_return mine;
  }
  auto done = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  auto result = std::make_shared<int>(-1);
  {
    std::lock_guard lock(writer_->mu);
    if (writer_->closed || writer_->stopping) co_return false;
    writer_->queue.push_back(Writer::Item{std::move(line), done, result});
  }
  writer_->cv.notify_one();
  for (;;) {
    co_await done->wait();
    std::lock_guard lock(writer_->mu);
    if (*result >= 0) co_return *result == 1;
  }
}

// ---- Transport -------------------------------------------------------------------------------------

std::shared_ptr<plugins::loader::CancelSignal> Transport::request_signal(const json::value&) { return nullptr; }

void Transport::request_unanswered(const json::value&) {}

bool Transport::answers_when_cancelled(const json::value&) { return false; }

// ---- IncomingRequest -----------------------------------------------------------------------------------

const json::object* IncomingRequest::meta() const {
  if (!params.is_object()) return nullptr;
  const auto* m = params.get_object().if_contains("_meta");
  return m && m->is_object() ? &m->get_object() : nullptr;
}

// ---- Session -------------------------------------------------------------------------------------------

struct Session::Pending {
  std::shared_ptr<Wakeup> done;
  std::optional<std::expected<json::value, std::string>> answer;
};

std::shared_ptr<Session> Session::create(asio::any_io_executor executor, std::shared_ptr<Transport> transport) {
  return std::shared_ptr<Session>(new Session(std::move(executor), std::move(transport)));
}

Session::Session(asio::any_io_executor executor, std::shared_ptr<Transport> transport)
    : executor_(std::move(executor)), transport_(std::move(transport)), idle_(std::make_shared<Wakeup>(executor_)) {}

std::optional<json::object> Session::initialize_params() const {
  std::lock_guard lock(mu_);
  return init_params_;
}

std::optional<std::string> Session::negotiated_protocol() const {
  std::lock_guard lock(mu_);
  if (!init_params_) return std::nullopt;
  const auto* v = init_params_->if_contains("protocolVersion");
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<json::object> Session::client_capabilities() const {
  std::lock_guard lock(mu_);
  if (!init_params_) return std::nullopt;
  const auto* v = init_params_->if_contains("capabilities");
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

bool Session::handshake_less() const {
  std::lock_guard lock(mu_);
  return handshake_less_;
}

bool Session::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

bool Session::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<std::string> Session::session_id() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

void Session::set_session_id(std::string id) {
  std::lock_guard lock(mu_);
  session_id_ = std::move(id);
}

asio::awaitable<bool> Session::send(const mcp::jsonrpc::Message& message) {
  // The message is laid out now; the transport's coroutine writes it.
  return transport_->send_line(mcp::jsonrpc::write_message(message));
}

asio::awaitable<bool> Session::notify(std::string method, std::optional<json::value> params) {
  const mcp::jsonrpc::Message note = mcp::jsonrpc::Notification{std::move(method), std::move(params)};
  co_return co_await send(note);
}

asio::awaitable<std::expected<json::value, std::string>> Session::request(std::string method, json::value params) {
  auto pending = std::make_shared<Pending>();
  pending->done = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (ended_) co_return std::unexpected(std::string("the session has ended"));
    id = next_out_id_++;
    pending_[id] = pending;
  }
  const mcp::jsonrpc::Message out = mcp::jsonrpc::Request{json::value(id), std::move(method), std::move(params)};
  if (!co_await send(out)) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    co_return std::unexpected(std::string("the session's output is closed"));
  }
  for (;;) {
    co_await pending->done->wait();
    std::lock_guard lock(mu_);
    if (pending->answer) co_return std::move(*pending->answer);
  }
}

void Session::on_answer(const json::value& id, std::expected<json::value, std::string> answer) {
  std::optional<std::int64_t> key;
  if (id.is_int64()) key = id.get_int64();
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    key = static_cast<std::int64_t>(id.get_uint64());
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    if (key) {
      if (auto it = pending_.find(*key); it != pending_.end()) {
        pending = it->second;
        pending_.erase(it);
        pending->answer = std::move(answer);
      }
    }
  }
  if (pending) {
    pending->done->notify();
  } else {
    common::log::debug(kTarget, "an answer from the client matches no request of the server",
                       {{"id", mcp::jsonrpc::to_compact(id)}});
  }
}

void Session::on_notification(const mcp::jsonrpc::Notification& n) {
  if (n.method != "notifications/cancelled") return;
  if (!n.params || !n.params->is_object()) return;
  const auto* rid = n.params->get_object().if_contains("requestId");
  if (!rid) return;
  std::shared_ptr<plugins::loader::CancelSignal> hit;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id_key(*rid)); it != running_.end()) hit = it->second;
  }
  if (hit) hit->cancel();
}

bool Session::start_request(std::shared_ptr<RequestHandler> handler, mcp::jsonrpc::Request request,
                            asio::any_io_executor executor) {
  const std::string key = id_key(request.id);
  {
    std::lock_guard lock(mu_);
    if (running_.contains(key)) return false;
  }
  auto incoming = std::make_shared<IncomingRequest>();
  incoming->id = request.id;
  incoming->method = std::move(request.method);
  if (request.params && request.params->is_object()) incoming->params = std::move(*request.params);
  incoming->cancel = transport_->request_signal(incoming->id);
  if (!incoming->cancel) incoming->cancel = std::make_shared<plugins::loader::CancelSignal>();
  if (const auto* meta = incoming->meta()) {
    if (const auto* t = meta->if_contains("progressToken"); t && (t->is_string() || t->is_number()))
      incoming->progress_token = *t;
  }
  incoming->session = shared_from_this();
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    running_.emplace(key, incoming->cancel);
    ++in_flight_;
    ended = withdraw_new_;
  }
  // Taken after the session's end: nothing of it waits for a person.
  if (ended) incoming->cancel->withdraw_waiting();
  auto self = shared_from_this();
  asio::co_spawn(
      executor,
      [self, handler, incoming, key]() -> asio::awaitable<void> {
        Outcome outcome = std::unexpected(mcp::jsonrpc::ErrorObject{mcp::jsonrpc::kInternalError, "internal error", {}});
        // A request cancelled before it started (its client already gone)
        // never reaches the handler.
        const bool handled = !incoming->cancel->cancelled();
        if (handled) {
          try {
            outcome = co_await handler->handle(*incoming);
          } catch (const std::exception& e) {
            common::log::error(kTarget, "an MCP request failed inside its handler",
                               {{"method", incoming->method}, {"error", std::string(e.what())}});
          }
        }
        // The id is free again before the answer goes out, so a client that
        // sends its next request with this id once it has the answer is
        // never refused.
        bool cut_by_end = false;
        {
          std::lock_guard lock(self->mu_);
          if (auto it = self->running_.find(key); it != self->running_.end() && it->second == incoming->cancel)
            self->running_.erase(it);
          cut_by_end = self->cut_by_end_.erase(incoming->cancel.get()) != 0;
        }
        // A request its carrier cut off is answered with its outcome when
        // its handler ran (a change may have been made); one that never
        // reached the handler has nothing to tell.
        if (!incoming->cancel->cancelled() || cut_by_end ||
            (handled && self->transport_->answers_when_cancelled(incoming->id))) {
          mcp::jsonrpc::Message answer = outcome ? mcp::jsonrpc::Message(mcp::jsonrpc::Response{incoming->id, std::move(*outcome)})
                                            : mcp::jsonrpc::Message(mcp::jsonrpc::ErrorResponse{incoming->id, std::move(outcome.error())});
          co_await self->send(answer);
        } else {
          self->transport_->request_unanswered(incoming->id);
        }
        bool idle = false;
        {
          std::lock_guard lock(self->mu_);
          idle = --self->in_flight_ == 0;
        }
        // The request holds the session; drop it before waking the loop.
        incoming->session.reset();
        if (idle) self->idle_->notify();
        // A request answered without ever waiting would have its end posted
        // to the event loop as a separate step (so that a completion handler
        // never runs inside the spawn); the handler here is `detached`, so
        // the request ends where it is, and the loop goes straight back to
        // waiting instead of first polling for the posted step.
        (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
      },
      asio::detached);
  return true;
}

asio::awaitable<bool> Session::take(std::shared_ptr<RequestHandler> handler, mcp::jsonrpc::Message message,
                                    asio::any_io_executor executor) {
  if (auto* req = std::get_if<mcp::jsonrpc::Request>(&message)) {
    bool answer_ping = false;
    {
      std::lock_guard lock(mu_);
      if (req->method == "initialize") {
        init_params_ = req->params && req->params->is_object() ? req->params->get_object() : json::object();
        opened_ = true;
      } else if (!opened_) {
        if (req->method == "ping") {
          answer_ping = true;
        } else {
          opened_ = true;
          handshake_less_ = true;
        }
      }
    }
    if (answer_ping) {
      const mcp::jsonrpc::Message pong = mcp::jsonrpc::Response{req->id, json::object()};
      co_return co_await send(pong);
    }
    const json::value id = req->id;
    if (!start_request(handler, std::move(*req), std::move(executor))) {
      const mcp::jsonrpc::Message refusal =
          mcp::jsonrpc::ErrorResponse{id, mcp::jsonrpc::ErrorObject{mcp::jsonrpc::kInvalidRequest, std::string(kIdInFlight), {}}};
      co_return co_await send(refusal);
    }
  } else if (auto* n = std::get_if<mcp::jsonrpc::Notification>(&message)) {
    on_notification(*n);
  } else if (auto* r = std::get_if<mcp::jsonrpc::Response>(&message)) {
    on_answer(r->id, std::move(r->result));
  } else {
    auto& e = std::get<mcp::jsonrpc::ErrorResponse>(message);
    if (e.id) on_answer(*e.id, std::unexpected("MCP error " + std::to_string(e.error.code) + ": " + e.error.message));
  }
  co_return true;
}

asio::awaitable<bool> Session::accept(std::shared_ptr<RequestHandler> handler, mcp::jsonrpc::Message message) {
  co_return co_await take(std::move(handler), std::move(message), co_await asio::this_coro::executor);
}

asio::awaitable<RunEnd> Session::run(std::shared_ptr<RequestHandler> handler, steady_clock::duration drain) {
  for (;;) {
    auto message = co_await transport_->receive();
    if (!message) break;
    if (!co_await take(handler, std::move(*message), executor_)) break;
  }

  // The end of input ends the session: outstanding requests to the client
  // fail; running requests get `drain` to finish and write their answers
  // (a client may close its input right after its last request), then the
  // rest are cancelled and given a little longer.
  std::vector<std::shared_ptr<Pending>> pending;
  RunEnd end;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    end.opened = opened_;
    for (auto& [id, p] : pending_) {
      p->answer = std::unexpected(std::string("the session has ended"));
      pending.push_back(p);
    }
    pending_.clear();
  }
  for (auto& p : pending) p->done->notify();
  // The session's client has gone (its input ended, its HTTP session was
  // deleted or swept): a call waiting for a person's approval is withdrawn
  // at once, not after the drain, and never runs when approved; a call
  // already running gets the drain to finish.
  {
    std::vector<std::shared_ptr<plugins::loader::CancelSignal>> running;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, c] : running_) running.push_back(c);
      withdraw_new_ = true;
    }
    for (auto& c : running) c->withdraw_waiting();
  }
  if (!co_await idle_within(drain)) {
    std::vector<std::shared_ptr<plugins::loader::CancelSignal>> running;
    {
      std::lock_guard lock(mu_);
      // Cancelled by this end, not by their client: their answers still go
      // out (the client may still be there to read them).
      for (auto& [id, c] : running_)
        if (!c->cancelled()) {
          running.push_back(c);
          cut_by_end_.insert(c.get());
        }
    }
    for (auto& c : running) c->cancel();
    co_await idle_within(kCancelGrace);
  }
  co_return end;
}

asio::awaitable<bool> Session::idle_within(steady_clock::duration bound) {
  const auto deadline = steady_clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (in_flight_ == 0) co_return true;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) co_return false;
    co_await idle_->wait(deadline - now);
  }
}

}  // namespace quillmere::host::mcp::mcp_session
