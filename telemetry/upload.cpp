/*
 * Delivers spooled telemetry from a background thread: a cycle flushes the recorder, if there is
 * one, then makes an upload attempt when the stored cadence says one is due. An attempt re-reads
 * cadence and spool under a lock file shared between processes, builds one envelope, and compares
 * the consent epoch with the one seen at its start, both before sending and after a 2xx answer.
 * The sender runs a helper process, feeds the job to its stdin and takes the HTTP status from its
 * stdout, under one deadline. Deltas leave the spool here after a 2xx answer or when they yield no
 * events; other outcomes keep them.
 */
#include "telemetry/upload.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/fetch_job.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "telemetry/config.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/ids.hpp"
#include "telemetry/spool.hpp"

extern char** environ;

namespace quillmere::telemetry::upload {

namespace {

constexpr std::string_view kTarget = "quillmere_telemetry::upload";
constexpr std::string_view kIngestPath = "/v1/telemetry";
constexpr std::uint64_t kAckMaxBytes = 8192;
// Far longer than the worker's default 60-second attempt limit, so a lock whose holder is still
// sending is not taken for an abandoned one.
constexpr std::int64_t kStaleLockSecs = 3601;

namespace json = boost::json;
namespace fj = common::fetch_job;
using Deadline = std::chrono::steady_clock::time_point;

// Looks beside the running executable, so neither PATH nor the working directory decides which
// program runs. When the link cannot be read the bare name comes back, and run_fetch_job refuses
// that because it is not absolute.
fs::path default_helper_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "quillmere-fetch";
  return exe.parent_path() / "quillmere-fetch";
}

// SIGKILL cannot be caught, so the blocking wait ends soon. The wait is needed as well as the
// kill: an unreaped child would stay a zombie.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The response file of an attempt and the temporary its helper was writing
// beside it (".<name>.part-<helper pid>-<n>"), which a helper killed at the
// deadline leaves behind. Both are this attempt's alone and removed once the
// helper has ended, so that cut-off attempts do not pile up in the staging
// directory.
void remove_partial_answer(const fs::path& ack, pid_t helper) {
  ::unlink(ack.c_str());
  // For ack-4120.json and helper 4133 the prefix is ".ack-4120.json.part-4133-". The closing
  // hyphen keeps helper 413 from matching files of helper 4133.
  const std::string prefix = "." + ack.filename().string() + ".part-" + std::to_string(helper) + "-";
  std::error_code ec;
  // Best effort: a directory that cannot be opened or read further ends the loop without an error,
  // and what is left stays on disk.
  for (fs::directory_iterator it(ack.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) ::unlink(it->path().c_str());
  }
}

// Ends a helper that ran out of time and removes its partial answer.
void cut_off(pid_t pid, const fs::path& ack) {
  // The helper must be dead before the files are removed, or it could create its temporary again
  // after the sweep.
  kill_and_reap(pid);
  remove_partial_answer(ack, pid);
}

// Writes the whole job into the helper's input; SIGPIPE is blocked on this
// thread so a helper that went away gives EPIPE instead of a signal.
void write_job(int fd, std::string text, std::promise<std::optional<std::string>> done) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::size_t at = 0;
  std::optional<std::string> error;
  // A pipe takes only part of a large job at a time, so write may block until the helper reads, or
  // return short. `at` keeps the position.
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "write job: " + std::string(std::strerror(errno));
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  // The waiting caller is released first; the close that follows gives the helper end of input.
  // This thread owns the descriptor, so nobody else may close it.
  done.set_value(std::move(error));
  ::close(fd);
}

// Collects the helper's stdout until every write end is closed. Running on its own thread, it
// keeps the pipe drained while the caller polls for the exit. A read error ends it like end of
// file, with the bytes gathered so far.
void read_output(int fd, std::promise<std::string> done) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  done.set_value(std::move(out));
  ::close(fd);
}

