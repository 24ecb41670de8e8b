#include "host/plugins/loader/loader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/redact.hpp"
#include "host/plugins/loader/loader_drain.hpp"
#include "host/plugins/loader/loader_io.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/mcp/server.hpp"

namespace quillmere::host::plugins::loader {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// ---- environment -------------------------------------------------------------------------

Env child_env(const fs::path& config_dir, bool replica_off, std::string_view profile_id) {
  Env env;
  env.emplace_back("QUILLMERE_CONFIG_DIR", (config_dir / "profile-data" / std::string(profile_id)).string());
  if (replica_off) env.emplace_back("QUILLMERE_REPLICA_DISABLED", "1");
  return env;
}

Env with_data_mode_env(const fs::path& config_dir, bool replica_off, std::string_view profile_id, bool demo) {
  Env env = child_env(config_dir, replica_off, profile_id);
  if (demo) env.emplace_back("QUILLMERE_DATA_MODE", "demo");
  return env;
}

bool demo_env(const Env& env) {
  return std::any_of(env.begin(), env.end(),
                     [](const auto& kv) { return kv.first == "QUILLMERE_DATA_MODE" && kv.second == "demo"; });
}

// ---- processes ----------------------------------------------------------------------------

namespace {

void kill_and_reap(int pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);  // the plugin's whole process group; a failure is ignored
  ::kill(pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    // Not gone yet (a process in uninterruptible sleep): reap it off this thread.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap(pid_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(pid_); }

void ChildProcess::stop() { kill_and_reap(std::exchange(pid_, -1)); }

PluginHandle::PluginHandle() = default;

PluginHandle::~PluginHandle() {
  end();
  io.reset();
}

void PluginHandle::end() {
  // The pipes close first, then the process group dies with the child. Its
  // standard error may still be held by a descendant that left the group:
  // from the kill on, that pipe is read for a short while only. The linger
  // is armed here, on the thread that closes the other pipes, never from the
  // thread that may reap the child later: that one can outlive the event loop
  // the pipe belongs to.
  if (io) io->close();
  child.stop();
  release_stderr(stderr_pipe);
}

namespace {

// The secret values of a call context: every secret value, the strings
// inside those that are JSON lists or objects, and the secret-named members
// inside plain ones (a list setting's `consoles[].token`).
std::vector<std::string> ctx_secret_values(const plugins::loader::wire::CallCtx& ctx,
                                           const common::record::Node* config_schema) {
  namespace pc = plugins::config::plugin_config;
  std::vector<std::string> out;
  out.reserve(ctx.secrets.size());
  for (const auto& [k, v] : ctx.secrets) {
    out.push_back(v);
    pc::add_nested_secrets(v, true, out);
  }
  for (const auto& [k, v] : ctx.config)
    if (v.is_string())
      pc::add_nested_secrets(std::string_view(v.get_string().data(), v.get_string().size()), false, out,
                             pc::property_schema(config_schema, k));
  return out;
}

// The manifest's configuration schema as the configuration store reads it.
std::shared_ptr<const common::record::Node> record_schema(const PluginSpec& spec) {
  if (!spec.config_schema || !spec.config_schema->is_object()) return nullptr;
  auto schema = common::record::parse_json(boost::json::serialize(*spec.config_schema));
  if (!schema) return nullptr;
  return std::make_shared<const common::record::Node>(std::move(*schema));
}

}  // namespace

std::vector<std::string> PluginHandle::secret_values() const {
  if (!call_ctx) return {};
  return ctx_secret_values(*call_ctx, config_schema.get());
}

// ---- the table ----------------------------------------------------------------------------

PluginLoader::PluginLoader(Duration timeout) : call_timeout(timeout) {}
PluginLoader::~PluginLoader() = default;

PluginLoader& PluginLoader::with_env(Env e) {
  env = std::move(e);
  return *this;
}

std::expected<void, LoaderError> PluginLoader::insert(const std::string& plugin_id,
                                                      std::shared_ptr<PluginHandle> handle) {
  std::shared_ptr<PluginHandle> previous;
  {
    std::unique_lock lock(mu_);
    if (poisoned_) return std::unexpected(LoaderError::protocol("plugin registry lock poisoned"));
    try {
      auto& slot = table_[plugin_id];
      previous = std::exchange(slot, std::move(handle));
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(LoaderError::protocol("plugin registry lock poisoned"));
    }
  }
  // `previous` (the replaced entry) is released outside the lock.
  return {};
}

std::shared_ptr<PluginHandle> PluginLoader::lookup(std::string_view plugin_id) const {
  std::shared_lock lock(mu_);
  if (poisoned_) return nullptr;
  auto it = table_.find(std::string(plugin_id));
  return it == table_.end() ? nullptr : it->second;
}

std::vector<std::string> PluginLoader::get_entry(std::string_view plugin_id) const {
  auto h = lookup(plugin_id);
  return h ? h->secret_values() : std::vector<std::string>{};
}

void PluginLoader::remove_entry(std::string_view plugin_id) {
  std::shared_ptr<PluginHandle> removed;
  {
    std::unique_lock lock(mu_);
    auto it = table_.find(std::string(plugin_id));
    if (it == table_.end()) return;
    removed = std::move(it->second);
    table_.erase(it);
  }
}

void PluginLoader::end_all() {
  std::unordered_map<std::string, std::shared_ptr<PluginHandle>> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(table_);
  }
  // Outside the lock: an exchange that fails at the close may look at the table.
  for (auto& [id, handle] : taken) handle->end();
}

std::vector<std::pair<std::string, std::string>> PluginLoader::list_entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::shared_lock lock(mu_);
    if (poisoned_) return out;
    out.reserve(table_.size());
    for (const auto& [id, h] : table_) out.emplace_back(id, h->version);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool PluginLoader::contains(std::string_view plugin_id) const {
  std::shared_lock lock(mu_);
  return !poisoned_ && table_.count(std::string(plugin_id)) != 0;
}

void PluginLoader::poison() {
  std::unique_lock lock(mu_);
  poisoned_ = true;
}

// ---- manifest checks ---------------------------------------------------------------------

std::set<std::string> plain_property_names(const PluginSpec& spec) {
  // One rule for the spawn and the configuration store: the store's.
  const auto schema = record_schema(spec);
  if (!schema) return {};
  return plugins::config::plugin_config::plain_property_names(schema.get());
}

std::expected<void, LoaderError> check_describe(const PluginSpec& spec, const plugins::loader::wire::DescribeResponse& reply) {
  auto fail = [](std::string text) { return std::unexpected(LoaderError::describe_mismatch(std::move(text))); };
  if (reply.id != spec.id) return fail("id " + reply.id + " != manifest " + spec.id);
  if (reply.version != spec.version) return fail("version " + reply.version + " != manifest " + spec.version);
  if (reply.abi_version != spec.abi_version)
    return fail("abi " + std::to_string(reply.abi_version) + " != manifest " + std::to_string(spec.abi_version));
  std::set<std::string> seen;
  for (const auto& t : spec.tools)
    if (!seen.insert(t.name).second) return fail("manifest declares duplicate tool '" + t.name + "'");
  std::set<std::string> described;
  for (const auto& t : reply.tools)
    if (!described.insert(t.name).second) return fail("plugin describes duplicate tool '" + t.name + "'");
  std::set<std::string> routable;
  for (const auto& t : spec.tools)
    if (t.risk_class != "FORBIDDEN") routable.insert(t.name);
  for (const auto& name : described)
    if (!routable.count(name)) return fail("described tool '" + name + "' is not a routable manifest tool");
  for (const auto& name : routable)
    if (!described.count(name)) return fail("manifest tool '" + name + "' is not described by the plugin");
  return {};
}

// ---- starting the child --------------------------------------------------------------------

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
};

// A close-on-exec pipe whose ends are above the standard descriptors.
std::expected<std::pair<Fd, Fd>, common::IoError> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(common::last_io_error());
  Fd r(p[0]), w(p[1]);
  for (Fd* f : {&r, &w}) {
    if (f->fd <= 2) {
      int moved = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return std::unexpected(common::last_io_error());
      *f = Fd(moved);
    }
  }
  return std::pair{std::move(r), std::move(w)};
}

