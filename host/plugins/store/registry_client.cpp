/*
 * Picks the registry the host talks to, runs the separate fetch program for a batch of downloads,
 * and turns the served catalog text into typed records. Resolution tries the override, the
 * environment, the settings and the built-in default in that order, and a channel name it cannot
 * recognise ends in a refusal instead of the default. A job goes to the helper over stdin and its
 * results return over stdout, with one deadline covering both pipes and the wait for exit. The
 * catalog readers stop at the first error, so a caller gets a whole catalog or none. A job counter
 * is the one piece of mutable state kept between calls.
 */
#include "host/plugins/store/registry_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include <openssl/crypto.h>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/main.hpp"
#include "host/settings.hpp"

extern char** environ;

namespace quillmere::host::plugins::store::registry_client {

namespace {

using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

constexpr std::string_view kLogTarget = "quillmere_host::registry_client";

// Trimmed, without trailing slashes; nothing when that leaves nothing.
std::optional<std::string> clean_base(std::string_view raw) {
  // Text made only of blanks and slashes counts as not given, so resolve_registry moves on to the
  // next source. Stripping the slashes also matters for channel_of_base, which compares byte for
  // byte.
  std::string_view v = common::trim_unicode_ws(raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Taking both endpoint and name from one table row keeps the base and the channel of a resolution
// in agreement.
RegistryResolution with_channel(RegistryResolution r, Source source, const Channel& c) {
  r.base = std::string(c.endpoint);
  r.channel = std::string(c.name);
  r.source = source;
  return r;
}

// The channel is filled in only when the base equals a known endpoint; any other base leaves it as
// it was. The lookup has to come before the move, which empties `base`.
RegistryResolution from_base(RegistryResolution r, Source source, std::string base) {
  if (const Channel* c = channel_of_base(base)) r.channel = std::string(c->name);
  r.base = std::move(base);
  r.source = source;
  return r;
}

// A channel name from the environment or the settings: its endpoint, or the
// refusal of the name.
RegistryResolution from_channel_name(RegistryResolution r, Source source, std::string_view raw) {
  // Two steps can refuse a name: parse_channel does not know the spelling, or kChannels has no row
  // for the canonical name. On refusal the base is left as it came in, so a caller must look at
  // `source` before using it. The trimmed original text is kept for the message, not the canonical
  // form.
  const auto canonical = parse_channel(raw);
  const Channel* c = canonical ? find_channel(*canonical) : nullptr;
  if (!c) {
    r.refused_value = std::string(common::trim_unicode_ws(raw));
    r.source = Source::refused;
    return r;
  }
  return with_channel(std::move(r), source, *c);
}

}  // namespace

// Folds aliases, letter case and surrounding blanks into one canonical name: " Stage " becomes
// "staging" and "LOCAL" becomes "dev". A name returned here must also have a row in kChannels,
// otherwise from_channel_name refuses it.
std::optional<std::string> parse_channel(std::string_view text) {
  const std::string v = common::ascii_lower(common::trim_unicode_ws(text));
  if (v == "prod" || v == "stable" || v == "production") return "prod";
  if (v == "staging" || v == "stage" || v == "test" || v == "testing") return "staging";
  if (v == "dev" || v == "local" || v == "development") return "dev";
  return std::nullopt;
}

std::string channel_names() {
  std::string out;
  for (const auto& c : kChannels) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

const Channel* find_channel(std::string_view name) {
  for (const auto& c : kChannels)
    if (c.name == name) return &c;
  return nullptr;
}

const Channel* channel_of_base(std::string_view base) {
  for (const auto& c : kChannels)
    if (c.endpoint == base) return &c;
  return nullptr;
}

std::string_view source_name(Source s) {
  // With no default label, a compiler that checks enum switches can point out a newly added
  // source; the return after the switch covers values outside the enum.
  switch (s) {
    case Source::flag: return "flag";
    case Source::env_base: return "env_base";
    case Source::env_channel: return "env_channel";
    case Source::setting: return "setting";
    case Source::build_default: return "build_default";
    case Source::refused: return "refused";
  }
  return "build_default";
}

std::string refused_channel_message(std::string_view value) {
  return fmt::format(
      "REFUSED: '{}' is not a registry channel this build knows ({}). Nothing is resolved, on purpose: falling "
      "through to prod would hide the mistake.",
      value, channel_names());
}

RegistryResolution resolve_registry(const std::filesystem::path& config_dir,
                                    const std::optional<std::string>& override_base) {
  // The first usable source wins. A blank override or variable counts as absent, while a non-blank
  // channel name that is unknown returns a refusal at once and later sources are not consulted.
  RegistryResolution r;
  if (override_base)
    if (auto base = clean_base(*override_base)) return from_base(std::move(r), Source::flag, std::move(*base));
  if (auto env = env_text("QUILLMERE_REGISTRY_BASE")) {
    if (auto base = clean_base(*env)) {
      if (base->starts_with("http://") || base->starts_with("https://"))
        return from_base(std::move(r), Source::env_base, std::move(*base));
      // Unlike an unknown channel name, a base with another scheme is not a refusal: it is logged,
      // and the search goes on with the channel variable.
      common::log::warn(kLogTarget, "QUILLMERE_REGISTRY_BASE is not an http:// or https:// URL; ignored",
                        {{"value", *base}});
    }
  }
  if (auto env = env_text("QUILLMERE_REGISTRY_ENV"); env && !common::trim_unicode_ws(*env).empty())
    return from_channel_name(std::move(r), Source::env_channel, *env);
  auto s = settings::load_settings(config_dir);
  if (!s) {
    // Unreadable settings do not stop the resolution. The error travels in the result next to the
    // default channel, so the caller can report it.
    r.settings_error = s.error().text();
  } else if (s->registry_env && !common::trim_unicode_ws(*s->registry_env).empty()) {
    return from_channel_name(std::move(r), Source::setting, *s->registry_env);
  }
  // The first row of kChannels is the build default, so reordering that table changes where an
  // unconfigured host connects.
  return with_channel(std::move(r), Source::build_default, kChannels[0]);
}

// ---- errors ---------------------------------------------------------------------------

std::string RegistryError::text() const {
  switch (kind) {
    case Kind::HelperUnavailable: return "fetch helper unavailable: " + detail;
    case Kind::HelperFailed: return "fetch helper failed: " + detail;
    case Kind::HelperOutputInvalid: return "fetch helper output invalid: " + detail;
    case Kind::OpFailed: return fmt::format("fetch op '{}' failed: {}", label, detail);
    case Kind::Io: return "local I/O error: " + detail;
    case Kind::ManifestUntrusted: return "manifest signature not trusted: " + detail;
    case Kind::ProjectionMismatch: return "catalog projection mismatch: " + detail;
    case Kind::Store: return "install refused: " + detail;
  }
  return detail;
}

// Fixed identifiers for each kind, separate from the readable text. They do not all mirror the
// enumerator: OpFailed gives "fetch_failed" and Store gives "install_refused".
std::string_view RegistryError::class_name() const {
  switch (kind) {
    case Kind::HelperUnavailable: return "helper_unavailable";
    case Kind::HelperFailed: return "helper_failed";
    case Kind::HelperOutputInvalid: return "helper_output_invalid";
    case Kind::OpFailed: return "fetch_failed";
    case Kind::Io: return "io_error";
    case Kind::ManifestUntrusted: return "manifest_untrusted";
    case Kind::ProjectionMismatch: return "projection_mismatch";
    case Kind::Store: return "install_refused";
  }
  return "io_error";
}

// ---- running the helper ------------------------------------------------------------------

std::filesystem::path helper_path() {
  // When the executable's directory is unknown the bare name comes back. run_fetch_job refuses it
  // because it is not absolute, so the helper is never looked up in the working directory.
  const auto dir = main::host_executable_path().parent_path();
  if (dir.empty()) return "quillmere-fetch";
  return dir / "quillmere-fetch";
}

namespace {

using Clock = std::chrono::steady_clock;

RegistryError helper_failed(std::string detail) { return {RegistryError::Kind::HelperFailed, std::move(detail), {}}; }
RegistryError output_invalid(std::string detail) {
  return {RegistryError::Kind::HelperOutputInvalid, std::move(detail), {}};
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Milliseconds left until `deadline` for poll(); at least 0.
int poll_budget(Clock::time_point deadline) {
  // Capped at one second, so a poll can return well before the deadline and callers have to loop
  // and check the clock themselves. With 2500 ms left the result is 1000; with less than 1 ms left
  // the cast truncates to 0 and poll returns immediately.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 ? 1000 : static_cast<int>(left);
}

// Linux keeps at most 15 bytes of a thread name; the full name stays in logs.
void name_this_thread(const std::string& name) {
  // The cut is needed because pthread_setname_np rejects a longer name with ERANGE and leaves the
  // thread's name unchanged.
  const std::string shown = name.size() > 15 ? name.substr(0, 15) : name;
  ::pthread_setname_np(::pthread_self(), shown.c_str());
}

std::atomic<std::uint64_t> g_job_counter{0};

// Owns up to four descriptors, where -1 means not open. Code that closes an end by hand must set
// it to -1, or the destructor closes the number again, and by then another thread may have been
// given it.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
};

// Writes `bytes` to the non-blocking `fd` until done, failed or past the deadline.
std::optional<std::string> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return "write job: " + errno_text(errno);
    // Reached only when the pipe takes no more bytes. A partial write just advances `done`, and
    // the clock is not consulted while the helper keeps reading.
    if (Clock::now() >= deadline) return std::string("write job: the helper did not read its job in time");
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, poll_budget(deadline));
  }
  return std::nullopt;
}

// Reads the non-blocking `fd` to end of file or until the deadline.
std::string read_all(int fd, Clock::time_point deadline) {
  // End of file, a read error and the deadline all return what has arrived so far, with no sign of
  // which it was. Truncated output is noticed later, when read_results counts the lines.
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    if (Clock::now() >= deadline) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, poll_budget(deadline));
  }
  return out;
}

