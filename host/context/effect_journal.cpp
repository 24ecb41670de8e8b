/*
 * Keeps a journal of effects on disk: a file per dispatch in `pending` while its outcome is open,
 * and a file per dispatch and kind in `events`. write_pending opens a record; record_blocked,
 * record_errored and record_integrity_violation write an event and then remove it, while
 * record_cancel_unknown leaves it. list() joins what is still pending with its events, after
 * dropping calls the call journal already holds, and acknowledge() closes a record by hand. The
 * functions share no memory, only these files, and an id's form is checked before it becomes part
 * of a path.
 */
#include "host/context/effect_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/record.hpp"
#include "common/retry_eintr.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/context/hazard_latch.hpp"
#include "host/stats/store.hpp"

namespace quillmere::host::context::effect_journal {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;

namespace {

// Capitals fail. An empty text passes, so valid_dispatch_id checks the length first.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

using common::retry_eintr;

// Writes `text` to `<target>.tmp` (mode 0600) and renames it
// over `target`; with `durable`, the file is flushed before the rename and the
// directory after it.
std::expected<void, IoError> write_through_tmp(const fs::path& target, std::string_view text, bool durable) {
  // The rename swaps whole files, so a reader of `target` sees the old content or the new, never
  // half of it. Without `durable` a power loss may still cost the new content.
  const fs::path tmp = target.string() + ".tmp";
  const int fd = retry_eintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd < 0) return std::unexpected(common::last_io_error());
  // A write that fails (a full disk) leaves no partial `.tmp` behind.
  const auto fail = [&](IoError e, bool open) -> std::expected<void, IoError> {
    // `open` is false once close has been called, so the descriptor is not closed twice.
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  ::fchmod(fd, 0600);  // a `.tmp` an earlier version left keeps its mode otherwise
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the buffer, and the loop goes on from `done`. A return of 0
    // counts as a failure, since retrying it could loop forever.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(n < 0 ? common::last_io_error() : IoError::custom(std::errc::io_error, "failed to write whole buffer"),
                  true);
    done += static_cast<std::size_t>(n);
  }
  // Contents before name: renaming first could leave the final name on data that never reached the
  // disk.
  if (durable && retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(common::last_io_error(), true);
  if (::close(fd) != 0 && errno != EINTR) return fail(common::last_io_error(), false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(common::last_io_error(), false);
  if (durable) atomic_file::sync_parent_dir(target.parent_path());
  return {};
}

std::expected<void, IoError> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return {};
}

std::string pending_name(std::string_view id) { return std::string(id) + ".json"; }

// All three members are required; a missing `count` comes back as an empty optional and rejects
// the record. Unknown members are skipped.
std::optional<PendingEntry> parse_pending(std::string_view text) {
  using common::record::Fields;
  auto root = common::record::parse_json(text);
  if (!root) return std::nullopt;
  auto f = Fields::open(*root, {"dispatch_id", "plan_digest", "count"}, common::record::UnknownKeys::Skip);
  if (!f) return std::nullopt;
  auto id = f->req_string("dispatch_id");
  auto digest = f->req_string("plan_digest");
  auto count = f->opt_u64("count");
  if (!id || !digest || !count || !*count) return std::nullopt;
  return PendingEntry{std::move(*id), std::move(*digest), **count};
}

std::string quoted(std::string_view id) { return common::debug_quote(id); }

}  // namespace

// Two forms pass: 32 hex digits, or `disp-fallback-`, 8 hex digits, a dash and 32 more, which
// makes 14 + 8 + 1 + 32 = 55 characters. Neither can hold a slash or a dot, which is what lets an
// id become a file name.
bool valid_dispatch_id(std::string_view id) {
  if (id.size() == 32) return all_hex(id);
  constexpr std::string_view kFallback = "disp-fallback-";
  if (id.size() != kFallback.size() + 8 + 1 + 32 || !id.starts_with(kFallback)) return false;
  const std::string_view rest = id.substr(kFallback.size());
  return all_hex(rest.substr(0, 8)) && rest[8] == '-' && all_hex(rest.substr(9));
}