struct Started {
  ChildProcess child;
  Fd in, out, err;
};

// What the child does between its creation and the exec, prepared before
// the creation: the child shares the host's memory until it execs, so it
// allocates nothing and calls only async-signal-safe functions.
struct ChildSetup {
  int in = -1, out = -1, err = -1, exe = -1;  // become descriptors 0, 1, 2 and 3
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t parent = -1;  // this process: the child's parent unless it is already gone
  int failed = 0;     // errno of the step that failed, written by the child
};

[[noreturn]] void child_fail(ChildSetup& s, int error) {
  s.failed = error;
  ::_exit(127);
}

int child_main(void* arg) {
  ChildSetup& s = *static_cast<ChildSetup*>(arg);
  // The host's signal handlers must not run here, in memory the host is
  // using; SIGPIPE goes back to its default action (the host ignores it).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa{};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || (sa.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_fail(s, errno);
  // The plugin dies with the host however the host ends. A host that ended
  // before the signal was armed would never send it: the child then stops
  // here rather than run as an orphan.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(s, errno);
  if (::getppid() != s.parent) child_fail(s, ESRCH);
  // Nothing of the host leaks into the plugin but the executable itself.
  if (::dup2(s.in, 0) < 0 || ::dup2(s.out, 1) < 0 || ::dup2(s.err, 2) < 0 || ::dup2(s.exe, 3) < 0)
    child_fail(s, errno);
  ::closefrom(4);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve("/proc/self/fd/3", s.argv, s.envp);
  child_fail(s, errno);
}

