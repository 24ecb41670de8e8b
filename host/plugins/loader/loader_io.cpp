#include "host/plugins/loader/loader_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/plugins/loader/loader_drain.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/mcp/server.hpp"

namespace quillmere::host::plugins::loader {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
namespace exp = asio::experimental;

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  auto ex = next.first;
  asio::post(ex, [h = std::move(next.second)]() mutable { std::move(h)(); });
}

awaitable<AsyncLock> lock(AsyncMutex& m) {
  // A free mutex is taken without a trip through the executor.
  if (!m.try_lock()) co_await m.async_lock(use_awaitable);
  co_return AsyncLock(&m);
}

namespace {

// A timer that ends at `timeout` from now, or about 30 years ahead when that
// instant would overflow the clock.
void arm(asio::steady_timer& timer, Duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  const auto far = std::chrono::hours(24 * 365 * 30);
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    timer.expires_at(now + far);
  } else {
    timer.expires_at(now + timeout);
  }
}

// Removes trailing characters with the White_Space property.
std::string_view trim_end(std::string_view text) {
  std::string_view both = common::trim_unicode_ws(text);
  if (both.empty()) {
    // All white space (or empty): nothing survives unless trimming stopped at a
    // byte it could not decode, which trim_unicode_ws leaves in place.
    return text.substr(0, 0);
  }
  return text.substr(0, static_cast<std::size_t>(both.data() + both.size() - text.data()));
}

FrameResult decode_frame(std::string_view bytes) {
  if (auto bad = plugins::loader::wire::utf8_error(bytes)) return std::unexpected(LoaderError::protocol("non-utf8 frame: " + *bad));
  auto decoded = plugins::loader::wire::decode_response(trim_end(bytes));
  if (!decoded) return std::unexpected(LoaderError::protocol("decode response: " + decoded.error()));
  return std::move(*decoded);
}

FrameResult oversized(FrameReader& r) {
  r.partial.clear();
  r.partial.shrink_to_fit();
  return std::unexpected(LoaderError::protocol("response frame exceeds size cap"));
}

// A frame from the buffered bytes alone; nothing when the line is not complete
// (its bytes so far are then kept in `partial`).
std::optional<FrameResult> take_buffered(FrameReader& r) {
  if (r.pos >= r.len) {
    if (!r.eof) return std::nullopt;
    if (r.partial.empty()) return FrameResult(std::unexpected(LoaderError::protocol(std::string(kPluginClosedPipe))));
    std::string frame = std::move(r.partial);
    r.partial.clear();
    return decode_frame(frame);
  }
  const char* start = r.buf.data() + r.pos;
  const std::size_t avail = r.len - r.pos;
  const void* nl = std::memchr(start, '\n', avail);
  const std::size_t chunk = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
  if (r.partial.size() + chunk > kFrameCap) {
    // The byte after the cap is taken; the rest of the line stays unread.
    r.pos += kFrameCap - r.partial.size() + 1;
    return oversized(r);
  }
  if (!nl) {
    r.partial.append(start, chunk);
    r.pos = r.len;
    return std::nullopt;
  }
  r.pos += chunk + 1;
  if (r.partial.empty()) return decode_frame(std::string_view(start, chunk));
  r.partial.append(start, chunk);
  std::string frame = std::move(r.partial);
  r.partial.clear();
  return decode_frame(frame);
}

// Refills the buffer without waiting; false when nothing could be read.
bool refill_now(FrameReader& r) {
  if (r.eof || r.pos < r.len) return false;
  ssize_t n;
  do {
    n = ::read(r.pipe.native_handle(), r.buf.data(), r.buf.size());
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    r.eof = true;
    r.pos = r.len = 0;
    return true;
  }
  if (n < 0) return false;  // nothing there yet, or an error the next wait reports
  r.pos = 0;
  r.len = static_cast<std::size_t>(n);
  return true;
}

}  // namespace

std::optional<FrameResult> try_read_frame(FrameReader& reader) {
  for (;;) {
    if (auto f = take_buffered(reader)) return f;
    if (!refill_now(reader)) return std::nullopt;
  }
}

