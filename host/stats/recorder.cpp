#include "host/stats/recorder.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>

#include "common/log.hpp"
#include "host/error_classes.hpp"

namespace quillmere::host::stats::recorder {

namespace fs = std::filesystem;
using store::JournalRow;

namespace {

constexpr std::string_view kLogTarget = "quillmere_host::stats::recorder";

// Linux keeps at most 15 bytes of a thread name.
void name_thread(std::thread& t, std::string_view name) {
  std::string n(name.substr(0, 15));
  (void)::pthread_setname_np(t.native_handle(), n.c_str());
}

// The writer thread's own state.
class Writer {
 public:
  Writer(std::unique_ptr<store::JournalStore> journal, std::shared_ptr<StatsRecorder::Shared> shared,
         std::string session_id)
      : journal_(std::move(journal)), shared_(std::move(shared)), session_id_(std::move(session_id)) {
    batch_.reserve(kBatchRows);
  }

  void run() {
    try {
      loop();
    } catch (...) {
      // An unexpected failure ends the writer; later offers are counted as drops.
      shared_->queue.close_receiver();
      common::log::warn(kLogTarget, "stats writer ended unexpectedly", {{"error", std::string("exception")}});
    }
    journal_.reset();
  }

 private:
  void loop() {
    started_ms_ = now_unix_ms();
    RowQueue& q = shared_->queue;
    for (;;) {
      // Drops not yet in the journal (a failed batch, a full queue) are tried
      // again after a quiet kIdleFlush; otherwise the writer sleeps until a
      // row comes.
      std::optional<std::chrono::milliseconds> idle;
      if (shared_->dropped.load() > persisted_) idle = kIdleFlush;
      if (q.take_batch(batch_, kBatchRows, kIdleFlush, idle) == RowQueue::Pop::Closed) break;
      flush();
    }
    flush();
    // A failed last batch leaves its drops counted in memory only; give the
    // counter one more chance to reach the journal.
    if (shared_->dropped.load() > persisted_) flush();
  }

  void flush() {
    const std::uint64_t counter = shared_->dropped.load();
    const std::int64_t increment = counter > persisted_ ? static_cast<std::int64_t>(counter - persisted_) : 0;
    if (batch_.empty() && increment == 0) return;
    std::optional<store::SessionStamp> stamp;
    if (!batch_.empty()) {
      const std::int64_t now = now_unix_ms();
      if (!session_written_) {
        auto up = store::upsert_session(*journal_, session_id_, started_ms_, now, std::nullopt,
                                        static_cast<std::uint32_t>(::getpid()));
        if (up) {
          session_written_ = true;
        } else {
          common::log::warn(kLogTarget, "stats: could not write the session row", {{"error", up.error().text()}});
        }
      }
      stamp = store::SessionStamp{session_id_, now};
    }
    auto done = store::insert_batch(*journal_, batch_, stamp, increment);
    const std::size_t rows = batch_.size();
    if (done)
      for (auto& row : batch_)
        if (row.once_committed) row.once_committed();
    batch_.clear();
    if (done) {
      persisted_ = counter;
      if (failing_) {
        common::log::info(kLogTarget, "stats: batch flush recovered",
                          {{"dropped", lost_}, {"error", *failing_}});
        failing_.reset();
        lost_ = 0;
      }
      return;
    }
    // The rows never reached the journal: count them as dropped. The counter
    // beside the journal takes them, with the increment this flush could not
    // write, when it can (a full disk still lets it be overwritten in place);
    // otherwise the persisted mark stays where it was so that the next flush
    // writes the whole increment, this batch's rows included.
    const bool counted = store::add_unsaved_rows(journal_->path(), rows + static_cast<std::uint64_t>(increment));
    shared_->dropped.fetch_add(rows);
    if (counted) persisted_ = counter + rows;
    lost_ += rows;
    // A journal that keeps failing the same way (a full disk) is reported
    // once, not at every retry; a different failure is reported again.
    std::string error = done.error().text();
    if (failing_ && *failing_ == error) return;
    common::log::warn(kLogTarget,
                      "stats: batch flush failed \xE2\x80\x94 dropping this batch (recording degrades to lost rows, "
                      "never a stuck writer or a broken host)",
                      {{"error", error}, {"rows", static_cast<std::uint64_t>(rows)}, {"dropped", lost_}});
    failing_ = std::move(error);
  }