// Starts the opened executable `exe_fd` (kept open across the exec as
// descriptor 3, so an interpreter can read a `#!` script through it) as the
// leader of a new process group, with exactly `envp` and three new pipes.
// The child shares the host's memory until it execs, as posix_spawn's does,
// rather than copying the host's page tables the way fork does: a fork of a
// large serving process costs tens of milliseconds, so a fleet's spawns would
// queue behind one another. Unlike posix_spawn, the child arms its
// parent-death signal before the exec. That signal follows the thread that
// created the child, not the process, so starts run on the spawn pool, whose
// threads live as long as the process. A failed exec comes back as its errno.
std::expected<Started, common::IoError> start_child(int exe_fd, const std::string& program, const Env& env) {
  std::vector<std::string> env_strings;
  if (const char* root = std::getenv("SystemRoot")) env_strings.push_back(std::string("SystemRoot=") + root);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  // Descriptor 3 of the child is the executable; a duplicate above it keeps
  // the descriptor-3 move a real dup2, which clears close-on-exec.
  Fd exe(::fcntl(exe_fd, F_DUPFD_CLOEXEC, 4));
  if (exe.fd < 0) return std::unexpected(common::last_io_error());

  constexpr std::size_t kStack = 128 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(common::last_io_error());
  ChildSetup setup;
  setup.in = in->first.fd;
  setup.out = out->second.fd;
  setup.err = err->second.fd;
  setup.exe = exe.fd;
  setup.argv = argv;
  setup.envp = envp.data();
  setup.parent = ::getpid();
  // Every signal stays blocked from the creation until the child has put
  // the host's handlers away; this thread gets its mask back at once.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return std::unexpected(common::IoError::from_errno(clone_errno));
  // The creation returns once the child has exec'd or given up.
  ChildProcess child(pid);
  if (setup.failed != 0) return std::unexpected(common::IoError::from_errno(setup.failed));
  in->first.reset();
  out->second.reset();
  err->second.reset();
  return Started{std::move(child), std::move(in->second), std::move(out->first), std::move(err->first)};
}

}  // namespace

// The standard-error drain: one read at a time until the pipe ends (or is
// closed once the linger after the child's kill is over). `mu` guards
// every use of the pipe and the timer, since the release may come from any
// thread; the drain's line state is the reads' own (one at a time).
struct StderrPipe : std::enable_shared_from_this<StderrPipe> {
  StderrPipe(const asio::any_io_executor& ex, int fd, std::string plugin_id, const std::vector<std::string>& secrets)
      : pipe(ex, fd), linger(ex), drain(std::move(plugin_id), secrets) {}

