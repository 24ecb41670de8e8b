/*
 * Runs an approval helper program for one request and turns its standard output into the verdict.
 * A request first opens and verifies the helper against its signed manifest, then forks and
 * executes that same open descriptor, feeds the canonical request to its stdin and collects stdout
 * and stderr on threads. Meanwhile the calling thread polls for exit, cancellation or the
 * deadline, and kills the helper's process group on the last two. Process-wide signal handlers,
 * shared by concurrent requests and counted under a mutex, take the helper groups down with the
 * host. The group must be deregistered before the child is reaped.
 */
#include "host/approval/helper_provider.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/record.hpp"
#include "common/retry_eintr.hpp"
#include "common/text.hpp"
#include "host/artifact_key.hpp"

extern char** environ;

namespace quillmere::host::approval {

namespace fs = std::filesystem;
using common::record::Fields;
using common::record::UnknownKeys;

namespace {

using common::retry_eintr;

std::string errno_text(int err) { return common::IoError::from_errno(err).text(); }

// Sole owner of a descriptor, with -1 meaning none. Moving leaves the source at -1, so a number is
// closed once and never after the kernel has reused it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Gives up ownership without closing. The pipe threads take their descriptors this way and close
  // them themselves.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The helper runs in a process group of its own, so the deadline ends it with
// whatever it started. A command run from a terminal leaves SIGINT, SIGTERM
// and SIGHUP at their default: Ctrl-C ends the command, but not the helper's
// group, whose prompt would stay open for nobody. While helpers are waited
// for, those signals end their groups first, then the process as before. A
// process that handles them itself (a serving process) keeps its handlers.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = std::size(kEndSignals);
// Zero marks a free slot. The entries are atomics because the signal handler reads them and cannot
// take a mutex.
std::atomic<pid_t> g_helper_groups[16];
// Guards the user count and the two arrays of saved handler state below. A g_previous entry means
// something only where g_replaced is true.
std::mutex g_end_mutex;
int g_end_users = 0;
struct sigaction g_previous[kSignalCount];
bool g_replaced[kSignalCount];

// Runs as a signal handler, so it keeps to atomics and signal calls. The check for a positive
// group matters: kill with a negated zero would signal the host's own group.
void end_helpers_then_process(int sig) {
  for (auto& group : g_helper_groups)
    if (const pid_t g = group.load(); g > 0) ::kill(-g, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered at default once this handler returns
}

// Registers one helper group for as long as the object lives. With two overlapping requests, the
// first raises the count from 0 to 1 and installs the handlers, and the second only makes it 2.
// Whichever ends last brings it back to 0 and restores them, so the order of ending does not
// matter.
class EndsWithTheProcess {
 public:
  explicit EndsWithTheProcess(pid_t group) {
    std::lock_guard lock(g_end_mutex);
    for (auto& slot : g_helper_groups) {
      pid_t none = 0;
      if (slot.compare_exchange_strong(none, group)) {
        slot_ = &slot;
        break;
      }
    }
    if (g_end_users++ > 0) return;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      g_replaced[i] = false;
      struct sigaction now {};
      // Only a signal still at its default is taken over. One that is ignored, as SIGHUP is under
      // nohup, stays ignored, and SA_SIGINFO is tested first because sa_handler is not the member
      // in use then.
      if (::sigaction(kEndSignals[i], nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
          now.sa_handler != SIG_DFL)
        continue;
      struct sigaction sa {};
      sa.sa_handler = end_helpers_then_process;
      sigemptyset(&sa.sa_mask);
      g_replaced[i] = ::sigaction(kEndSignals[i], &sa, &g_previous[i]) == 0;
    }
  }
  // A copy would clear the same slot and lower the user count a second time.
  EndsWithTheProcess(const EndsWithTheProcess&) = delete;
  EndsWithTheProcess& operator=(const EndsWithTheProcess&) = delete;
  // Before the helper is reaped, so that its group id is never signalled
  // once it may name another process.
  void release() {
    // Harmless to call twice, as the wait loop and then the destructor do. Forgetting the slot
    // keeps the second call from clearing an entry that another request has claimed since.
    if (slot_) slot_->store(0);
    slot_ = nullptr;
  }
  ~EndsWithTheProcess() {
    release();
    std::lock_guard lock(g_end_mutex);
    if (--g_end_users > 0) return;
    for (std::size_t i = 0; i < kSignalCount; ++i)
      if (g_replaced[i]) ::sigaction(kEndSignals[i], &g_previous[i], nullptr);
  }

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

// SHA-256 of everything readable from `fd` (from offset 0), 64 KiB at a time.
std::expected<std::string, std::string> hash_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("digest unavailable");
  std::vector<char> buf(65536);
  off_t off = 0;
  for (;;) {
    // pread carries its own offset, so the hash covers the file from its start wherever the
    // descriptor's shared position stands.
    const ssize_t n = retry_eintr([&] { return ::pread(fd, buf.data(), buf.size(), off); });
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return nonce_hex(md, len);
}

// The integrity check; on success the open descriptor of the verified file.
std::expected<Fd, std::string> open_verified(const fs::path& path) {
  const std::string p = path.string();
  struct stat lst {};
  // lstat looks at the link itself, where stat would follow it. A link put in place after this
  // check is caught by O_NOFOLLOW at the open, which then fails with ELOOP.
  if (::lstat(path.c_str(), &lst) != 0)
    return std::unexpected("cannot stat approval helper " + p + ": " + errno_text(errno));
  if (S_ISLNK(lst.st_mode))
    return std::unexpected("approval helper " + p +
                           " is a symlink — refusing (integrity requires the real file, a link would break the "
                           "open-verify-spawn identity)");
  if (!path.has_filename()) return std::unexpected("approval helper path " + p + " has no file name");
  const std::string name = common::utf8_lossy(path.filename().string());
  // Both sidecars sit beside the helper and append to its full name: /opt/q/helper goes with
  // /opt/q/helper.integrity.json and /opt/q/helper.integrity.json.sig.
  const fs::path manifest_path = path.parent_path() / (path.filename().string() + ".integrity.json");
  const fs::path sig_path = path.parent_path() / (path.filename().string() + ".integrity.json.sig");

  // The helper is opened before anything is checked, so every check below
  // concerns this one file, whatever happens to the path meanwhile.
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.fd < 0) {
    if (errno == ELOOP)
      return std::unexpected("approval helper " + p +
                             " is a symlink — refusing (integrity requires the real file, a link would break the "
                             "open-verify-spawn identity)");
    return std::unexpected("cannot stat approval helper " + p + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected("cannot stat approval helper " + p + ": " + errno_text(errno));
  // Judged on the open descriptor, and one execute bit of owner, group or others is enough.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return std::unexpected("approval helper at " + p + " is not an executable file");

  // Read once into memory, so the bytes whose signature is checked are the same bytes parsed
  // afterwards.
  auto manifest = common::read_whole_file(manifest_path);
  if (!manifest)
    return std::unexpected("approval helper integrity manifest missing at " + manifest_path.string() + ": " +
                           manifest.error().text() + " — refusing to spawn an unverified helper");
  auto sig = common::read_whole_file(sig_path);
  if (!sig || sig->empty())
    return std::unexpected("approval helper integrity signature missing or empty at " + sig_path.string() +
                           " — refusing to spawn an unverified helper");
  // The signature comes before parsing: nothing in the manifest is interpreted until a trusted key
  // vouches for it.
  auto verified = artifact_key::verify_sidecar(artifact_key::trusted_artifact_keys(), *manifest, *sig);
  if (!verified)
    return std::unexpected("approval helper integrity manifest at " + manifest_path.string() +
                           " does not verify against any trusted artifact key: " + verified.error().text() +
                           " — refusing to spawn");
  auto root = common::record::parse_json(*manifest);
  std::string file, sha;
  {
    // Collects the first parse failure. Left empty, it means that both fields were read.
    std::string error;
    if (!root) {
      error = root.error().text();
    } else {
      auto f = Fields::open(*root, {"file", "sha256"}, UnknownKeys::Skip, "struct HelperIntegrityManifest");
      if (!f) {
        error = f.error().text();
      } else {
        auto fv = f->req_string("file");
        // When "file" could not be read, this is only a placeholder holding an empty string. The
        // branch on fv below comes first, so it is never taken for a digest.
        auto sv = fv ? f->req_string("sha256") : std::expected<std::string, common::record::RecordError>{};
        if (!fv) error = fv.error().text();
        else if (!sv) error = sv.error().text();
        else {
          file = std::move(*fv);
          sha = std::move(*sv);
        }
      }
    }
    if (!error.empty())
      return std::unexpected("approval helper integrity manifest at " + manifest_path.string() +
                             " is malformed json: " + error);
  }
  // Ties the manifest to this helper's name, so a validly signed manifest for another program
  // cannot be copied beside it and pass.
  if (file != name)
    return std::unexpected("approval helper integrity manifest at " + manifest_path.string() + " vouches for '" +
                           file + "', not the helper '" + name + "' — refusing to spawn");
  auto digest = hash_fd(fd.fd);
  if (!digest) return std::unexpected("cannot hash approval helper " + p + ": " + digest.error());
  // Only the signed side is normalised: surrounding whitespace and upper-case digits in the
  // manifest are accepted, while the computed digest is compared as it is.
  const std::string_view signed_sha = common::trim_unicode_ws(sha);
  if (signed_sha.size() != digest->size() || common::ascii_lower(signed_sha) != *digest)
    return std::unexpected("approval helper " + p + " failed integrity: signed sha256 " + sha + ", computed " +
                           *digest + " — refusing to spawn a tampered/unexpected helper");
  return fd;
}

// Adds the checks on the path itself before the integrity check. stat follows links, so a dangling
// link is reported as missing here, while a link to an executable passes and is refused by
// open_verified.
std::expected<Fd, std::string> open_checked(const fs::path& path) {
  const std::string p = path.string();
  if (p.empty() || p[0] != '/')
    return std::unexpected("approval helper path " + p +
                           " is not absolute — refusing to resolve it via PATH/CWD (the host binary's location "
                           "could not be determined)");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected("approval helper missing at " + p + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return std::unexpected("approval helper at " + p + " is not an executable file");
  return open_verified(path);
}


// What a reader thread keeps: the first `keep` bytes; the rest is drained.
struct Capture {
  std::string kept;
};

// Owns and closes `fd`. It goes on reading past `keep` because a helper blocked on a full pipe
// would never exit. With a keep of 512, reads of 400 and 300 bytes store 400 and then 112. A read
// error ends the loop just as end of file does.
void drain(int fd, std::size_t keep, Capture& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    if (out.kept.size() < keep)
      out.kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), keep - out.kept.size()));
  }
  ::close(fd);
}

// Shared between the request and its three pipe threads. Each thread holds a reference, since on
// cancellation or timeout the request returns while they may still be running. The request reads
// the results only after joining them.
struct Ceremony {
  Capture out, err;
  std::string request;
  int write_errno = 0;
};

}  // namespace

// Looks beside the running executable. If that cannot be determined the result is a bare relative
// name, which open_checked refuses, so no PATH or working-directory search follows.
fs::path biometric_helper_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "quillmere-biometric";
  return exe.parent_path() / "quillmere-biometric";
}

