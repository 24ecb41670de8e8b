// The guarded transaction that carries out a plan: fresh read and digest
// check, backup, atomic write, verification with restore, journal line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/file.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/file_lock.hpp"
#include "host/connect/connect_cli.hpp"

namespace quillmere::host::connect::connect_cli {

namespace json = boost::json;
using connect::client_json::Value;
using Kind = ConnectError::Kind;

namespace {

std::mutex g_seam_mutex;
std::function<std::chrono::system_clock::time_point()> g_clock;
std::function<void(const fs::path&, const std::optional<fs::path>&)> g_before_verify;
std::function<void(const fs::path&)> g_before_place;

std::chrono::system_clock::time_point now() {
  std::lock_guard lock(g_seam_mutex);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// Where a write lands: the regular file a symbolic link leads to (so a
// linked dotfile stays a link), else the path itself.
fs::path write_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) return p;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

struct FileBytes {
  std::string bytes;
  mode_t bits = 0600;
};

std::expected<FileBytes, IoError> read_with_bits(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_io_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto e = common::last_io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  }
  FileBytes out;
  out.bits = st.st_mode & 07777;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto e = common::last_io_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(common::last_io_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string display(const fs::path& p) { return common::utf8_lossy(p.string()); }

// A JSON client file's text: the pretty form and a newline.
std::string json_file_text(const Value& document) { return connect::client_json::pretty(document) + "\n"; }

void before_verify(const fs::path& path, const std::optional<fs::path>& backup) {
  std::function<void(const fs::path&, const std::optional<fs::path>&)> hook;
  {
    std::lock_guard lock(g_seam_mutex);
    hook = g_before_verify;
  }
  if (hook) hook(path, backup);
}

void before_place(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_seam_mutex);
    hook = g_before_place;
  }
  if (hook) hook(path);
}

}  // namespace

namespace testing {
void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(g_seam_mutex);
  g_clock = std::move(clock);
}
void set_before_verify(std::function<void(const fs::path&, const std::optional<fs::path>&)> hook) {
  std::lock_guard lock(g_seam_mutex);
  g_before_verify = std::move(hook);
}
void set_before_place(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_seam_mutex);
  g_before_place = std::move(hook);
}
}  // namespace testing

fs::path resolved_write_path(const fs::path& path) { return write_target(path); }

std::uint64_t unix_now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {

// The first backup name of `path`: "<path>.bak-quillmere-<seconds>-<nanoseconds>".
std::string backup_base(const fs::path& path) {
  const auto since = now().time_since_epoch();
  std::string stamp = "0-0";
  if (since.count() >= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    stamp = std::to_string(secs.count()) + "-" + std::to_string(nanos.count());
  }
  return path.string() + ".bak-quillmere-" + stamp;
}

// The backup names tried in turn: the base, then "<base>-<n>" (an earlier
// backup with the same stamp, from a clock stuck before 1970 or a fast second
// run, is never replaced).
constexpr int kBackupNames = 10000;
fs::path backup_name(const std::string& base, int n) {
  return n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
}

}  // namespace