  std::unique_ptr<store::JournalStore> journal_;
  std::shared_ptr<StatsRecorder::Shared> shared_;
  std::string session_id_;
  std::int64_t started_ms_ = 0;
  bool session_written_ = false;
  std::uint64_t persisted_ = 0;
  std::vector<JournalRow> batch_;
  // The failure last reported while the journal keeps failing, and the rows
  // lost since it began.
  std::optional<std::string> failing_;
  std::uint64_t lost_ = 0;
};

}  // namespace

// ---- CallRecord ---------------------------------------------------------------------------

CallRecord::CallRecord(std::string tool_name)
    : tool(std::move(tool_name)), ts_ms(now_unix_ms()), started(std::chrono::steady_clock::now()) {}

void CallRecord::set_params_json(std::string json) {
  if (json.empty()) return;
  if (json.size() > kSampleLimit) {
    json.resize(utf8_floor(json, kSampleLimit));
    json += kTruncatedSuffix;
  }
  params_json = std::move(json);
}

void CallRecord::set_result_sample(std::string_view sample, std::int64_t bytes) {
  result_bytes = bytes;
  if (sample.empty()) return;
  if (sample.size() > kSampleLimit) {
    result_sample = std::string(sample.substr(0, utf8_floor(sample, kSampleLimit)));
    result_truncated = true;
  } else {
    result_sample = std::string(sample);
    result_truncated = false;
  }
}

// ---- RowQueue ----------------------------------------------------------------------------------

RowQueue::RowQueue(std::size_t capacity) : capacity_(capacity) {}

bool RowQueue::try_push(JournalRow&& row) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (receiver_closed_ || sender_closed_ || rows_.size() >= capacity_) return false;
    if (rows_.empty()) oldest_ = std::chrono::steady_clock::now();
    rows_.push_back(std::move(row));
    wake = waiting_ == Waiting::FirstRow || (waiting_ == Waiting::FullBatch && rows_.size() >= batch_wanted_);
    if (wake) waiting_ = Waiting::Nothing;
  }
  if (wake) cv_.notify_one();
  return true;
}

RowQueue::Pop RowQueue::pop_wait(JournalRow& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mutex_);
  if (rows_.empty() && !sender_closed_) {
    waiting_ = Waiting::FirstRow;
    cv_.wait_for(g, timeout, [&] { return !rows_.empty() || sender_closed_; });
    waiting_ = Waiting::Nothing;
  }
  if (!rows_.empty()) {
    out = std::move(rows_.front());
    rows_.pop_front();
    return Pop::Row;
  }
  return sender_closed_ ? Pop::Closed : Pop::Empty;
}

RowQueue::Pop RowQueue::try_pop(JournalRow& out) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!rows_.empty()) {
    out = std::move(rows_.front());
    rows_.pop_front();
    return Pop::Row;
  }
  return sender_closed_ ? Pop::Closed : Pop::Empty;
}

RowQueue::Pop RowQueue::take_batch(std::vector<JournalRow>& out, std::size_t batch, std::chrono::milliseconds linger,
                                   std::optional<std::chrono::milliseconds> idle) {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> g(mutex_);
  const auto idle_until = idle ? std::optional<clock::time_point>(clock::now() + *idle) : std::nullopt;
  for (;;) {
    if (rows_.size() >= batch || (sender_closed_ && !rows_.empty())) break;
    if (rows_.empty()) {
      if (sender_closed_) return Pop::Closed;
      waiting_ = Waiting::FirstRow;
      const auto woken = [&] { return !rows_.empty() || sender_closed_; };
      if (idle_until) {
        if (!cv_.wait_until(g, *idle_until, woken)) {
          waiting_ = Waiting::Nothing;
          return Pop::Empty;
        }
      } else {
        cv_.wait(g, woken);
      }
      waiting_ = Waiting::Nothing;
      continue;
    }
    const auto due = oldest_ + linger;
    if (clock::now() >= due) break;
    waiting_ = Waiting::FullBatch;
    batch_wanted_ = batch;
    cv_.wait_until(g, due, [&] { return rows_.size() >= batch || sender_closed_; });
    waiting_ = Waiting::Nothing;
  }
  const std::size_t n = std::min(batch, rows_.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(rows_.front()));
    rows_.pop_front();
  }
  // Rows left behind keep the taken batch's start as theirs (an earlier
  // instant than their own), so the writer comes straight back for them.
  return Pop::Row;
}

void RowQueue::close_sender() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

void RowQueue::close_receiver() {
  std::lock_guard<std::mutex> g(mutex_);
  receiver_closed_ = true;
  rows_.clear();
}

std::size_t RowQueue::size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return rows_.size();
}

// ---- StatsRecorder --------------------------------------------------------------------------

std::shared_ptr<StatsRecorder> StatsRecorder::start(const fs::path& config_dir) {
  std::shared_ptr<StatsRecorder> rec(new StatsRecorder());
  rec->session_id_ = make_session_id();
  rec->journal_path_ = store::journal_path(config_dir);
  auto journal = store::open_journal(config_dir);
  if (!journal) {
    common::log::warn(kLogTarget,
                      "stats journal unavailable \xE2\x80\x94 call recording disabled (degraded, no-op). A broken "
                      "journal never breaks the host.",
                      {{"error", journal.error().text()}});
    rec->disabled_reason_ = journal.error().text();
    return rec;
  }
  rec->journal_path_ = (*journal)->path();
  auto shared = std::make_shared<Shared>(kQueueCapacity);
  auto writer = std::make_shared<Writer>(std::move(*journal), shared, rec->session_id_);
  try {
    rec->writer_ = std::thread([writer] { writer->run(); });
  } catch (const std::system_error& e) {
    common::log::warn(kLogTarget, "stats writer thread could not start \xE2\x80\x94 call recording disabled (degraded)",
                      {{"error", std::string(e.what())}});
    rec->disabled_reason_ = std::string("writer thread spawn failed: ") + e.what();
    return rec;
  }
  name_thread(rec->writer_, "quillmere-stats-writer");
  rec->shared_ = std::move(shared);
  rec->state_ = State::Recording;
  return rec;
}