// The verified descriptor is closed on return, so success speaks only for that moment. A request
// verifies again and keeps its descriptor for the exec.
std::expected<void, std::string> verify_helper_integrity(const fs::path& path) {
  auto fd = open_verified(path);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<void, std::string> verify_helper_path(const fs::path& path) {
  auto fd = open_checked(path);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<void, std::string> HelperProvider::preflight() const { return verify_helper_path(helper_); }

ProviderResult HelperProvider::request(const payload::RenderPayload& payload, std::string_view canonical,
                                       Deadline deadline) const {
  return request_cancellable(payload, canonical, deadline, nullptr);
}

ProviderResult HelperProvider::request_cancellable(const payload::RenderPayload&, std::string_view canonical,
                                                   Deadline deadline, const CancelFlag& cancel) const {
  // Stays open across the fork: the child executes this descriptor, not the path, so replacing the
  // file after the check does not change what runs.
  auto exe = open_checked(helper_);
  if (!exe) return std::unexpected(ProviderError::unavailable(exe.error()));

  int in[2], out[2], err[2], report[2];
  // Close-on-exec keeps the pipe ends out of other programs the host starts; a stray write end
  // would hold back end of file. dup2 clears the flag on the child's descriptors 0 to 2. Wrapping
  // each pair at once lets a later failure close the earlier ones.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(ProviderError::failed("spawning approval helper: " + errno_text(errno)));
  Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(ProviderError::failed("spawning approval helper: " + errno_text(errno)));
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(ProviderError::failed("spawning approval helper: " + errno_text(errno)));
  Fd err_r(err[0]), err_w(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(ProviderError::failed("spawning approval helper: " + errno_text(errno)));
  Fd rep_r(report[0]), rep_w(report[1]);

  // Prepared before the fork, because the child may not allocate memory.
  const std::string argv0 = helper_.string();
  char arg1[] = "--confirm";
  char* argv[] = {const_cast<char*>(argv0.c_str()), arg1, nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ProviderError::failed("spawning approval helper: " + errno_text(errno)));
  if (pid == 0) {
    // Child: only async-signal-safe calls until the exec.
    ::setpgid(0, 0);
    ::dup2(in_r.fd, 0);
    ::dup2(out_w.fd, 1);
    ::dup2(err_w.fd, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::fexecve(exe->fd, argv, environ);
    // Reached only when the exec failed. The error number travels to the parent through the report
    // pipe.
    const int e = errno;
    (void)!::write(rep_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so the group exists before any kill
  // The parent drops its copies of the child's ends. Holding out_w or err_w would keep the readers
  // from seeing end of file, and holding rep_w would block the read below forever.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  exe->reset();
  int exec_errno = 0;
  // A successful exec closes the report pipe, so the read returns 0 bytes. A full int means that
  // the exec failed, and the child is then reaped here.
  if (retry_eintr([&] { return ::read(rep_r.fd, &exec_errno, sizeof exec_errno); }) == sizeof exec_errno) {
    int status;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    return std::unexpected(ProviderError::failed("spawning approval helper: " + errno_text(exec_errno)));
  }

  auto state = std::make_shared<Ceremony>();
  // Copied because the view belongs to the caller, and a detached writer can outlive this call.
  state->request.assign(canonical);
  // Writing on its own thread avoids a deadlock when the request exceeds the pipe's capacity while
  // the helper is itself blocked on output. A write may be partial, hence the loop; closing the
  // descriptor gives the helper its end of input.
  std::thread writer([state, fd = in_w.release()] {
    std::size_t done = 0;
    while (done < state->request.size()) {
      const ssize_t n = ::write(fd, state->request.data() + done, state->request.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        state->write_errno = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // One byte beyond the cap, so that output that is too long can still be told from output of
  // exactly the cap's length.
  std::thread out_reader([state, fd = out_r.release()] { drain(fd, kVerdictFrameCap + 1, state->out); });
  std::thread err_reader([state, fd = err_r.release()] { drain(fd, 512, state->err); });

  EndsWithTheProcess ends_with_us(pid);
  int status = 0;
  for (;;) {
    // Seen ended without reaping it, so the group is released first.
    siginfo_t info{};
    // With WNOHANG, a helper still running also gives 0 but leaves si_pid at the zero set above,
    // so both values must be tested.
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      ends_with_us.release();
      retry_eintr([&] { return ::waitpid(pid, &status, 0); });
      break;
    }
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      ::kill(-pid, SIGKILL);
      ends_with_us.release();
      retry_eintr([&] { return ::waitpid(pid, &status, 0); });
      // Detached, not joined: a join could wait on a process that still holds a pipe, and
      // destroying a joinable std::thread terminates the host.
      writer.detach();
      out_reader.detach();
      err_reader.detach();
      return std::unexpected(ProviderError::failed("waiting for approval helper: " + errno_text(e)));
    }
    // The deadline, or the call's cancellation, ends the helper's group: its
    // prompt would otherwise stay open for a call that is gone.
    const bool cancelled = cancel && cancel->load();
    // If both hold at once, cancellation is the reason reported. An exit seen earlier in the same
    // pass wins over either.
    if (cancelled || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ends_with_us.release();
      retry_eintr([&] { return ::waitpid(pid, &status, 0); });
      writer.detach();
      out_reader.detach();
      err_reader.detach();
      if (cancelled) return std::unexpected(ProviderError::failed(std::string(kCancelledBeforeAnswer)));
      return std::unexpected(ProviderError::expired());
    }
    // The polling interval: an exit, cancellation or deadline is noticed about 15 ms late at
    // worst, plus scheduling delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // Joining makes the captured output and write_errno complete before they are read below.
  out_reader.join();
  err_reader.join();
  writer.join();
  // The exit status is judged first, so output from a helper that failed is never read as a
  // verdict, and its own stderr explains the failure ahead of any write error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(ProviderError::failed(
        "approval helper exited with " + wait_status_text(status) + ": " +
        std::string(common::trim_unicode_ws(common::utf8_lossy(state->err.kept)))));
  // Even after exit status 0, an answer is refused if the request was not fully delivered.
  if (state->write_errno != 0)
    return std::unexpected(
        ProviderError::failed("writing request to approval helper: " + errno_text(state->write_errno)));
  auto frame = verdict_frame_from_file(state->out.kept);
  if (!frame) return std::unexpected(ProviderError::framing(frame.error()));
  return std::move(*frame);
}

// Exit code 3 gives "exit status: 3", and death by signal 9 gives "signal: 9 (SIGKILL)".
// sigabbrev_np returns the name without its SIG prefix, or null for an unknown number, in which
// case the parentheses are left out.
std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
  }
  return "status " + std::to_string(status);
}

}  // namespace quillmere::host::approval
