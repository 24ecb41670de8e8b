#pragma once
// Frame transport on a plugin's pipes (Asio). Included by the loader and by
// the few modules that run their own exchanges with a plugin (effect previews,
// configuration checks); not for wide inclusion.
//
// A reply frame is one line of the child's standard output of at most
// 4,194,303 bytes before its line feed, read through an 8 KiB buffer. Bytes of
// a frame whose read was abandoned stay with the reader, so a later read
// continues the same line instead of starting in the middle of it.
//
// Once a plugin is running, several exchanges (calls, effect previews,
// configuration checks) may share it: each request line is written whole, in
// the order the exchanges queued them, and each reply goes to the exchange
// whose `call_id` it carries, in whatever order the plugin answers. Lines are
// queued on the pair and written by one flush that runs on the pipes' event
// loop after the handlers ready at the time, so the requests of one turn of
// the loop reach the plugin in one write (and wake it once) instead of one
// write and one switch to the plugin each. A line that cannot be written is
// reported to its exchange as its frame; a line the pipe does not take by the
// exchange's deadline leaves it unsent (`Waiter::sent`).
// The output is read only while some exchange waits, by one read at a time;
// a frame that belongs to no waiting exchange (another kind, an unknown
// `call_id`) or a failure of the output is handed to every exchange waiting
// then, since none of them can tell whose it was. A plugin that answers its
// requests strictly in order is one case of this.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "host/plugins/loader/loader.hpp"

namespace quillmere::host::plugins::loader {

// A mutex for coroutines that hands itself to waiters in order of arrival.
class AsyncMutex {
 public:
  template <typename Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          waiters_.emplace_back(std::move(ex), std::move(handler));
        },
        token);
  }
  // Takes the mutex at once when it is free and nobody waits for it.
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::pair<boost::asio::any_io_executor, boost::asio::any_completion_handler<void()>>> waiters_;
};

// Releases the mutex when it goes.
class AsyncLock {
 public:
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock(const AsyncLock&) = delete;
  ~AsyncLock() { release(); }
  void release() {
    if (m_) std::exchange(m_, nullptr)->unlock();
  }

 private:
  AsyncMutex* m_;
};

boost::asio::awaitable<AsyncLock> lock(AsyncMutex& m);

// The child's standard output behind the 8 KiB buffer.
// Both pipe ends of the host are non-blocking descriptors.
struct FrameReader {
  explicit FrameReader(boost::asio::readable_pipe p) : pipe(std::move(p)) {}
  boost::asio::readable_pipe pipe;
  std::array<char, 8192> buf{};
  std::size_t pos = 0, len = 0;
  std::string partial;  // bytes of the current frame read so far
  bool eof = false;
};

struct Exchange;

// The pipes of a running plugin. `mu` guards the exchanges waiting for
// frames, the queued request lines and every use of `reader` (its buffer and
// its pipe) once the handle is in the loader's table.
struct IoPair {
  IoPair(boost::asio::writable_pipe in, boost::asio::readable_pipe out) : writer(std::move(in)), reader(std::move(out)) {}
  boost::asio::writable_pipe writer;
  FrameReader reader;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Exchange>, std::less<>> waiting;  // by call_id
  bool reading = false;  // a read of the output is in progress (or about to start)

  // Request lines queued and not yet handed to the flush; bytes are counted
  // from the first ever queued, so a line is written once `written` reaches
  // the count at its end.
  std::string outbox;
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
  bool flushing = false;  // a flush is due or a write is in progress
  std::string sending;    // the flush's bytes in progress (the flush's own)
  std::size_t sent = 0;   // of `sending`

  // Closes both pipes (a read in progress ends); any thread.
  void close();
};

using FrameResult = std::expected<plugins::loader::wire::PluginResponse, LoaderError>;

// One frame from what is already buffered (or can be read without waiting);
// nothing when a whole line is not yet available.
std::optional<FrameResult> try_read_frame(FrameReader& reader);
// The next frame. No timeout of its own.
boost::asio::awaitable<FrameResult> read_frame(FrameReader& reader);
// Writes the request and reads the next frame, both within one `timeout`: the
// handshake of a plugin that no exchange shares yet.
boost::asio::awaitable<FrameResult> round_trip(Duration timeout, IoPair& io, const plugins::loader::wire::PluginRequest& request);

// One exchange waiting for the frame that carries its `call_id`, registered
// before its request is written and ended when destroyed. Progress frames of
// its `call_id` go to the reporter (falling values are dropped with a
// warning); progress of a `call_id` that no exchange waits for is dropped with
// a warning.
class Waiter {
 public:
  Waiter(std::shared_ptr<IoPair> io, std::string call_id, boost::asio::any_io_executor executor,
         std::shared_ptr<mcp::server::ProgressReporter> progress = nullptr);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Queues the request (a line of its own, after the lines queued before it)
  // for the next flush of the pipes; fails only when it cannot be encoded. A
  // failure to write it comes back as the exchange's frame.
  std::expected<void, LoaderError> send(const plugins::loader::wire::PluginRequest& request);
  // True once every line this exchange queued has been written whole.
  bool sent() const;

  // The exchange's next frame other than progress, within `timeout` (one
  // timeout for the whole wait; progress does not extend it). With a
  // cancellation signal the wait ends on it as LoaderError::cancelled, but a
  // frame that is already there is taken first.
  boost::asio::awaitable<FrameResult> next(Duration timeout, CancelSignal* cancel);

 private:
  std::shared_ptr<IoPair> io_;
  std::shared_ptr<Exchange> exchange_;
};

// Writes `request` (whose `call_id` is `call_id`) after the requests queued
// before it and waits for its frame, within one `timeout` for both: effect
// previews and configuration checks.
boost::asio::awaitable<FrameResult> exchange(std::shared_ptr<IoPair> io, const plugins::loader::wire::PluginRequest& request,
                                             std::string call_id, Duration timeout);

// `plugins::loader::stderr_sink`: starts the standard-error drain of a plugin child on
// `ex`; it owns `fd` and runs until the pipe ends or, once released
// (`release_stderr`), kStderrLinger after that at most. The pending reads hold
// the drain; the pointer returned does not.
std::weak_ptr<StderrPipe> stderr_sink(const boost::asio::any_io_executor& ex, std::string plugin_id, int fd,
                                      std::vector<std::string> secrets);
// The plugin behind the drain has been killed: its pipe is closed after
// `linger` unless it ends before. Call it where the drain's event loop is
// known to be alive (as the plugin's other pipes are closed); nothing once
// the drain is over.
void release_stderr(const std::weak_ptr<StderrPipe>& pipe, Duration linger = kStderrLinger);

}  // namespace quillmere::host::plugins::loader