// Gives the first line that is not blank, trimmed: "\r\n {\"a\":1} \r\nrest" gives {"a":1}. Empty
// or all-blank output gives nothing.
std::optional<std::string> first_result_line(const std::string& bytes) {
  const std::string text = common::utf8_lossy(bytes);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_ws(line);
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> epoch_now(const fs::path& dir) { return consent::current_epoch_id(dir); }

// The process id in the name keeps processes that share one staging directory from overwriting
// each other's answer.
fs::path ack_path(const fs::path& staging) { return staging / ("ack-" + std::to_string(::getpid()) + ".json"); }

// The job: one post_json operation carrying the envelope, its answer kept at
// the per-process response file.
std::expected<std::string, std::string> serialize(const fs::path& staging, const std::string& base_url,
                                                  const json::value& body) {
  fj::FetchJob job;
  job.base_url = base_url;
  job.staging_root = common::utf8_lossy(staging.string());
  // These are the helper's own limits in seconds. The caller's deadline runs separately and may be
  // shorter: a stopping worker allows 3 seconds by default and kills the helper then.
  job.connect_timeout_secs = 10;
  job.op_timeout_secs = 30;
  job.ops.push_back(fj::PostJson{std::string(kIngestPath), json::serialize(body), kAckMaxBytes,
                                 common::utf8_lossy(ack_path(staging).string())});
  return fj::serialize_job(job);
}

}  // namespace

// ---- FetchHelperRunner -----------------------------------------------------------------------

FetchHelperRunner::FetchHelperRunner(const fs::path& config_dir)
    : FetchHelperRunner(default_helper_path(), config_dir) {}

FetchHelperRunner::FetchHelperRunner(fs::path helper, const fs::path& config_dir)
    : helper_(std::move(helper)), staging_(telemetry_dir(config_dir) / "staging") {}

// Uses the same serializer as run_fetch_job. A job that cannot be serialized gives an empty string
// here, where run_fetch_job returns an error.
std::string FetchHelperRunner::job_text(const std::string& base_url, const json::value& body) const {
  return serialize(staging_, base_url, body).value_or(std::string{});
}

// Blocks until the helper ends or `limit` has passed since it was started. Whatever status the
// helper reports is returned as a value, 4xx and 5xx too; the error side means that no status was
// obtained.
std::expected<std::uint16_t, std::string> FetchHelperRunner::run_fetch_job(const std::string& base_url,
                                                                           const json::value& body,
                                                                           std::chrono::milliseconds limit) {
  const std::string helper = helper_.string();
  if (helper.empty() || helper[0] != '/') return std::unexpected(std::string("helper path is not absolute"));
  struct stat st {};
  if (::stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("fetch helper not present"));
  {
    std::error_code ec;
    // Neither the telemetry directory nor its staging is followed as a link.
    for (const fs::path& own : {staging_.parent_path(), staging_})
      if (struct stat lst {}; ::lstat(own.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        return std::unexpected("staging: " + own.string() + " is a symbolic link; refusing it");
    common::create_private_dirs(staging_, ec);
    if (ec) return std::unexpected("staging: " + ec.message());
    // Creation alone would leave the mode of a directory that already existed, so it is set on
    // each run.
    if (::chmod(staging_.c_str(), 0700) != 0) return std::unexpected("staging: " + std::string(std::strerror(errno)));
  }
  const fs::path ack = ack_path(staging_);
  // Serialized before the pipes exist, so a failure here has nothing to close.
  auto text = serialize(staging_, base_url, body);
  if (!text) return std::unexpected("serialize job: " + text.error());

  // Both ends are close-on-exec, and the copies made by dup2 onto 0 and 1 are not. The helper
  // therefore holds no spare write end of its own stdin, which would keep it from ever seeing end
  // of input.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("spawn: " + std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved because the closes below may change errno.
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected("spawn: " + std::string(std::strerror(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char arg0[] = "quillmere-fetch", arg1[] = "--job", arg2[] = "-";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  // The helper ends with this process (it checks that its parent is the one
  // named here); an inherited name of another process would make it refuse.
  common::fetch_job::HelperEnvironment envp;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. The
  // parent then closes its copies of the child's ends; with them open, the reader would never see
  // end of file and the writer would never get EPIPE.
  const int rc = ::posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv, envp.envp());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected("spawn: " + std::string(std::strerror(rc)));
  }
  // One deadline covers writing the job, waiting for the exit and collecting the output, so the
  // phases share `limit` instead of each getting their own.
  const Deadline deadline = std::chrono::steady_clock::now() + limit;

  std::promise<std::optional<std::string>> wrote;
  auto wrote_f = wrote.get_future();
  // Detached because a blocked write cannot be joined within the deadline; the future is waited on
  // instead. If time runs out, killing the helper closes the read end, so the write fails and the
  // thread ends.
  std::thread(write_job, in[1], std::move(*text), std::move(wrote)).detach();
  if (wrote_f.wait_until(deadline) != std::future_status::ready) {
    cut_off(pid, ack);
    ::close(out[0]);
    return std::unexpected(std::string("helper did not read its job within the deadline"));
  }
  std::optional<std::string> write_error;
  try {
    write_error = wrote_f.get();
  } catch (const std::future_error&) {
    write_error = "helper did not read its job within the deadline";
  }
  if (write_error) {
    cut_off(pid, ack);
    ::close(out[0]);
    return std::unexpected(*write_error);
  }

  std::promise<std::string> read;
  auto read_f = read.get_future();
  // From here the reader owns out[0], which is why the returns below no longer close it.
  std::thread(read_output, out[0], std::move(read)).detach();
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so the exit is polled every 25 ms, with a shorter last sleep when
    // less time remains. The exit status is not examined: the outcome is judged by the output
    // alone.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("wait: " + std::string(std::strerror(errno)));
    }
    if (w == pid) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      cut_off(pid, ack);
      return std::unexpected(std::string("helper exceeded its deadline"));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                             std::chrono::milliseconds(25)));
  }
  std::string output;
  // The helper's exit does not prove that the reader has finished. If end of file has not come by
  // the deadline, the output counts as empty and the call reports that no result was produced.
  if (read_f.wait_until(deadline) == std::future_status::ready) {
    try {
      output = read_f.get();
    } catch (const std::future_error&) {
    }
  }
  // The helper has ended: a temporary it left behind (it was killed by
  // another hand, or crashed) is as dead as its answer.
  remove_partial_answer(ack, pid);

  auto line = first_result_line(output);
  if (!line) return std::unexpected(std::string("helper produced no result"));
  auto result = fj::parse_op_result(*line);
  if (!result) return std::unexpected(std::string("helper result not parseable"));
  if (!result->http_status) return std::unexpected(std::string("helper reported a transport failure"));
  return *result->http_status;
}

