/*
 * Sends plugin requests as newline-terminated lines over a pipe and turns the lines that come back
 * into decoded frames. Reading works on the state in FrameReader: a line is cut out of the
 * buffered bytes, the buffer is refilled when it holds no complete line, and an unfinished line is
 * kept between calls. Functions that take a timeout run the pipe work against a timer in a
 * parallel group, which cancels the loser. The wait for a call's reply also handles progress
 * frames and cancellation. The mutex passes ownership from one waiting coroutine to the next.
 */
#include "host/loader_io.hpp"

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
#include "host/loader_drain.hpp"
#include "host/server.hpp"

namespace quillmere::host::loader {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
namespace exp = asio::experimental;

// With a waiter queued, `locked_` stays true and ownership goes straight to the front waiter, so a
// newcomer cannot take the lock in between. The waiter is resumed through its own executor after
// `mu_` is released, so its code never runs inside this call's critical section.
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
  co_await m.async_lock(use_awaitable);
  co_return AsyncLock(&m);
}

namespace {

// A timer that ends at `timeout` from now, or about 30 years ahead when that
// instant would overflow the clock.
void arm(asio::steady_timer& timer, Duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  const auto far = std::chrono::hours(24 * 365 * 30);
  // Compares against the room left on the clock, because computing `now + timeout` first would
  // already overflow for a huge value such as the largest Duration.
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
  // `both` has lost white space at each end, so only its end position is used and leading white
  // space stays. For " {} " it starts at offset 1 with size 2, which gives a length of 3 and the
  // result " {}".
  return text.substr(0, static_cast<std::size_t>(both.data() + both.size() - text.data()));
}

// The bytes are checked as UTF-8 before trimming and decoding. Trimming also drops the '\r' of a
// line that ended in "\r\n".
FrameResult decode_frame(std::string_view bytes) {
  if (auto bad = wire::utf8_error(bytes)) return std::unexpected(LoaderError::protocol("non-utf8 frame: " + *bad));
  auto decoded = wire::decode_response(trim_end(bytes));
  if (!decoded) return std::unexpected(LoaderError::protocol("decode response: " + decoded.error()));
  return std::move(*decoded);
}

FrameResult oversized(FrameReader& r) {
  // The size cap can be large, so the collected bytes are dropped together with their capacity
  // instead of staying allocated in the reader.
  r.partial.clear();
  r.partial.shrink_to_fit();
  return std::unexpected(LoaderError::protocol("response frame exceeds size cap"));
}

// A frame from the buffered bytes alone; nothing when the line is not complete
// (its bytes so far are then kept in `partial`).
std::optional<FrameResult> take_buffered(FrameReader& r) {
  if (r.pos >= r.len) {
    // Reached only with the buffer used up. At end of file an unterminated last line is still
    // decoded as a frame; the call after it finds `partial` empty and reports the closed pipe.
    if (!r.eof) return std::nullopt;
    if (r.partial.empty()) return FrameResult(std::unexpected(LoaderError::protocol("plugin closed the pipe")));
    std::string frame = std::move(r.partial);
    // A moved-from string has unspecified content, and the emptiness tests on `partial` need it to
    // be truly empty.
    r.partial.clear();
    return decode_frame(frame);
  }
  const char* start = r.buf.data() + r.pos;
  const std::size_t avail = r.len - r.pos;
  const void* nl = std::memchr(start, '\n', avail);
  const std::size_t chunk = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
  // The cap counts the line without its newline, so a line of exactly kFrameCap bytes passes.
  // `partial` grows only after this test and so never exceeds the cap, which keeps the subtraction
  // below from wrapping. With room for 10 more bytes and a chunk of 25, `pos` advances by 11.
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
  // Steps over the newline before decoding, so a line that fails to decode is consumed and not
  // read again.
  r.pos += chunk + 1;
  // A line that lies wholly in the buffer is decoded in place, without a copy.
  if (r.partial.empty()) return decode_frame(std::string_view(start, chunk));
  r.partial.append(start, chunk);
  std::string frame = std::move(r.partial);
  r.partial.clear();
  return decode_frame(frame);
}

// Refills the buffer without waiting; false when nothing could be read.
bool refill_now(FrameReader& r) {
  // Unread bytes must be used up first, since the read below overwrites the buffer from its start.
  if (r.eof || r.pos < r.len) return false;
  ssize_t n;
  do {
    n = ::read(r.pipe.native_handle(), r.buf.data(), r.buf.size());
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    r.eof = true;
    r.pos = r.len = 0;
    // End of file counts as progress: the caller then runs take_buffered again, which turns it
    // into a last frame or an error.
    return true;
  }
  if (n < 0) return false;  // nothing there yet, or an error the next wait reports
  r.pos = 0;
  r.len = static_cast<std::size_t>(n);
  return true;
}

}  // namespace