// The one write here that is flushed and whose failure is returned, because the record has to
// outlive a crash for list() to find the effect. Writing the same id again replaces the record.
std::expected<void, IoError> write_pending(const fs::path& dir, std::string_view dispatch_id,
                                           std::string_view plan_digest, std::uint64_t count) {
  if (!valid_dispatch_id(dispatch_id))
    return std::unexpected(IoError::custom(std::errc::invalid_argument, "invalid dispatch id"));
  if (auto d = ensure_dir(dir / "pending"); !d) return d;
  std::string text = "{\"dispatch_id\":";
  common::canonical::append_json_string(text, dispatch_id);
  text += ",\"plan_digest\":";
  common::canonical::append_json_string(text, plan_digest);
  text += ",\"count\":" + std::to_string(count) + "}";
  return write_through_tmp(dir / "pending" / pending_name(dispatch_id), text, true);
}

namespace {

// Best effort: a bad id, a directory that cannot be made or a failed write is dropped silently,
// and nothing is flushed. The name is id plus suffix, so a second event of the same kind replaces
// the first while other kinds stand beside it.
void write_record(const fs::path& dir, std::string_view dispatch_id, std::string_view suffix, json::object record) {
  if (!valid_dispatch_id(dispatch_id)) return;
  if (!ensure_dir(dir / "events")) return;
  const fs::path target = dir / "events" / (std::string(dispatch_id) + "-" + std::string(suffix) + ".json");
  (void)write_through_tmp(target, common::to_sorted_compact_json(record), false);
}

// An absent value is written as null, so event records keep the same members; outcome_json leaves
// absent ones out instead.
json::value opt_value(std::optional<std::string_view> v) {
  return v ? json::value(json::string(*v)) : json::value(nullptr);
}
json::value opt_value(std::optional<std::uint64_t> v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

// The kind is also the file's suffix, and list() finds events by it. A new kind has to be added to
// the array there before it can show as the last event.
void write_event(const fs::path& dir, std::string_view kind, std::string_view dispatch_id,
                 std::string_view reason_class, std::optional<std::string_view> plan_digest,
                 std::optional<std::uint64_t> count) {
  // A kind becomes part of a file name: only plain words.
  if (kind.empty() || !std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
    return;
  json::object o;
  o["count"] = opt_value(count);
  o["dispatch_id"] = dispatch_id;
  o["kind"] = kind;
  o["plan_digest"] = opt_value(plan_digest);
  o["reason_class"] = reason_class;
  write_record(dir, dispatch_id, kind, std::move(o));
}

// The only record that names the plugin and the tool; list() takes them from here, as the pending
// record holds neither.
void write_preview(const fs::path& dir, std::string_view dispatch_id, std::string_view plugin, std::string_view tool,
                   std::optional<std::string_view> plan_digest, std::optional<std::uint64_t> count) {
  json::object o;
  o["count"] = opt_value(count);
  o["dispatch_id"] = dispatch_id;
  o["kind"] = "preview";
  o["plan_digest"] = opt_value(plan_digest);
  o["plugin"] = plugin;
  o["tool"] = tool;
  write_record(dir, dispatch_id, "preview", std::move(o));
}

// Event before removal, here and in the two functions below: a stop between the steps leaves the
// effect listed with its reason, while the reverse order could lose it from both places.
void record_blocked(const fs::path& dir, std::string_view dispatch_id, std::string_view reason_class,
                    std::optional<std::string_view> plan_digest, std::optional<std::uint64_t> count) {
  write_event(dir, "blocked", dispatch_id, reason_class, plan_digest, count);
  remove_pending(dir, dispatch_id);
}

void record_errored(const fs::path& dir, std::string_view dispatch_id, std::string_view error_class,
                    std::string_view plan_digest, std::uint64_t count) {
  write_event(dir, "errored", dispatch_id, error_class, plan_digest, count);
  remove_pending(dir, dispatch_id);
}

void record_integrity_violation(const fs::path& dir, std::string_view dispatch_id, std::string_view plan_digest,
                                std::uint64_t count) {
  write_event(dir, "effect_integrity_violation", dispatch_id, "effect_integrity_violation", plan_digest, count);
  remove_pending(dir, dispatch_id);
}

// Leaves the pending record, so the effect can still be listed. The reason class is spelled out
// here and has to match kUnknownOutcome, or the journal and the client's answer would name the
// same outcome differently.
void record_cancel_unknown(const fs::path& dir, std::string_view dispatch_id,
                           std::optional<std::string_view> plan_digest, std::optional<std::uint64_t> count) {
  write_event(dir, "cancel_unknown", dispatch_id, "unknown_after_timeout", plan_digest, count);
}

void remove_pending(const fs::path& dir, std::string_view dispatch_id) {
  if (!valid_dispatch_id(dispatch_id)) return;
  ::unlink((dir / "pending" / pending_name(dispatch_id)).c_str());
}

// A directory that cannot be opened reads as nothing pending, and unreadable or malformed records
// are skipped. The result is sorted by id because readdir promises no order.
std::vector<PendingEntry> list_unresolved(const fs::path& dir) {
  std::vector<PendingEntry> out;
  const fs::path pending = dir / "pending";
  DIR* d = ::opendir(pending.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d))
    if (context::hazard_latch::has_json_extension(ent->d_name)) names.emplace_back(ent->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    auto text = common::read_whole_file(pending / name);
    if (!text) continue;
    // A record naming an id of another form is unreadable: listing it would
    // offer an id that an acknowledgement must refuse to turn into a path.
    if (auto e = parse_pending(*text); e && valid_dispatch_id(e->dispatch_id)) out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(),
            [](const PendingEntry& a, const PendingEntry& b) { return a.dispatch_id < b.dispatch_id; });
  return out;
}

namespace {

// The pending records whose call has its row in the call journal (beside this
// journal, in the same configuration directory) are settled: the call ran to
// its end and the process stopped before removing the record. They are
// removed, as that process would have, and left out.
void settle_recorded(const fs::path& dir, std::vector<PendingEntry>& pending) {
  if (pending.empty()) return;
  // Only a journal that is a regular file in a real directory is opened (a
  // FIFO there would block the open).
  const fs::path config_dir = dir.parent_path();
  const fs::path file = stats::store::journal_path(config_dir);
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the directory or the file is
  // turned down too. Each early return leaves `pending` whole: in doubt, an effect stays listed.
  if (!fs::is_directory(fs::symlink_status(file.parent_path(), ec)) ||
      !fs::is_regular_file(fs::symlink_status(file, ec)))
    return;
  stats::store::configure_sqlite_once();
  auto journal = stats::store::open_readonly(config_dir);
  if (!journal) return;
  std::vector<std::string> ids;
  ids.reserve(pending.size());
  for (const auto& p : pending) ids.push_back(p.dispatch_id);
  // A journal from before rows carried the id answers nothing here.
  auto recorded = stats::store::recorded_dispatch_ids(**journal, ids);
  if (!recorded || recorded->empty()) return;
  // Dropped from the list and from the disk together. An id without a row is kept.
  std::erase_if(pending, [&](const PendingEntry& p) {
    if (!recorded->contains(p.dispatch_id)) return false;
    remove_pending(dir, p.dispatch_id);
    return true;
  });
}

}  // namespace

// Not a pure read: settle_recorded deletes the records of calls that ran to their end. It comes
// before the event files are opened, so none are read for records about to be dropped.
std::vector<UnresolvedEffect> list(const fs::path& dir) {
  std::vector<UnresolvedEffect> out;
  auto pending = list_unresolved(dir);
  settle_recorded(dir, pending);
  for (auto& p : pending) {
    UnresolvedEffect u;
    u.dispatch_id = p.dispatch_id;
    u.plan_digest = p.plan_digest;
    u.count = p.count;
    if (valid_dispatch_id(p.dispatch_id)) {
      const fs::path events = dir / "events";
      // A missing or unreadable preview only leaves plugin and tool unset; the effect is still
      // listed.
      if (auto text = common::read_whole_file(events / (p.dispatch_id + "-preview.json"))) {
        auto v = common::canonical::from_str_strict(*text);
        if (v && v->is_object()) {
          const auto& o = v->get_object();
          if (auto it = o.find("plugin"); it != o.end() && it->value().is_string())
            u.plugin = std::string(it->value().get_string());
          if (auto it = o.find("tool"); it != o.end() && it->value().is_string())
            u.tool = std::string(it->value().get_string());
        }
      }
      // Fixed precedence, not time: with both `cancel_unknown` and `errored` on disk, the first is
      // reported. A file that does not parse is passed over for the next kind; valid JSON that is
      // not an object still names the event, without a reason.
      for (std::string_view kind : {"cancel_unknown", "effect_integrity_violation", "errored", "blocked", "cancelled"}) {
        auto text = common::read_whole_file(events / (p.dispatch_id + "-" + std::string(kind) + ".json"));
        if (!text) continue;
        auto v = common::canonical::from_str_strict(*text);
        if (!v) continue;
        u.last_event = std::string(kind);
        if (v->is_object()) {
          const auto& o = v->get_object();
          if (auto it = o.find("reason_class"); it != o.end() && it->value().is_string())
            u.reason_class = std::string(it->value().get_string());
        }
        break;
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

json::value outcome_json(const std::vector<UnresolvedEffect>& effects) {
  json::array arr;
  for (const auto& u : effects) {
    json::object o;
    o["count"] = u.count;
    o["dispatch_id"] = u.dispatch_id;
    if (u.last_event) o["last_event"] = *u.last_event;
    o["plan_digest"] = u.plan_digest;
    if (u.plugin) o["plugin"] = *u.plugin;
    if (u.reason_class) o["reason_class"] = *u.reason_class;
    if (u.tool) o["tool"] = *u.tool;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string unresolved_summary(const UnresolvedEffect& u) {
  std::string what;
  if (u.plugin && u.tool) {
    what = *u.plugin + "/" + *u.tool;
  } else if (u.plugin) {
    what = *u.plugin;
  } else if (u.tool) {
    what = *u.tool;
  } else {
    what = "unknown tool";
  }
  // The reason is preferred to the event kind. Plugin `psa`, tool `psa_ticket_update`, count 3 and
  // reason `unknown_after_timeout` read "psa/psa_ticket_update — 3 target(s) —
  // unknown_after_timeout", then the dispatch id.
  const std::string status = u.reason_class ? *u.reason_class : u.last_event ? *u.last_event : "outcome not recorded";
  return what + " — " + std::to_string(u.count) + " target(s) — " + status + " (dispatch " + u.dispatch_id + ")";
}

std::expected<void, std::string> acknowledge(const fs::path& dir, std::string_view dispatch_id) {
  const std::string none =
      "no unresolved pending for dispatch_id " + quoted(dispatch_id) + " (already acked, or never pending)";
  // An id of any other form than the dispatch's never reaches a path.
  if (!valid_dispatch_id(dispatch_id)) return std::unexpected(none);
  const fs::path path = dir / "pending" / pending_name(dispatch_id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(none);
  std::optional<PendingEntry> entry;
  // A record that cannot be read or parsed can still be acknowledged; its event then has a null
  // digest and count.
  if (auto text = common::read_whole_file(path)) entry = parse_pending(*text);
  write_event(dir, "operator_acked", dispatch_id, "operator_verified_vendor",
              entry ? std::optional<std::string_view>(entry->plan_digest) : std::nullopt,
              entry ? std::optional<std::uint64_t>(entry->count) : std::nullopt);
  ::unlink(path.c_str());
  // The file's absence decides, not the result of unlink, so a record that another process removed
  // in the meantime counts as acknowledged.
  if (::lstat(path.c_str(), &st) == 0)
    return std::unexpected("ack recorded but pending file still present for " + quoted(dispatch_id));
  return {};
}

// Goes through list_unresolved and not list(), so records the call journal could settle are
// acknowledged as well. The first failure ends the run with its error; those before it stay
// acknowledged.
std::expected<std::size_t, std::string> acknowledge_all(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& p : list_unresolved(dir)) {
    if (auto r = acknowledge(dir, p.dispatch_id); !r) return std::unexpected(r.error());
    ++n;
  }
  return n;
}

}  // namespace quillmere::host::context::effect_journal
