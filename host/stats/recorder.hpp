#pragma once
// The process's stats recorder: turns each finished tool call into a journal
// row and hands it to a dedicated writer thread over a bounded queue. Recording
// never blocks and never fails the caller: a full queue drops the row and
// counts it; a journal that cannot be opened disables recording with one
// warning. `close` (a serving run's end) or, failing that, the release of the
// last reference drains the queue, waiting at most one second for the writer;
// a row recorded after that is counted beside the journal as unsaved.
//
// The writer is not woken for every row: the first row after a quiet spell
// wakes it, and it then collects rows until 100 are waiting or the oldest has
// waited 250 ms, whichever comes first, and writes them in one transaction of
// at most 100 rows (a backlog is written 100 rows at a time, oldest first), so
// a failed commit loses at most 100 rows. A failing journal (a full disk) is
// reported once, again when the failure changes, and once more when writes
// recover, with the number of rows lost meanwhile.
//
// The stats component: this recorder, the journal `stats/journal.db` it
// writes (host/stats/store.hpp), the read-only queries over it
// (host/stats/query.hpp) and the `stats` commands that show them
// (host/stats/stats_cli). The serving process's journal opens with its first
// recorded call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/stats/store.hpp"

namespace quillmere::host::stats::recorder {

inline constexpr std::size_t kQueueCapacity = 4096;
// A full batch: the writer is woken for it without waiting out the linger,
// and no transaction takes more rows than this.
inline constexpr std::size_t kBatchRows = 100;
inline constexpr auto kIdleFlush = std::chrono::milliseconds(250);
inline constexpr auto kTeardownBound = std::chrono::seconds(1);
// Arguments and result samples are kept up to this many bytes.
inline constexpr std::size_t kSampleLimit = 65536;
inline constexpr std::string_view kTruncatedSuffix = "\xE2\x80\xA6[truncated]";

// One call being recorded; the caller fills it in and hands it to `record`.
struct CallRecord {
  explicit CallRecord(std::string tool_name);

  std::string tool;
  std::int64_t ts_ms = 0;
  std::chrono::steady_clock::time_point started;
  std::optional<std::string> action;
  std::optional<std::string> plugin;
  bool action_resolved = false;  // not journaled
  bool gated = false;
  std::int64_t gate_ms = 0;
  std::optional<std::string> approval;  // "approved", "approved_grant", "denied", "expired"
  bool is_error = false;
  std::optional<std::string> error_class;
  std::optional<std::string> params_json;
  std::optional<std::string> result_sample;
  std::int64_t result_bytes = 0;
  bool result_truncated = false;
  std::optional<std::string> profile_id;
  // The creation stamp of the identity the profile acted for.
  std::optional<std::string> identity_incarnation;
  // Set for a plan-mandatory call: the name of its effect-journal record.
  std::optional<std::string> dispatch_id;
  // Run once the call's row is committed; at once when nothing records it.
  // A row that is lost (a full queue, a failed batch) never runs it.
  std::function<void()> once_committed;

  // Empty text: nothing changes. Longer than 65536 bytes: cut at a character
  // boundary at or below that and marked with "…[truncated]".
  void set_params_json(std::string json);
  // Always stores `bytes`; an empty sample changes nothing else; a longer
  // sample is cut at a character boundary and flagged as truncated.
  void set_result_sample(std::string_view sample, std::int64_t bytes);
};

// The bounded first-in first-out hand-over between callers and the writer.
// Offers never wait for the writer; the writer waits on a condition. Storage
// grows with what is queued (up to the capacity) rather than being reserved
// up front.
class RowQueue {
 public:
  explicit RowQueue(std::size_t capacity);
  // False (the row is discarded) when full or when the receiving end is gone.
  // Wakes the writer only when it waits for a first row, or when it collects
  // a batch and this row completes it.
  bool try_push(store::JournalRow&& row);

  enum class Pop { Row, Empty, Closed };  // Closed: no sender left and nothing queued
  Pop pop_wait(store::JournalRow& out, std::chrono::milliseconds timeout);
  Pop try_pop(store::JournalRow& out);
  // Moves up to `batch` rows into `out` once `batch` rows are queued, the
  // oldest queued row has waited `linger`, or the sender is gone. With nothing
  // queued it waits for a first row, for at most `idle` when one is given.
  // Row: `out` got rows; Empty: `idle` passed with nothing queued; Closed: no
  // sender left and nothing queued.
  Pop take_batch(std::vector<store::JournalRow>& out, std::size_t batch, std::chrono::milliseconds linger,
                 std::optional<std::chrono::milliseconds> idle);

  void close_sender();    // the writer drains what is queued, then sees Closed
  void close_receiver();  // later offers fail
  std::size_t size() const;

 private:
  // What the writer is waiting for, so that an offer wakes it only when it
  // has to.
  enum class Waiting { Nothing, FirstRow, FullBatch };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<store::JournalRow> rows_;
  std::size_t capacity_;
  // When the oldest queued row was offered.
  std::chrono::steady_clock::time_point oldest_{};
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  Waiting waiting_ = Waiting::Nothing;
  std::size_t batch_wanted_ = 0;
};

class StatsRecorder {
 public:
  enum class State { Recording, Closing, Disabled };

  // Opens the journal and starts the writer thread; a failure gives a Disabled
  // recorder after one warning. Never fails.
  static std::shared_ptr<StatsRecorder> start(const std::filesystem::path& config_dir);
  // Teardown: `close` when it has not run.
  ~StatsRecorder();
  StatsRecorder(const StatsRecorder&) = delete;
  StatsRecorder& operator=(const StatsRecorder&) = delete;

  // Builds the row and offers it to the queue; never blocks, never fails.
  // Once the recorder is closing, the row is counted in `stats/unsaved-rows`.
  void record(CallRecord call);
  // The writer writes every queued row (the last batch does not wait out its
  // linger), then ends; waits at most one second for it. Rows recorded from
  // now on are counted as unsaved. Once; any thread, beside `record`.
  void close();

  State state() const { return state_.load(); }
  const std::string& session_id() const { return session_id_; }
  // The reason recording is disabled (Disabled only).
  const std::string& disabled_reason() const { return disabled_reason_; }
  // Rows dropped so far (queue full, writer gone, failed batches).
  std::uint64_t dropped() const { return shared_ ? shared_->dropped.load() : 0; }
  // Rows waiting in the queue for the writer.
  std::size_t queued() const { return shared_ ? shared_->queue.size() : 0; }

  // Shared between the recorder and its writer thread.
  struct Shared {
    explicit Shared(std::size_t capacity) : queue(capacity) {}
    RowQueue queue;
    std::atomic<std::uint64_t> dropped{0};
  };

 private:
  StatsRecorder() = default;
  void join_writer_bounded();

  std::atomic<State> state_{State::Disabled};
  std::once_flag closed_;
  std::string session_id_;
  std::string disabled_reason_;
  std::shared_ptr<Shared> shared_;
  std::filesystem::path journal_path_;
  std::thread writer_;
};

// The class itself when it is at most 64 bytes and registered, else
// `plugin_unknown_class`.
std::string sanitize_error_class(std::string_view cls);
// Wall-clock milliseconds since the epoch; 0 before it.
std::int64_t now_unix_ms();
// 32 lower-case hex digits from the OS random source, or the fallback form
// "sess-fallback-<pid 8 hex>-<ns 32 hex>".
std::string make_session_id();
// The largest UTF-8 character boundary at or below `limit` in `text`.
std::size_t utf8_floor(std::string_view text, std::size_t limit);

}  // namespace quillmere::host::stats::recorder