  std::mutex mu;
  asio::readable_pipe pipe;
  asio::steady_timer linger;
  bool ended = false;     // the reads are over
  bool released = false;  // the child is killed and the linger armed
  StderrDrain drain;
  std::array<char, 4096> buf{};

  void read_more() {
    std::lock_guard lock(mu);
    pipe.async_read_some(asio::buffer(buf), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                        std::size_t n) {
      if (n > 0) self->drain.feed(std::string_view(self->buf.data(), n));
      if (ec) {
        self->end();
      } else {
        self->read_more();
      }
    });
  }

  void end() {
    drain.finish();
    std::lock_guard lock(mu);
    ended = true;
    linger.cancel();  // an armed linger no longer keeps the event loop
  }

  void release(Duration after) {
    std::lock_guard lock(mu);
    if (ended || released) return;
    released = true;
    linger.expires_after(after);
    linger.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(self->mu);
      boost::system::error_code ignored;
      self->pipe.close(ignored);  // the read in progress ends
    });
  }
};

std::weak_ptr<StderrPipe> stderr_sink(const asio::any_io_executor& ex, std::string plugin_id, int fd,
                                      std::vector<std::string> secrets) {
  auto drain = std::make_shared<StderrPipe>(ex, fd, std::move(plugin_id), secrets);
  std::vector<std::string>().swap(secrets);
  drain->read_more();
  return drain;
}

void release_stderr(const std::weak_ptr<StderrPipe>& pipe, Duration linger) {
  if (auto drain = pipe.lock()) drain->release(linger);
}

// ---- the spawn -----------------------------------------------------------------------------

namespace {

// Splits the stored dictionary into plain configuration and secrets.
// The stored dictionary is wiped.
std::optional<plugins::loader::wire::CallCtx> split_config(std::map<std::string, std::string>& stored, const std::set<std::string>& plain) {
  plugins::loader::wire::CallCtx ctx;
  for (auto& [k, v] : stored) {
    if (plain.count(k)) {
      ctx.config.emplace(k, boost::json::value(boost::json::string(v)));
    } else {
      ctx.secrets.emplace(k, v);
    }
  }
  plugins::config::plugin_config::wipe(stored);
  if (ctx.config.empty() && ctx.secrets.empty()) return std::nullopt;
  return ctx;
}

}  // namespace