// ---- context, cadence and lock ---------------------------------------------------------------

UploadContext UploadContext::make(const fs::path& config_dir, std::shared_ptr<JobSender> sender, Clock clock) {
  // A worker builds its context once, so a later change of the configured endpoint reaches it only
  // with a new worker.
  UploadContext c;
  c.config_dir = config_dir;
  c.endpoint = config::read_endpoint(config_dir);
  c.sender = std::move(sender);
  c.clock = std::move(clock);
  return c;
}

UploadContext UploadContext::for_worker(const fs::path& config_dir) {
  return make(config_dir, std::make_shared<FetchHelperRunner>(config_dir), system_now);
}

// The modulus 43201 makes both ends reachable: 64800 to 108000 seconds, or 18 to 30 hours. The
// fallback replaces only the random part, so a failed source gives 64800 + 43200 = 108000.
std::int64_t next_attempt_delay() {
  return 64800 + random_u64().transform([](std::uint64_t r) { return static_cast<std::int64_t>(r % 43201); })
                     .value_or(43200);
}

namespace {

std::optional<std::string> read_trimmed(const fs::path& p) {
  auto text = common::read_whole_file(p);
  if (!text) return std::nullopt;
  return std::string(common::trim_unicode_ws(*text));
}

// StaleRemoved means that an old file was deleted but the lock is not yet held; the caller has to
// create it again.
enum class Take { Held, Taken, Failed, StaleRemoved };

// O_EXCL makes creation the test: of several processes trying at once, one gets the file and the
// others see EEXIST. Other errors, such as a missing directory, are Failed.
Take try_create(const fs::path& p, const std::string& token) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    std::size_t at = 0;
    bool ok = true;
    while (at < token.size()) {
      const ssize_t n = ::write(fd, token.data() + at, token.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file with a partial token would not match at release and would block others until it went
    // stale, so it is removed at once.
    if (!ok) {
      ::unlink(p.c_str());
      return Take::Failed;
    }
    return Take::Taken;
  }
  if (errno != EEXIST) return Take::Failed;
  // The content is read before and after the age check. If it differs, another process has
  // replaced the lock in between, and the file counts as held.
  const auto first = read_trimmed(p);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Take::Held;
  if (!upload_lock_stale(st.st_mtim.tv_sec, system_now())) return Take::Held;
  const auto second = read_trimmed(p);
  if (first != second) return Take::Held;
  if (::unlink(p.c_str()) != 0) return Take::Failed;
  return Take::StaleRemoved;
}

}  // namespace

bool upload_lock_stale(std::int64_t mtime, std::int64_t now) { return mtime <= now && now - mtime >= kStaleLockSecs; }