StatsRecorder::~StatsRecorder() { close(); }

void StatsRecorder::close() {
  std::call_once(closed_, [this] {
    if (state_.load() == State::Recording) join_writer_bounded();
  });
}

void StatsRecorder::record(CallRecord call) {
  if (state_.load() != State::Recording) {
    // A journal that could not be opened (a full disk) still has the counter
    // it made beside it while there was room, and a closed recorder's writer
    // is gone: the lost row is counted there.
    if (!journal_path_.empty()) (void)store::add_unsaved_rows(journal_path_, 1);
    // No row will be written, so what waits for a commit never runs: a
    // plan-mandatory call's pending record stays as the trace that it ran.
    return;
  }
  JournalRow row;
  row.ts_ms = call.ts_ms;
  const auto elapsed = std::chrono::steady_clock::now() - call.started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  row.duration_ms = ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  // The gate's wait is part of the call's duration: a row never claims more
  // of it than the call took, so its latency (duration less gate) is never
  // negative.
  row.gate_ms = std::clamp<std::int64_t>(call.gate_ms, 0, row.duration_ms);
  row.session_id = session_id_;
  row.tool = std::move(call.tool);
  row.action = std::move(call.action);
  row.plugin = std::move(call.plugin);
  row.outcome = call.is_error ? "error" : "ok";
  row.error_class = std::move(call.error_class);
  row.gated = call.gated;
  // An approval through a session grant is an approval: the table admits only
  // the gate's three verdicts, and the grant itself is kept in the grant history.
  if (call.approval && *call.approval == "approved_grant") {
    row.approval = "approved";
  } else {
    row.approval = std::move(call.approval);
  }
  row.params_json = std::move(call.params_json);
  row.result_bytes = call.result_bytes;
  row.result_sample = std::move(call.result_sample);
  row.result_truncated = call.result_truncated;
  row.profile_id = std::move(call.profile_id);
  row.identity_incarnation = std::move(call.identity_incarnation);
  row.dispatch_id = std::move(call.dispatch_id);
  row.once_committed = std::move(call.once_committed);
  if (shared_->queue.try_push(std::move(row))) return;
  // Refused: a full queue, whose drop the writer counts beside the journal,
  // or a close that came after the check above, past which the writer
  // counts nothing more (the close marks the state before it closes the
  // queue).
  if (state_.load() == State::Recording) {
    shared_->dropped.fetch_add(1, std::memory_order_relaxed);
  } else {
    (void)store::add_unsaved_rows(journal_path_, 1);
  }
}

void StatsRecorder::join_writer_bounded() {
  state_ = State::Closing;
  shared_->queue.close_sender();
  auto writer = std::make_shared<std::thread>(std::move(writer_));
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> signalled = done->get_future();
  std::thread joiner;
  try {
    joiner = std::thread([writer, done] {
      writer->join();
      done->set_value();
    });
  } catch (const std::system_error& e) {
    common::log::warn(kLogTarget, "stats: bounded-join helper spawn failed \xE2\x80\x94 detaching writer",
                      {{"error", std::string(e.what())}});
    writer->detach();
    return;
  }
  name_thread(joiner, "quillmere-stats-join");
  if (signalled.wait_for(kTeardownBound) != std::future_status::ready) {
    common::log::warn(kLogTarget,
                      "stats writer did not drain within 1s on teardown \xE2\x80\x94 detaching (at most the last "
                      "in-flight batch may be lost; the host is never blocked)");
    // The writer is held up (a journal locked by another process): the rows
    // it has not taken yet are counted beside the journal now, since the
    // process may end before the writer gets to them.
    std::uint64_t left = 0;
    for (JournalRow row; shared_->queue.try_pop(row) == RowQueue::Pop::Row;) ++left;
    if (left > 0) (void)store::add_unsaved_rows(journal_path_, left);
  }
  joiner.detach();
}

// ---- helpers ---------------------------------------------------------------------------------

std::string sanitize_error_class(std::string_view cls) { return error_classes::sanitize(cls); }

std::int64_t now_unix_ms() { return store::wall_clock_ms(); }

std::string make_session_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  if (got == sizeof bytes) {
    std::string id;
    id.reserve(32);
    for (unsigned char b : bytes) {
      id += kHex[b >> 4];
      id += kHex[b & 0xF];
    }
    return id;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[80];
  std::snprintf(buf, sizeof buf, "sess-fallback-%08x-%016x%016llx", static_cast<unsigned>(::getpid()), 0u,
                static_cast<unsigned long long>(ns < 0 ? 0 : ns));
  return buf;
}

std::size_t utf8_floor(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // Step back over continuation bytes to the start of the character at `cut`.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace quillmere::host::stats::recorder
