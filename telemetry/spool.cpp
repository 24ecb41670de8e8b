/*
 * Keeps flushed day counters as small JSON files in a pending directory and merges them back into
 * one day map. Writing goes from write_delta through encode_delta and write_atomic to
 * enforce_limits; reading goes from read_pending or peek_pending into merge_current, which decodes
 * each listed file and keeps those stamped with the current epoch. File names begin with the day,
 * so the sorted list from list_pending is also the age order that eviction follows. read_pending
 * leaves the merged files on disk and returns their paths, which delete_deltas can take once the
 * counts have been used.
 */
#include "telemetry/spool.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/log.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/envelope.hpp"
#include "telemetry/json_read.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmere::telemetry::spool {

namespace {

constexpr std::string_view kTarget = "quillmere_telemetry::spool";
// Numbers the deltas of this process. Together with the pid it keeps two flushes on one day apart,
// as in 2024-05-01-812-0.json and 2024-05-01-812-1.json; with equal names the second rename would
// replace the first file.
std::atomic<std::uint64_t> g_delta_seq{0};

namespace json = boost::json;
using common::record::Node;
using recorder::DayAggregates;
using recorder::DayMap;

// Judges by the last dot, so the temporaries of write_atomic, which end in .tmp, are not listed
// while they are being written. A bare ".json" is refused because its dot is at position 0.
bool is_spool_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

std::optional<std::uint64_t> size_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The maps iterate in key order and a Boost.JSON object keeps insertion order, so equal aggregates
// serialize to equal bytes.
json::object day_object(const DayAggregates& d) {
  json::object actions;
  for (const auto& [name, c] : d.actions) {
    json::object o;
    o["calls"] = c.calls;
    o["errors"] = c.errors;
    o["gated_calls"] = c.gated_calls;
    actions[name] = std::move(o);
  }
  json::object classes;
  for (const auto& [name, m] : d.errors_by_class) {
    json::object o;
    for (const auto& [cls, n] : m) o[cls] = n;
    classes[name] = std::move(o);
  }
  json::object latency;
  latency["le50"] = d.latency.le50;
  latency["le200"] = d.latency.le200;
  latency["le1000"] = d.latency.le1000;
  latency["le5000"] = d.latency.le5000;
  latency["gt5000"] = d.latency.gt5000;
  json::object approval;
  approval["approved"] = d.approval.approved;
  approval["denied"] = d.approval.denied;
  approval["expired"] = d.approval.expired;
  json::object out;
  out["actions"] = std::move(actions);
  out["errors_by_class"] = std::move(classes);
  out["latency"] = std::move(latency);
  out["approval"] = std::move(approval);
  out["unknown_action_attempts"] = d.unknown_action_attempts;
  return out;
}

// Reads the named counters of `obj` into the given slots; false when one is
// repeated or not a non-negative integer.
bool read_counters(const Node& obj, std::initializer_list<std::pair<std::string_view, std::uint64_t*>> slots) {
  if (obj.kind != Node::Kind::Table) return false;
  for (const auto& [key, slot] : slots) {
    bool dup = false;
    const Node* v = json_read::member(obj, key, dup);
    if (dup) return false;
    // A missing counter leaves its slot at the zero the struct began with. Slots filled before a
    // later failure stay filled, but read_day then discards the whole day.
    if (!v) continue;
    auto n = json_read::as_u64(*v);
    if (!n) return false;
    *slot = *n;
  }
  return true;
}

std::optional<DayAggregates> read_day(const Node& obj) {
  if (obj.kind != Node::Kind::Table) return std::nullopt;
  DayAggregates d;
  bool dup = false;
  const Node* actions = json_read::member(obj, "actions", dup);
  const Node* classes = json_read::member(obj, "errors_by_class", dup);
  const Node* latency = json_read::member(obj, "latency", dup);
  const Node* approval = json_read::member(obj, "approval", dup);
  const Node* unknown = json_read::member(obj, "unknown_action_attempts", dup);
  // One flag serves all five lookups and is tested once, which relies on member never clearing a
  // flag that is already set.
  if (dup) return std::nullopt;
  if (actions) {
    if (actions->kind != Node::Kind::Table) return std::nullopt;
    for (const auto& [name, v] : actions->members) {
      recorder::ActionCounters c;
      if (!read_counters(v, {{"calls", &c.calls}, {"errors", &c.errors}, {"gated_calls", &c.gated_calls}}))
        return std::nullopt;
      d.actions[name] = c;  // a repeated action keeps its last value
    }
  }
  if (classes) {
    if (classes->kind != Node::Kind::Table) return std::nullopt;
    for (const auto& [name, m] : classes->members) {
      if (m.kind != Node::Kind::Table) return std::nullopt;
      recorder::ClassCounts counts;
      for (const auto& [cls, n] : m.members) {
        auto v = json_read::as_u64(n);
        if (!v) return std::nullopt;
        // As with actions, a repeated class name overwrites the earlier value instead of adding to
        // it.
        counts[cls] = *v;
      }
      d.errors_by_class[name] = std::move(counts);
    }
  }
  if (latency && !read_counters(*latency, {{"le50", &d.latency.le50},
                                           {"le200", &d.latency.le200},
                                           {"le1000", &d.latency.le1000},
                                           {"le5000", &d.latency.le5000},
                                           {"gt5000", &d.latency.gt5000}}))
    return std::nullopt;
  if (approval && !read_counters(*approval, {{"approved", &d.approval.approved},
                                             {"denied", &d.approval.denied},
                                             {"expired", &d.approval.expired}}))
    return std::nullopt;
  if (unknown) {
    auto v = json_read::as_u64(*unknown);
    if (!v) return std::nullopt;
    d.unknown_action_attempts = *v;
  }
  return d;
}

template <typename OnBad, typename OnOtherEpoch>
DayMap merge_current(const fs::path& dir, std::vector<fs::path>* merged, OnBad on_bad, OnOtherEpoch on_other) {
  // Read once before the listing, so that every file of this pass is compared with the same epoch.
  const std::optional<std::string> current = consent::current_epoch_id(dir);
  DayMap days;
  auto listed = list_pending(dir);
  // A spool that cannot be listed gives the same empty result as an empty one; callers cannot tell
  // the two apart.
  if (!listed) return days;
  for (const fs::path& p : *listed) {
    auto bytes = common::read_whole_file(p);
    if (!bytes) {
      on_bad(p);
      continue;
    }
    auto delta = decode_delta(*bytes);
    if (!delta) {
      on_bad(p);
      continue;
    }
    // A missing epoch on either side counts as a mismatch: an unstamped delta is not merged even
    // when there is no current epoch.
    if (!delta->epoch_id || !current || *delta->epoch_id != *current) {
      on_other(p);
      continue;
    }
    envelope::merge_day_map(days, delta->days);
    if (merged) merged->push_back(p);
  }
  // Both steps run on the finished merge, so the day limit applies to all files together: two
  // files with 20 different days each come out as 31 days, not 40.
  envelope::clean_day_map(days);
  recorder::trim_days(days);
  return days;
}

}  // namespace