// The random half of the token tells this holder from another one with the same, reused process
// id. The telemetry directory must already exist.
std::optional<UploadLock> UploadLock::acquire(const fs::path& config_dir) {
  auto r = random_u64();
  if (!r) return std::nullopt;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*r));
  std::string token = std::to_string(::getpid()) + "-" + hex;
  const fs::path p = telemetry_dir(config_dir) / "upload.lock";
  Take t = try_create(p, token);
  // One retry only: if another process creates the file right after the stale one is removed, this
  // attempt gives up instead of looping.
  if (t == Take::StaleRemoved) t = try_create(p, token) == Take::Taken ? Take::Taken : Take::Failed;
  if (t != Take::Taken) return std::nullopt;
  return UploadLock(p, std::move(token));
}

UploadLock::UploadLock(UploadLock&& other) noexcept
    : path_(std::move(other.path_)), token_(std::move(other.token_)), released_(other.released_) {
  // Without this the moved-from object's destructor would delete the lock file while the new owner
  // still relies on it.
  other.released_ = true;
}

UploadLock::~UploadLock() { release(); }

void UploadLock::release() {
  if (released_) return;
  released_ = true;
  // The file may by now belong to a process that took it over as stale; comparing tokens leaves
  // that one in place. The flag set above makes a second release do nothing.
  if (read_trimmed(path_) == token_) ::unlink(path_.c_str());
}

// ---- one attempt -----------------------------------------------------------------------------

void upload_once(const UploadContext& ctx, const envelope::HostSnapshot& snapshot, std::int64_t now,
                 std::chrono::milliseconds limit) {
  const fs::path& dir = ctx.config_dir;
  if (consent::advance_observation(dir, now) != consent::ConsentState::allowed) return;
  // Taken before the spool is read, so that a consent change at a later point of the attempt shows
  // up as a different epoch.
  const std::optional<std::string> start_epoch = epoch_now(dir);
  if (!ctx.endpoint || !ctx.sender) return;
  // A cheap look that spares an idle process the directory and the lock. Its result is not used
  // further; the batch comes from the read under the lock.
  if (spool::read_pending(dir).days.empty()) return;
  if (ctx.after_spool_read) ctx.after_spool_read();
  if (!prepare_dir(telemetry_dir(dir))) return;
  auto lock = UploadLock::acquire(dir);
  if (!lock) return;
  // Under the lock, look again: another process may have sent these deltas
  // and moved the cadence on between our first read and taking the lock.
  if (auto c = ids::read_cadence(dir); c.next_attempt_at && now < *c.next_attempt_at) return;
  const spool::PendingRead pending = spool::read_pending(dir);
  if (pending.days.empty()) return;
  auto install_id = ids::ensure_install_id(dir);
  if (!install_id) return;
  envelope::EnvelopeBatch batch =
      envelope::build_body(*install_id, snapshot, pending.days, recorder::day_key(ctx.clock()), envelope::kBodyCap);
  ids::record_discarded_days(dir, batch.out_of_window_days, batch.oversized_days);
  // Nothing is sent when no day yields an event. The files are still deleted, or they would be
  // read again on each attempt, and the cadence is left alone.
  if (batch.envelope.events.empty()) {
    spool::delete_deltas(pending.merged_files);
    return;
  }
  const json::value body = envelope::envelope_to_value(batch.envelope);
  if (ctx.before_send_check) ctx.before_send_check();
  if (epoch_now(dir) != start_epoch) {
    common::log::debug(kTarget, "telemetry: consent changed while a batch was being prepared — not sending");
    return;
  }
  const auto result = ctx.sender->run_fetch_job(ctx.endpoint->url, body, limit);
  if (result && *result >= 200 && *result <= 299) {
    // Consent changed while the request was under way: the spool is purged, and neither the
    // carry-over nor the next attempt time is written.
    if (epoch_now(dir) != start_epoch) {
      spool::purge(dir);
      return;
    }
    // Only the files merged into this batch go, so deltas spooled since the read survive. Days
    // that did not fit are written back under the epoch they were read in.
    spool::delete_deltas(pending.merged_files);
    if (!batch.carry_over.empty())
      spool::write_delta(dir, recorder::day_key(ctx.clock()), batch.carry_over, start_epoch);
  } else if (result && *result >= 400 && *result <= 499) {
    common::log::warn(kTarget, "telemetry upload rejected by the ingest endpoint (schema drift?)",
                      {{"status", static_cast<unsigned>(*result)}});
  } else if (result) {
    common::log::debug(kTarget, "telemetry upload not accepted", {{"status", static_cast<unsigned>(*result)}});
  } else {
    common::log::debug(kTarget, "telemetry upload could not be delivered", {{"error", result.error()}});
  }
  // Reached after refusals and failed deliveries too, so an unreachable endpoint is tried again
  // after the normal delay and not on the next cycle. The state is read afresh and only the
  // attempt time in it replaced.
  ids::CadenceState c = ids::read_cadence(dir);
  const std::int64_t delay = next_attempt_delay();
  // Compared before adding because signed overflow is undefined; near the limit the time stays at
  // INT64_MAX. With now = 1000000 and a delay of 64800 it is 1064800.
  c.next_attempt_at = now > INT64_MAX - delay ? INT64_MAX : now + delay;
  if (auto r = ids::write_cadence(dir, c); !r)
    common::log::debug(kTarget, "telemetry: could not persist the next attempt time", {{"error", r.error().text()}});
}