// Demands exactly one result per op, in op order starting at 0. Blank lines are skipped and the
// last line may lack its newline. For two ops, indexes 0 and 1 pass; 1 first, a repeated 0, or a
// single line is refused.
std::expected<std::vector<OpResult>, RegistryError> read_results(std::string_view output, std::size_t ops) {
  if (!common::is_valid_utf8(output)) return std::unexpected(output_invalid("stdout is not utf-8"));
  std::vector<OpResult> results;
  std::size_t from = 0;
  while (from < output.size()) {
    std::size_t nl = output.find('\n', from);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(from, nl - from);
    from = nl + 1;
    if (common::trim_unicode_ws(line).empty()) continue;
    // Tested before parsing, so a surplus line is reported as surplus even when it is also
    // malformed.
    if (results.size() == ops)
      return std::unexpected(output_invalid(fmt::format("result line: more than {} result lines", ops)));
    auto r = parse_op_result(line);
    if (!r) return std::unexpected(output_invalid("result line: " + r.error().text()));
    if (r->op_index != results.size())
      return std::unexpected(output_invalid(
          fmt::format("helper result op_index mismatch: expected {}, got {}", results.size(), r->op_index)));
    results.push_back(std::move(*r));
  }
  if (results.size() != ops)
    return std::unexpected(
        output_invalid(fmt::format("result line: expected {} result lines, got {}", ops, results.size())));
  return results;
}

}  // namespace

