#pragma once
// The upload worker: a thread per serving process that flushes the recorder
// about every five minutes and, when the cadence says so, makes one upload
// attempt under the cross-process `upload.lock`; and the runner that hands
// the envelope to the network fetch helper.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/json/fwd.hpp>

#include "telemetry/endpoint.hpp"
#include "telemetry/envelope.hpp"
#include "telemetry/recorder.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmere::telemetry::upload {

namespace fs = std::filesystem;

// Sends one envelope; gives the HTTP status or an error text.
class JobSender {
 public:
  virtual ~JobSender() = default;
  virtual std::expected<std::uint16_t, std::string> run_fetch_job(const std::string& base_url,
                                                                  const boost::json::value& body,
                                                                  std::chrono::milliseconds limit) = 0;
};

// Runs `quillmere-fetch --job -` beside the host executable.
class FetchHelperRunner : public JobSender {
 public:
  explicit FetchHelperRunner(const fs::path& config_dir);
  // With a helper path of the caller's choosing (tests).
  FetchHelperRunner(fs::path helper, const fs::path& config_dir);
  std::expected<std::uint16_t, std::string> run_fetch_job(const std::string& base_url, const boost::json::value& body,
                                                          std::chrono::milliseconds limit) override;
  const fs::path& helper() const { return helper_; }
  const fs::path& staging_root() const { return staging_; }
  // The job document this runner writes for `body`.
  std::string job_text(const std::string& base_url, const boost::json::value& body) const;

 private:
  fs::path helper_;
  fs::path staging_;
};

struct UploadContext {
  fs::path config_dir;
  std::optional<endpoint::IngestEndpoint> endpoint;
  std::shared_ptr<JobSender> sender;
  Clock clock = system_now;
  // Test seams: run after the first spool read, and before the epoch check
  // that precedes sending.
  std::function<void()> after_spool_read;
  std::function<void()> before_send_check;

  // The endpoint is read once, now.
  static UploadContext make(const fs::path& config_dir, std::shared_ptr<JobSender> sender, Clock clock);
  static UploadContext for_worker(const fs::path& config_dir);
};

// 64800 + (random % 43201) seconds; 43200 when the random source fails.
std::int64_t next_attempt_delay();

// Whether a lock file last modified at `mtime` is stale at `now` (both whole
// Unix seconds): 3601 or more seconds in the past. One dated ahead of the
// clock is never stale.
bool upload_lock_stale(std::int64_t mtime, std::int64_t now);

// The lock file `upload.lock` holding "<pid>-<16 hex digits>".
class UploadLock {
 public:
  // Takes the lock (taking over a stale one); nothing when it is held.
  static std::optional<UploadLock> acquire(const fs::path& config_dir);
  UploadLock(UploadLock&&) noexcept;
  UploadLock& operator=(UploadLock&&) = delete;
  ~UploadLock();
  // Removes the file when it still holds this token.
  void release();
  const std::string& token() const { return token_; }

 private:
  UploadLock(fs::path path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}
  fs::path path_;
  std::string token_;
  bool released_ = false;
};

void upload_once(const UploadContext& context, const envelope::HostSnapshot& snapshot, std::int64_t now,
                 std::chrono::milliseconds limit);

using SnapshotProvider = std::function<std::optional<envelope::HostSnapshot>()>;

// The worker's pacing and collaborators; production values by default.
struct WorkerOptions {
  std::chrono::milliseconds wait{15000};
  int waits_per_cycle = 20;
  std::chrono::milliseconds cycle_limit{60000};
  std::chrono::milliseconds stop_limit{3000};
  // When set, replaces the context `UploadContext::for_worker` builds.
  std::function<UploadContext(const fs::path&)> make_context;
};

class WorkerHandle {
 public:
  struct Signal;
  WorkerHandle(std::shared_ptr<Signal> signal, std::thread thread);
  WorkerHandle(WorkerHandle&&) noexcept;
  WorkerHandle& operator=(WorkerHandle&&) = delete;
  ~WorkerHandle();
  // Sets the stop flag, wakes the worker and waits for its stop sequence.
  void stop();

 private:
  std::shared_ptr<Signal> signal_;
  std::thread thread_;
};

std::optional<WorkerHandle> start_worker(const fs::path& config_dir, std::shared_ptr<recorder::Recorder> recorder,
                                         SnapshotProvider snapshot, WorkerOptions options = {});

}  // namespace quillmere::telemetry::upload
