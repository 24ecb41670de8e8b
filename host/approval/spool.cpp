#include "host/approval/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/retry_eintr.hpp"
#include "host/approval/display_text.hpp"
#include "host/approval/gating_journal.hpp"
#include "host/clock.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
using common::IoError;

namespace {

std::atomic<std::uint64_t> g_tmp_counter{0};

using common::retry_eintr;

// The extension: text after the last dot, the name not starting with that dot.
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool older_than_hour(const fs::path& p) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - mtime >= std::chrono::seconds(3600);
}

// The spool's directory `dir` below the spool itself, both this user's own
// directories: a link at either (its target would take the requests and
// verdicts and be re-moded) or another user's directory is refused.
std::expected<void, IoError> make_private_dir(const fs::path& dir) {
  if (auto r = common::prepare_private_dir(dir.parent_path()); !r) return r;
  return common::prepare_private_dir(dir);
}

// Whether the spool, `pending/` and `verdicts/` are this user's own
// directories (or absent), checked before anything in them is read, renamed
// or removed.
std::expected<void, IoError> spool_dirs_own(const fs::path& state_dir) {
  for (const fs::path& dir : {state_dir, state_dir / "pending", state_dir / "verdicts"})
    if (auto own = common::own_private_dir(dir); !own) return std::unexpected(own.error());
  return {};
}

std::int64_t unix_now_signed() { return static_cast<std::int64_t>(clock::unix_now()); }

// How often a decider looks whether its asker took the verdict, and how long
// past the request's expiry (or past the verdict, for a request already at
// its expiry) it still waits for an asker that holds its owner lock: the
// asker's own deadline starts a moment after the expiry it wrote, and it
// takes a verdict that is there even at its deadline.
constexpr auto kAskerPoll = std::chrono::milliseconds(10);
constexpr std::int64_t kAskerGraceSeconds = 2;
// How long a decider waits for the asker to take its verdict before it says so.
constexpr auto kSayWaitingAfter = std::chrono::seconds(1);

// A request's owner lock, `pending/<nonce>.lock`: the waiting provider holds
// it (flock) for as long as it waits, so the kernel releases it when that
// process dies. A request whose lock file exists but is not held has lost
// the process that asked for it. Requests written without a lock file (by an
// older writer) count as waited for.
fs::path owner_lock_path(const fs::path& state_dir, std::string_view nonce) {
  return state_dir / "pending" / (std::string(nonce) + ".lock");
}

fs::path tombstone_path(const fs::path& state_dir, std::string_view nonce, std::string_view why) {
  return state_dir / "pending" / (std::string(nonce) + "." + std::string(why));
}

fs::path verdict_path(const fs::path& state_dir, std::string_view nonce) {
  return state_dir / "verdicts" / (std::string(nonce) + ".json");
}

// Where the asker moves a verdict it takes; its decider tells a taken verdict
// from one still waiting by the verdict's own name being gone. The asker keeps
// it until it has let go of its owner lock, so a decider that ended after its
// verdict was taken is told apart from one that ended before its verdict was
// written.
fs::path taken_verdict_path(const fs::path& state_dir, std::string_view nonce) {
  return state_dir / "verdicts" / (std::string(nonce) + ".taken");
}