std::expected<fs::path, IoError> keep_as_backup(const fs::path& path, const fs::path& file) {
  if (::chmod(file.c_str(), 0600) != 0) return std::unexpected(common::last_io_error());
  const std::string base = backup_base(path);
  for (int n = 0; n < kBackupNames; ++n) {
    const fs::path candidate = backup_name(base, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      atomic_file::sync_parent_dir(candidate.parent_path().empty() ? fs::path(".") : candidate.parent_path());
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(common::last_io_error());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<fs::path, ConnectError> backup_file(const fs::path& path) {
  auto fail = [&](const IoError& e) { return std::unexpected(ConnectError::io(Kind::BackupFailed, path, e)); };
  auto source = read_with_bits(path);
  if (!source) return fail(source.error());
  // Filled under a temporary name (owner-only, as the client file often holds
  // other servers' keys) and given its backup name only once whole, with the
  // client file's bits: a run stopped while copying leaves no backup, empty
  // or cut short, only a temporary that the next run's sweep removes.
  const std::string base = backup_base(path);
  auto made = atomic_file::write_new_atomic_first_free([&](int n) { return backup_name(base, n); }, kBackupNames,
                                                       source->bytes, source->bits);
  if (!made) return fail(made.error());
  return *made;
}

std::string restore_from_backup(const std::optional<fs::path>& backup, const fs::path& path) {
  if (!backup)
    return "No backup was available to restore from (the file did not exist before this write) — inspect it "
           "manually.";
  auto failed = [&](const IoError& e) {
    return "Attempted to restore the original file from the backup at " + backup->string() +
           " but the restore itself failed (" + e.text() + ") — restore it manually from that backup.";
  };
  // Through the atomic write: a failure leaves the file as it was written,
  // never half copied.
  auto source = read_with_bits(*backup);
  if (!source) return failed(source.error());
  const fs::path target = write_target(path);
  if (auto w = atomic_file::write_atomic(target, source->bytes); !w) return failed(w.error());
  if (::chmod(target.c_str(), source->bits) != 0) return failed(common::last_io_error());
  return "The original file was automatically restored from the backup at " + backup->string() + ".";
}

namespace {

// The backup goes back only over this run's own bytes: a file that changed
// again since the write holds somebody else's change (another program, or
// the client itself), which a restore would silently revert.
std::expected<void, ConnectError> verify_failed(const fs::path& path, std::string_view servers_key,
                                                const std::optional<fs::path>& backup, const WrittenFile& written) {
  std::string note;
  const auto changed_since = [&] {
    auto current = read_with_bits(written.target);
    return !current || current->bytes != written.bytes;
  };
  if (backup && changed_since())
    note = "The file changed again after this write, so the backup at " + backup->string() +
           " was not restored over that change — inspect the file, and restore it from that backup if the change "
           "is unwanted.";
  else
    note = restore_from_backup(backup, written.target);
  return std::unexpected(ConnectError::make(Kind::VerifyFailed, {path.string(), std::string(servers_key), note}));
}

}  // namespace

std::expected<void, ConnectError> verify_json_write(const fs::path& path, std::string_view servers_key,
                                                    std::string_view server_name,
                                                    const std::optional<Value>& expected_entry,
                                                    const std::optional<fs::path>& backup, const WrittenFile& written) {
  auto doc = read_json_config(path);
  if (!doc) return std::unexpected(doc.error());
  const Value root = *doc ? std::move(**doc) : Value(connect::client_json::Object{});
  const Value* servers = root.find(servers_key);
  const Value* found = servers ? servers->find(server_name) : nullptr;
  const bool ok = expected_entry ? (found != nullptr && *found == *expected_entry) : found == nullptr;
  if (ok) return {};
  return verify_failed(path, servers_key, backup, written);
}

std::expected<void, ConnectError> verify_toml_write(const fs::path& path, std::string_view servers_key,
                                                    std::string_view server_name,
                                                    const std::optional<Value>& expected_entry,
                                                    const std::optional<fs::path>& backup, const WrittenFile& written) {
  auto doc = read_toml_config(path);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) {
    if (!expected_entry) return {};
    return verify_failed(path, servers_key, backup, written);
  }
  const common::record::Node* found = toml_entry(**doc, servers_key, server_name);
  const bool ok = expected_entry ? (found != nullptr && toml_entry_matches(*found, *expected_entry)) : found == nullptr;
  if (ok) return {};
  return verify_failed(path, servers_key, backup, written);
}

std::string JournalRecord::line() const {
  auto opt = [](const std::optional<std::string>& v) -> json::value {
    return v ? json::value(json::string(*v)) : json::value(nullptr);
  };
  json::object o;  // insertion order is the journal's member order
  o["client"] = client;
  o["path"] = path;
  o["backup_file"] = opt(backup_file);
  o["prior_hash"] = opt(prior_hash);
  o["new_hash"] = new_hash;
  o["timestamp"] = timestamp;
  o["action"] = action;
  return json::serialize(o);
}

std::expected<void, ConnectError> append_journal(const fs::path& config_dir, const JournalRecord& record) {
  const fs::path journal = config_dir / "connect_journal.jsonl";
  auto fail = [&](const IoError& e) { return std::unexpected(ConnectError::io(Kind::JournalFailed, journal, e)); };
  std::error_code ec;
  common::create_private_dirs(config_dir, ec);
  if (ec) return fail(IoError::from_code(ec));
  // Never waits: a FIFO or a device at the name is refused (the run holds
  // the client folder's lock until this line is written).
  auto opened = common::open_regular_file(journal, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  auto done = write_all(fd, record.line() + "\n");
  if (::close(fd) != 0 && done) done = std::unexpected(common::last_io_error());
  if (!done) return fail(done.error());
  return {};
}

namespace {

// Every byte of the file open at `fd`, from its start.
std::optional<std::string> read_whole(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Whether a regular file in `dir` other than the temporaries holds `bytes`
// or begins with them: the client's file in place or a backup beside it.
bool kept_in_folder(const fs::path& dir, const std::string& bytes) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(atomic_file::kTempPrefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) < bytes.size())
      continue;
    auto other = read_with_bits(it->path());
    if (other && other->bytes.starts_with(bytes)) return true;
  }
  return false;
}

// A run killed while writing leaves its temporary in the folder it wrote in
// (a copy of the client's file, other servers' tokens included): the
// temporaries of writers that are gone are removed. One killed between its
// exchange and its check leaves the client's previous file under that name:
// a whole file that no file in the folder (nor the client's file, through a
// link) holds or begins with is kept as a backup of `client_file`. An empty
// or blank one holds nothing of the client's, and one cut short (a writer
// stopped while filling it: the new file, or a backup copy, that never took
// its name) is no copy of any file the client had, which is still in place
// whole: both are removed, never presented as a backup, a copy cut where
// its text still parses (in a comment, between digits) included.
void sweep_stopped_writers(const fs::path& dir, const fs::path& client_file) {
  atomic_file::sweep_orphaned_temporaries(dir, [&](const fs::path& temporary, int fd) {
    const auto bytes = read_whole(fd);
    if (!bytes) return false;
    if (!whole_client_document(*bytes) || kept_in_folder(dir, *bytes)) return true;
    if (auto in_place = read_with_bits(client_file); in_place && in_place->bytes.starts_with(*bytes)) return true;
    auto kept = keep_as_backup(client_file, temporary);
    if (kept)
      std::cerr << "A copy of a file in " << dir.string() << " left by a run that was stopped while writing "
                << temporary.filename().string() << " holds what no file there holds; it is kept at "
                << kept->string() << " (readable by you only).\n"
                << std::flush;
    return false;
  });
}

}  // namespace

std::expected<std::optional<file_lock::FileLock>, IoError> lock_client_folder(const fs::path& dir,
                                                                              const fs::path& client_file) {
  auto held = file_lock::FileLock::acquire_directory_within(
      dir, std::chrono::duration_cast<std::chrono::milliseconds>(kFolderLockWait), [&] {
        std::cerr << "Waiting for the lock on " << dir.string()
                  << " (another connect, disconnect or agentic-install is changing a file there, or another program "
                     "holds that folder's lock); giving up after "
                  << kFolderLockWait.count() << " seconds.\n"
                  << std::flush;
      });
  // Once the folder is this run's.
  if (held && *held) sweep_stopped_writers(dir, client_file);
  return held;
}

namespace {

// How long ago the empty regular file at `file` was last changed (negative
// for a time ahead of the clock); nullopt for anything else.
std::optional<std::chrono::system_clock::duration> empty_file_age(const fs::path& file) {
  using Clock = std::chrono::system_clock;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return std::nullopt;
  const auto changed = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return Clock::now() - changed;
}

}  // namespace

bool freshly_emptied(const fs::path& file) {
  const auto age = empty_file_age(file);
  return age && *age < kEmptyFileSettle;
}

bool emptied_just_now(const fs::path& file) {
  // A truncation stamps the file with the present: a time ahead of the
  // clock is no rewrite under way, and such a file would otherwise never be
  // taken as it is.
  const auto age = empty_file_age(file);
  return age && *age < kEmptyFileSettle && *age > -std::chrono::seconds(1);
}

void wait_for_freshly_emptied_file(const fs::path& file) {
  if (!freshly_emptied(file)) return;
  std::cerr << "Waiting for " << file.string()
            << " to get its content: it is empty and was changed a moment ago (a client may be rewriting it in "
               "place); it is read as it is once it has stayed empty for "
            << kEmptyFileSettle.count() / 1000 << " seconds.\n"
            << std::flush;
  // Bounded by the wait itself too: a modification time in the future
  // never makes this wait longer.
  const auto until = std::chrono::steady_clock::now() + kEmptyFileSettle;
  while (freshly_emptied(file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string folder_locked_text(const fs::path& dir) {
  return dir.string() + " stayed locked by another process for " + std::to_string(kFolderLockWait.count()) +
         " seconds (another connect, disconnect or agentic-install still running, or a program that holds a lock on "
         "that folder). Nothing was written. Let that process finish, or end it, then run the command again.";
}

namespace {

std::expected<void, ConnectError> check_digest(const std::string& now_hash, const std::string& planned,
                                               const fs::path& path) {
  if (now_hash != planned) return std::unexpected(ConnectError::make(Kind::ConcurrentModification, {path.string(), std::string(kWhileWriting)}));
  return {};
}

// Steps 1-6 of both writers: the new digest and the backup, or the failure.
struct Written {
  std::string new_hash;
  std::optional<fs::path> backup;
  std::optional<std::string> prior_hash;
  std::vector<std::string> other_servers;
};

}  // namespace

// The lock of the directory the client file is in (a link's target's, where
// the write lands), held from the read the plan is made from to the journal
// line: two runs at once would otherwise both pass the digest check and the
// later rename would drop the earlier run's entry after that run reported it
// written. A lock on the directory itself leaves nothing beside the client's
// file, and every run meets it whatever configuration directory it uses.
std::expected<ClientFileLock, ConnectError> lock_client_file(const fs::path& config_path) {
  fs::path target = write_target(config_path);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(ConnectError::io(Kind::WriteFailed, dir, IoError::from_code(ec)));
  auto held = lock_client_folder(dir, target);
  if (!held) return std::unexpected(ConnectError::io(Kind::WriteFailed, dir, held.error()));
  if (!*held) return std::unexpected(ConnectError::make(Kind::FolderLocked, {folder_locked_text(dir)}));
  // A link's backups lie beside the link, in a folder of its own: a run
  // stopped while copying one left its temporary there. (That folder is not
  // locked: a temporary's own lock keeps a living writer's from the sweep.)
  const fs::path beside = config_path.parent_path().empty() ? fs::path(".") : config_path.parent_path();
  if (std::error_code same; !fs::equivalent(beside, dir, same) && !same) sweep_stopped_writers(beside, config_path);
  wait_for_freshly_emptied_file(target);
  return ClientFileLock{std::move(target), std::move(**held)};
}

std::string undone_write_note(const fs::path& path, const std::vector<fs::path>& kept) {
  if (kept.empty()) return {};
  std::string names;
  for (const auto& file : kept) {
    auto backup = keep_as_backup(write_target(path), file);
    if (!names.empty()) names += " and ";
    names += (backup ? *backup : file).string();
  }
  return " (your client also wrote to " + path.string() + " meanwhile; " +
         (kept.size() == 1 ? "a version it wrote is kept at " : "the versions it wrote are kept at ") + names + ")";
}

namespace {

// Places `bytes` at `target` only while the file at `path` still has the
// planned digest: the new file is exchanged with the one in place and what
// was swapped out is compared with what was planned against, so a client
// rewriting (or renaming a new file over) its own file at any moment before
// the exchange gets its file back and this run is refused. On a refusal this
// run's backup goes too (nothing was written over what it holds).
std::expected<void, ConnectError> place_if_unchanged(const fs::path& path, const fs::path& target,
                                                     std::string_view bytes, Format format,
                                                     const std::string& planned_hash,
                                                     const std::optional<fs::path>& backup) {
  const auto was_read = [&](const std::optional<fs::path>& current) {
    // Caught between a client's truncation and its write: not what any
    // plan may be made from, whatever the plan read.
    if (current && emptied_just_now(*current)) return false;
    if (format == Format::Json) {
      if (!current) return json_file_digest(std::nullopt) == planned_hash;
      auto doc = read_json_config(*current);
      return doc && json_file_digest(*doc) == planned_hash;
    }
    if (!current) return planned_hash == "absent";
    auto doc = read_toml_config(*current);
    return doc && (*doc ? sha256_hex((*doc)->text) : std::string("absent")) == planned_hash;
  };
  before_place(path);
  std::vector<fs::path> written_into;
  auto placed =
      atomic_file::write_atomic_exchange_if(target, bytes, was_read, atomic_file::NewFileMode::Private, &written_into);
  if (!placed) {
    // The client's file is as it was (or was put back): the backup of it
    // would be named by nobody.
    if (backup) ::unlink(backup->c_str());
    return std::unexpected(ConnectError::io(Kind::WriteFailed, path, placed.error()));
  }
  if (!*placed) {
    if (backup) ::unlink(backup->c_str());
    return std::unexpected(ConnectError::make(
        Kind::ConcurrentModification, {path.string(), std::string(kWhileWriting) + undone_write_note(path, written_into)}));
  }
  return {};
}

// Run under the lock of `target`, the file a write to `path` lands in.
std::expected<Written, ConnectError> transact(const fs::path& path, const fs::path& target, Format format,
                                              std::string_view servers_key, std::string_view server_name,
                                              const std::string& planned_hash, const std::optional<Value>& entry,
                                              bool always_backup) {
  WrittenFile file{target, {}};
  Written w;
  if (format == Format::Json) {
    auto doc = read_json_config(path);
    if (!doc) return std::unexpected(doc.error());
    const std::string hash = json_file_digest(*doc);
    if (auto c = check_digest(hash, planned_hash, path); !c) return std::unexpected(c.error());
    if (*doc || always_backup) {
      auto b = backup_file(path);
      if (!b) return std::unexpected(b.error());
      w.backup = *b;
      w.prior_hash = hash;
    }
    Value next;
    if (entry) {
      auto edit = json_register_edit(*doc, servers_key, server_name, *entry);
      next = std::move(edit.document);
      w.other_servers = std::move(edit.other_servers);
    } else {
      next = json_remove_edit(**doc, servers_key, server_name);
    }
    file.bytes = json_file_text(next);
    if (auto r = place_if_unchanged(path, file.target, file.bytes, format, planned_hash, w.backup); !r)
      return std::unexpected(r.error());
    w.new_hash = json_digest(next);
    before_verify(path, w.backup);
    if (auto v = verify_json_write(path, servers_key, server_name, entry, w.backup, file); !v)
      return std::unexpected(v.error());
    return w;
  }
  auto doc = read_toml_config(path);
  if (!doc) return std::unexpected(doc.error());
  const std::string hash = *doc ? sha256_hex((*doc)->text) : std::string("absent");
  if (auto c = check_digest(hash, planned_hash, path); !c) return std::unexpected(c.error());
  if (*doc || always_backup) {
    auto b = backup_file(path);
    if (!b) return std::unexpected(b.error());
    w.backup = *b;
    w.prior_hash = hash;
  }
  if (entry) {
    auto edit = toml_register_edit(*doc, path, servers_key, server_name, *entry);
    if (!edit) return std::unexpected(edit.error());
    file.bytes = std::move(edit->text);
    w.other_servers = std::move(edit->other_servers);
  } else {
    file.bytes = toml_remove_edit(**doc, servers_key, server_name);
  }
  if (file.bytes.size() > kMaxTomlClientFile) {
    if (w.backup) ::unlink(w.backup->c_str());
    return std::unexpected(ConnectError::make(
        Kind::WriteFailed, {path.string(), "the changed file would be " + std::to_string(file.bytes.size()) +
                                               " bytes, more than the " + std::to_string(kMaxTomlClientFile) +
                                               " bytes a TOML client file may hold; nothing was written"}));
  }
  if (auto r = place_if_unchanged(path, file.target, file.bytes, format, planned_hash, w.backup); !r)
    return std::unexpected(r.error());
  w.new_hash = sha256_hex(file.bytes);
  before_verify(path, w.backup);
  if (auto v = verify_toml_write(path, servers_key, server_name, entry, w.backup, file); !v)
    return std::unexpected(v.error());
  return w;
}

// A journal that cannot be written once the client file was: the error says
// the file was changed all the same, and where its earlier content is.
ConnectError journal_failed_after_write(ConnectError error, const fs::path& path, std::string_view change,
                                        const std::optional<fs::path>& backup) {
  std::string note = ". " + path.string() + " was changed all the same (" + std::string(change) + "); ";
  note += backup ? "its earlier content is in the backup at " + backup->string() + "."
                 : std::string("it did not exist before this command.");
  error.values.resize(2);
  error.values.push_back(std::move(note));
  return error;
}

}  // namespace

std::expected<RegisterOutcome, ConnectError> write_register(const RegisterPlan& plan, const fs::path& config_dir,
                                                            const ClientFileLock& held) {
  auto w = transact(plan.config_path, held.target, plan.format, plan.servers_key, plan.server_name, plan.prior_hash,
                    plan.entry, false);
  if (!w) return std::unexpected(w.error());
  JournalRecord rec{plan.client_id,
                    display(plan.config_path),
                    w->backup ? std::optional<std::string>(display(*w->backup)) : std::nullopt,
                    w->prior_hash,
                    w->new_hash,
                    unix_now_secs(),
                    "connect"};
  if (auto j = append_journal(config_dir, rec); !j)
    return std::unexpected(journal_failed_after_write(j.error(), plan.config_path,
                                                      "the entry '" + plan.server_name + "' was written", w->backup));
  return RegisterOutcome{std::move(w->other_servers), w->backup};
}

std::expected<RegisterOutcome, ConnectError> write_register(const RegisterPlan& plan, const fs::path& config_dir) {
  auto lock = lock_client_file(plan.config_path);
  if (!lock) return std::unexpected(lock.error());
  return write_register(plan, config_dir, *lock);
}

std::expected<fs::path, ConnectError> write_remove(const RemovePlan& plan, const fs::path& config_dir,
                                                   const ClientFileLock& held) {
  auto w = transact(plan.config_path, held.target, plan.format, plan.servers_key, plan.server_name, plan.prior_hash,
                    std::nullopt, true);
  if (!w) return std::unexpected(w.error());
  JournalRecord rec{plan.client_id, display(plan.config_path), display(*w->backup), w->prior_hash, w->new_hash,
                    unix_now_secs(), "disconnect"};
  if (auto j = append_journal(config_dir, rec); !j)
    return std::unexpected(journal_failed_after_write(j.error(), plan.config_path,
                                                      "the entry '" + plan.server_name + "' was removed", w->backup));
  return *w->backup;
}

std::expected<fs::path, ConnectError> write_remove(const RemovePlan& plan, const fs::path& config_dir) {
  auto lock = lock_client_file(plan.config_path);
  if (!lock) return std::unexpected(lock.error());
  return write_remove(plan, config_dir, *lock);
}

}  // namespace quillmere::host::connect::connect_cli