namespace {

// Runs `work` on `pool` and resumes the awaiting coroutine on its executor
// with the answer: the digest of an executable and the start of a child
// block for milliseconds, and a fleet's spawns must not queue behind one
// another on the event loop. The pools are not the approval gate's, whose
// threads may wait minutes on a person.
template <typename F>
awaitable<std::invoke_result_t<F>> off_loop_on(asio::thread_pool& pool, F work) {
  using T = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<mcp::mcp_session::Wakeup>(ex);
  auto answer = std::make_shared<std::optional<T>>();
  asio::post(pool, [work = std::move(work), done, answer]() mutable {
    answer->emplace(work());
    done->notify();
  });
  co_await done->wait();
  T out = std::move(**answer);
  co_return out;
}

// The same on a small pool of its own.
template <typename F>
awaitable<std::invoke_result_t<F>> off_loop(F work) {
  static asio::thread_pool pool(4);
  co_return co_await off_loop_on(pool, std::move(work));
}

// The threads that start plugin children. A child's parent-death signal
// fires when the thread that created it ends, so this pool is never
// destroyed: its threads end with the process.
asio::thread_pool& spawn_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace

awaitable<std::expected<void, LoaderError>> spawn_verified(PluginLoader& loader, const PluginSpec& spec,
                                                           const fs::path& executable, std::string_view host_version,
                                                           ConfigSource* config) {
  using R = std::expected<void, LoaderError>;
  (void)host_version;
  const std::string shown = executable.string();

  // 4. A regular file, links followed.
  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    co_return R(std::unexpected(LoaderError::executable_not_found(shown)));
  // 5. Not itself a symbolic link.
  if (::lstat(executable.c_str(), &st) != 0)
    co_return R(std::unexpected(LoaderError::io(common::last_io_error())));
  if (S_ISLNK(st.st_mode)) co_return R(std::unexpected(LoaderError::executable_symlink(shown)));
  // 6. The canonical path, opened once: this descriptor is hashed and started.
  std::error_code ec;
  const fs::path canonical = fs::canonical(executable, ec);
  if (ec) co_return R(std::unexpected(LoaderError::io(common::IoError::from_code(ec))));
  Fd exe(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (exe.fd < 0) co_return R(std::unexpected(LoaderError::io(common::last_io_error())));
  if (::fstat(exe.fd, &st) != 0) co_return R(std::unexpected(LoaderError::io(common::last_io_error())));
  if (!S_ISREG(st.st_mode)) co_return R(std::unexpected(LoaderError::executable_not_found(shown)));
  // 7. The digest of what will run.
  // Read through the open descriptor, so what is hashed is what will run.
  auto hash = [path = "/proc/self/fd/" + std::to_string(exe.fd)] { return sha256_file_hex(path); };
  auto digest = co_await off_loop(std::move(hash));
  if (!digest) co_return R(std::unexpected(LoaderError::io(digest.error())));
  {
    std::string_view declared = spec.artifact_sha256;
    while (!declared.empty() && std::isspace(static_cast<unsigned char>(declared.front()))) declared.remove_prefix(1);
    while (!declared.empty() && std::isspace(static_cast<unsigned char>(declared.back()))) declared.remove_suffix(1);
    const bool same = declared.size() == digest->size() &&
                      std::equal(declared.begin(), declared.end(), digest->begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
    if (!same) co_return R(std::unexpected(LoaderError::hash_mismatch(spec.artifact_sha256, *digest)));
  }

  // 8. Configuration.
  const auto schema = record_schema(spec);
  const auto plain = schema ? plugins::config::plugin_config::plain_property_names(schema.get()) : std::set<std::string>{};
  const bool withheld = std::any_of(spec.tools.begin(), spec.tools.end(), [](const SpawnTool& t) {
    return t.risk_class == "INTENSE" && !t.effect_plan_required;
  });
  std::optional<plugins::loader::wire::CallCtx> ctx;
  // Every plugin may receive its stored configuration: without a schema no
  // property is plain, so every stored key travels as a secret. A read that
  // fails (keychain locked or unreachable, vault unreadable) starts the
  // plugin without a call context; the source has already warned about it.
  // A plugin started in the demo data mode gets none either: a demonstration
  // never hands a plugin the profile's real credentials, whichever path
  // started it, and a plugin that cannot serve without them fails with its
  // own error.
  if (!withheld && config && !demo_env(loader.env)) {
    auto stored = plugins::config::plugin_config::take_with_quoting_fallback(*config, spec.id);
    if (stored && *stored) ctx = split_config(**stored, plain);
  }
  std::vector<std::string> secrets;
  if (ctx) secrets = ctx_secret_values(*ctx, schema.get());
  auto redacted = [&secrets](LoaderError e) { return redact_error(std::move(e), secrets); };

  // 9. Start.
  auto start = [fd = exe.fd, program = canonical.string(), env = loader.env] { return start_child(fd, program, env); };
  auto started = co_await off_loop_on(spawn_pool(), std::move(start));
  if (!started) co_return R(std::unexpected(LoaderError::spawn(started.error())));
  exe.reset();

  // 10. Streams.
  auto ex = co_await asio::this_coro::executor;
  auto handle = std::make_shared<PluginHandle>();
  handle->pid = static_cast<std::uint32_t>(started->child.pid());
  handle->child = std::move(started->child);
  if (started->in.fd < 0) co_return R(std::unexpected(LoaderError::protocol("child stdin unavailable")));
  if (started->out.fd < 0) co_return R(std::unexpected(LoaderError::protocol("child stdout unavailable")));
  for (int fd : {started->in.fd, started->out.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  handle->io = std::make_shared<IoPair>(asio::writable_pipe(ex, started->in.release()),
                                        asio::readable_pipe(ex, started->out.release()));
  if (started->err.fd >= 0) handle->stderr_pipe = stderr_sink(ex, spec.id, started->err.release(), secrets);

  // 11. Hello.
  plugins::loader::wire::HelloRequest hello;
  hello.abi_version = kHostAbiVersion;
  for (auto f : kHostFeatures) hello.host_features.emplace_back(f);
  const plugins::loader::wire::PluginRequest hello_req(std::move(hello));
  auto hello_reply = co_await round_trip(loader.handshake_timeout, *handle->io, hello_req);
  if (!hello_reply) co_return R(std::unexpected(redacted(hello_reply.error())));
  auto* h = std::get_if<plugins::loader::wire::HelloResponse>(&*hello_reply);
  if (!h)
    co_return R(std::unexpected(
        redacted(LoaderError::protocol("expected hello response, got " + plugins::loader::wire::diagnostic(*hello_reply)))));
  if (h->abi_version != kHostAbiVersion)
    co_return R(std::unexpected(LoaderError::abi_mismatch(h->abi_version, kHostAbiVersion)));

  // 12. Capabilities of plan-mandatory tools.
  const bool plan_mandatory = std::any_of(spec.tools.begin(), spec.tools.end(),
                                          [](const SpawnTool& t) { return t.effect_plan_required; });
  if (plan_mandatory) {
    for (std::string_view need : {"describe_effect", "effect_plan_enforce"}) {
      if (std::find(h->plugin_features.begin(), h->plugin_features.end(), need) == h->plugin_features.end())
        co_return R(std::unexpected(LoaderError::missing_capability(std::string(need))));
    }
  }

  // 13. Describe.
  const plugins::loader::wire::PluginRequest describe_req(plugins::loader::wire::DescribeRequest{});
  auto described = co_await round_trip(loader.handshake_timeout, *handle->io, describe_req);
  if (!described) co_return R(std::unexpected(redacted(described.error())));
  auto* d = std::get_if<plugins::loader::wire::DescribeResponse>(&*described);
  if (!d)
    co_return R(std::unexpected(
        redacted(LoaderError::protocol("expected describe response, got " + plugins::loader::wire::diagnostic(*described)))));
  if (auto ok = check_describe(spec, *d); !ok) co_return R(std::unexpected(redacted(ok.error())));

  // 14. Keep.
  handle->call_ctx = std::move(ctx);
  handle->config_schema = schema;
  handle->version = spec.version;
  handle->plugin_features = std::move(h->plugin_features);
  handle->call_timeout = loader.call_timeout;
  if (auto in = loader.insert(spec.id, std::move(handle)); !in) co_return R(std::unexpected(in.error()));
  co_return R{};
}

// ---- the spawn from the store ------------------------------------------------------------------

PluginSpec spec_of(const plugins::store::Manifest& m) {
  PluginSpec spec;
  spec.id = m.id;
  spec.version = m.version;
  spec.abi_version = m.abi_version;
  spec.min_host_version = m.min_host_version;
  spec.artifact_sha256 = m.artifact.sha256;
  for (const auto& t : m.tools)
    spec.tools.push_back({t.name, std::string(plugins::store::risk_class_name(t.risk_class)), t.effect_plan_required});
  spec.config_schema = m.config_schema;
  return spec;
}

awaitable<std::expected<plugins::store::Manifest, LoaderError>> spawn_plugin(PluginLoader& loader, const fs::path& version_dir,
                                                                    const fs::path& executable,
                                                                    std::string_view host_version, ConfigSource* config,
                                                                    const artifact_key::TrustedArtifactKeys& keys) {
  using R = std::expected<plugins::store::Manifest, LoaderError>;
  // 1. The signed manifest.
  auto manifest = plugins::store::verify_signed_manifest(version_dir, keys);
  if (!manifest) co_return R(std::unexpected(LoaderError::manifest_load(manifest.error().text())));
  // 2. ABI.
  if (manifest->abi_version != kHostAbiVersion)
    co_return R(std::unexpected(LoaderError::abi_mismatch(manifest->abi_version, kHostAbiVersion)));
  // 3. Host version.
  const auto required = plugins::store::parse_version_triple(manifest->min_host_version);
  if (!required) co_return R(std::unexpected(LoaderError::unparseable_version(manifest->min_host_version)));
  const auto host = plugins::store::parse_version_triple(host_version);
  if (!host) co_return R(std::unexpected(LoaderError::unparseable_version(std::string(host_version))));
  if (*host < *required) co_return R(std::unexpected(LoaderError::host_too_old(manifest->min_host_version)));
  const PluginSpec spec = spec_of(*manifest);
  auto started = co_await spawn_verified(loader, spec, executable, host_version, config);
  if (!started) co_return R(std::unexpected(std::move(started.error())));
  co_return R(std::move(*manifest));
}

// ---- calls ---------------------------------------------------------------------------------

void CancelSignal::cancel() {
  std::vector<std::function<void()>> run;
  std::vector<std::function<void()>> withdraw;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(waiters_);
    if (!withdrawing_) {
      withdrawing_ = true;
      withdraw.swap(withdraw_waiters_);
    }
  }
  for (auto& fn : run) fn();
  for (auto& fn : withdraw) fn();
}

void CancelSignal::withdraw_waiting() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (withdrawing_) return;
    withdrawing_ = true;
    run.swap(withdraw_waiters_);
  }
  for (auto& fn : run) fn();
}

void CancelSignal::on_withdraw_waiting(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!withdrawing_) {
      withdraw_waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void CancelSignal::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

namespace {
std::atomic<std::uint64_t> g_request_counter{0};
}

std::uint64_t next_request_number() { return g_request_counter.fetch_add(1, std::memory_order_relaxed); }

std::optional<std::int64_t> deadline_after(Duration timeout) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  using namespace std::chrono;
  const auto now_ns = duration_cast<nanoseconds>(since);
  const auto secs = duration_cast<seconds>(now_ns).count() + duration_cast<seconds>(timeout).count();
  const auto nanos = (now_ns % seconds(1)).count() + (timeout % seconds(1)).count();
  const std::int64_t total_secs = secs + nanos / 1'000'000'000;
  const std::int64_t rest = nanos % 1'000'000'000;
  if (total_secs > (INT64_MAX - rest / 1'000'000) / 1000) return std::nullopt;
  return total_secs * 1000 + rest / 1'000'000;
}

namespace {

bool is_call_reply(const plugins::loader::wire::PluginResponse& f, const std::string& call_id) {
  auto* c = std::get_if<plugins::loader::wire::CallResponse>(&f);
  if (!c) return false;
  return std::visit([&](const auto& r) { return r.call_id == call_id; }, *c);
}

}  // namespace

std::optional<InFlightSlot> InFlightSlot::admit(std::shared_ptr<PluginHandle> handle, std::uint64_t cap) {
  std::size_t n = handle->in_flight.load(std::memory_order_acquire);
  while (n < cap) {
    if (handle->in_flight.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel))
      return InFlightSlot(std::move(handle));
  }
  return std::nullopt;
}

// Lowers the in-flight count when the request ends, whatever the outcome.
InFlightSlot::~InFlightSlot() {
  if (handle_) handle_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

awaitable<std::expected<CallResult, LoaderError>> call(PluginLoader& loader, std::string plugin_id, std::string tool,
                                                       boost::json::value args,
                                                       std::optional<boost::json::value> approved_effect,
                                                       std::shared_ptr<mcp::server::ProgressReporter> progress,
                                                       std::shared_ptr<CancelSignal> cancel) {
  using R = std::expected<CallResult, LoaderError>;
  // 1. Lookup; 2. admission.
  auto handle = loader.lookup(plugin_id);
  if (!handle) co_return R(std::unexpected(LoaderError::not_loaded(plugin_id)));
  auto slot = InFlightSlot::admit(handle, loader.in_flight_cap);
  if (!slot) co_return R(std::unexpected(LoaderError::plugin_busy(plugin_id, loader.in_flight_cap)));
  const auto secrets = handle->secret_values();
  auto fail = [&](LoaderError e) { return R(std::unexpected(redact_error(std::move(e), secrets))); };

  // 3. Name; 4. request.
  const std::string call_id = plugin_id + "-" + std::to_string(next_request_number());
  plugins::loader::wire::CallRequest req;
  req.call_id = call_id;
  req.tool = std::move(tool);
  req.args = std::move(args);
  req.deadline = deadline_after(handle->call_timeout);
  req.ctx = handle->call_ctx;
  req.approved_effect = std::move(approved_effect);

  // 5. Waiting for the reply starts before the request is written: other
  // calls of the plugin may be reading its output already. One deadline
  // covers the write and the wait, as the request's `deadline` tells the
  // plugin.
  const auto started = std::chrono::steady_clock::now();
  const auto left = [&] {
    const auto spent = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    return spent < handle->call_timeout ? handle->call_timeout - spent : Duration::zero();
  };
  // A progress message is plugin output the client reads: masked as its
  // errors are. A reporter that forwards nothing stays as it is.
  if (progress && progress->forwards() && !secrets.empty()) {
    auto needles = std::make_shared<const common::SecretMask>(secrets);
    progress = std::make_shared<mcp::server::ProgressReporter>(
        [inner = std::move(progress), needles](double value, std::optional<double> total,
                                               std::optional<std::string> message) {
          if (message) *message = needles->apply(*message);
          inner->report(value, total, std::move(message));
        });
  }
  const auto io = handle->io;
  Waiter waiter(io, call_id, co_await asio::this_coro::executor, progress);
  // 6. The request goes out after the ones queued before it.
  {
    const plugins::loader::wire::PluginRequest call_req(std::move(req));
    if (auto queued = waiter.send(call_req); !queued) {
      loader.remove_entry(plugin_id);
      co_return fail(queued.error());
    }
  }
  // 7. Wait.
  auto reply = co_await waiter.next(left(), cancel.get());
  if (reply) {
    if (is_call_reply(*reply, call_id)) {
      auto& c = std::get<plugins::loader::wire::CallResponse>(*reply);
      if (auto* ok = std::get_if<plugins::loader::wire::CallOk>(&c))
        co_return R(CallResult{std::move(ok->result), std::move(ok->text_render), std::move(ok->executed_effect)});
      auto& e = std::get<plugins::loader::wire::CallErr>(c);
      co_return fail(LoaderError::call_failed(std::move(e.class_), std::move(e.message), std::move(e.detail)));
    }
    loader.remove_entry(plugin_id);
    co_return fail(LoaderError::protocol("response desync: reply did not match call_id " + call_id + ": " +
                                         plugins::loader::wire::diagnostic(*reply)));
  }
  const auto why = reply.error().kind;
  // A failed write of the request ends here too.
  if (why != LoaderError::Kind::Timeout && why != LoaderError::Kind::Cancelled) {
    loader.remove_entry(plugin_id);
    co_return fail(reply.error());
  }
  // A plugin that did not take the whole request by the deadline has stopped
  // reading its input: nothing more is written to it.
  if (why == LoaderError::Kind::Timeout && !waiter.sent()) {
    loader.remove_entry(plugin_id);
    co_return fail(LoaderError::timeout());
  }

  // 9. Abandonment: `$/cancel`, then a short grace for the call's reply.
  const bool by_deadline = why == LoaderError::Kind::Timeout;
  {
    // A cancel that cannot be written leaves the grace without an answer.
    const plugins::loader::wire::PluginRequest cancel_req(plugins::loader::wire::CancelRequest{call_id});
    (void)waiter.send(cancel_req);
  }
  auto grace = co_await waiter.next(loader.cancel_grace, nullptr);
  const bool answered = grace && is_call_reply(*grace, call_id);
  if (!answered) loader.remove_entry(plugin_id);
  if (by_deadline) co_return R(std::unexpected(LoaderError::timeout()));
  if (!answered) co_return R(std::unexpected(LoaderError::cancelled(true)));
  auto& c = std::get<plugins::loader::wire::CallResponse>(*grace);
  if (auto* ok = std::get_if<plugins::loader::wire::CallOk>(&c))
    co_return R(CallResult{std::move(ok->result), std::move(ok->text_render), std::move(ok->executed_effect)});
  auto& e = std::get<plugins::loader::wire::CallErr>(c);
  if (e.class_ == "cancelled") co_return R(std::unexpected(LoaderError::cancelled(false)));
  co_return fail(LoaderError::call_failed(std::move(e.class_), std::move(e.message), std::move(e.detail)));
}

}  // namespace quillmere::host::plugins::loader