// Where the asker of a request that marks its wait stands: still waiting
// (it holds its owner lock), ended without letting go (the lock was unheld:
// this caller has taken it over and removed it, so of several that look it
// alone retires the request), or it stopped waiting (the lock is gone).
enum class Asker { Waiting, Ended, Released };
Asker asker_state(const fs::path& state_dir, std::string_view nonce) {
  const fs::path owner = owner_lock_path(state_dir, nonce);
  if (file_lock::HeldLockFile::take_if_unheld(owner)) return Asker::Ended;
  struct stat st {};
  return ::lstat(owner.c_str(), &st) != 0 && errno == ENOENT ? Asker::Released : Asker::Waiting;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether the asker of `nonce` holds its owner lock now (it still waits),
// looked at without taking the lock over from an asker that ended.
bool asker_holds_its_lock(const fs::path& state_dir, std::string_view nonce) {
  const int fd = retry_eintr([&] {
    return ::open(owner_lock_path(state_dir, nonce).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (retry_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) == 0)
      ::flock(fd, LOCK_UN);
    else
      held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

// A claim's extensions: `claimed-<pid>` while its decider decides,
// `decided-<pid>` once it is publishing its verdict.
constexpr std::string_view kClaimedPrefix = "claimed-";
constexpr std::string_view kDecidedPrefix = "decided-";

bool is_claim_extension(std::string_view ext) {
  return ext.starts_with(kClaimedPrefix) || ext.starts_with(kDecidedPrefix);
}

// Marks a pending request whose owner is gone abandoned (by renaming it, so
// that a decider learns why it is gone) and removes its lock. The process
// whose rename retires it writes the gated call's row to the call journal
// (the spool lives in `<config>/approvals`), where `approval requests` and
// `stats` show it. False when the owner still waits or is unknown.
// The retirement itself, by the one process that found the owner gone.
void retire_abandoned(const fs::path& state_dir, std::string_view nonce, const fs::path& request) {
  const fs::path tombstone = tombstone_path(state_dir, nonce, "abandoned");
  if (::rename(request.c_str(), tombstone.c_str()) == 0)
    if (auto bytes = read_spool_file(tombstone); bytes && *bytes)
      if (auto payload = payload::RenderPayload::from_json(**bytes))
        gating_journal::journal_abandoned_request(state_dir.parent_path(), *payload, payload->profile_id);
}

bool retire_if_abandoned(const fs::path& state_dir, std::string_view nonce, const fs::path& request) {
  const auto gone = file_lock::HeldLockFile::take_if_unheld(owner_lock_path(state_dir, nonce));
  if (!gone) return false;
  retire_abandoned(state_dir, nonce, request);
  return true;
}

// The nonces of the requests a decider has claimed, from one read of
// `pending/`.
std::set<std::string> claimed_nonces(const fs::path& state_dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(state_dir / "pending", ec), end; !ec && it != end; it.increment(ec))
    if (is_claim_extension(extension_of(it->path()))) out.insert(it->path().stem().string());
  return out;
}

// The decider's process id in a claim's extension; nothing when the rest is
// not a positive decimal number.
std::optional<pid_t> claim_pid(std::string_view ext) {
  if (!is_claim_extension(ext)) return std::nullopt;
  const std::string_view digits = ext.substr(kClaimedPrefix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A decider's hold on the request it decides: an exclusive flock on the
// request file itself, taken before the file is renamed to its claim and kept
// until the claim is gone. The kernel lets it go when the decider dies, so a
// claim whose file can be locked has lost its decider, whatever process now
// has the decider's id. The errno when the file is missing or held.
class ClaimHold {
 public:
  static std::expected<ClaimHold, int> take(const fs::path& file) {
    // Only a regular file is a request: a FIFO or a device planted in the
    // spool must not block the decider, nor a link lead it elsewhere.
    const int fd = retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(EINVAL);
    }
    if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    return ClaimHold(fd);
  }
  ClaimHold(ClaimHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ClaimHold& operator=(ClaimHold&&) = delete;
  ~ClaimHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor, no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  explicit ClaimHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Defined below: what a call said when it let go of its request.
std::optional<SpoolError> withdrawn(const fs::path& state_dir, std::string_view nonce);

// A claim whose decider ended before it deleted the claim (its hold on the
// claim is gone). A decided claim (its decider was publishing its verdict) is
// only removed: its verdict stays for an asker that still waits and goes
// with the claim when the asker has ended too; a verdict already taken, or
// never written, must not make the request decidable again. A claim whose
// decider had written its verdict is likewise only removed. Otherwise the
// request goes back to `pending/<nonce>.json`, to be listed and decided
// again, unless it has expired (removed) or its own process has ended too
// (retired as abandoned).
// True when the claim was stranded and has been dealt with here; false when
// its decider still holds it, the claim was already handled by another
// process, or it names no process.
bool release_stranded_claim(const fs::path& state_dir, std::string_view nonce, const fs::path& claim,
                            std::int64_t now_unix) {
  if (nonce_problem(nonce)) return false;
  const std::string ext = extension_of(claim);
  if (!claim_pid(ext)) return false;
  // Held by this process while it gives the claim back, so of several that
  // find it at once only one acts.
  auto hold = ClaimHold::take(claim);
  if (!hold) return false;
  const fs::path verdict = verdict_path(state_dir, nonce);
  if (ext.starts_with(kDecidedPrefix)) {
    // A verdict whose asker has ended goes with the request, retired as
    // abandoned; so does one whose asker withdrew its call or is past its
    // expiry. One whose asker waits stays for it to take.
    if (exists_no_follow(verdict)) {
      if (retire_if_abandoned(state_dir, nonce, claim)) {
        ::unlink(verdict.c_str());
        return true;
      }
      bool past_expiry = false;
      if (auto bytes = read_spool_file(claim); bytes && *bytes)
        if (auto payload = payload::RenderPayload::from_json(**bytes))
          past_expiry = payload->expires_at + kAskerGraceSeconds < now_unix;
      // Withdrawn only by the call's own word, once it let go of its lock:
      // a file planted beside a call that still waits takes nothing from it.
      if (past_expiry || withdrawn(state_dir, nonce)) ::unlink(verdict.c_str());
      return ::unlink(claim.c_str()) == 0;
    }
    // No verdict: taken (the asker still holds it, or has ended), or never
    // written. An asker that died without taking one is retired as
    // abandoned; only a request whose asker still waits without having taken
    // anything goes back to pending below, to be decided again.
    if (exists_no_follow(taken_verdict_path(state_dir, nonce))) return ::unlink(claim.c_str()) == 0;
    if (retire_if_abandoned(state_dir, nonce, claim)) return true;
    if (!exists_no_follow(owner_lock_path(state_dir, nonce))) return ::unlink(claim.c_str()) == 0;
  } else if (exists_no_follow(verdict)) {
    return ::unlink(claim.c_str()) == 0;
  }
  auto bytes = read_spool_file(claim);
  if (bytes && *bytes) {
    auto payload = payload::RenderPayload::from_json(**bytes);
    if (payload && payload->expires_at < now_unix) return ::unlink(claim.c_str()) == 0;
  }
  // A call that withdrew its request while the claim held it left its word
  // beside it, and one that let go without a word (it expired, or could not
  // leave one) left no lock: that request is not given back to be decided.
  if (withdrawn(state_dir, nonce) || !exists_no_follow(owner_lock_path(state_dir, nonce)))
    return ::unlink(claim.c_str()) == 0;
  const fs::path pending = state_dir / "pending" / (std::string(nonce) + ".json");
  // Of several processes that find the claim at once, one renames it back.
  if (::rename(claim.c_str(), pending.c_str()) != 0) return false;
  if (!retire_if_abandoned(state_dir, nonce, pending) && withdrawn(state_dir, nonce)) ::unlink(pending.c_str());
  return true;
}

// The asker's word that it could not take the verdict that was there
// (`pending/<nonce>.failed`, holding why), when it left one; made
// display-safe, as the decider prints it. Something at that name that cannot
// be read as that word (a directory, a FIFO, a file this user cannot read)
// is a failure of the spool itself, reported as one with its path: the
// asker could not leave its word there, and nothing says that its call
// merely stopped waiting.
std::optional<SpoolError> not_taken(const fs::path& state_dir, std::string_view nonce) {
  const fs::path failed = tombstone_path(state_dir, nonce, "failed");
  struct stat st {};
  if (::lstat(failed.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return SpoolError{SpoolError::Kind::Io, failed.string() + ": " + common::last_io_error().text()};
  }
  if (!S_ISREG(st.st_mode)) return SpoolError{SpoolError::Kind::Io, failed.string() + ": not a regular file"};
  auto why = read_spool_file(failed);
  if (!why) return SpoolError{SpoolError::Kind::Io, failed.string() + ": " + why.error().text()};
  if (!*why) return std::nullopt;  // gone since it was looked at
  return SpoolError{SpoolError::Kind::NotTaken, truncate_for_display(escape_for_display(**why))};
}

// What the call of a request said when it let go of it without a verdict,
// when it said anything: it withdrew the call (`pending/<nonce>.cancelled`),
// or could not take the verdict (`pending/<nonce>.failed`), each a regular
// file the call wrote (anything else there is no word of the call's). A
// request whose call has said either is never decided again, whatever claim
// or file of it is still about: nothing would run.
// A call that still holds its owner lock has said nothing yet, whatever is
// found there (it writes its word, then lets go).
std::optional<SpoolError> withdrawn(const fs::path& state_dir, std::string_view nonce) {
  const auto word_at = [&](std::string_view kind) {
    struct stat st {};
    return ::lstat(tombstone_path(state_dir, nonce, kind).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  const bool cancelled = word_at("cancelled");
  if (!cancelled && !word_at("failed")) return std::nullopt;
  if (asker_holds_its_lock(state_dir, nonce)) return std::nullopt;
  if (cancelled) return SpoolError{SpoolError::Kind::Cancelled, {}};
  return not_taken(state_dir, nonce);
}

}  // namespace

std::optional<std::string> nonce_problem(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 64) return "length out of range";
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "not lowercase hex";
  return std::nullopt;
}

std::string SpoolError::text() const {
  switch (kind) {
    case Kind::InvalidNonce: return "invalid nonce: " + detail;
    case Kind::NoPending:
      return "no pending approval with that nonce (it may have expired or already been decided)";
    case Kind::PendingCorrupt: return "pending request is corrupt: " + detail;
    case Kind::Io: return "spool I/O error: " + detail;
    case Kind::Cancelled:
      return "the call that asked for this approval was cancelled by its client or cut off by its server's shutdown; "
             "nothing will run";
    case Kind::Abandoned: return "the process that asked for this approval has ended; nothing will run";
    case Kind::StoppedWaiting:
      return "the call that asked for this approval stopped waiting for it (its process ended, or its request expired "
             "or was withdrawn) before the decision reached it; nothing will run";
    case Kind::BeingDecided:
      return "the request is being decided by another process" +
             (detail.empty() ? std::string() : " (pid " + detail + ")") + "; wait for that decision";
    case Kind::NotTaken:
      return "the call that asked for this approval could not take the verdict (" + detail + "); nothing ran";
    case Kind::Interrupted:
      return "the decision was interrupted before the call took the verdict; the verdict was taken back and the "
             "request is pending again";
  }
  return {};
}

std::expected<void, IoError> ensure_spool_dirs(const fs::path& state_dir) {
  if (auto r = make_private_dir(state_dir / "pending"); !r) return r;
  return make_private_dir(state_dir / "verdicts");
}

std::expected<std::optional<std::string>, IoError> read_spool_file(const fs::path& path) {
  // The spool holds only regular files the host wrote; anything else there (a
  // FIFO, a device, a link) is no request and must not block its reader.
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>{};
    return std::unexpected(common::last_io_error());
  }
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>{};
  }
  std::string out;
  char buf[16384];
  while (out.size() < kSpoolReadLimit) {
    const std::size_t want = std::min(sizeof buf, kSpoolReadLimit - out.size());
    const ssize_t n = retry_eintr([&] { return ::read(fd, buf, want); });
    if (n < 0) {
      IoError e = common::last_io_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::expected<std::optional<std::string>, IoError> take_spool_verdict(const fs::path& state_dir,
                                                                     std::string_view nonce) {
  const fs::path taken = taken_verdict_path(state_dir, nonce);
  if (::rename(verdict_path(state_dir, nonce).c_str(), taken.c_str()) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(common::last_io_error());
  }
  auto bytes = read_spool_file(taken);
  // Something other than a verdict file is no verdict, and is not kept.
  if (bytes && !*bytes) ::unlink(taken.c_str());
  return bytes;
}

void forget_taken_verdict(const fs::path& state_dir, std::string_view nonce) {
  ::unlink(taken_verdict_path(state_dir, nonce).c_str());
}

std::expected<void, IoError> write_spool_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(IoError::custom(std::errc::invalid_argument, "path has no parent"));
  const fs::path tmp = parent / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_counter++));
  const int fd = retry_eintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) return std::unexpected(common::last_io_error());
  const auto fail = [&](IoError e) -> std::expected<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return fail(common::last_io_error());
    if (n == 0) return fail(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(common::last_io_error());
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    IoError e = common::last_io_error();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  return {};
}

void sweep_spool(const fs::path& state_dir, std::int64_t now_unix) {
  if (!spool_dirs_own(state_dir)) return;
  std::error_code ec;
  std::vector<fs::path> locks;
  for (fs::directory_iterator it(state_dir / "pending", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = extension_of(it->path());
    if (ext == "json") {
      auto bytes = read_spool_file(it->path());
      if (!bytes || !*bytes) continue;
      auto payload = payload::RenderPayload::from_json(**bytes);
      std::error_code rec;
      if (!payload || payload->expires_at < now_unix) {
        fs::remove(it->path(), rec);
        continue;
      }
      // A request whose call withdrew it (its word is beside it) is gone,
      // and one whose process died is withdrawn: nobody would read a verdict.
      if (payload->nonce == it->path().stem().string()) {
        if (withdrawn(state_dir, payload->nonce)) {
          fs::remove(it->path(), rec);
          continue;
        }
        retire_if_abandoned(state_dir, payload->nonce, it->path());
      }
    } else if (ext == "lock") {
      locks.push_back(it->path());
    } else if (is_claim_extension(ext) &&
               release_stranded_claim(state_dir, it->path().stem().string(), it->path(), now_unix)) {
      continue;
    } else if ((is_claim_extension(ext) || ext == "cancelled" || ext == "abandoned" || ext == "failed" ||
                it->path().filename().string().starts_with(".tmp-")) &&
               older_than_hour(it->path())) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  // Locks left by a process that died after its request was withdrawn. The
  // lock of a request a decider holds is that decider's to judge (it retires
  // the request as abandoned when its asker has ended); the request is
  // looked for again after the claims, as a claim may just have gone back.
  // The claims are read once for all locks, after the first look at each
  // request: a request claimed since that look has its claim in that read.
  std::vector<const fs::path*> unclaimed;
  for (const auto& lock : locks) {
    std::error_code rec;
    fs::path request = lock;
    request.replace_extension(".json");
    if (!fs::exists(request, rec)) unclaimed.push_back(&lock);
  }
  if (!unclaimed.empty()) {
    const auto claimed = claimed_nonces(state_dir);
    for (const auto* lock : unclaimed) {
      std::error_code rec;
      fs::path request = *lock;
      request.replace_extension(".json");
      if (claimed.contains(lock->stem().string()) || fs::exists(request, rec)) continue;
      file_lock::HeldLockFile::take_if_unheld(*lock);  // removed when its owner is gone
    }
  }
  ec.clear();
  std::vector<fs::path> unwanted;  // verdicts of calls that withdrew
  for (fs::directory_iterator it(state_dir / "verdicts", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = extension_of(it->path());
    const bool temporary = it->path().filename().string().starts_with(".tmp-");
    if ((ext == "json" || ext == "taken" || temporary) && older_than_hour(it->path())) {
      std::error_code rec;
      fs::remove(it->path(), rec);
      continue;
    }
    const std::string nonce = it->path().stem().string();
    if (ext == "json" && !nonce_problem(nonce) && withdrawn(state_dir, nonce)) unwanted.push_back(it->path());
  }
  // A verdict no decider waits on (its claim is gone), for a call that
  // withdrew: nobody will ever take it.
  if (!unwanted.empty()) {
    const auto claimed = claimed_nonces(state_dir);
    for (const auto& verdict : unwanted) {
      if (claimed.contains(verdict.stem().string())) continue;
      std::error_code rec;
      fs::remove(verdict, rec);
    }
  }
}

SpoolClaim::SpoolClaim(SpoolClaim&& o) noexcept
    : state_dir_(std::move(o.state_dir_)),
      nonce_(std::move(o.nonce_)),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      asker_marked_(o.asker_marked_),
      interrupted_decider_(o.interrupted_decider_) {}

SpoolClaim::~SpoolClaim() {
  if (fd_ < 0) return;
  // Given up undecided: the request goes back to pending, still locked, so
  // no other decider takes it for stranded meanwhile.
  if (!path_.empty()) ::rename(path_.c_str(), (state_dir_ / "pending" / (nonce_ + ".json")).c_str());
  ::close(fd_);
}

std::expected<SpoolClaim, SpoolError> claim_spool_request(const fs::path& state_dir, std::string_view nonce) {
  if (auto problem = nonce_problem(nonce)) return std::unexpected(SpoolError{SpoolError::Kind::InvalidNonce, *problem});
  if (auto own = spool_dirs_own(state_dir); !own) return std::unexpected(SpoolError{SpoolError::Kind::Io, own.error().text()});
  const std::string n(nonce);
  const fs::path pending = state_dir / "pending" / (n + ".json");
  const fs::path claim = state_dir / "pending" / (n + ".claimed-" + std::to_string(::getpid()));
  std::optional<long> interrupted;
  // The request is locked before it is renamed to this decider's claim, and
  // stays locked until the claim is gone: a claim is judged by that hold, not
  // by a process id that a new process may have taken.
  std::optional<ClaimHold> hold;
  // Whether the asker marks its wait with an owner lock (older writers do
  // not), seen before the request is claimed: an asker that withdraws removes
  // its request before its lock, so a lock gone by the time the claim is made
  // is an asker that has just left, not one that never marked. Only a regular
  // file is a lock: whatever else is found at its name (a FIFO, a directory,
  // a link) holds nobody, so its asker is unknown.
  bool asker_marked = false;
  const auto take = [&]() -> int {
    // Another decider is between its lock and its rename: a moment.
    for (int tries = 0;; ++tries) {
      auto held = ClaimHold::take(pending);
      if (!held && held.error() == EWOULDBLOCK && tries < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!held) return held.error();
      struct stat lock_st {};
      asker_marked = ::lstat(owner_lock_path(state_dir, n).c_str(), &lock_st) == 0 && S_ISREG(lock_st.st_mode);
      if (::rename(pending.c_str(), claim.c_str()) != 0) return errno;
      hold.emplace(std::move(*held));
      return 0;
    }
  };
  int failed = take();
  // The process whose live claim holds the request, when one does.
  std::optional<pid_t> holder;
  if (failed == ENOENT) {
    // A claim left by a decider that ended before its verdict goes back to
    // pending; this decider then takes it. A claim still held is another
    // decider's, deciding now.
    std::error_code ec;
    const std::string prefix = n + ".";
    for (fs::directory_iterator it(state_dir / "pending", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const auto pid = claim_pid(extension_of(it->path()));
      if (!pid) continue;
      if (release_stranded_claim(state_dir, n, it->path(), unix_now_signed())) {
        interrupted = *pid;
        break;
      }
      if (auto held = ClaimHold::take(it->path()); !held && held.error() == EWOULDBLOCK) holder = *pid;
    }
    if (interrupted) failed = take();
  }
  if (failed != 0) {
    if (failed == EWOULDBLOCK || (failed == ENOENT && holder))
      return std::unexpected(
          SpoolError{SpoolError::Kind::BeingDecided, holder ? std::to_string(*holder) : std::string()});
    if (failed != ENOENT)
      return std::unexpected(
          SpoolError{SpoolError::Kind::Io, IoError::from_code(std::error_code(failed, std::generic_category())).text()});
    // Withdrawn requests say why (by their call's own word).
    if (auto gone = withdrawn(state_dir, n)) return std::unexpected(std::move(*gone));
    if (exists_no_follow(tombstone_path(state_dir, n, "abandoned")))
      return std::unexpected(SpoolError{SpoolError::Kind::Abandoned, {}});
    if (auto failed_take = not_taken(state_dir, n)) return std::unexpected(std::move(*failed_take));
    return std::unexpected(SpoolError{SpoolError::Kind::NoPending, {}});
  }
  // A request its call withdrew (a claim given back at that very moment) is
  // not decided: nothing would run.
  if (auto gone = withdrawn(state_dir, n)) {
    ::unlink(claim.c_str());
    return std::unexpected(std::move(*gone));
  }
  // A verdict for a request whose process has died would never be read.
  if (retire_if_abandoned(state_dir, n, claim)) return std::unexpected(SpoolError{SpoolError::Kind::Abandoned, {}});
  SpoolClaim out;
  out.state_dir_ = state_dir;
  out.nonce_ = n;
  out.path_ = claim;
  out.fd_ = hold->release();
  out.asker_marked_ = asker_marked;
  out.interrupted_decider_ = interrupted;
  return out;
}

std::expected<SpoolDecided, SpoolError> decide_claimed(SpoolClaim claim, Decision decision,
                                                       const std::optional<std::string>& reason,
                                                       const std::function<void()>& on_wait, const DeciderStop& stop) {
  const fs::path& state_dir = claim.state_dir_;
  const std::string& n = claim.nonce_;
  SpoolDecided decided;
  decided.interrupted_decider = claim.interrupted_decider_;
  // Decided or refused, the claim is spent: removed before its hold ends.
  struct ClaimCleanup {
    fs::path* path;
    ~ClaimCleanup() {
      ::unlink(path->c_str());
      path->clear();
    }
  } cleanup{&claim.path_};

  const auto io = [](const IoError& e) {
    const bool invalid_data = e.code == std::make_error_code(std::errc::illegal_byte_sequence);
    return SpoolError{invalid_data ? SpoolError::Kind::PendingCorrupt : SpoolError::Kind::Io, e.text()};
  };
  auto bytes = read_spool_file(claim.path_);
  if (!bytes) return std::unexpected(io(bytes.error()));
  if (!*bytes) return std::unexpected(SpoolError{SpoolError::Kind::Io, "claimed file vanished"});
  auto payload = payload::RenderPayload::from_json(**bytes);
  if (!payload) return std::unexpected(SpoolError{SpoolError::Kind::PendingCorrupt, payload.error().text()});
  if (payload->nonce != n)
    return std::unexpected(SpoolError{SpoolError::Kind::PendingCorrupt, "pending file nonce does not match its name"});
  VerdictFrame frame{n, common::canonical::sha256_hex(**bytes), decision, reason};
  if (auto r = make_private_dir(state_dir / "verdicts"); !r) return std::unexpected(io(r.error()));
  const fs::path pending = state_dir / "pending" / (n + ".json");
  // A decider told to stop before its verdict reached the asker gives the
  // request back to pending (still held, so no other decider takes it for
  // stranded meanwhile), to be decided by another; an asker that ended
  // meanwhile has it retired as abandoned.
  // A call that withdrew meanwhile has its request retired instead, and
  // this decider says so.
  const auto give_back = [&]() -> std::expected<SpoolDecided, SpoolError> {
    if (auto gone = withdrawn(state_dir, n)) return std::unexpected(std::move(*gone));
    // Given back only to a call that still waits for it: one past its
    // expiry, or that let go of its lock without a word, has stopped
    // waiting, and one that ended has its request retired here.
    if (payload->expires_at < unix_now_signed()) return std::unexpected(SpoolError{SpoolError::Kind::StoppedWaiting, {}});
    if (claim.asker_marked_) {
      const Asker asker = asker_state(state_dir, n);
      if (asker == Asker::Ended) {
        retire_abandoned(state_dir, n, claim.path_);
        claim.path_.clear();
        return std::unexpected(SpoolError{SpoolError::Kind::Abandoned, {}});
      }
      if (asker == Asker::Released) return std::unexpected(SpoolError{SpoolError::Kind::StoppedWaiting, {}});
    }
    if (::rename(claim.path_.c_str(), pending.c_str()) != 0) return std::unexpected(io(common::last_io_error()));
    claim.path_.clear();
    if (retire_if_abandoned(state_dir, n, pending)) return std::unexpected(SpoolError{SpoolError::Kind::Abandoned, {}});
    if (auto gone = withdrawn(state_dir, n)) {
      ::unlink(pending.c_str());
      return std::unexpected(std::move(*gone));
    }
    return std::unexpected(SpoolError{SpoolError::Kind::Interrupted, {}});
  };
  const auto stopped = [&] { return stop && stop(); };
  // A taken verdict counts unless its call was withdrawn before it ran (its
  // client cancelled it, or its server was told to stop or lost its client):
  // the asker then leaves `pending/<nonce>.cancelled`, and a decider that
  // finds it when it answers says that nothing ran, as for a call withdrawn
  // before it took the verdict. Nothing is waited for: a withdrawal that
  // comes after this answer is the history's to tell.
  // Only the withdrawal of this very verdict counts: the call leaves the
  // frame it took there, and anything else at that name (left by hand, or of
  // another kind) says nothing of whether the call that took it ran.
  const auto taken = [&]() -> std::expected<SpoolDecided, SpoolError> {
    auto marker = read_spool_file(tombstone_path(state_dir, n, "cancelled"));
    if (marker && *marker)
      if (auto withdrawn = verdict_frame_from_file(**marker); withdrawn && *withdrawn == frame)
        return std::unexpected(SpoolError{SpoolError::Kind::Cancelled, {}});
    return decided;
  };
  if (stopped()) return give_back();
  // From here the claim says that its verdict is on its way: should this
  // decider end now, the request is not given back to be decided again.
  const fs::path decided_claim =
      state_dir / "pending" / (n + "." + std::string(kDecidedPrefix) + std::to_string(::getpid()));
  if (::rename(claim.path_.c_str(), decided_claim.c_str()) != 0) return std::unexpected(io(common::last_io_error()));
  claim.path_ = decided_claim;
  const fs::path verdict = verdict_path(state_dir, n);
  if (auto r = write_spool_atomic(verdict, verdict_frame_json(frame)); !r) return std::unexpected(io(r.error()));
  // An asker that does not mark its wait (an older writer) cannot be watched.
  if (!claim.asker_marked_) return decided;
  // The verdict counts once its asker has taken it. An asker that stopped
  // waiting (its process ended, its request expired or its call was
  // cancelled) lets go of its owner lock without taking it; one that does
  // not take it by the request's expiry is not waited for longer. Either way
  // the verdict is withdrawn (which excludes a later take) and the decider
  // is told that nothing will run.
  const std::int64_t give_up_at = std::max(payload->expires_at, unix_now_signed()) + kAskerGraceSeconds;
  const auto say_waiting_at = std::chrono::steady_clock::now() + kSayWaitingAfter;
  bool said_waiting = !on_wait;
  for (;;) {
    if (!said_waiting && std::chrono::steady_clock::now() >= say_waiting_at) {
      said_waiting = true;
      on_wait();
    }
    if (!exists_no_follow(verdict)) return taken();
    // Told to stop: the verdict is taken back unless its asker took it first
    // (the take and the withdrawal exclude each other); a taken one stands.
    if (stopped()) {
      if (::unlink(verdict.c_str()) != 0) {
        if (errno != ENOENT) return std::unexpected(io(common::last_io_error()));
        decided.stopped_after_take = true;
        return taken();
      }
      return give_back();
    }
    const Asker asker = asker_state(state_dir, n);
    if (asker != Asker::Waiting || unix_now_signed() > give_up_at) {
      if (::unlink(verdict.c_str()) != 0) {
        if (errno == ENOENT) return taken();  // taken just now
        return std::unexpected(io(common::last_io_error()));
      }
      // An asker that ended without taking the verdict leaves its request to
      // this decider, which took its lock over: retired as abandoned here,
      // with the gated call's row, as a sweep would have.
      if (asker == Asker::Ended) {
        retire_abandoned(state_dir, n, claim.path_);
        return std::unexpected(SpoolError{SpoolError::Kind::StoppedWaiting, {}});
      }
      if (asker == Asker::Released && exists_no_follow(tombstone_path(state_dir, n, "cancelled")))
        return std::unexpected(SpoolError{SpoolError::Kind::Cancelled, {}});
      if (asker == Asker::Released)
        if (auto failed_take = not_taken(state_dir, n)) return std::unexpected(std::move(*failed_take));
      return std::unexpected(SpoolError{SpoolError::Kind::StoppedWaiting, {}});
    }
    std::this_thread::sleep_for(kAskerPoll);
  }
}

std::expected<SpoolDecided, SpoolError> decide_spool_request(const fs::path& state_dir, std::string_view nonce,
                                                             Decision decision, const std::optional<std::string>& reason,
                                                             const std::function<void()>& on_wait,
                                                             const DeciderStop& stop) {
  auto claim = claim_spool_request(state_dir, nonce);
  if (!claim) return std::unexpected(std::move(claim.error()));
  return decide_claimed(std::move(*claim), decision, reason, on_wait, stop);
}

std::expected<std::vector<SpoolPending>, SpoolError> list_spool_pending(const fs::path& state_dir) {
  if (auto own = spool_dirs_own(state_dir); !own) return std::unexpected(SpoolError{SpoolError::Kind::Io, own.error().text()});
  sweep_spool(state_dir, unix_now_signed());
  std::vector<SpoolPending> out;
  std::error_code ec;
  fs::directory_iterator it(state_dir / "pending", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(SpoolError{SpoolError::Kind::Io, IoError::from_code(ec).text()});
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (extension_of(it->path()) != "json") continue;
    auto bytes = read_spool_file(it->path());
    if (!bytes || !*bytes) continue;
    auto payload = payload::RenderPayload::from_json(**bytes);
    if (!payload) continue;
    std::string nonce = payload->nonce;
    out.push_back(SpoolPending{std::move(nonce), std::move(*payload), std::move(**bytes)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SpoolPending& a, const SpoolPending& b) { return a.payload.expires_at < b.payload.expires_at; });
  return out;
}

std::optional<std::uint64_t> pending_modified_ms(const fs::path& state_dir, std::string_view nonce) {
  if (nonce_problem(nonce)) return std::nullopt;
  struct stat st {};
  const fs::path p = state_dir / "pending" / (std::string(nonce) + ".json");
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// ---- the provider ----------------------------------------------------------------------------

std::expected<void, std::string> SpoolProvider::preflight() const {
  if (auto r = ensure_spool_dirs(state_dir_); !r)
    return std::unexpected("approval state dir unusable at " + state_dir_.string() + ": " + r.error().text());
  return {};
}

void SpoolProvider::verdict_withdrawn(const VerdictFrame& frame) const {
  // The decider of a verdict this call took is told, when it has not answered
  // yet, that the call was withdrawn before it ran (the tombstone a call
  // withdrawn while it waited leaves as well).
  if (nonce_problem(frame.nonce) || !spool_dirs_own(state_dir_)) return;
  (void)write_spool_atomic(tombstone_path(state_dir_, frame.nonce, "cancelled"), verdict_frame_json(frame));
}

ProviderResult SpoolProvider::request(const payload::RenderPayload& payload, std::string_view canonical,
                                      Deadline deadline) const {
  return request_cancellable(payload, canonical, deadline, nullptr);
}

ProviderResult SpoolProvider::request_cancellable(const payload::RenderPayload& payload, std::string_view canonical,
                                                  Deadline deadline, const CancelFlag& cancel) const {
  const auto cancelled = [&] { return cancel && cancel->load(); };
  if (auto r = ensure_spool_dirs(state_dir_); !r)
    return std::unexpected(ProviderError::unavailable("approval state dir: " + r.error().text()));
  if (auto problem = nonce_problem(payload.nonce))
    return std::unexpected(ProviderError::failed("invalid nonce: " + *problem));
  sweep_spool(state_dir_, unix_now_signed());
  if (cancelled()) return std::unexpected(ProviderError::failed(std::string(kCancelledBeforeAnswer)));
  const fs::path pending = state_dir_ / "pending" / (payload.nonce + ".json");
  // A verdict this call takes is kept until its owner lock is gone (this
  // guard ends after the lock's hold).
  struct ForgetTaken {
    const fs::path& dir;
    const std::string& nonce;
    ~ForgetTaken() { forget_taken_verdict(dir, nonce); }
  } forget_taken{state_dir_, payload.nonce};
  // Held for as long as this call waits: a decider tells from it whether
  // the request's caller still lives.
  auto owner = file_lock::HeldLockFile::create(owner_lock_path(state_dir_, payload.nonce));
  if (!owner) return std::unexpected(ProviderError::failed("writing pending request: " + owner.error().text()));
  if (auto r = write_spool_atomic(pending, canonical); !r)
    return std::unexpected(ProviderError::failed("writing pending request: " + r.error().text()));
  for (;;) {
    // A cancelled call withdraws its request: the operator no longer sees
    // it, and a decider that comes later is told why.
    if (cancelled()) {
      // A request already claimed is withdrawn as well: its decider, waiting
      // for this call to take its verdict, is told why it was not.
      // Something else at the tombstone's name (planted there) must not keep
      // the request listed: it is removed without its word.
      const fs::path tombstone = tombstone_path(state_dir_, payload.nonce, "cancelled");
      if (::rename(pending.c_str(), tombstone.c_str()) != 0) {
        if (errno == ENOENT || (::unlink(pending.c_str()) != 0 && errno == ENOENT))
          (void)write_spool_atomic(tombstone, canonical);
      }
      return std::unexpected(ProviderError::failed(std::string(kCancelledBeforeAnswer)));
    }
    auto bytes = take_spool_verdict(state_dir_, payload.nonce);
    if (!bytes) {
      // The verdict (if one is there) was never taken: its decider, which
      // withdraws it once this call lets go, is told why.
      const std::string why = "taking the verdict: " + bytes.error().text();
      if (::unlink(pending.c_str()) != 0 && errno == ENOENT)
        (void)write_spool_atomic(tombstone_path(state_dir_, payload.nonce, "failed"), why);
      return std::unexpected(ProviderError::failed(why));
    }
    if (*bytes) {
      auto frame = verdict_frame_from_file(**bytes);
      if (!frame) return std::unexpected(ProviderError::framing(frame.error()));
      return std::move(*frame);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::unlink(pending.c_str());
      return std::unexpected(ProviderError::expired());
    }
    sleep_unless_cancelled(cancel, std::min<std::chrono::steady_clock::duration>(poll_, deadline - now));
  }
}

}  // namespace quillmere::host::approval