// An empty result means no complete line is available yet. The bytes read so far stay in the
// reader, so a later call of this function or of read_frame continues the same line.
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
      // The loop goes round once more and ends there, because take_buffered always returns
      // something once `eof` is set and the buffer is empty.
      r.eof = true;
      r.pos = r.len = 0;
      continue;
    }
    // The read was cancelled, as happens when it loses a race; the racing caller then ignores this
    // value and picks its own error.
    if (ec == asio::error::operation_aborted) co_return std::unexpected(LoaderError::timeout());
    if (ec) co_return std::unexpected(LoaderError::io(common::IoError::from_code(ec)));
    r.pos = 0;
    r.len = n;
  }
}

namespace {

const common::IoError kWriteZero = common::IoError::custom(std::errc::io_error, "failed to write whole buffer");

std::expected<std::string, LoaderError> encode_line(const wire::PluginRequest& request) {
  std::string line;
  line.reserve(256);
  if (auto r = wire::append_plugin_request(request, line); !r)
    return std::unexpected(LoaderError::protocol("encode request: " + r.error()));
  line += '\n';
  return line;
}

// Writes all of `line`; the part the pipe takes at once is written without waiting.
awaitable<std::expected<void, LoaderError>> write_all(asio::writable_pipe& w, std::string_view line) {
  // The descriptor is non-blocking (set when the pipe was made).
  std::size_t done = 0;
  while (done < line.size()) {
    // Tries the pipe directly and falls back to an asynchronous write only when it is full. If a
    // line of 100000 bytes finds room for 65536, the next attempt gets EAGAIN, the loop ends with
    // `done` at 65536, and the remaining 34464 bytes are written below.
    const ssize_t n = ::write(w.native_handle(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      co_return std::unexpected(LoaderError::io(common::last_io_error()));
    }
    if (n == 0) co_return std::unexpected(LoaderError::io(kWriteZero));
    done += static_cast<std::size_t>(n);
  }
  if (done == line.size()) co_return std::expected<void, LoaderError>{};
  auto [wec, n] = co_await asio::async_write(w, asio::buffer(line.data() + done, line.size() - done),
                                             asio::as_tuple(use_awaitable));
  if (wec == asio::error::operation_aborted) co_return std::unexpected(LoaderError::timeout());
  if (wec) co_return std::unexpected(LoaderError::io(common::IoError::from_code(wec)));
  if (n != line.size() - done)
    co_return std::unexpected(LoaderError::io(kWriteZero));
  co_return std::expected<void, LoaderError>{};
}

// Runs `op` against `timer`: the op's result, or nothing when the timer ended first.
template <typename T>
awaitable<std::optional<T>> race(awaitable<T> op, asio::steady_timer& timer) {
  auto ex = co_await asio::this_coro::executor;
  // The group cancels the slower operation but completes only after both have finished. `op` may
  // therefore refer to locals of the awaiting caller, even when the timer wins.
  auto [order, e0, r0, ec1] =
      co_await exp::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                        timer.async_wait(asio::deferred))
          .async_wait(exp::wait_for_one(), asio::deferred);
  // `order[0]` is the index of the operation that finished first: 0 for `op`, 1 for the timer.
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::optional<T>(std::move(r0));
  }
  (void)ec1;
  co_return std::nullopt;
}

