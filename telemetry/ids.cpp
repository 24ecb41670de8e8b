/*
 * Keeps the install id and the cadence state as two small files in the telemetry directory, and
 * removes them together with the pending spool on a purge. Reading is forgiving: a missing or
 * invalid file counts as no id or as default state. Purging is strict: purge_and_verify ignores
 * how the deletions went and looks at the disk afterwards. The spool must be proven empty before
 * the two files are touched.
 */
#include "telemetry/ids.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "telemetry/json_read.hpp"
#include "telemetry/spool.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmere::telemetry::ids {

namespace {

constexpr std::string_view kTarget = "quillmere_telemetry::ids";

// A file that is already gone counts as removed. Other failures are just logged, since
// purge_and_verify finds whatever remains.
void remove_logged(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    common::log::debug(kTarget, "telemetry: purge could not remove a file", {{"error", common::last_io_error().text()}});
}

}  // namespace

fs::path install_id_path(const fs::path& dir) { return telemetry_dir(dir) / "telemetry_id"; }
fs::path cadence_path(const fs::path& dir) { return telemetry_dir(dir) / "state.json"; }

// Trimming takes off the newline that ensure_install_id writes. Content that is not a version 4
// UUID counts as no id, so ensure_install_id will replace it.
std::optional<std::string> read_install_id(const fs::path& dir) {
  auto text = common::read_utf8_file(install_id_path(dir));
  if (!text) return std::nullopt;
  const std::string_view id = common::trim_unicode_ws(*text);
  if (!is_uuid_v4(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> ensure_install_id(const fs::path& dir) {
  if (auto id = read_install_id(dir)) return id;
  auto id = random_uuid_v4();
  if (!id) return std::nullopt;
  // The id is returned just when it has reached the file; an unsaved one would be followed by a
  // different id on the next call.
  if (auto r = write_atomic(install_id_path(dir), *id + "\n"); !r) {
    common::log::debug(kTarget, "telemetry: could not persist the install id", {{"error", r.error().text()}});
    return std::nullopt;
  }
  return id;
}

// The member names must match those decode_cadence looks up. A missing attempt time is written as
// null.
std::string encode_cadence(const CadenceState& s) {
  std::string out = "{\n  \"next_attempt_at\": ";
  out += s.next_attempt_at ? std::to_string(*s.next_attempt_at) : "null";
  out += ",\n  \"discarded_out_of_window_days\": " + std::to_string(s.discarded_out_of_window_days);
  out += ",\n  \"discarded_oversized_days\": " + std::to_string(s.discarded_oversized_days);
  out += "\n}";
  return out;
}

// Takes an object with named members or an array of up to three items in field order. What is
// absent keeps its default, but one value of the wrong type rejects the whole document. [null, 4]
// means no attempt time, 4 out-of-window days and 0 oversized days.
std::optional<CadenceState> decode_cadence(std::string_view text) {
  auto doc = json_read::parse(text);
  if (!doc) return std::nullopt;
  using Kind = common::record::Node::Kind;
  const common::record::Node* next = nullptr;
  const common::record::Node* oow = nullptr;
  const common::record::Node* over = nullptr;
  if (doc->kind == Kind::Table) {
    // One flag serves all three lookups, because member sets it and does not clear it.
    bool dup = false;
    next = json_read::member(*doc, "next_attempt_at", dup);
    oow = json_read::member(*doc, "discarded_out_of_window_days", dup);
    over = json_read::member(*doc, "discarded_oversized_days", dup);
    if (dup) return std::nullopt;
  } else if (doc->kind == Kind::Array) {
    if (doc->items.size() > 3) return std::nullopt;
    if (doc->items.size() > 0) next = &doc->items[0];
    if (doc->items.size() > 1) oow = &doc->items[1];
    if (doc->items.size() > 2) over = &doc->items[2];
  } else {
    return std::nullopt;
  }
  CadenceState s;
  // Null is accepted for this field alone; in the two counters it makes the document unreadable.
  if (next && next->kind != Kind::Null) {
    auto v = json_read::as_i64(*next);
    if (!v) return std::nullopt;
    s.next_attempt_at = *v;
  }
  if (oow) {
    auto v = json_read::as_u64(*oow);
    if (!v) return std::nullopt;
    s.discarded_out_of_window_days = *v;
  }
  if (over) {
    auto v = json_read::as_u64(*over);
    if (!v) return std::nullopt;
    s.discarded_oversized_days = *v;
  }
  return s;
}

// Failure is not reported: the caller gets no attempt time and zero counts, and a later write then
// replaces the damaged file.
CadenceState read_cadence(const fs::path& dir) {
  auto text = common::read_whole_file(cadence_path(dir));
  if (!text) return {};
  return decode_cadence(*text).value_or(CadenceState{});
}

std::expected<void, common::IoError> write_cadence(const fs::path& dir, const CadenceState& state) {
  return write_atomic(cadence_path(dir), encode_cadence(state));
}

// The whole state is read and written back, so next_attempt_at survives the update. With nothing
// to add the file is left alone.
void record_discarded_days(const fs::path& dir, std::uint64_t out_of_window, std::uint64_t oversized) {
  if (out_of_window == 0 && oversized == 0) return;
  CadenceState s = read_cadence(dir);
  // The test comes before the addition, so the sum stops at UINT64_MAX instead of wrapping to a
  // small number.
  const auto add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  s.discarded_out_of_window_days = add(s.discarded_out_of_window_days, out_of_window);
  s.discarded_oversized_days = add(s.discarded_oversized_days, oversized);
  if (auto r = write_cadence(dir, s); !r)
    common::log::debug(kTarget, "telemetry: could not record discarded-day counts", {{"error", r.error().text()}});
}

void purge_install_state(const fs::path& dir) {
  remove_logged(install_id_path(dir));
  remove_logged(cadence_path(dir));
}

// Just ENOENT proves absence. Other failures, such as a directory that may not be searched, are
// returned as errors so that doubt is not taken for a deleted file.
std::expected<Presence, common::IoError> file_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::Present;
  if (errno == ENOENT) return Presence::Absent;
  return std::unexpected(common::last_io_error());
}

std::string PurgeCheck::residue() const {
  switch (kind) {
    case Kind::InstallIdRemains: return "the install id could not be deleted";
    case Kind::CadenceStateRemains: return "the cadence state could not be deleted";
    case Kind::PendingRemains: return std::to_string(pending) + " pending spool file(s) could not be deleted";
    case Kind::PendingUnlisted: return "the pending spool could not be read, so it cannot be confirmed empty";
    case Kind::Uninspectable: return "whether the local telemetry state still exists could not be confirmed";
    case Kind::Clean: return "";
  }
  return "";
}

PurgeCheck purge_and_verify(const fs::path& dir) {
  using Kind = PurgeCheck::Kind;
  spool::purge(dir);
  // Listing again is the real test of the purge. If it fails or finds files, the function returns
  // here with the install id and cadence state still in place.
  auto listed = spool::list_pending(dir);
  // The error text is filled in for this kind as well as for Uninspectable.
  if (!listed) return {Kind::PendingUnlisted, 0, listed.error().text()};
  if (!listed->empty()) return {Kind::PendingRemains, listed->size(), ""};
  purge_install_state(dir);
  // The first finding is returned, so if both files remain the install id is the one reported.
  for (const auto& [path, remains] :
       {std::pair{install_id_path(dir), Kind::InstallIdRemains}, std::pair{cadence_path(dir), Kind::CadenceStateRemains}}) {
    auto p = file_present(path);
    if (!p) return {Kind::Uninspectable, 0, p.error().text()};
    if (*p == Presence::Present) return {remains, 0, ""};
  }
  return {};
}

}  // namespace quillmere::telemetry::ids
