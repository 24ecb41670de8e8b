/*
 * Keeps signed plugins on disk: installs, enables, rolls back and removes versions, and picks
 * those the host may load. Mutations run under the store lock and settle leftovers of a killed run
 * before they change a plugin's state file or directories. An install checks its source, copies it
 * to a staging directory, checks the copy again and renames it into place. Selection takes no
 * lock: it judges each plugin alone, then leaves out those whose tool or prompt names collide.
 * Directory names, recorded state and signed manifest have to agree, and a disagreement leaves the
 * plugin out.
 */
#include "host/plugins/store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/file_lock.hpp"
#include "host/version.hpp"

namespace quillmere::host::plugins::store {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::RecordShape;
using common::record::UnknownKeys;

namespace {

constexpr std::string_view kTarget = "quillmere_host::store";

// Takes digits alone, so a sign, a space or an empty piece gives nothing instead of zero. The
// value must also fit 32 bits: "4294967295" parses, while "4294967296" makes from_chars report a
// range error and gives nothing.
std::optional<std::uint32_t> decimal_u32(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The name is joined to a directory, so it has to stay a single path component. A slash could lead
// out of the package, an absolute path would replace the directory in the join, and an embedded
// null would cut the name short at the system call. "..data" passes; ".." does not.
bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// symlink_status does not follow a final link, so a link to a directory answers false. A missing
// path or a failed lookup answers false as well, through the error code and without an exception.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Folds just A to F, which is what a hex digest can hold: "AB12" becomes "ab12". Other letters
// pass through unchanged, so this is no general lower-casing.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The declared digest as the store compares it: trimmed, lower case.
std::string normalized_digest(std::string_view declared) {
  // The text is folded but not validated. A value that is not hex, or has the wrong length, comes
  // back as it is and then fails the comparison with a computed digest.
  return lower(common::trim_unicode_ws(declared));
}

IoError io_of(const std::error_code& ec) { return IoError::from_code(ec); }

// The store's own directories (the root, a plugin's) are real directories:
// one reached through a symbolic link would put the installed files where
// no reader of the store looks.
std::expected<void, StoreError> require_real_dir(const fs::path& p) {
  // The error code is not looked at because the type already tells: a failed lookup yields neither
  // a directory nor a link, so a missing path ends in the last refusal, "is not a directory".
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  if (type == fs::file_type::directory) return {};
  if (type == fs::file_type::symlink)
    return std::unexpected(StoreError::io_error(IoError::custom(
        std::errc::too_many_symbolic_link_levels,
        p.string() + " is a symbolic link; the plugin store keeps its own directories there and refuses a link")));
  return std::unexpected(StoreError::io_error(
      IoError::custom(std::errc::not_a_directory, p.string() + " is not a directory")));
}

// Sets the mode of a regular file, never through a symbolic link.
std::expected<void, IoError> set_file_mode(const fs::path& p, mode_t mode) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a writer
  // when the path is a FIFO, which the regular-file test below then refuses. Working on the
  // descriptor keeps the check and the change on one file even if the name is replaced in between.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_io_error());
  struct stat st {};
  // Failures are stored, not returned at once, so that each branch reaches the one close below.
  // The error is also taken before that close, which may overwrite errno.
  std::optional<IoError> failure;
  if (::fstat(fd, &st) != 0) {
    failure = common::last_io_error();
  } else if (!S_ISREG(st.st_mode)) {
    failure = IoError::custom(std::errc::invalid_argument, p.string() + " is not a regular file");
  } else if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    failure = common::last_io_error();
  }
  ::close(fd);
  if (failure) return std::unexpected(*failure);
  return {};
}

// The modes of an installed version's files, whoever wrote them (a sideload
// copies them; the fetch helper creates every download 0600): the manifest
// and its signature readable by the owner, the executable runnable by the owner.
constexpr mode_t kDataFileMode = 0600;
constexpr mode_t kExecutableMode = 0700;

// An installed executable without its owner's execute bit (a registry
// install once stored it so) gets it back when the same artifact is
// installed again; the loader still checks its digest at every start.
std::expected<void, StoreError> restore_executable_mode(const fs::path& version_dir, std::string_view file) {
  const fs::path p = version_dir / file;
  struct stat st {};
  // Having nothing to repair counts as success: a missing file, one that is not regular, or one
  // that already has the owner's execute bit is left alone. A file at 0600 lacks S_IXUSR, so it
  // goes on and is set to 0700.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) != 0) return {};
  if (auto r = set_file_mode(p, kExecutableMode); !r) return std::unexpected(StoreError::io_error(r.error()));
  return {};
}

// Best effort: a failed open or flush is not reported and the caller carries on. It is called on
// directories, whose flush is what lets a rename or a new entry in them outlast a power loss.
void fsync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// ---- version directories of one plugin ----

struct VersionDir {
  // The directory name already split into version text, number triple and digest prefix, so
  // sorting and matching need not parse the path again.
  VersionDirName name;
  fs::path dir;
};

std::vector<VersionDir> version_dirs(const fs::path& plugin_dir) {
  std::vector<VersionDir> out;
  // Never through a link where the plugin's directory belongs.
  if (!is_real_dir(plugin_dir)) return out;
  std::error_code ec;
  // A missing or unreadable directory gives an empty list, which callers cannot tell from a plugin
  // without versions.
  fs::directory_iterator it(plugin_dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    auto parsed = parse_version_dir_name(name);
    // Entries that are not named as a version plus eight hex digits, or are not real directories,
    // are passed over silently, so the state file can live in the same directory.
    if (!parsed || !is_real_dir(entry.path())) continue;
    out.push_back(VersionDir{std::move(*parsed), entry.path()});
  }
  std::sort(out.begin(), out.end(), [](const VersionDir& a, const VersionDir& b) {
    // Triples compare as numbers, so 1.9.0 comes before 1.10.0, which text order would reverse.
    // The directory name breaks ties, giving two directories of one version a fixed order.
    // effective_active relies on the highest version being last.
    if (a.name.triple != b.name.triple) return a.name.triple < b.name.triple;
    return a.dir.filename() < b.dir.filename();
  });
  return out;
}

// The active version by the store's rule: the one the state records, even
// when its directory is gone (the selection then refuses it rather than run
// a lower version nobody chose), else the highest installed.
std::optional<std::string> effective_active(const PluginState& state, const std::vector<VersionDir>& dirs) {
  if (state.active) return state.active;
  if (dirs.empty()) return std::nullopt;
  // The list is sorted, so its last entry is the highest: of 1.2.0, 1.9.0 and 1.10.0 this answers
  // 1.10.0.
  return dirs.back().name.version;
}

bool has_version_dir(const std::vector<VersionDir>& dirs, std::string_view version) {
  // Versions match by their numbers, not their text, so a directory whose version part is
  // "1.2.3-beta" also counts as 1.2.3. A version that does not parse matches nothing.
  const auto t = parse_version_triple(version);
  return t && std::any_of(dirs.begin(), dirs.end(), [&](const VersionDir& d) { return d.name.triple == *t; });
}

std::vector<std::string> version_texts(const std::vector<VersionDir>& dirs) {
  std::vector<std::string> out;
  // Two directories of one version with different digest prefixes give its text once. The order of
  // `dirs` is kept, so the result ascends when the input does.
  for (const auto& d : dirs)
    if (std::find(out.begin(), out.end(), d.name.version) == out.end()) out.push_back(d.name.version);
  return out;
}

std::string derive_test_status(const Manifest& m) {
  // One status for the whole plugin. Tools that all say "pass" give "pass"; "pass" beside a tool
  // without a status gives "mixed", because the missing one counts as "unknown". No tools at all
  // gives "unknown".
  if (m.tools.empty()) return "unknown";
  std::string common_value;
  for (std::size_t k = 0; k < m.tools.size(); ++k) {
    const std::string v = m.tools[k].test_status.value_or("unknown");
    if (k == 0) {
      common_value = v;
    } else if (v != common_value) {
      return "mixed";
    }
  }
  return common_value;
}

// ---- state document ----

const RecordShape kStateShape{"struct PluginState",
                               {{"active"}, {"enabled"}, {"rolled_back"}, {"superseded"}, {"journal"}, {"installing"}}};
const RecordShape kJournalShape{"struct JournalEntry", {{"at", true}, {"action", true}, {"version", true}}};

std::expected<JournalEntry, RecordError> parse_journal_entry(const Node& n) {
  auto f = Fields::open_record(n, kJournalShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  auto at = f->req_int("at", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                       "i64");
  if (!at) return std::unexpected(at.error());
  auto action = f->req_string("action");
  if (!action) return std::unexpected(action.error());
  JournalEntry e{*at, std::move(*action), std::nullopt};
  // An absent version and a null one mean the same, an entry that concerns no version, as enable
  // and disable write it. Any other type than a string is an error, and parse_plugin_state then
  // rejects the whole document.
  if (const Node* v = f->get("version"); v && v->kind != Node::Kind::Null) {
    if (v->kind != Node::Kind::String) return std::unexpected(f->invalid_type(*v, "a string"));
    e.version = v->s;
  }
  return e;
}

// ---- mutation helpers ----

std::expected<void, StoreError> make_dir(const fs::path& p) {
  // EEXIST says that something has the name, not that it is a directory: a file or a link gives it
  // too. Callers therefore follow this with require_real_dir.
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(StoreError::io_error(common::last_io_error()));
}

// A fresh `<parent>/<prefix><id>-<n>` created exclusively (smallest free n).
std::expected<fs::path, StoreError> fresh_dir(const fs::path& parent, std::string_view prefix, std::string_view id) {
  // Creating the directory is itself the test for a free name, so two processes cannot end up with
  // the same one. With -0 and -1 taken the result is -2. An error other than EEXIST has to leave
  // the loop, since a missing parent would otherwise keep it running forever.
  for (unsigned n = 0;; ++n) {
    fs::path p = parent / (std::string(prefix) + std::string(id) + "-" + std::to_string(n));
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return std::unexpected(StoreError::io_error(common::last_io_error()));
  }
}

// A fresh trash name (not created) for a rename.
fs::path trash_name(const fs::path& parent, std::string_view id) {
  // The name is found but not reserved, so it holds only while the caller keeps the store lock.
  // Looking at the entry itself and not at a link's target makes a dangling link count as taken.
  for (unsigned n = 0;; ++n) {
    fs::path p = parent / (std::string(kTrashPrefix) + std::string(id) + "-" + std::to_string(n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

// Renames `path` into the trash beside it and deletes it there.
std::expected<void, StoreError> discard(const fs::path& path, const fs::path& trash_parent, std::string_view id) {
  // The rename takes the entry out of its old place in one step, so a crash during the slow
  // deletion leaves trash and not half a version. Both paths must be on one filesystem, since
  // rename does not cross them.
  const fs::path trash = trash_name(trash_parent, id);
  std::error_code ec;
  fs::rename(path, trash, ec);
  if (ec) return std::unexpected(StoreError::io_error(io_of(ec)));
  fsync_path(trash_parent, O_RDONLY | O_DIRECTORY);
  // From here on the entry is gone for readers, so an incomplete deletion is not an error. What
  // remains still has the trash prefix, and clear_stale_entries removes it in a later run.
  fs::remove_all(trash, ec);
  return {};
}

std::expected<void, StoreError> save_state(const fs::path& plugin_dir, const PluginState& state) {
  // The whole document is written each time, so callers load the state, change it and save it
  // under one hold of the store lock; otherwise one change could overwrite another.
  if (auto w = atomic_file::write_atomic(plugin_dir / kStateFile, serialize_plugin_state(state)); !w)
    return std::unexpected(StoreError::io_error(w.error()));
  return {};
}

// Copies `from` (a regular file, never followed as a link) to a new file `to`.
std::expected<void, StoreError> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(StoreError::io_error(common::last_io_error()));
  // O_EXCL refuses a name that already exists, links included, so the copy goes into a file
  // created by this very call and not into one that was already there.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    const auto e = common::last_io_error();
    ::close(in);
    return std::unexpected(StoreError::io_error(e));
  }
  std::vector<char> buf(1 << 16);
  std::optional<IoError> failure;
  while (!failure) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = common::last_io_error();
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than offered, so the loop resumes at `done`. If 65536 bytes
    // were read and 40000 written, the next call offers the remaining 25536. A real error breaks
    // out here and then ends the outer loop through its `!failure` condition.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = common::last_io_error();
        break;
      }
      done += w;
    }
  }
  // The mode given to open is reduced by the process umask, and fchmod sets it exactly. The fsync
  // then puts the contents on disk before the staging directory is renamed to its final name.
  if (!failure && ::fchmod(out, mode) != 0) failure = common::last_io_error();
  if (!failure && ::fsync(out) != 0) failure = common::last_io_error();
  ::close(in);
  // close can report a write error that was delayed until then, so its result counts too, unless
  // an earlier failure is already held; the first cause is the one returned.
  if (::close(out) != 0 && !failure) failure = common::last_io_error();
  if (failure) return std::unexpected(StoreError::io_error(*failure));
  return {};
}

// What a directory about to be installed holds, after every check that needs
// no copy.
struct Candidate {
  Manifest manifest;
  std::string digest;  // of the executable, lower-case hex
  bool already_installed = false;
  // The same version folder with its executable missing or not a regular
  // file: installing the version again places a new one instead.
  std::optional<fs::path> broken_version;
};

// Which installed plugin already serves a tool or prompt name `m` declares,
// as the refusal's text (`not_done` says what the refused command left
// undone); nothing when none does.
std::optional<std::string> name_taken(const fs::path& store_root, const Manifest& m,
                                      const artifact_key::TrustedArtifactKeys& keys,
                                      const std::vector<plugins::store::recall::RecallBlock>& recall_blocks,
                                      std::string_view not_done = "Nothing was installed");

std::expected<Candidate, StoreError> check_candidate(const fs::path& store_root, const fs::path& dir,
                                                     const artifact_key::TrustedArtifactKeys& keys,
                                                     const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  // Order matters here: the signature is verified before a manifest field is used, and the checks
  // on single fields come before the executable is hashed. install_from_dir runs this on the
  // source and place_staged_version on the staged copy, so the copy is judged by itself and not by
  // the source's result.
  if (!is_real_dir(dir)) return std::unexpected(StoreError::bad_artifact(dir.string() + " is not a directory"));
  auto m = verify_signed_manifest(dir, keys);
  if (!m) return std::unexpected(StoreError::verification_failed(m.error()));
  // The strict form is required because the version becomes part of a directory name and
  // place_staged_version later uses its parsed triple without a test. "1.2" and "1.2.3-rc1" are
  // refused here.
  if (!meets_version_contract(m->version)) return std::unexpected(StoreError::bad_version(m->version));
  if (m->abi_version != HOST_ABI_VERSION)
    return std::unexpected(StoreError::abi_mismatch(m->abi_version, HOST_ABI_VERSION));
  // The looser parser reads this one, so a minimum of "1.9.0-rc1" counts as 1.9.0, and a host at
  // 1.10.0 meets it because numbers are compared. HOST_VERSION itself must parse, as its triple is
  // used unconditionally.
  const auto min_host = parse_version_triple(m->min_host_version);
  if (!min_host)
    return std::unexpected(StoreError::bad_artifact("min_host_version '" + m->min_host_version + "' is not a version"));
  if (*min_host > *parse_version_triple(HOST_VERSION))
    return std::unexpected(StoreError::host_too_old(m->min_host_version, std::string(HOST_VERSION)));
  const std::string& file = m->artifact.file;
  // The name comes from the manifest and is joined to `dir` just below for the type check and the
  // hash, and later for the copy and the mode change, so it is held to one component first.
  if (!is_bare_file_name(file))
    return std::unexpected(StoreError::bad_artifact("artifact.file '" + file + "' is not a bare file name"));
  std::error_code ec;
  if (fs::symlink_status(dir / file, ec).type() != fs::file_type::regular)
    return std::unexpected(StoreError::bad_artifact("artifact '" + file + "' is not a regular file in the package"));
  if (auto reason = plugins::store::recall::blocked_reason(recall_blocks, "plugin", m->id, m->version))
    return std::unexpected(StoreError::recalled(m->id, m->version, *reason));
  auto digest = sha256_file_hex(dir / file);
  if (!digest) return std::unexpected(StoreError::io_error(digest.error()));
  // The declared digest is normalised for the comparison, but the computed one is what goes on
  // into the candidate; its first eight characters name the version directory.
  if (*digest != normalized_digest(m->artifact.sha256))
    return std::unexpected(StoreError::hash_mismatch(m->artifact.sha256, *digest));
  // A tool the host can never serve, or a name another installed plugin
  // serves already, is found here, never at the next start: the plugin
  // would not load, or one of the two would take the other's tool.
  if (auto why = unservable_tool_name(*m))
    return std::unexpected(StoreError::tool_name_clash("plugin '" + m->id + "' cannot be served: " + *why + "."));
  // Comes after the package's own checks because it runs select_plugin on the other installed
  // plugins, which may hash their executables.
  if (auto why = name_taken(store_root, *m, keys, recall_blocks))
    return std::unexpected(StoreError::tool_name_clash(std::move(*why)));
  Candidate c{std::move(*m), std::move(*digest), false, std::nullopt};
  // A plugin directory that is a link would have its target's versions
  // taken for installed ones (and their files re-moded) while no reader of
  // the store looks there.
  if (const fs::path plugin_dir = store_root / c.manifest.id; fs::exists(fs::symlink_status(plugin_dir, ec)))
    if (auto r = require_real_dir(plugin_dir); !r) return std::unexpected(r.error());
  for (const auto& existing : list_version_dirs(store_root, c.manifest.id, c.manifest.version)) {
    auto parsed = parse_version_dir_name(existing.filename().string());
    // The same version with the same eight digest characters is taken as the same artifact. With
    // 1.2.0-0a1b2c3d in the store, a candidate whose digest starts with 0a1b2c3d counts as
    // installed or broken, while one starting with ffee0011 falls through to the refusal: a
    // version number stands for one artifact.
    if (parsed && parsed->sha256_prefix == c.digest.substr(0, 8)) {
      struct stat st {};
      const fs::path exe = existing / c.manifest.artifact.file;
      if (::lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        c.already_installed = true;
      else
        c.broken_version = existing;
      continue;
    }
    return std::unexpected(StoreError::bad_artifact(
        "version " + c.manifest.version + " is already installed from a different artifact; remove it first with `" +
        quillmere::host::command_in(store_root.parent_path(), "plugin remove " + shell_word(c.manifest.id) +
                                                                  " --version " + shell_word(c.manifest.version)) +
        "`"));
  }
  return c;
}

// One plain pointer for the whole process, null unless a test sets it. It has no synchronisation,
// so it has to be set before an install starts on another thread.
void (*g_step_hook)(std::string_view) = nullptr;
void step(std::string_view name) {
  if (g_step_hook) g_step_hook(name);
}

}  // namespace

namespace testing {
void set_install_step_hook(void (*hook)(std::string_view step)) { g_step_hook = hook; }
}  // namespace testing

// ---- versions --------------------------------------------------------------------------------------

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  // The loose reading: two dots are needed, each number may have one leading plus, and a suffix on
  // the third is cut. "1.12.3-rc.1" gives the pieces "1", "12" and "3-rc", the last cut to "3", so
  // the triple is 1, 12, 3. Suffixes take no part in comparisons: 1.2.3-rc equals 1.2.3.
  VersionTriple out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto dot = text.find('.');
    if (k < 2 && dot == std::string_view::npos) return std::nullopt;
    std::string_view piece = text.substr(0, dot);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (k == 2) piece = piece.substr(0, piece.find_first_of("-+"));
    auto n = decimal_u32(piece);
    if (!n) return std::nullopt;
    out[k] = *n;
    if (k < 2) text.remove_prefix(dot + 1);
  }
  return out;
}