// An awaitable that ends when `signal` fires (or when it is itself cancelled).
awaitable<void> wait_cancel(CancelSignal& signal) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_at(std::chrono::steady_clock::time_point::max());
  // The callback may outlive this coroutine, so it holds the timer weakly. The cancel is posted to
  // the timer's executor because a timer must not be used from two threads at once.
  std::weak_ptr<asio::steady_timer> weak = timer;
  signal.on_cancel([weak] {
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  // Checked after registering: a signal that fired before the wait below began would have no
  // pending wait to cancel.
  if (signal.cancelled()) co_return;
  co_await timer->async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace

awaitable<std::expected<void, LoaderError>> write_request(asio::writable_pipe& writer,
                                                          const wire::PluginRequest& request, Duration timeout) {
  auto line = encode_line(request);
  if (!line) co_return std::unexpected(line.error());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  arm(timer, timeout);
  // The result has two layers: an empty optional means the deadline passed, otherwise it holds the
  // outcome of the write itself.
  auto r = co_await race(write_all(writer, *line), timer);
  if (!r) co_return std::unexpected(LoaderError::timeout());
  co_return std::move(*r);
}

// One deadline covers both the write and the read. The first frame to arrive is returned whatever
// its kind, so progress frames are not filtered here.
awaitable<FrameResult> round_trip(Duration timeout, IoPair& io, const wire::PluginRequest& request) {
  auto line = encode_line(request);
  if (!line) co_return std::unexpected(line.error());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  arm(timer, timeout);
  // The lambda is a named local because its coroutine reaches the captures through the lambda
  // object, which must live until the race is over.
  auto exchange = [&io, &line]() -> awaitable<FrameResult> {
    auto w = co_await write_all(io.writer, *line);
    if (!w) co_return std::unexpected(w.error());
    co_return co_await read_frame(io.reader);
  };
  auto r = co_await race(exchange(), timer);
  if (!r) co_return std::unexpected(LoaderError::timeout());
  co_return std::move(*r);
}

namespace {

// What a frame of the call means for the wait: nothing for a progress frame
// (handled here), the frame otherwise.
std::optional<FrameResult> sort_frame(FrameResult f, const std::string& call_id, server::ProgressReporter* progress) {
  // A read or decode error counts as final and ends the wait. A frame of any other kind than
  // progress is also passed on, without a look at its call id.
  if (!f) return f;
  auto* p = std::get_if<wire::ProgressNotification>(&*f);
  if (!p) return f;
  if (p->call_id == call_id) {
    if (progress && !progress->report(p->progress, p->total, p->message))
      common::log::warn(kLoaderTarget,
                        "dropped a non-monotonic $/progress value (the host enforces monotonic progress)",
                        {{"call_id", call_id}, {"progress", p->progress}});
  } else {
    common::log::warn(kLoaderTarget, "ignoring a $/progress frame for an unexpected call_id",
                      {{"expected", call_id}, {"got", p->call_id}});
  }
  return std::nullopt;
}

}  // namespace

awaitable<FrameResult> read_call_reply(Duration timeout, FrameReader& reader, const std::string& call_id,
                                       server::ProgressReporter* progress, CancelSignal* cancel) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Armed once, before the loop, so progress frames do not extend the deadline.
  arm(timer, timeout);
  for (;;) {
    // Whatever is already there comes first, also before a cancellation.
    while (auto f = try_read_frame(reader)) {
      if (auto done = sort_frame(std::move(*f), call_id, progress)) co_return std::move(*done);
    }
    if (cancel && cancel->cancelled()) co_return std::unexpected(LoaderError::cancelled(false));
    // Tested on every round, because a steady flow of progress frames could let the read win each
    // race and the timer never be noticed.
    if (std::chrono::steady_clock::now() >= timer.expiry()) co_return std::unexpected(LoaderError::timeout());

    std::optional<FrameResult> got;
    bool timed_out = false, cancelled = false;
    if (cancel) {
      auto [order, e0, r0, ec1, e2] =
          co_await exp::make_parallel_group(asio::co_spawn(ex, read_frame(reader), asio::deferred),
                                            timer.async_wait(asio::deferred),
                                            asio::co_spawn(ex, wait_cancel(*cancel), asio::deferred))
              .async_wait(exp::wait_for_one(), asio::deferred);
      (void)ec1;
      (void)e2;
      // The indexes follow the order of the group above: 0 is the read, 1 the deadline, 2 the
      // cancellation.
      if (order[0] == 0) {
        if (e0) std::rethrow_exception(e0);
        got = std::move(r0);
      } else if (order[0] == 1) {
        timed_out = true;
      } else {
        cancelled = true;
      }
    } else {
      auto r = co_await race(read_frame(reader), timer);
      if (r) {
        got = std::move(*r);
      } else {
        timed_out = true;
      }
    }
    if (got) {
      if (auto done = sort_frame(std::move(*got), call_id, progress)) co_return std::move(*done);
      // The frame was a progress notification, so the wait starts again with the same timer.
      continue;
    }
    // Woken by the deadline or the cancellation: a reply that is ready wins.
    while (auto f = try_read_frame(reader)) {
      if (auto done = sort_frame(std::move(*f), call_id, progress)) co_return std::move(*done);
    }
    if (cancelled) co_return std::unexpected(LoaderError::cancelled(false));
    if (timed_out) co_return std::unexpected(LoaderError::timeout());
  }
}

}  // namespace quillmere::host::loader