// Prepares the staging directory, starts the helper, feeds and drains it on two threads, and waits
// for it on the calling thread. Once the helper has been spawned, each path reaps it and joins
// both threads before returning. Success means that every op has a result line; whether an op
// itself succeeded is for the caller to read from its OpResult.
std::expected<std::vector<OpResult>, RegistryError> run_fetch_job(const std::filesystem::path& helper,
                                                                  const FetchJob& job) {
  const std::string shown = helper.string();
  if (!helper.is_absolute())
    return std::unexpected(
        RegistryError{RegistryError::Kind::HelperUnavailable, fmt::format("'{}' is not an absolute path", shown), {}});
  struct stat st{};
  if (::stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(
        RegistryError{RegistryError::Kind::HelperUnavailable, fmt::format("'{}' does not exist", shown), {}});

  // The staging root exists, private, before the helper writes into it.
  std::error_code ec;
  // The chmod also covers a directory that existed before with wider permissions. It runs only
  // when creation reported no error, so errno is used only for a failed chmod.
  common::create_private_dirs(job.staging_root, ec);
  if (ec || ::chmod(job.staging_root.c_str(), 0700) != 0)
    return std::unexpected(RegistryError{RegistryError::Kind::Io,
                                         fmt::format("staging root {}: {}", job.staging_root,
                                                     ec ? ec.message() : errno_text(errno)),
                                         {}});

  auto document = serialize_job(job);
  if (!document) return std::unexpected(helper_failed("serialize job: " + document.error()));
  // The job may carry a bearer token: wipe every copy before it is released.
  struct Wipe {
    std::string& s;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
    // freed. `wipe` is declared after `document` and so is destroyed first, while the string still
    // owns its buffer; this holds for each return below.
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*document};

  Pipes pipes;
  // O_CLOEXEC keeps the original descriptors out of the helper and of other programs started
  // meanwhile, while the copies made by dup2 on stdin and stdout stay open. If the helper
  // inherited the write end of its own stdin, it would never see end of file there.
  if (::pipe2(pipes.in, O_CLOEXEC) != 0 || ::pipe2(pipes.out, O_CLOEXEC) != 0)
    return std::unexpected(helper_failed("spawn: " + errno_text(errno)));

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipes.in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
  // posix_spawn takes mutable char pointers, hence local strings instead of literals. The job is
  // not among the arguments, since a command line can be read by other processes.
  std::string arg0 = shown, arg1 = "--job", arg2 = "-";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  // The helper ends with this process (it arms its parent-death signal and
  // checks that its parent is still the one named here): a killed install
  // leaves no download running.
  common::fetch_job::HelperEnvironment envp;
  pid_t pid = -1;
  const int spawn_rc = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp.envp());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number and does not promise to set errno, so the return value is
  // what gets translated.
  if (spawn_rc != 0) return std::unexpected(helper_failed("spawn: " + errno_text(spawn_rc)));
  ::close(pipes.in[0]);
  // The ends used by the helper must be closed here after the spawn. While this process still held
  // the write end of stdout, read_all would not see end of file when the helper exits. The two
  // ends kept are then made non-blocking, so that write_all and read_all can watch the deadline
  // instead of hanging in a system call.
  pipes.in[0] = -1;
  ::close(pipes.out[1]);
  pipes.out[1] = -1;
  ::fcntl(pipes.in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(pipes.out[0], F_SETFL, O_NONBLOCK);

  // One connect timeout, one op timeout for each op, and five seconds on top. With a connect
  // timeout of 10, an op timeout of 60 and 3 ops, the helper gets 10 + 180 + 5 = 195 seconds.
  const auto budget = std::chrono::seconds(job.connect_timeout_secs + job.op_timeout_secs * job.ops.size() + 5);
  const Clock::time_point deadline = Clock::now() + budget;
  const std::uint64_t n = ++g_job_counter;

  // Filled by the threads without a lock: `write_failure` may be read only after the writer is
  // joined, and `output` only after the reader is. Writing and reading run side by side because a
  // helper that answers before it has read its whole job could otherwise fill its output pipe and
  // stall both sides.
  std::optional<std::string> write_failure;
  std::string output;
  std::thread writer([&, fd = pipes.in[1]] {
    name_this_thread(fmt::format("quillmere-fetch{}-0", n));
    write_failure = write_all(fd, *document, deadline);
  });
  std::thread reader([&, fd = pipes.out[0]] {
    name_this_thread(fmt::format("quillmere-fetch{}-1", n));
    output = read_all(fd, deadline);
  });
  // Closing stdin tells the helper that the job is complete. It has to follow the join, since the
  // writer still uses the descriptor until then.
  writer.join();
  ::close(pipes.in[1]);
  pipes.in[1] = -1;

  int status = 0;
  bool ended = false;
  bool killed = false;
  std::optional<std::string> wait_failure;
  while (true) {
    // WNOHANG is polled because a blocking waitpid has no timeout. The call comes before the
    // deadline test, so a helper that has already exited is reaped normally even when time has
    // just run out.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      wait_failure = "wait: " + errno_text(errno);
      break;
    }
    // A helper that did not receive its whole job cannot finish it, so a write failure ends the
    // wait early and leads to the kill below.
    if (write_failure || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(25), deadline - Clock::now()));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is short; it collects the exit status so
    // that no zombie remains.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    killed = true;
  }
  // Must happen before any return below, because destroying a joinable std::thread terminates the
  // process. It also makes `output` complete.
  reader.join();

  // The order picks the cause over its consequence: a write or wait failure also sets `killed`,
  // and testing that first would report a missed deadline instead.
  if (write_failure) return std::unexpected(helper_failed(*write_failure));
  if (wait_failure) return std::unexpected(helper_failed(*wait_failure));
  if (killed) return std::unexpected(helper_failed("helper exceeded its deadline"));
  // Exit codes 0, 1 and 2 go on to the result lines, so a helper that exits with 2 after printing
  // one valid line per op still yields its results. From 3 upwards the output is not looked at.
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 3)
    return std::unexpected(helper_failed(fmt::format("helper exited with code {}", WEXITSTATUS(status))));
  return read_results(output, job.ops.size());
}