fs::path pending_dir(const fs::path& config_dir) { return telemetry_dir(config_dir) / "pending"; }

std::string encode_delta(const std::optional<std::string>& epoch_id, const DayMap& days) {
  json::object doc;
  if (epoch_id)
    doc["epoch_id"] = *epoch_id;
  else
    doc["epoch_id"] = nullptr;
  json::object d;
  for (const auto& [key, day] : days) d[key] = day_object(day);
  doc["days"] = std::move(d);
  return json::serialize(doc);
}

// All or nothing: one unreadable day rejects the whole delta, so a file is never merged in part. A
// null epoch and an absent one both decode to no epoch.
std::optional<StampedDelta> decode_delta(std::string_view bytes) {
  auto doc = json_read::parse(bytes);
  if (!doc || doc->kind != Node::Kind::Table) return std::nullopt;
  StampedDelta out;
  bool dup = false;
  const Node* epoch = json_read::member(*doc, "epoch_id", dup);
  const Node* days = json_read::member(*doc, "days", dup);
  if (dup) return std::nullopt;
  if (epoch && epoch->kind != Node::Kind::Null) {
    if (epoch->kind != Node::Kind::String) return std::nullopt;
    out.epoch_id = epoch->s;
  }
  if (days) {
    if (days->kind != Node::Kind::Table) return std::nullopt;
    for (const auto& [key, v] : days->members) {
      auto day = read_day(v);
      if (!day) return std::nullopt;
      out.days[key] = std::move(*day);
    }
  }
  return out;
}

// Best effort: a failure is logged at debug level and not reported to the caller, so the counts in
// `days` are then not spooled.
void write_delta(const fs::path& dir, std::string_view day_key, const DayMap& days,
                 const std::optional<std::string>& epoch_id) {
  if (days.empty()) return;
  const fs::path spool = pending_dir(dir);
  // The spool's parent is checked too: a link there would take the spool.
  auto r = refuse_linked_telemetry_dir(dir);
  if (r) r = prepare_dir(spool);
  if (!r) {
    common::log::debug(kTarget, "telemetry: cannot create the pending spool dir", {{"error", r.error().text()}});
    return;
  }
  const std::string bytes = encode_delta(epoch_id, days);
  const std::uint64_t seq = g_delta_seq.fetch_add(1);
  const fs::path file =
      spool / (std::string(day_key) + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq) + ".json");
  if (auto r = write_atomic(file, bytes); !r) {
    common::log::debug(kTarget, "telemetry: could not write a pending delta", {{"error", r.error().text()}});
    return;
  }
  // Runs after the write so that the new file counts towards the limits too; it can itself be
  // removed if its day is the oldest of too many.
  enforce_limits(dir);
}