bool meets_version_contract(std::string_view text) {
  std::size_t pieces = 0;
  for (std::size_t from = 0;;) {
    const auto dot = text.find('.', from);
    const std::string_view piece = text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (!decimal_u32(piece) || (piece.size() > 1 && piece.front() == '0')) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return pieces == 3;
}

// Reads in blocks of 64 KiB, so memory use does not grow with the file. A final link is followed,
// which is why check_candidate and select_plugin look at the file's type before they ask for a
// digest.
std::expected<std::string, IoError> sha256_file_hex(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_io_error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(64 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the close, which may itself change errno.
      const auto e = common::last_io_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // For SHA-256 `len` is 32, so the text has 64 characters. The buffer is sized for the largest
  // digest OpenSSL offers, and the rest of it is not used.
  return artifact_key::encode_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// ---- errors ------------------------------------------------------------------------------------------

StoreError StoreError::verification_failed(ManifestLoadError e) {
  StoreError s;
  s.kind = Kind::VerificationFailed;
  s.manifest = std::move(e);
  return s;
}
StoreError StoreError::abi_mismatch(std::uint32_t plugin, std::uint32_t host_abi) {
  StoreError s;
  s.kind = Kind::AbiMismatch;
  s.plugin_abi = plugin;
  s.host_abi = host_abi;
  return s;
}
StoreError StoreError::host_too_old(std::string required, std::string host) {
  StoreError s;
  s.kind = Kind::HostTooOld;
  s.required = std::move(required);
  s.host = std::move(host);
  return s;
}
StoreError StoreError::bad_artifact(std::string reason) {
  StoreError s;
  s.kind = Kind::BadArtifact;
  s.reason = std::move(reason);
  return s;
}
StoreError StoreError::hash_mismatch(std::string declared, std::string staged) {
  StoreError s;
  s.kind = Kind::HashMismatch;
  s.declared = std::move(declared);
  s.staged = std::move(staged);
  return s;
}
StoreError StoreError::recalled(std::string id, std::string version, std::string reason) {
  StoreError s;
  s.kind = Kind::Recalled;
  s.plugin_id = std::move(id);
  s.version = std::move(version);
  s.reason = std::move(reason);
  return s;
}
StoreError StoreError::not_installed(std::string id) {
  StoreError s;
  s.kind = Kind::NotInstalled;
  s.plugin_id = std::move(id);
  return s;
}
StoreError StoreError::version_not_installed(std::string id, std::string version) {
  StoreError s;
  s.kind = Kind::VersionNotInstalled;
  s.plugin_id = std::move(id);
  s.version = std::move(version);
  return s;
}
StoreError StoreError::bad_version(std::string version) {
  StoreError s;
  s.kind = Kind::BadVersion;
  s.version = std::move(version);
  return s;
}
StoreError StoreError::io_error(IoError e) {
  StoreError s;
  s.kind = Kind::Io;
  s.io = std::move(e);
  return s;
}

StoreError StoreError::tool_name_clash(std::string why) {
  StoreError s;
  s.kind = Kind::ToolNameClash;
  s.reason = std::move(why);
  return s;
}

// Each kind reads just the fields its own factory above filled; the others still hold their
// defaults. A new kind therefore needs a factory, a sentence here and a word in class_name.
std::string StoreError::text() const {
  switch (kind) {
    case Kind::VerificationFailed: return "manifest verification failed: " + manifest.text();
    case Kind::AbiMismatch:
      return "plugin abi_version " + std::to_string(plugin_abi) + " != host abi_version " + std::to_string(host_abi);
    case Kind::HostTooOld: return "plugin requires host >= " + required + "; this host is " + host;
    case Kind::BadArtifact: return "plugin artifact file is invalid: " + reason;
    case Kind::HashMismatch: return "artifact sha256 mismatch: manifest declares " + declared + ", staged file is " + staged;
    case Kind::Recalled: return "plugin '" + plugin_id + "' version " + version + " is blocked by recall: " + reason;
    case Kind::NotInstalled: return "plugin '" + plugin_id + "' is not installed";
    case Kind::VersionNotInstalled: return "plugin '" + plugin_id + "' has no installed version " + version;
    case Kind::BadVersion: return "version '" + version + "' does not meet the x.y.z contract";
    case Kind::Io: return "store i/o error: " + io.text();
    // The clash texts are composed as full sentences, with what to do next, where the clash is
    // found, so no prefix is put before them.
    case Kind::ToolNameClash: return reason;
  }
  return {};
}

// One fixed word per kind, without the ids, versions and paths that text() mixes in, so callers
// can compare it. The fallback after the switch is the same word as for an i/o error.
std::string_view StoreError::class_name() const {
  switch (kind) {
    case Kind::VerificationFailed: return "verification_failed";
    case Kind::AbiMismatch: return "abi_mismatch";
    case Kind::HostTooOld: return "host_too_old";
    case Kind::BadArtifact: return "bad_artifact";
    case Kind::HashMismatch: return "hash_mismatch";
    case Kind::Recalled: return "recalled";
    case Kind::NotInstalled: return "not_installed";
    case Kind::VersionNotInstalled: return "version_not_installed";
    case Kind::BadVersion: return "bad_version";
    case Kind::Io: return "store_io_error";
    case Kind::ToolNameClash: return "tool_name_clash";
  }
  return "store_io_error";
}

// ---- layout --------------------------------------------------------------------------------------------

fs::path store_root(const fs::path& config_dir) { return config_dir / "store"; }

std::optional<VersionDirName> parse_version_dir_name(std::string_view name) {
  // Splits at the last dash, so the version part may contain dashes itself: "1.2.3-0a1b2c3d" gives
  // "1.2.3" and "0a1b2c3d". The tail must be exactly eight lower-case hex digits, the form
  // version_dir_name writes.
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view head = name.substr(0, dash), tail = name.substr(dash + 1);
  if (tail.size() != 8 || tail.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  auto triple = parse_version_triple(head);
  if (!triple) return std::nullopt;
  return VersionDirName{std::string(head), *triple, std::string(tail)};
}

std::string version_dir_name(std::string_view version, std::string_view sha256_hex) {
  // Version 1.2.3 with a digest starting 0A1B2C3D gives "1.2.3-0a1b2c3d". The digest needs at
  // least eight characters; a shorter one would make a name that parse_version_dir_name refuses.
  return std::string(version) + "-" + lower(sha256_hex.substr(0, 8));
}

// ---- state -----------------------------------------------------------------------------------------------

std::expected<PluginState, RecordError> parse_plugin_state(std::string_view text) {
  // One field of the wrong type fails the whole document instead of falling back to a default.
  // load_plugin_state turns that failure into a disabled plugin.
  auto node = common::record::parse_json(text);
  if (!node) return std::unexpected(node.error());
  auto f = Fields::open_record(*node, kStateShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  PluginState st;
  if (const Node* a = f->get("active"); a && a->kind != Node::Kind::Null) {
    if (a->kind != Node::Kind::String) return std::unexpected(f->invalid_type(*a, "a string"));
    st.active = a->s;
  }
  if (const Node* a = f->get("installing"); a && a->kind != Node::Kind::Null) {
    if (a->kind != Node::Kind::String) return std::unexpected(f->invalid_type(*a, "a string"));
    st.installing = a->s;
  }
  auto enabled = f->opt_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // A readable document that lacks this key means enabled, and one that lacks `rolled_back` means
  // no rollback. This differs from an unreadable document, which leaves the plugin disabled.
  st.enabled = enabled->value_or(true);
  auto rolled = f->opt_bool("rolled_back");
  if (!rolled) return std::unexpected(rolled.error());
  st.rolled_back = rolled->value_or(false);
  auto superseded = f->opt_string_list("superseded");
  if (!superseded) return std::unexpected(superseded.error());
  if (*superseded) st.superseded = std::move(**superseded);
  auto journal = f->opt_array("journal");
  if (!journal) return std::unexpected(journal.error());
  if (*journal)
    for (const auto& item : (*journal)->items) {
      auto e = parse_journal_entry(item);
      if (!e) return std::unexpected(e.error());
      st.journal.push_back(std::move(*e));
    }
  return st;
}

std::string serialize_plugin_state(const PluginState& state) {
  json::object root;
  // With nothing recorded the key is still written, as null, and parse_plugin_state reads null
  // back as absent.
  root["active"] = state.active ? json::value(*state.active) : json::value(nullptr);
  root["enabled"] = state.enabled;
  root["rolled_back"] = state.rolled_back;
  json::array superseded;
  for (const auto& v : state.superseded) superseded.push_back(json::value(v));
  root["superseded"] = std::move(superseded);
  json::array journal;
  for (const auto& e : state.journal) {
    json::object o;
    o["at"] = e.at;
    o["action"] = e.action;
    o["version"] = e.version ? json::value(*e.version) : json::value(nullptr);
    journal.push_back(std::move(o));
  }
  root["journal"] = std::move(journal);
  // Written just while an install is pending, so a settled state file does not have the key.
  // clear_stale_entries takes its presence as the sign of an install that was cut short.
  if (state.installing) root["installing"] = *state.installing;
  return common::canonical::to_pretty_json(root);
}

PluginState load_plugin_state(const fs::path& plugin_dir, bool* damaged) {
  if (damaged) *damaged = false;
  const fs::path file = plugin_dir / kStateFile;
  std::error_code ec;
  // Having no state file is normal and means that nothing is recorded yet. The link itself is
  // looked at, so a dangling link counts as a present file and is not mistaken for a fresh plugin.
  if (!fs::exists(fs::symlink_status(file, ec))) return PluginState{};
  std::string why;
  if (auto text = common::read_whole_file(file); !text) {
    why = text.error().text();
  } else if (auto st = parse_plugin_state(*text); !st) {
    why = st.error().text();
  } else {
    return std::move(*st);
  }
  common::log::warn(kTarget, "store state of plugin " + plugin_dir.filename().string() +
                                 " is unreadable — treating it as disabled (fail-safe): " + why);
  // Lets a caller tell a damaged file from a plugin that was really disabled. clear_stale_entries
  // uses it to leave the damaged file as it is and not save the fail-safe state over it.
  if (damaged) *damaged = true;
  PluginState fail_safe;
  fail_safe.enabled = false;
  return fail_safe;
}

void append_journal(PluginState& state, std::string action, std::optional<std::string> version) {
  // New entries go to the back, so the front holds the oldest. With a limit of 3, say, a fourth
  // entry makes the size 4, and 4 - 3 = 1 entry is dropped from the front.
  state.journal.push_back(JournalEntry{static_cast<std::int64_t>(clock::unix_now()), std::move(action),
                                       std::move(version)});
  if (state.journal.size() > kJournalLimit)
    state.journal.erase(state.journal.begin(),
                        state.journal.begin() + static_cast<std::ptrdiff_t>(state.journal.size() - kJournalLimit));
}

// ---- reading ----------------------------------------------------------------------------------------------

std::vector<std::string> list_plugin_ids(const fs::path& store_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(store_dir, ec);
  // A store that does not exist yet reads as one without plugins.
  if (ec) return out;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (is_valid_plugin_id(name) && is_real_dir(entry.path())) out.push_back(std::move(name));
  }
  // Directory order is up to the filesystem. Sorting keeps the selection, its log lines and the
  // inventory in the same order from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> installed_versions(const fs::path& store_dir, std::string_view plugin_id) {
  // The id is checked before it becomes part of a path. An invalid one looks like a plugin that
  // has no versions.
  if (!is_valid_plugin_id(plugin_id)) return {};
  return version_texts(version_dirs(store_dir / plugin_id));
}

std::vector<fs::path> list_version_dirs(const fs::path& store_dir, std::string_view plugin_id,
                                        std::string_view version) {
  std::vector<fs::path> out;
  const auto triple = parse_version_triple(version);
  // Matches by triple, so more than one directory can come back when digest prefixes differ.
  // check_candidate refuses a differing one and remove_version deletes the whole list. A version
  // that does not parse gives an empty list, not an error.
  if (!triple || !is_valid_plugin_id(plugin_id)) return out;
  for (auto& d : version_dirs(store_dir / plugin_id))
    if (d.name.triple == *triple) out.push_back(std::move(d.dir));
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> installed_floor(const PluginState& state, const std::vector<std::string>& installed) {
  // The floor is the highest version the plugin has, had or runs. With 1.0.0 and 1.2.0 installed
  // and 1.4.0 in `superseded`, it is 1.4.0, so removing a version does not lower it. Texts that do
  // not parse are ignored, so a returned floor does parse, and callers rely on that.
  std::optional<std::string> best;
  std::optional<VersionTriple> best_triple;
  const auto consider = [&](const std::string& v) {
    auto t = parse_version_triple(v);
    if (t && (!best_triple || *t > *best_triple)) best_triple = t, best = v;
  };
  // A version still being placed is left out of the installed ones. With 1.2.0 active and a killed
  // install of 1.3.0 already renamed into place, the floor stays 1.2.0; counting 1.3.0 would make
  // select_plugin refuse 1.2.0 as below the floor.
  const auto placing = state.installing ? parse_version_triple(*state.installing) : std::nullopt;
  for (const auto& v : installed)
    if (!placing || parse_version_triple(v) != placing) consider(v);
  for (const auto& v : state.superseded) consider(v);
  if (state.active) consider(*state.active);
  return best;
}

std::optional<PluginDescription> describe_plugin(const fs::path& store_root, std::string_view plugin_id,
                                                 const artifact_key::TrustedArtifactKeys& keys) {
  if (!is_valid_plugin_id(plugin_id)) return std::nullopt;
  const fs::path dir = store_root / plugin_id;
  if (!is_real_dir(dir)) return std::nullopt;
  PluginDescription d;
  d.id = std::string(plugin_id);
  d.dir = dir;
  d.state = load_plugin_state(dir);
  d.enabled = d.state.enabled;
  const auto dirs = version_dirs(dir);
  for (const auto& v : dirs)
    d.versions.push_back(InstalledVersion{v.name.version, v.dir, verify_signed_manifest(v.dir, keys).has_value()});
  // May name a version that `versions` does not list, because a recorded active version is kept
  // even when its directory is gone.
  d.active = effective_active(d.state, dirs);
  return d;
}

std::vector<PluginInventory> inventory(const fs::path& store_root, const artifact_key::TrustedArtifactKeys& keys) {
  std::vector<PluginInventory> out;
  for (const auto& id : list_plugin_ids(store_root)) {
    const fs::path dir = store_root / id;
    const auto dirs = version_dirs(dir);
    const PluginState state = load_plugin_state(dir);
    // A plugin whose recorded active version is gone is still listed: it is
    // installed and not loaded, not absent.
    if (dirs.empty() && !state.active) continue;
    PluginInventory inv;
    inv.id = id;
    for (const auto& v : dirs) {
      VersionInventory vi{v.name.version, v.name.sha256_prefix, "unknown", false};
      if (auto m = verify_signed_manifest(v.dir, keys)) {
        vi.verified = true;
        vi.test_status = derive_test_status(*m);
      } else if (auto bytes = common::read_whole_file(v.dir / kManifestFile)) {
        // Shown for display only; the version does not verify.
        if (auto unsigned_manifest = parse_manifest(*bytes)) vi.test_status = derive_test_status(*unsigned_manifest);
      }
      inv.versions.push_back(std::move(vi));
    }
    inv.active = effective_active(state, dirs);
    inv.floor = installed_floor(state, version_texts(dirs));
    inv.enabled = state.enabled;
    inv.rolled_back = state.rolled_back;
    out.push_back(std::move(inv));
  }
  return out;
}

namespace {

// Why one plugin is left out of the selection: the note, and how loudly it is logged.
struct Skip {
  common::log::Level level;
  SelectionNote note;
};

// The rule the host's registry holds every tool name to.
bool valid_tool_name(std::string_view s) {
  // all_of is true for an empty range, so the empty name needs its own test. "fs.read_file-2"
  // passes and "ReadFile" does not.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-';
  });
}

std::string unservable_reason(std::string_view name) {
  // Called only for a name already found unservable, so one that is well formed can only have
  // failed as a name the host's own tools use.
  if (!valid_tool_name(name))
    return "is not a tool name the host serves (lower-case letters, digits, '_', '.' and '-' only)";
  return "is the name of one of the host's own tools";
}

// The SHA-256 of an executable, kept while the file's identity (device,
// inode, size, modification and change times) stays the same: any write,
// rename over or mode change is seen, and an unchanged file is not read
// again on every selection.
std::expected<std::string, IoError> executable_digest(const fs::path& file) {
  struct Seen {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
    std::string digest;
  };
  // The cache is shared by every caller in the process and guarded by `mu`. An entry is replaced
  // when its file changes but not removed when the file goes away.
  static std::mutex mu;
  static std::map<fs::path, Seen> seen;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  const auto same = [&](const Seen& s) {
    return s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size && s.mtime.tv_sec == st.st_mtim.tv_sec &&
           s.mtime.tv_nsec == st.st_mtim.tv_nsec && s.ctime.tv_sec == st.st_ctim.tv_sec &&
           s.ctime.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    // The lock covers the lookup and not the hashing, so a large file does not hold up other
    // threads. Two threads may then hash the same file at once, and the later one just overwrites
    // the entry.
    std::lock_guard lock(mu);
    if (auto it = seen.find(file); it != seen.end() && same(it->second)) return it->second.digest;
  }
  auto digest = sha256_file_hex(file);
  if (!digest) return digest;
  struct stat after {};
  // Kept only when the file did not change while it was read.
  if (::stat(file.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_size == st.st_size &&
      after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
    std::lock_guard lock(mu);
    // Stored with the identity taken before the read. If the file changes after the second stat,
    // the next call finds a different identity and hashes the file again.
    seen.insert_or_assign(file, Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, *digest});
  }
  return digest;
}

// The selection's decision for one plugin: its candidate, nothing when it has
// no version to consider, or why it is left out.
std::expected<std::optional<LoadCandidate>, Skip> select_plugin(
    const fs::path& store_root, const std::string& id, const artifact_key::TrustedArtifactKeys& keys,
    const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  // The rules run in a fixed order and the first to fail gives the note: recorded state first,
  // then directories and manifest, and the executable's digest last, so a plugin that is disabled
  // or recalled costs no hashing. Nothing is logged here; callers decide what to do with a Skip.
  const fs::path dir = store_root / id;
  const auto dirs = version_dirs(dir);
  const PluginState state = load_plugin_state(dir);
  // A directory with neither a version nor a recorded one, as a first install under way has, is no
  // installed plugin and gets no note.
  if (dirs.empty() && !state.active) return std::nullopt;
  const auto active = effective_active(state, dirs);
  const std::string version = active.value_or("");
  const auto command = [&](const std::string& words) {
    return quillmere::host::command_in(store_root.parent_path(), words);
  };
  const auto skip = [&](common::log::Level level, std::string text, std::string advice = {}) {
    // The text is for the log and the advice for the person reading a command's answer. Without an
    // advice the text serves as both.
    if (advice.empty()) advice = text;
    return std::unexpected(Skip{level, SelectionNote{id, version, std::move(text), std::move(advice)}});
  };
  if (!state.enabled) {
    auto disabled = skip(common::log::Level::info, "installed plugin not loaded: disabled by operator",
                         "it is disabled; run `" + command("plugin enable " + shell_word(id)) + "` to load it");
    // Marks a plugin that was turned off on request, so readers of the notes can tell it from one
    // that cannot be loaded.
    disabled.error().note.disabled = true;
    return disabled;
  }
  if (!active) return std::nullopt;
  const auto triple = parse_version_triple(*active);
  if (!triple) return skip(common::log::Level::warn, "active version unparseable; skipping (fail-closed)");
  if (!has_version_dir(dirs, *active)) {
    // What can be offered depends on what is left: with other versions present the advice names a
    // rollback to the highest, the last of the sorted list; with none it names removal instead.
    std::string advice = "version " + *active + ", the active version the store records, is missing from the store; ";
    if (dirs.empty())
      advice += "install " + *active + " again, or run `" + command("plugin remove " + shell_word(id)) +
                "` to remove the plugin";
    else
      advice += "install " + *active + " again, or run `" +
                command("plugin rollback " + shell_word(id) + " " + shell_word(dirs.back().name.version)) +
                "` to run " + dirs.back().name.version;
    return skip(common::log::Level::warn,
                "active version is missing from the store — refusing to run another version in its place "
                "(fail-closed)",
                std::move(advice));
  }
  // With 1.2.0 active and 1.3.0 also installed the floor is 1.3.0, so 1.2.0 is refused until
  // `plugin rollback` records the choice and sets `rolled_back`. A version equal to the floor
  // passes.
  const auto floor = installed_floor(state, version_texts(dirs));
  if (floor && *triple < *parse_version_triple(*floor) && !state.rolled_back)
    return skip(common::log::Level::warn,
                "active version is below the installed floor without a recorded rollback — refusing (possible "
                "tampered store state; fail-closed)",
                "version " + *active + " is below the installed floor " + *floor +
                    ", and the host runs a lower version only after an explicit rollback; run `" +
                    command("plugin rollback " + shell_word(id) + " " + shell_word(*active)) +
                    "` to run it, or install " + *floor + " or newer");
  if (auto reason = plugins::store::recall::blocked_reason(recall_blocks, "plugin", id, *active))
    return skip(common::log::Level::warn, "active version is blocked by recall (" + *reason + "); skipping",
                "version " + *active + " is recalled (" + *reason + "); install a fixed version");
  // has_version_dir has already found at least one match, so any count other than one below means
  // two or more. Their digest prefixes differ, and nothing in the state says which one was meant.
  std::vector<fs::path> claimed;
  for (const auto& d : dirs)
    if (d.name.triple == *triple) claimed.push_back(d.dir);
  if (claimed.size() != 1)
    return skip(common::log::Level::warn,
                "multiple store directories claim the same version — refusing to pick one nondeterministically "
                "(plugin " + id + ", version " + *active + "); remove the extra directory");
  auto m = verify_signed_manifest(claimed.front(), keys);
  if (!m)
    return skip(common::log::Level::warn,
                "store plugin skipped (manifest failed verification, fail-closed): " + m.error().text());
  // The directory names are not signed, but the manifest is. Comparing them keeps a validly signed
  // manifest of another plugin or another version from being run under this id and version.
  if (m->id != id || parse_version_triple(m->version) != triple)
    return skip(common::log::Level::warn,
                "store plugin skipped: manifest id/version disagrees with the store path (fail-closed)");
  if (!is_bare_file_name(m->artifact.file))
    return skip(common::log::Level::warn, "store plugin skipped: artifact.file is not a bare filename");
  if (auto why = unservable_tool_name(*m))
    return skip(common::log::Level::warn, "store plugin skipped: it declares a tool the host cannot serve (fail-closed)",
                *why + "; install a version that does not declare it");
  // The file name has passed the bare-name rule above, so this path stays inside the version
  // directory. The lstat that follows refuses a link in the executable's place instead of
  // following it.
  const fs::path executable = claimed.front() / m->artifact.file;
  if (struct stat st {}; ::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return skip(common::log::Level::warn, "store plugin skipped: its executable is missing or not executable",
                "the executable of version " + *active + " (" + executable.string() +
                    ") is missing or not executable; install " + *active + " again to restore it");
  // The file that would run is the one its manifest signs, as the spawn
  // checks: a file replaced in the store is never reported loadable.
  if (auto digest = executable_digest(executable); !digest || *digest != normalized_digest(m->artifact.sha256))
    return skip(common::log::Level::warn,
                "store plugin skipped: its executable is not the one its signed manifest declares (fail-closed)",
                "the executable of version " + *active + " (" + executable.string() +
                    ") is not the file its signed manifest declares (changed in the store); install " + *active +
                    " again to restore it");
  LoadCandidate candidate;
  candidate.plugin_id = id;
  candidate.version = *active;
  candidate.version_dir = claimed.front();
  candidate.executable = executable;
  // Forbidden tools are not served, so they are left out of the candidate's names and cannot clash
  // with another plugin's tool.
  for (const auto& t : m->tools)
    if (t.risk_class != RiskClass::Forbidden) candidate.tool_names.push_back(t.name);
  for (const auto& p : m->prompts) candidate.prompt_names.push_back(p.name);
  return candidate;
}

// The plugins each name is declared by, over the candidates.
struct NameOwners {
  std::map<std::string, std::vector<std::string>> tools, prompts;
};

NameOwners name_owners(const std::vector<LoadCandidate>& candidates) {
  NameOwners owners;
  // Tools and prompts are kept in separate maps, so a tool and a prompt may share a name. A plugin
  // that declares one prompt twice is listed twice under it, which clash_of ignores because it
  // looks for a different id.
  for (const auto& c : candidates) {
    for (const auto& n : c.tool_names) owners.tools[n].push_back(c.plugin_id);
    for (const auto& n : c.prompt_names) owners.prompts[n].push_back(c.plugin_id);
  }
  return owners;
}

// Why `c` cannot be served beside the other candidates: the first of its
// names another declares too, or a tool name the host can never serve.
std::optional<Skip> clash_of(const LoadCandidate& c, const NameOwners& owners) {
  const auto note = [&](std::string text, std::string advice) {
    return Skip{common::log::Level::warn, SelectionNote{c.plugin_id, c.version, std::move(text), std::move(advice)}};
  };
  // Returns the first owner that is not this plugin, or an empty string when the name belongs to
  // it alone.
  const auto other = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids)
      if (id != c.plugin_id) return id;
    return std::string();
  };
  for (const auto& [kind, names, map] :
       {std::tuple{"tool", &c.tool_names, &owners.tools}, std::tuple{"prompt", &c.prompt_names, &owners.prompts}})
    for (const auto& n : *names) {
      // at() finds its entry because the owners were built from the same candidates. Calling this
      // with a candidate that was not counted in name_owners would throw.
      const std::string with = other(map->at(n));
      if (with.empty()) continue;
      return note(std::string("store plugin skipped: it declares a ") + kind + " name another plugin declares too; "
                      "neither is served (fail-closed)",
                  std::string("its ") + kind + " '" + n + "' is also declared by plugin '" + with +
                      "', and neither plugin is served while both declare it; run `" +
                      quillmere::host::program_command("plugin disable " + c.plugin_id) + "` or `" +
                      quillmere::host::program_command("plugin disable " + with) +
                      "` (or remove one) to serve the other");
    }
  return std::nullopt;
}

std::optional<std::string> name_taken(const fs::path& store_root, const Manifest& m,
                                      const artifact_key::TrustedArtifactKeys& keys,
                                      const std::vector<plugins::store::recall::RecallBlock>& recall_blocks,
                                      std::string_view not_done) {
  for (const auto& id : list_plugin_ids(store_root)) {
    // A plugin does not clash with itself: a new version may go on declaring the names its older
    // version serves.
    if (id == m.id) continue;
    auto selected = select_plugin(store_root, id, keys, recall_blocks);
    // A plugin that is left out of the selection, a disabled one for example, holds no names and
    // blocks nobody. The check is made up for later, when set_enabled turns it on again.
    if (!selected || !*selected) continue;
    const LoadCandidate& other = **selected;
    for (const auto& t : m.tools)
      if (t.risk_class != RiskClass::Forbidden &&
          std::find(other.tool_names.begin(), other.tool_names.end(), t.name) != other.tool_names.end())
        return "plugin '" + m.id + "' declares the tool '" + t.name + "', which the installed plugin '" + id +
               "' serves already: one tool name belongs to one plugin, and a clash is never settled by which "
               "one loads first. " + std::string(not_done) + "; remove `" + id + "` first (`" +
               quillmere::host::command_in(store_root.parent_path(), "plugin remove " + shell_word(id)) +
               "`) if this plugin is to serve it.";
    for (const auto& p : m.prompts)
      if (std::find(other.prompt_names.begin(), other.prompt_names.end(), p.name) != other.prompt_names.end())
        return "plugin '" + m.id + "' declares the prompt '" + p.name + "', which the installed plugin '" + id +
               "' serves already. " + std::string(not_done) + "; remove `" + id + "` first (`" +
               quillmere::host::command_in(store_root.parent_path(), "plugin remove " + shell_word(id)) +
               "`) if this plugin is to serve it.";
  }
  return std::nullopt;
}

struct Selection {
  std::vector<LoadCandidate> loadable;
  std::vector<Skip> skipped;
};

// Every plugin's selection, nothing logged.
Selection select_all(const fs::path& store_root, const artifact_key::TrustedArtifactKeys& keys,
                     const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  Selection out;
  std::vector<LoadCandidate> picked;
  for (const auto& id : list_plugin_ids(store_root)) {
    auto selected = select_plugin(store_root, id, keys, recall_blocks);
    if (!selected) {
      out.skipped.push_back(std::move(selected.error()));
      continue;
    }
    if (*selected) picked.push_back(std::move(**selected));
  }
  // Owners are counted over all picked plugins before one is dropped, so a clash takes out both
  // sides whatever their order. If a and b both declare `search`, both are skipped; dropping a
  // first would leave b as the apparent sole owner.
  const NameOwners owners = name_owners(picked);
  for (auto& c : picked) {
    if (auto clash = clash_of(c, owners)) {
      out.skipped.push_back(std::move(*clash));
      continue;
    }
    out.loadable.push_back(std::move(c));
  }
  // The list holds first the plugins refused alone and then the clashing ones, each run in id
  // order. Sorting merges the two. A plugin appears at most once, since a refused one is never
  // picked.
  std::stable_sort(out.skipped.begin(), out.skipped.end(),
                   [](const Skip& a, const Skip& b) { return a.note.plugin_id < b.note.plugin_id; });
  return out;
}

}  // namespace

std::vector<LoadCandidate> select_loadable(const fs::path& store_root, const artifact_key::TrustedArtifactKeys& keys,
                                           const std::vector<plugins::store::recall::RecallBlock>& recall_blocks,
                                           std::vector<SelectionNote>* notes) {
  Selection selection = select_all(store_root, keys, recall_blocks);
  // Logging belongs here and not in select_all, so load_refusal and load_refusals can ask the same
  // question without adding to the log. The note is moved out after it has been logged.
  for (auto& skip : selection.skipped) {
    common::log::emit(skip.level, kTarget, skip.note.text,
                      {{"plugin", skip.note.plugin_id}, {"version", skip.note.version}});
    if (notes) notes->push_back(std::move(skip.note));
  }
  return std::move(selection.loadable);
}

std::optional<SelectionNote> load_refusal(const fs::path& store_root, std::string_view plugin_id,
                                          const artifact_key::TrustedArtifactKeys& keys,
                                          const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  // An unknown plugin and a loadable one both give nothing, so a caller that needs the difference
  // has to find out first whether the plugin is installed.
  if (!is_valid_plugin_id(plugin_id) || !is_real_dir(store_root / plugin_id)) return std::nullopt;
  auto selected = select_plugin(store_root, std::string(plugin_id), keys, recall_blocks);
  // A refusal of its own can be answered from this plugin alone; the full selection below runs
  // only when the plugin would load by itself.
  if (!selected) return std::move(selected.error().note);
  if (!*selected) return std::nullopt;
  // Loadable alone: whether another plugin's names leave it out takes the
  // whole selection.
  for (auto& skip : select_all(store_root, keys, recall_blocks).skipped)
    if (skip.note.plugin_id == plugin_id) return std::move(skip.note);
  return std::nullopt;
}

std::map<std::string, SelectionNote> load_refusals(const fs::path& store_root,
                                                   const artifact_key::TrustedArtifactKeys& keys,
                                                   const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  std::map<std::string, SelectionNote> out;
  // select_all yields at most one entry per plugin, so no note is lost to a key that is already
  // there.
  for (auto& skip : select_all(store_root, keys, recall_blocks).skipped)
    out.emplace(skip.note.plugin_id, std::move(skip.note));
  return out;
}

std::optional<std::string> unservable_tool_name(const Manifest& manifest) {
  // The loader refuses a manifest that declares one name twice, whatever the
  // classes: none of its tools would ever load.
  std::set<std::string_view> seen;
  // The set holds views of the manifest's own strings, so no name is copied; the manifest outlives
  // the set.
  for (const auto& t : manifest.tools)
    if (!seen.insert(t.name).second) return "its tool '" + t.name + "' is declared more than once in its manifest";
  for (const auto& t : manifest.tools) {
    // A forbidden tool is never served, so its name may break the rule or equal one of the host's.
    // It still counted in the search for duplicates above.
    if (t.risk_class == RiskClass::Forbidden) continue;
    if (!valid_tool_name(t.name) ||
        std::find(std::begin(kHostToolNames), std::end(kHostToolNames), t.name) != std::end(kHostToolNames))
      return "its tool '" + t.name + "' " + unservable_reason(t.name);
  }
  return std::nullopt;
}

std::string not_loadable_message(std::string_view plugin_id, const std::vector<SelectionNote>& notes) {
  std::string out = "Plugin '" + std::string(plugin_id) + "' is installed and enabled but not loadable: ";
  // Uses the first note about this plugin. Without one, the message points to the list command
  // instead of giving a reason.
  for (const auto& n : notes)
    if (n.plugin_id == plugin_id) return out + n.advice + ".";
  return out + "run `" + quillmere::host::program_command("plugin list") + "` for its versions.";
}

std::vector<Manifest> list_installed_manifests(const fs::path& store_dir,
                                               const artifact_key::TrustedArtifactKeys& keys) {
  // The recall state is looked up in the parent of `store_dir`, so the store must lie directly in
  // the configuration directory, as store_root() builds it.
  const auto recall_state = plugins::store::recall::load_config_recall_state(store_dir.parent_path());
  std::vector<Manifest> out;
  // A candidate does not carry its manifest, so it is read and verified once more. One that no
  // longer verifies by then is left out of the result.
  for (const auto& c : select_loadable(store_dir, keys, recall_state.blocks))
    if (auto m = verify_signed_manifest(c.version_dir, keys)) out.push_back(std::move(*m));
  return out;
}

// ---- lock -------------------------------------------------------------------------------------------------------

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is released before the other is taken over. The source is then set
    // to -1, so that two objects never close the same descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}
StoreLock::~StoreLock() {
  // Closing the descriptor releases the lock; there is no separate unlock. The lock therefore
  // lasts as long as the StoreLock, and a caller has to keep it until its last write.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<StoreLock, StoreError> lock_store(const fs::path& store_root) {
  std::error_code ec;
  // An error from creating the parents is not looked at, because make_dir on the next line fails
  // and reports it when the parent is missing. A relative path without a parent skips this step.
  if (!store_root.parent_path().empty()) common::create_private_dirs(store_root.parent_path(), ec);
  if (auto r = make_dir(store_root); !r) return std::unexpected(r.error());
  if (auto r = require_real_dir(store_root); !r) return std::unexpected(r.error());
  const fs::path file = store_root / kLockFile;
  // LOCK_EX without LOCK_NB asks to wait for the present holder, so a command queues behind
  // another one. sweep_stale_store, in contrast, gives up at once.
  auto locked = common::lock_regular_file(file, O_RDWR | O_CREAT, 0600, LOCK_EX);
  if (!locked) return std::unexpected(StoreError::io_error(file_lock::lock_file_refusal(file, locked.error())));
  const int fd = *locked;
  StoreLock lock;
  lock.fd_ = fd;
  return lock;
}

void clear_stale_entries(const StoreLock&, const fs::path& store_root, std::string_view plugin_id) {
  std::error_code ec;
  // The dash after the id ends the prefix, so clearing plugin `foo` does not touch the trash of
  // `foobar`.
  const std::string store_trash = std::string(kTrashPrefix) + std::string(plugin_id) + "-";
  for (fs::directory_iterator it(store_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The loop condition tests the same error code, so it is cleared: one entry that cannot be
    // deleted must not end the sweep.
    if (name.starts_with(store_trash)) fs::remove_all(it->path(), ec), ec.clear();
  }
  ec.clear();
  // Never through a link where the plugin's directory belongs.
  const fs::path plugin_dir = store_root / plugin_id;
  if (!is_real_dir(plugin_dir)) return;
  for (fs::directory_iterator it(plugin_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix) || name.starts_with(kTrashPrefix) || name.starts_with(atomic_file::kTempPrefix)) {
      // A separate error code, so that a failed deletion does not stop the loop over the
      // directory.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  // An install killed after it named its version: placed, it is the active
  // version now; never placed, the state goes back to what it was.
  bool damaged = false;
  PluginState state = load_plugin_state(plugin_dir, &damaged);
  if (damaged || !state.installing) return;
  const std::string version = *state.installing;
  state.installing.reset();
  // With 1.2.0 active and 1.3.0 named in `installing`: if the directory of 1.3.0 is there, the
  // rename had happened, so 1.3.0 becomes active and the install is journaled. If it is not,
  // clearing `installing` is enough and 1.2.0 stays active.
  if (has_version_dir(version_dirs(plugin_dir), version)) {
    state.active = version;
    state.rolled_back = false;
    append_journal(state, "install", version);
  }
  (void)save_state(plugin_dir, state);
}

void sweep_stale_store(const fs::path& store_root) {
  if (!is_real_dir(store_root)) return;
  const fs::path file = store_root / kLockFile;
  const int fd = common::open_regular_file(file, O_RDWR | O_CREAT).value_or(-1);
  if (fd < 0) return;
  // The StoreLock takes the descriptor over before the lock is tried, so it is closed on the early
  // return too.
  StoreLock lock;
  lock.fd_ = fd;
  // Another process holding the lock may be filling a staging directory.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  std::error_code ec;
  std::vector<std::string> ids = list_plugin_ids(store_root);
  // A store-level trash entry outlives its plugin's directory.
  for (fs::directory_iterator it(store_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTrashPrefix)) continue;
    const std::string rest = name.substr(kTrashPrefix.size());
    // Undoes the naming of trash_name: "my-plugin-0" after the prefix is cut at its last dash to
    // "my-plugin", so dashes inside an id survive.
    if (const auto dash = rest.rfind('-'); dash != std::string::npos) ids.push_back(rest.substr(0, dash));
  }
  std::sort(ids.begin(), ids.end());
  // unique drops neighbours only, hence the sort before it. An id often comes up twice, once from
  // its directory and once from its trash.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    // Ids taken from trash names are plain text cut from a file name, so they are checked before
    // they become part of a path.
    if (!is_valid_plugin_id(id)) continue;
    clear_stale_entries(lock, store_root, id);
    // A first install that never finished leaves its plugin directory empty.
    if (is_real_dir(store_root / id)) ::rmdir((store_root / id).c_str());
  }
}

std::expected<fs::path, StoreError> create_staging_dir(const StoreLock& lock, const fs::path& store_root,
                                                       std::string_view plugin_id) {
  if (!is_valid_plugin_id(plugin_id)) {
    std::string reason = "'";
    reason.append(plugin_id).append("' is not a valid plugin id");
    return std::unexpected(StoreError::bad_artifact(std::move(reason)));
  }
  // Removes any staging directory of this plugin, not just those of dead processes, so a plugin
  // has one staging at a time: a second call under the same lock would delete the first call's
  // files.
  clear_stale_entries(lock, store_root, plugin_id);
  const fs::path plugin_dir = store_root / plugin_id;
  if (auto r = make_dir(plugin_dir); !r) return std::unexpected(r.error());
  if (auto r = require_real_dir(plugin_dir); !r) return std::unexpected(r.error());
  return fresh_dir(plugin_dir, kStagingPrefix, plugin_id);
}

void discard_staging(const StoreLock&, const fs::path& staging_dir) {
  std::error_code ec;
  fs::remove_all(staging_dir, ec);
  // Only an empty plugin directory goes: one with a state (a kept floor) or
  // a version stays.
  ::rmdir(staging_dir.parent_path().c_str());
}

// ---- install -------------------------------------------------------------------------------------------------------

std::expected<InstallOutcome, StoreError> place_staged_version(const StoreLock& lock, const fs::path& store_root,
                                                               const fs::path& staging_dir,
                                                               const artifact_key::TrustedArtifactKeys& keys,
                                                               const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  // Owns the staging directory until the rename: each return before that, refusals and the
  // already-installed answer included, deletes it, and the plugin's directory too if that is left
  // empty. An empty `dir` means there is nothing left to clean up.
  struct Cleanup {
    const StoreLock& lock;
    fs::path dir;
    ~Cleanup() {
      if (!dir.empty()) discard_staging(lock, dir);
    }
  } cleanup{lock, staging_dir};

  auto c = check_candidate(store_root, staging_dir, keys, recall_blocks);
  if (!c) return std::unexpected(c.error());
  step("staged_verified");
  const Manifest& m = c->manifest;
  const fs::path plugin_dir = store_root / m.id;
  // create_staging_dir was given an id by its caller, while the id here comes from the verified
  // manifest. They must agree, or the rename would put one plugin's version into another's
  // directory.
  if (staging_dir.parent_path().lexically_normal() != plugin_dir.lexically_normal() ||
      !staging_dir.filename().string().starts_with(kStagingPrefix))
    return std::unexpected(
        StoreError::bad_artifact("the staging directory is not in the store directory of plugin '" + m.id + "'"));
  if (auto r = require_real_dir(plugin_dir); !r) return std::unexpected(r.error());

  PluginState state = load_plugin_state(plugin_dir);
  auto dirs = version_dirs(plugin_dir);
  InstallOutcome out;
  out.id = m.id;
  out.version = m.version;
  if (c->already_installed) {
    // The state is left untouched: installing a version again that is present but not active does
    // not make it active. The guard above removes the staged copy on return.
    out.action = InstallAction::AlreadyInstalled;
    out.active_version = effective_active(state, dirs).value_or("");
    out.active = out.active_version == m.version;
    out.version_dir = plugin_dir / version_dir_name(m.version, c->digest);
    if (auto r = restore_executable_mode(out.version_dir, m.artifact.file); !r) return std::unexpected(r.error());
    return out;
  }
  // The modes are set while the files are still in staging, so the version never appears under its
  // final name with an executable that cannot be run.
  for (const auto& [name, mode] : {std::pair<std::string_view, mode_t>{kManifestFile, kDataFileMode},
                                   {kSidecarFile, kDataFileMode},
                                   {m.artifact.file, kExecutableMode}})
    if (auto r = set_file_mode(staging_dir / name, mode); !r) return std::unexpected(StoreError::io_error(r.error()));
  // Computed before `installing` is set and from the directories as they are now, so it is the
  // floor that this install has to meet.
  const auto floor = installed_floor(state, version_texts(dirs));
  const fs::path target = plugin_dir / version_dir_name(m.version, c->digest);
  // A version that becomes active is first named `installing`: its directory,
  // once renamed into place, neither runs nor raises the floor until the
  // last write names it active and journals the install. Killed at any step,
  // the old active version still runs (the next mutation settles the rest);
  // a failed rename leaves the state as it was.
  const auto triple = *parse_version_triple(m.version);
  // With active and floor both at 1.2.0, installing 1.3.0 makes it active, while 1.1.0 is only
  // placed beside it. The floor itself also qualifies, so placing a broken 1.2.0 again makes it
  // active. After a rollback from 2.0.0 to 1.0.0 the floor is 2.0.0, so 1.5.0 does not take over.
  const bool becomes_active = !state.active || !floor || triple >= *parse_version_triple(*floor);
  // Kept to undo the `installing` mark when clearing the old directory or the rename fails.
  const PluginState before = state;
  if (becomes_active) {
    state.installing = m.version;
    if (auto w = save_state(plugin_dir, state); !w) return std::unexpected(w.error());
  }
  step("state_written");
  // Flushes the staged names before the rename, so that after a power loss the version's directory
  // does not appear without the files it should hold.
  fsync_path(staging_dir, O_RDONLY | O_DIRECTORY);
  // The broken directory has to go first, because a rename cannot replace a directory that still
  // has entries in it.
  if (c->broken_version) {
    if (auto r = discard(*c->broken_version, plugin_dir, m.id); !r) {
      if (becomes_active) (void)save_state(plugin_dir, before);
      return std::unexpected(r.error());
    }
  }
  std::error_code ec;
  // A link in the version's place is no version of the store's (it never
  // loads): the version placed again takes its name; the link alone goes.
  if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) ::unlink(target.c_str());
  fs::rename(staging_dir, target, ec);
  if (ec) {
    if (becomes_active) (void)save_state(plugin_dir, before);
    return std::unexpected(StoreError::io_error(io_of(ec)));
  }
  // The staged directory is now the installed version, so the guard has nothing left to remove.
  cleanup.dir.clear();
  fsync_path(plugin_dir, O_RDONLY | O_DIRECTORY);
  step("renamed");
  if (becomes_active) {
    state.active = m.version;
    state.rolled_back = false;
    state.installing.reset();
  }
  // A version that is placed without becoming active is journaled too. If the save below fails for
  // one that should become active, the file on disk still names it as `installing`, and the next
  // clear_stale_entries finishes the job.
  append_journal(state, "install", m.version);
  if (auto w = save_state(plugin_dir, state); !w) return std::unexpected(w.error());
  step("journaled");
  // Listed again because the earlier list was made before the new directory existed.
  dirs = version_dirs(plugin_dir);
  out.action = InstallAction::Installed;
  out.active_version = effective_active(state, dirs).value_or("");
  out.active = out.active_version == m.version;
  out.version_dir = target;
  return out;
}

std::expected<InstallOutcome, StoreError> install_from_dir(const fs::path& store_root, const fs::path& dir,
                                                           const artifact_key::TrustedArtifactKeys& keys,
                                                           const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  if (!is_real_dir(dir)) return std::unexpected(StoreError::bad_artifact(dir.string() + " is not a directory"));
  auto lock = lock_store(store_root);
  if (!lock) return std::unexpected(lock.error());
  // This check refuses a bad package before anything is copied. Its result chooses the id and the
  // file names to copy, but it does not replace the check of the copy.
  auto c = check_candidate(store_root, dir, keys, recall_blocks);
  if (!c) {
    // Whatever the refusal, leftovers of an interrupted install of this plugin go.
    if (auto m = verify_signed_manifest(dir, keys)) clear_stale_entries(*lock, store_root, m->id);
    return std::unexpected(c.error());
  }
  const Manifest& m = c->manifest;
  if (c->already_installed) {
    // Must run before the state is read below: settling an interrupted install can change which
    // version is active.
    clear_stale_entries(*lock, store_root, m.id);
    const fs::path plugin_dir = store_root / m.id;
    const auto dirs = version_dirs(plugin_dir);
    InstallOutcome out;
    out.action = InstallAction::AlreadyInstalled;
    out.id = m.id;
    out.version = m.version;
    out.active_version = effective_active(load_plugin_state(plugin_dir), dirs).value_or("");
    out.active = out.active_version == m.version;
    out.version_dir = plugin_dir / version_dir_name(m.version, c->digest);
    if (auto r = restore_executable_mode(out.version_dir, m.artifact.file); !r) return std::unexpected(r.error());
    return out;
  }
  auto staging = create_staging_dir(*lock, store_root, m.id);
  if (!staging) return std::unexpected(staging.error());
  step("staging_created");
  const auto copy = [&](std::string_view name, mode_t mode, std::string_view after) -> std::expected<void, StoreError> {
    if (auto r = copy_file(dir / name, *staging / name, mode); !r) {
      // The guard of place_staged_version does not exist yet at this point, so a failed copy has
      // to remove the staging itself.
      discard_staging(*lock, *staging);
      return std::unexpected(r.error());
    }
    step(after);
    return {};
  };
  if (auto r = copy(kManifestFile, 0600, "manifest_copied"); !r) return std::unexpected(r.error());
  if (auto r = copy(kSidecarFile, 0600, "sidecar_copied"); !r) return std::unexpected(r.error());
  if (auto r = copy(m.artifact.file, 0700, "executable_copied"); !r) return std::unexpected(r.error());
  // The staging directory changes hands here: from now on it is either renamed into place or
  // deleted by the callee. The copy is verified from scratch, so a source that changed during the
  // copying is caught.
  return place_staged_version(*lock, store_root, *staging, keys, recall_blocks);
}

// ---- enable, disable, rollback, remove --------------------------------------------------------------------------------

namespace {

// The lock for a mutation of an installed plugin, with its stale entries cleared.
std::expected<StoreLock, StoreError> lock_installed(const fs::path& store_root, std::string_view plugin_id) {
  const auto missing = [&] { return std::unexpected(StoreError::not_installed(std::string(plugin_id))); };
  // Tested before the lock is taken, because lock_store would otherwise create a store just to say
  // that the plugin is not there.
  if (!is_valid_plugin_id(plugin_id) || !is_real_dir(store_root / plugin_id)) return missing();
  auto lock = lock_store(store_root);
  if (!lock) return std::unexpected(lock.error());
  // Tested again under the lock, since another process may have removed the plugin while this one
  // was waiting.
  if (!is_real_dir(store_root / plugin_id)) return missing();
  clear_stale_entries(*lock, store_root, plugin_id);
  return lock;
}

// Why `m` may not become the version its plugin serves: a tool the host can
// never serve, or a name another installed plugin serves.
std::optional<std::string> names_refusal(const fs::path& store_root, const Manifest& m,
                                         const artifact_key::TrustedArtifactKeys& keys,
                                         const std::vector<plugins::store::recall::RecallBlock>& recall_blocks,
                                         std::string_view not_done) {
  // `not_done` ends the sentence with what the refused command left undone, so enable and rollback
  // can share these texts with an install.
  if (auto why = unservable_tool_name(m))
    return "plugin '" + m.id + "' cannot be served: " + *why + ". " + std::string(not_done) + ".";
  return name_taken(store_root, m, keys, recall_blocks, not_done);
}

}  // namespace

std::expected<PluginState, StoreError> set_enabled(const fs::path& store_root, std::string_view plugin_id,
                                                   bool enabled) {
  auto lock = lock_installed(store_root, plugin_id);
  if (!lock) return std::unexpected(lock.error());
  const fs::path dir = store_root / plugin_id;
  PluginState state = load_plugin_state(dir);
  // Enabled again, its active version serves its names: one another plugin
  // serves meanwhile would leave both out, so it is refused as an install is.
  if (enabled && !state.enabled)
    if (const auto active = effective_active(state, version_dirs(dir))) {
      // Keys and recall blocks are loaded here because this function is not given them, and only
      // when a disabled plugin is being turned on. Disabling reads neither, so it works whatever
      // their condition.
      const auto keys = artifact_key::trusted_artifact_keys();
      const auto blocks = plugins::store::recall::load_config_recall_state(store_root.parent_path()).blocks;
      // A version whose directory is missing or whose manifest does not verify has no names to
      // compare, so enabling goes ahead; select_plugin still refuses to load it and says why.
      if (const auto dirs = list_version_dirs(store_root, std::string(plugin_id), *active); !dirs.empty())
        if (auto m = verify_signed_manifest(dirs.front(), keys))
          if (auto why = names_refusal(store_root, *m, keys, blocks, "Nothing was changed"))
            return std::unexpected(StoreError::tool_name_clash(std::move(*why)));
    }
  state.enabled = enabled;
  append_journal(state, enabled ? "enable" : "disable", std::nullopt);
  if (auto w = save_state(dir, state); !w) return std::unexpected(w.error());
  return state;
}

std::expected<RollbackOutcome, StoreError> rollback(const fs::path& store_root, std::string_view plugin_id,
                                                    std::string_view version,
                                                    const artifact_key::TrustedArtifactKeys& keys,
                                                    const std::vector<plugins::store::recall::RecallBlock>& recall_blocks) {
  // The strict form is checked first, so the recorded active version parses and the triples can be
  // compared below without a test.
  if (!meets_version_contract(version)) return std::unexpected(StoreError::bad_version(std::string(version)));
  auto lock = lock_installed(store_root, plugin_id);
  if (!lock) return std::unexpected(lock.error());
  const std::string id(plugin_id), v(version);
  const auto dirs = list_version_dirs(store_root, id, v);
  if (dirs.empty()) return std::unexpected(StoreError::version_not_installed(id, v));
  if (auto reason = plugins::store::recall::blocked_reason(recall_blocks, "plugin", id, v))
    return std::unexpected(StoreError::recalled(id, v, *reason));
  auto m = verify_signed_manifest(dirs.front(), keys);
  if (!m) return std::unexpected(StoreError::verification_failed(m.error()));
  const fs::path dir = store_root / id;
  PluginState state = load_plugin_state(dir);
  // The version brought back serves its names from the next start: a name
  // another plugin serves, or one the host cannot serve, is refused as an
  // install of it would be, rather than leave both plugins out unsaid.
  if (state.enabled)
    if (auto why = names_refusal(store_root, *m, keys, recall_blocks, "Nothing was changed"))
      return std::unexpected(StoreError::tool_name_clash(std::move(*why)));
  // Taken before `active` changes, from the installed versions, the superseded ones and the
  // version active until now.
  const auto floor = installed_floor(state, installed_versions(store_root, id));
  state.active = v;
  // True only for a real step below the floor. With 1.0.0 and 2.0.0 installed, going back to 1.0.0
  // sets it, which is what lets select_plugin load 1.0.0; choosing 2.0.0 afterwards clears it.
  state.rolled_back = floor && *parse_version_triple(v) < *parse_version_triple(*floor);
  append_journal(state, "rollback", v);
  if (auto w = save_state(dir, state); !w) return std::unexpected(w.error());
  return RollbackOutcome{v, state.rolled_back};
}

std::expected<void, StoreError> remove_version(const fs::path& store_root, std::string_view plugin_id,
                                               std::string_view version) {
  if (!meets_version_contract(version)) return std::unexpected(StoreError::bad_version(std::string(version)));
  auto lock = lock_installed(store_root, plugin_id);
  if (!lock) return std::unexpected(lock.error());
  const std::string id(plugin_id), v(version);
  const auto dirs = list_version_dirs(store_root, id, v);
  if (dirs.empty()) return std::unexpected(StoreError::version_not_installed(id, v));
  const fs::path dir = store_root / id;
  // The state goes first: a crash before the directories are gone leaves the
  // version installed and the floor where it was.
  PluginState state = load_plugin_state(dir);
  // Recording the version keeps the floor up after its directory is gone. If 2.0.0 is removed and
  // 1.0.0 remains, the floor is still 2.0.0, and 1.0.0 loads only after an explicit rollback. The
  // search keeps a version that is installed and removed repeatedly from being listed twice.
  if (std::find(state.superseded.begin(), state.superseded.end(), v) == state.superseded.end())
    state.superseded.push_back(v);
  // Compared by triple, so another spelling of the same version counts too. With `active` cleared,
  // effective_active falls back to the highest version left.
  if (state.active && parse_version_triple(*state.active) == parse_version_triple(v)) {
    state.active.reset();
    state.rolled_back = false;
  }
  append_journal(state, "remove", v);
  if (auto w = save_state(dir, state); !w) return std::unexpected(w.error());
  // Usually one directory, but each one that claims this version goes. The first failure ends the
  // loop, and the remaining directories stay installed, so the command can be run again.
  for (const auto& d : dirs)
    if (auto r = discard(d, dir, id); !r) return r;
  return {};
}

std::expected<void, StoreError> remove_plugin(const fs::path& store_root, std::string_view plugin_id) {
  auto lock = lock_installed(store_root, plugin_id);
  if (!lock) return std::unexpected(lock.error());
  // The state file goes with the directory, so journal, floor and rollback mark are lost and a
  // later install starts afresh. The trash lies in the store root, since the plugin's own
  // directory is what is being moved.
  return discard(store_root / plugin_id, store_root, plugin_id);
}

}  // namespace quillmere::host::plugins::store