// ---- catalog -------------------------------------------------------------------------------

namespace {

const std::vector<std::string_view> kCatalogFields = {"schema", "plugins", "recall_advisory", "recall_advisory_sig",
                                                      "recall_advisory_kid", "skills"};
// In these shapes the flag is true exactly for the fields the readers below insist on. When one
// changes, the matching reader has to change with it.
const common::record::RecordShape kEntryShape{
    "struct PluginEntry", {{"id", true}, {"version", true}, {"target", false}, {"objects", true}}};
const common::record::RecordShape kObjectsShape{
    "struct PluginObjects", {{"manifest", true}, {"manifest_sig", true}, {"artifact", true}}};
const common::record::RecordShape kObjRefShape{"struct ObjRef", {{"digest", true}, {"size", true}}};

std::expected<ObjRef, RecordError> read_obj_ref(const Node& n) {
  auto f = Fields::open_record(n, kObjRefShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  ObjRef r;
  auto digest = f->req_string("digest");
  if (!digest) return std::unexpected(digest.error());
  r.digest = std::move(*digest);
  auto size = f->opt_u64("size");
  if (!size) return std::unexpected(size.error());
  // The size is read through the optional accessor, so the demand for it is made here. A size of 0
  // is a value and passes; only an absent one is refused.
  if (!*size) return std::unexpected(f->missing("size"));
  r.size = **size;
  return r;
}

std::expected<PluginObjects, RecordError> read_objects(const Node& n) {
  auto f = Fields::open_record(n, kObjectsShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  PluginObjects o;
  // Pairs each key with the member it fills, so the three references share one reading path. They
  // are read in this order, and the first bad one decides the error.
  const std::pair<std::string_view, ObjRef*> slots[] = {
      {"manifest", &o.manifest}, {"manifest_sig", &o.manifest_sig}, {"artifact", &o.artifact}};
  for (const auto& [key, slot] : slots) {
    const Node* v = f->get(key);
    if (!v) return std::unexpected(f->missing(key));
    auto r = read_obj_ref(*v);
    if (!r) return std::unexpected(r.error());
    *slot = std::move(*r);
  }
  return o;
}

std::expected<PluginEntry, RecordError> read_entry(const Node& n) {
  auto f = Fields::open_record(n, kEntryShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  PluginEntry e;
  auto id = f->req_string("id");
  if (!id) return std::unexpected(id.error());
  e.id = std::move(*id);
  auto version = f->req_string("version");
  if (!version) return std::unexpected(version.error());
  e.version = std::move(*version);
  auto target = f->opt_string("target");
  if (!target) return std::unexpected(target.error());
  // An absent target and an empty one become the same empty string, so later code cannot tell them
  // apart.
  e.target = target->value_or("");
  const Node* objects = f->get("objects");
  if (!objects) return std::unexpected(f->missing("objects"));
  auto o = read_objects(*objects);
  if (!o) return std::unexpected(o.error());
  e.objects = std::move(*o);
  return e;
}

}  // namespace

// One malformed plugin entry refuses the whole catalog, so callers never work from a partial list.
// An empty `plugins` array is accepted, but a missing one is an error. The recall advisory is only
// carried along: its signature is not checked here.
std::expected<Catalog, RecordError> parse_catalog(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root, kCatalogFields, UnknownKeys::Skip, "struct Catalog");
  if (!f) return std::unexpected(f.error());
  Catalog c;
  if (auto schema = f->opt_variant("schema", {kCatalogSchema}); !schema) return std::unexpected(schema.error());
  auto plugins = f->opt_array("plugins");
  if (!plugins) return std::unexpected(plugins.error());
  if (!*plugins) return std::unexpected(f->missing("plugins"));
  for (const Node& item : (*plugins)->items) {
    auto e = read_entry(item);
    if (!e) return std::unexpected(e.error());
    c.plugins.push_back(std::move(*e));
  }
  // Copies the bytes exactly as served, using offsets into `text`, so `text` must be the same view
  // that was parsed. An advisory is verified over its exact bytes; printing the node again could
  // change spacing or escapes and break the signature.
  const auto raw = [&](const Node& v) { return std::string(text.substr(v.src_begin, v.src_end - v.src_begin)); };
  if (const Node* v = f->get("recall_advisory"); v && v->kind != Node::Kind::Null) c.recall_advisory = raw(*v);
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"recall_advisory_sig", &c.recall_advisory_sig}, {"recall_advisory_kid", &c.recall_advisory_kid}};
  // JSON null counts as absent for both fields, as it does for the advisory itself. An error from
  // reading any other value refuses the catalog.
  for (const auto& [key, slot] : texts) {
    const Node* v = f->get(key);
    if (!v || v->kind == Node::Kind::Null) continue;
    auto text_value = f->opt_string(key);
    if (!text_value) return std::unexpected(text_value.error());
    *slot = std::move(*text_value);
  }
  // Skills are shown by `catalog` as served; anything but an array is ignored.
  if (const Node* v = f->get("skills"); v && v->kind == Node::Kind::Array) c.skills = raw(*v);
  return c;
}

// Fixed when the host is compiled, not asked of the running machine: a build for anything but
// aarch64 reports x86_64.
std::string_view host_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// The version is inserted without percent-encoding, so it must hold only characters that are valid
// in a query; "1.4.0" ends the path with host_version=1.4.0. The leading slash fits a base whose
// trailing slashes clean_base has removed.
std::string catalog_path(std::string_view host_version) {
  return fmt::format("/v1/catalog?os=linux&arch={}&host_version={}", host_arch(), host_version);
}

}  // namespace quillmere::host::plugins::store::registry_client