awaitable<FrameResult> read_frame(FrameReader& r) {
  for (;;) {
    if (auto f = take_buffered(r)) co_return std::move(*f);
    auto [ec, n] = co_await r.pipe.async_read_some(asio::buffer(r.buf), asio::as_tuple(use_awaitable));
    if (ec == asio::error::eof) {
      r.eof = true;
      r.pos = r.len = 0;
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return std::unexpected(LoaderError::timeout());
    if (ec) co_return std::unexpected(LoaderError::io(common::IoError::from_code(ec)));
    r.pos = 0;
    r.len = n;
  }
}

namespace {

// Built when a write fails, not at every start of the executable.
common::IoError write_zero() { return common::IoError::custom(std::errc::io_error, "failed to write whole buffer"); }

std::expected<std::string, LoaderError> encode_line(const plugins::loader::wire::PluginRequest& request) {
  std::string line;
  line.reserve(256);
  if (auto r = plugins::loader::wire::append_plugin_request(request, line); !r)
    return std::unexpected(LoaderError::protocol("encode request: " + r.error()));
  line += '\n';
  return line;
}

// Writes what the pipe takes at once of `line` from `done` on, without
// waiting; the new `done`.
std::expected<std::size_t, LoaderError> write_now(asio::writable_pipe& w, std::string_view line, std::size_t done) {
  // The descriptor is non-blocking (set when the pipe was made).
  while (done < line.size()) {
    const ssize_t n = ::write(w.native_handle(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(LoaderError::io(common::last_io_error()));
    }
    if (n == 0) return std::unexpected(LoaderError::io(write_zero()));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes the rest of `line` from `done` on, waiting for the pipe.
awaitable<std::expected<void, LoaderError>> write_rest(asio::writable_pipe& w, std::string_view line, std::size_t done) {
  auto [wec, n] = co_await asio::async_write(w, asio::buffer(line.data() + done, line.size() - done),
                                             asio::as_tuple(use_awaitable));
  if (wec == asio::error::operation_aborted) co_return std::unexpected(LoaderError::timeout());
  if (wec) co_return std::unexpected(LoaderError::io(common::IoError::from_code(wec)));
  if (n != line.size() - done) co_return std::unexpected(LoaderError::io(write_zero()));
  co_return std::expected<void, LoaderError>{};
}

// Writes all of `line`; the part the pipe takes at once is written without waiting.
awaitable<std::expected<void, LoaderError>> write_all(asio::writable_pipe& w, std::string_view line) {
  auto done = write_now(w, line, 0);
  if (!done) co_return std::unexpected(done.error());
  if (*done == line.size()) co_return std::expected<void, LoaderError>{};
  co_return co_await write_rest(w, line, *done);
}

// Runs `op` against `timer`: the op's result, or nothing when the timer ended first.
template <typename T>
awaitable<std::optional<T>> race(awaitable<T> op, asio::steady_timer& timer) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, ec1] =
      co_await exp::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                        timer.async_wait(asio::deferred))
          .async_wait(exp::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::optional<T>(std::move(r0));
  }
  (void)ec1;
  co_return std::nullopt;
}

}  // namespace

awaitable<FrameResult> round_trip(Duration timeout, IoPair& io, const plugins::loader::wire::PluginRequest& request) {
  auto line = encode_line(request);
  if (!line) co_return std::unexpected(line.error());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  arm(timer, timeout);
  auto exchange = [&io, &line]() -> awaitable<FrameResult> {
    auto w = co_await write_all(io.writer, *line);
    if (!w) co_return std::unexpected(w.error());
    co_return co_await read_frame(io.reader);
  };
  auto r = co_await race(exchange(), timer);
  if (!r) co_return std::unexpected(LoaderError::timeout());
  co_return std::move(*r);
}

// ---- exchanges sharing one plugin --------------------------------------------------------------

// What an exchange waits for; its fields are guarded by the pair's `mu`.
struct Exchange {
  std::string call_id;
  std::shared_ptr<mcp::server::ProgressReporter> progress;
  std::optional<FrameResult> frame;  // handed over by the reader or the flush, not yet taken
  std::shared_ptr<mcp::mcp_session::Wakeup> wake;
  std::uint64_t line_end = 0;  // the pair's `queued` count after this exchange's last line
  bool write_failed = false;   // its line was dropped when a write failed
};

void IoPair::close() {
  boost::system::error_code ignored;
  std::lock_guard lock(mu);
  reader.pipe.close(ignored);
  writer.close(ignored);
}

namespace {

// The `call_id` of a frame that answers a request; nothing for the handshake
// replies and for progress.
std::optional<std::string_view> answered_call_id(const plugins::loader::wire::PluginResponse& f) {
  auto of = [](const auto& alternatives) {
    return std::visit([](const auto& r) { return std::string_view(r.call_id); }, alternatives);
  };
  if (const auto* c = std::get_if<plugins::loader::wire::CallResponse>(&f)) return of(*c);
  if (const auto* d = std::get_if<plugins::loader::wire::DescribeEffectResponse>(&f)) return of(*d);
  if (const auto* v = std::get_if<plugins::loader::wire::ValidateConfigResponse>(&f)) return of(*v);
  return std::nullopt;
}

void read_more(const std::shared_ptr<IoPair>& io);

// Hands one frame (or failure) of the output to the exchange it belongs to;
// a progress frame to its exchange's reporter.
void deliver(const std::shared_ptr<IoPair>& io, FrameResult frame) {
  std::vector<std::shared_ptr<Exchange>> to;
  std::shared_ptr<mcp::server::ProgressReporter> reporter;
  std::string waiting_ids;
  const plugins::loader::wire::ProgressNotification* progress = frame ? std::get_if<plugins::loader::wire::ProgressNotification>(&*frame) : nullptr;
  bool known = false;
  {
    std::lock_guard lock(io->mu);
    if (progress) {
      if (auto it = io->waiting.find(progress->call_id); it != io->waiting.end()) {
        known = true;
        reporter = it->second->progress;
      } else {
        for (const auto& [id, e] : io->waiting) waiting_ids += (waiting_ids.empty() ? "" : ", ") + id;
      }
    } else {
      const auto id = frame ? answered_call_id(*frame) : std::nullopt;
      auto it = id ? io->waiting.find(*id) : io->waiting.end();
      if (it != io->waiting.end()) {
        to.push_back(std::move(it->second));
        io->waiting.erase(it);
      } else {
        // Nobody's, or a failure of the output: every waiting exchange gets it.
        for (auto& [k, e] : io->waiting) to.push_back(std::move(e));
        io->waiting.clear();
      }
      for (std::size_t i = 0; i < to.size(); ++i) to[i]->frame = i + 1 == to.size() ? std::move(frame) : frame;
    }
  }
  if (progress) {
    if (!known) {
      common::log::warn(kLoaderTarget, "ignoring a $/progress frame for an unexpected call_id",
                        {{"expected", waiting_ids}, {"got", progress->call_id}});
    } else if (reporter && !reporter->report(progress->progress, progress->total, progress->message)) {
      common::log::warn(kLoaderTarget,
                        "dropped a non-monotonic $/progress value (the host enforces monotonic progress)",
                        {{"call_id", progress->call_id}, {"progress", progress->progress}});
    }
    return;
  }
  for (auto& e : to) e->wake->notify();
}

// Reads on while an exchange waits: the frames already buffered first, then
// one read of the pipe, whose completion comes back here. One such chain
// runs at a time (`reading`).
void read_more(const std::shared_ptr<IoPair>& io) {
  for (;;) {
    std::optional<FrameResult> frame;
    {
      std::lock_guard lock(io->mu);
      if (io->waiting.empty()) {
        io->reading = false;
        return;
      }
      frame = take_buffered(io->reader);
      if (!frame) {
        if (!io->reader.pipe.is_open()) {
          frame = FrameResult(std::unexpected(LoaderError::protocol(std::string(kPluginClosedPipe))));
        } else {
          io->reader.pipe.async_read_some(
              asio::buffer(io->reader.buf), [io](const boost::system::error_code& ec, std::size_t n) {
                std::optional<FrameResult> failed;
                {
                  std::lock_guard lock(io->mu);
                  if (ec == asio::error::eof) {
                    io->reader.eof = true;
                    io->reader.pos = io->reader.len = 0;
                  } else if (ec && ec != asio::error::operation_aborted) {
                    failed = FrameResult(std::unexpected(LoaderError::io(common::IoError::from_code(ec))));
                  } else if (!ec) {
                    io->reader.pos = 0;
                    io->reader.len = n;
                  }
                  // Cancelled: the last exchange left; a new one may have come since.
                }
                if (failed) deliver(io, std::move(*failed));
                read_more(io);
              });
          return;
        }
      }
    }
    deliver(io, std::move(*frame));
  }
}

// ---- the flush of queued request lines

// Bytes of buffer a plugin's queue keeps between flushes; a larger one (left
// by a large request) is given back once it has been written.
constexpr std::size_t kKeptQueueBuffer = 64 * 1024;

// Empties a buffer of the queue, giving back a large one.
void reset_buffer(std::string& buffer) {
  if (buffer.capacity() > kKeptQueueBuffer) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

// A write of the pipes failed: the exchanges whose lines were not written
// whole get the failure as their frame, and what was queued is dropped (a
// line queued later gets a write of its own, which meets the same failure).
void fail_writes(const std::shared_ptr<IoPair>& io, const LoaderError& error) {
  std::vector<std::shared_ptr<Exchange>> to;
  {
    std::lock_guard lock(io->mu);
    for (auto it = io->waiting.begin(); it != io->waiting.end();) {
      if (it->second->line_end <= io->written) {
        ++it;
        continue;
      }
      it->second->write_failed = true;
      it->second->frame = FrameResult(std::unexpected(error));
      to.push_back(std::move(it->second));
      it = io->waiting.erase(it);
    }
    io->written = io->queued;
    reset_buffer(io->sending);
    io->sent = 0;
    reset_buffer(io->outbox);
    io->flushing = false;
  }
  for (auto& e : to) e->wake->notify();
}

// Writes the queued lines: what the pipe takes at once, then the rest as the
// pipe makes room. One flush runs at a time (`flushing`); lines queued while
// it writes go out with its next round.
void flush(const std::shared_ptr<IoPair>& io) {
  for (;;) {
    {
      std::lock_guard lock(io->mu);
      if (io->sent == io->sending.size()) {
        reset_buffer(io->sending);
        io->sent = 0;
        if (io->outbox.empty()) {
          io->flushing = false;
          return;
        }
        io->sending.swap(io->outbox);
      }
    }
    // `sending` and `sent` belong to the one flush in progress.
    auto done = write_now(io->writer, io->sending, io->sent);
    if (!done) return fail_writes(io, done.error());
    std::lock_guard lock(io->mu);
    io->written += *done - io->sent;
    io->sent = *done;
    if (io->sent < io->sending.size()) break;  // the pipe is full
  }
  io->writer.async_write_some(asio::buffer(io->sending.data() + io->sent, io->sending.size() - io->sent),
                              [io](const boost::system::error_code& ec, std::size_t n) {
                                if (ec) return fail_writes(io, LoaderError::io(common::IoError::from_code(ec)));
                                {
                                  std::lock_guard lock(io->mu);
                                  io->written += n;
                                  io->sent += n;
                                }
                                flush(io);
                              });
}

}  // namespace

Waiter::Waiter(std::shared_ptr<IoPair> io, std::string call_id, asio::any_io_executor executor,
               std::shared_ptr<mcp::server::ProgressReporter> progress)
    : io_(std::move(io)), exchange_(std::make_shared<Exchange>()) {
  exchange_->call_id = std::move(call_id);
  exchange_->progress = std::move(progress);
  exchange_->wake = std::make_shared<mcp::mcp_session::Wakeup>(std::move(executor));
  bool start = false;
  {
    std::lock_guard lock(io_->mu);
    io_->waiting[exchange_->call_id] = exchange_;
    start = !std::exchange(io_->reading, true);
  }
  if (start) read_more(io_);
}

Waiter::~Waiter() {
  std::lock_guard lock(io_->mu);
  auto it = io_->waiting.find(exchange_->call_id);
  if (it != io_->waiting.end() && it->second == exchange_) io_->waiting.erase(it);
  // Nobody waits any more: the read in progress is given up (its bytes so
  // far stay buffered for the next reader).
  if (io_->waiting.empty() && io_->reading) {
    boost::system::error_code ignored;
    io_->reader.pipe.cancel(ignored);
  }
}

std::expected<void, LoaderError> Waiter::send(const plugins::loader::wire::PluginRequest& request) {
  bool start = false;
  {
    std::lock_guard lock(io_->mu);
    const std::size_t before = io_->outbox.size();
    if (auto r = plugins::loader::wire::append_plugin_request(request, io_->outbox); !r) {
      io_->outbox.resize(before);
      return std::unexpected(LoaderError::protocol("encode request: " + r.error()));
    }
    io_->outbox += '\n';
    io_->queued += io_->outbox.size() - before;
    exchange_->line_end = io_->queued;
    start = !std::exchange(io_->flushing, true);
  }
  // The flush runs after the handlers that are ready now, which may queue lines of their own.
  if (start) asio::post(io_->writer.get_executor(), [io = io_] { flush(io); });
  return {};
}

bool Waiter::sent() const {
  std::lock_guard lock(io_->mu);
  return !exchange_->write_failed && exchange_->line_end <= io_->written;
}

awaitable<FrameResult> Waiter::next(Duration timeout, CancelSignal* cancel) {
  const auto now = std::chrono::steady_clock::now();
  const auto far = std::chrono::hours(24 * 365 * 30);
  const auto until = timeout > std::chrono::steady_clock::time_point::max() - now
                         ? now + far
                         : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (cancel) cancel->on_cancel([weak = std::weak_ptr<mcp::mcp_session::Wakeup>(exchange_->wake)] {
    if (auto w = weak.lock()) w->notify();
  });
  for (;;) {
    // Whatever is already there comes first, also before a cancellation.
    {
      std::lock_guard lock(io_->mu);
      if (exchange_->frame) {
        FrameResult f = std::move(*exchange_->frame);
        exchange_->frame.reset();
        co_return f;
      }
    }
    if (cancel && cancel->cancelled()) co_return std::unexpected(LoaderError::cancelled(false));
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::unexpected(LoaderError::timeout());
    co_await exchange_->wake->wait(left);
  }
}

awaitable<FrameResult> exchange(std::shared_ptr<IoPair> io, const plugins::loader::wire::PluginRequest& request, std::string call_id,
                                Duration timeout) {
  Waiter waiter(io, std::move(call_id), co_await asio::this_coro::executor);
  if (auto queued = waiter.send(request); !queued) co_return std::unexpected(queued.error());
  co_return co_await waiter.next(timeout, nullptr);
}

}  // namespace quillmere::host::plugins::loader