std::expected<std::vector<fs::path>, common::IoError> list_pending(const fs::path& dir) {
  const fs::path spool = pending_dir(dir);
  std::vector<fs::path> out;
  DIR* d = ::opendir(spool.c_str());
  if (!d) {
    // No spool directory yet is a normal state, not an error.
    if (errno == ENOENT) return out;
    return std::unexpected(common::last_io_error());
  }
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno before each call is what
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        // Taken before closedir, which may overwrite errno.
        auto err = common::last_io_error();
        ::closedir(d);
        return std::unexpected(err);
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (is_spool_name(name)) out.push_back(spool / std::string(name));
  }
  ::closedir(d);
  // Directory order is unspecified. Sorting by name puts days in order, but pid and sequence
  // compare as text, so within a day "-812-10.json" comes before "-812-9.json".
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the day from the first ten bytes: 2024-05-01-812-0.json gives 2024-05-01. A name without a
// real date there gives nothing, which exempts the file from the day limit but not from the byte
// limit.
std::optional<std::string> day_of_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() < 10) return std::nullopt;
  const std::string_view head = std::string_view(name).substr(0, 10);
  if (!recorder::parse_day_key(head)) return std::nullopt;
  return std::string(head);
}

std::uint64_t pending_bytes(const fs::path& dir) {
  auto listed = list_pending(dir);
  if (!listed) return 0;
  std::uint64_t total = 0;
  // A file that vanished since the listing counts as zero, and the sum saturates instead of
  // wrapping.
  for (const auto& p : *listed) total = recorder::sat_add(total, size_of(p).value_or(0));
  return total;
}

void delete_deltas(const std::vector<fs::path>& paths) {
  for (const auto& p : paths)
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      common::log::debug(kTarget, "telemetry: could not delete a merged delta",
                         {{"error", common::last_io_error().text()}});
}

void purge(const fs::path& dir) {
  const fs::path spool = pending_dir(dir);
  std::error_code ec;
  fs::remove_all(spool, ec);
  // remove_all reports no error for a path that does not exist, so purging an absent spool ends
  // here as well.
  if (!ec) return;
  common::log::debug(kTarget, "telemetry: could not purge the pending spool", {{"error", ec.message()}});
  // remove_all may have stopped partway, so what is still listed is unlinked file by file, even if
  // the directory itself has to stay.
  auto listed = list_pending(dir);
  if (!listed) return;
  delete_deltas(*listed);
}

void enforce_limits(const fs::path& dir) {
  std::vector<fs::path> files = list_pending(dir).value_or(std::vector<fs::path>{});
  std::vector<std::string> days;
  for (const auto& p : files)
    if (auto d = day_of_file(p)) days.push_back(*d);
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  // The limit counts distinct days, not files: with 33 days present the first two in the sorted
  // list go, along with every file that carries them.
  std::size_t drop = days.size() > recorder::kMaxDays ? days.size() - recorder::kMaxDays : 0;
  for (std::size_t k = 0; k < drop; ++k) {
    const std::string& oldest = days[k];
    std::erase_if(files, [&](const fs::path& p) {
      if (day_of_file(p) != oldest) return false;
      ::unlink(p.c_str());
      return true;
    });
  }
  std::uint64_t total = 0;
  for (const auto& p : files) total = recorder::sat_add(total, size_of(p).value_or(0));
  for (const auto& p : files) {
    // Goes oldest name first and stops as soon as the rest fits. With 300000 bytes and oldest
    // files of 20000 and 30000, the total falls to 280000, then 250000, and the third file stays.
    if (total <= kMaxSpoolBytes) break;
    const auto size = size_of(p);
    // A file that could not be removed keeps its share of the total, so the loop moves on to the
    // next one to make room.
    if (::unlink(p.c_str()) != 0) continue;
    // The size is read again after the sum was taken and may have grown since; the clamp keeps the
    // unsigned subtraction from wrapping.
    if (size) total = *size > total ? 0 : total - *size;
  }
}

PendingRead read_pending(const fs::path& dir) {
  PendingRead out;
  out.days = merge_current(
      dir, &out.merged_files,
      [](const fs::path& p) {
        common::log::debug(kTarget, "telemetry: removing an unreadable or unstamped pending delta");
        ::unlink(p.c_str());
      },
      [](const fs::path& p) {
        common::log::debug(kTarget, "telemetry: discarding a delta from a previous consent epoch");
        ::unlink(p.c_str());
      });
  return out;
}

// With no list to fill and empty callbacks, merge_current skips the same files as in read_pending
// but deletes none.
DayMap peek_pending(const fs::path& dir) {
  return merge_current(dir, nullptr, [](const fs::path&) {}, [](const fs::path&) {});
}

}  // namespace quillmere::telemetry::spool