// ---- worker ----------------------------------------------------------------------------------

struct WorkerHandle::Signal {
  // Shared by the handle and the worker thread; `stop` is read and written under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

WorkerHandle::WorkerHandle(std::shared_ptr<Signal> signal, std::thread thread)
    : signal_(std::move(signal)), thread_(std::move(thread)) {}

WorkerHandle::WorkerHandle(WorkerHandle&& other) noexcept
    : signal_(std::move(other.signal_)), thread_(std::move(other.thread_)) {}

WorkerHandle::~WorkerHandle() { stop(); }

// The flag is set under the mutex so that the worker cannot miss it between testing and sleeping.
// The join lasts through the final flush and attempt. A second call, or one on a moved-from
// handle, finds nothing to join.
void WorkerHandle::stop() {
  if (signal_) {
    {
      std::lock_guard g(signal_->mu);
      signal_->stop = true;
    }
    signal_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

// Checks the cadence without the lock, which upload_once repeats under it. One clock reading
// serves the check and the next attempt time; with no time stored an attempt is due at once.
void attempt_if_due(const UploadContext& ctx, const SnapshotProvider& snapshot, std::chrono::milliseconds limit) {
  auto snap = snapshot();
  if (!snap) return;
  const std::int64_t now = ctx.clock();
  const ids::CadenceState c = ids::read_cadence(ctx.config_dir);
  if (c.next_attempt_at && now < *c.next_attempt_at) return;
  upload_once(ctx, *snap, now, limit);
}

void worker_loop(fs::path dir, std::shared_ptr<recorder::Recorder> recorder, SnapshotProvider snapshot,
                 std::shared_ptr<WorkerHandle::Signal> signal, WorkerOptions options) {
  try {
    const UploadContext ctx = options.make_context ? options.make_context(dir) : UploadContext::for_worker(dir);
    for (;;) {
      bool stopping = false;
      {
        std::unique_lock lock(signal->mu);
        // By default 20 waits of 15 seconds, 300 seconds a cycle. A stop that arrives during an
        // attempt is seen here before a wait begins, so one last pass follows immediately.
        for (int k = 0; k < options.waits_per_cycle && !signal->stop; ++k)
          signal->cv.wait_for(lock, options.wait, [&] { return signal->stop; });
        stopping = signal->stop;
      }
      // Flushed before the attempt so that the newest counts can go out with it; when stopping,
      // this is the last chance to spool them.
      if (recorder) recorder->flush(ctx.clock());
      attempt_if_due(ctx, snapshot, stopping ? options.stop_limit : options.cycle_limit);
      if (stopping) return;
    }
  } catch (...) {
    // The worker never takes the process down.
  }
}

}  // namespace

std::optional<WorkerHandle> start_worker(const fs::path& config_dir, std::shared_ptr<recorder::Recorder> recorder,
                                         SnapshotProvider snapshot, WorkerOptions options) {
  auto signal = std::make_shared<WorkerHandle::Signal>();
  try {
    // The signal is copied into the thread, not moved, because the handle returned below needs it
    // to stop the worker.
    std::thread t(worker_loop, config_dir, std::move(recorder), std::move(snapshot), signal, std::move(options));
    // Linux allows 15 characters and a terminating null; this name uses all 15.
    pthread_setname_np(t.native_handle(), "quillmere-telem");
    return WorkerHandle(std::move(signal), std::move(t));
  } catch (const std::system_error&) {
    // When no thread can be created the caller gets no handle and carries on without uploads.
    return std::nullopt;
  }
}

}  // namespace quillmere::telemetry::upload
