/*
 * Builds JSON records of gating changes, posture changes and batch sub-actions, appends each as a
 * line to the journal file, and counts those lines by kind. The record functions differ only in
 * the members they set; all of them hand the object to one append helper, which serialises it and
 * does the file work. Counting reads the whole file again and tolerates lines it cannot parse. An
 * abandoned request takes another path: it becomes a row in the stats store's call journal, not a
 * line here.
 */
#include "host/approval/gating_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "common/log.hpp"
#include "host/approval/display_text.hpp"
#include "host/clock.hpp"
#include "host/stats/store.hpp"

namespace quillmere::host::approval::gating_journal {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;

namespace {

// Null means that no value was set, which a reader must keep apart from false.
json::value opt_bool(std::optional<bool> v) { return v ? json::value(*v) : json::value(nullptr); }
json::value opt_text(std::optional<std::string_view> v) {
  return v ? json::value(json::string(*v)) : json::value(nullptr);
}


// Opens, writes and closes within one call, so no descriptor outlives a record. An error comes
// from the open or the write; setting the mode is best effort.
std::expected<void, IoError> append_line(const fs::path& config_dir, const json::object& record) {
  std::string line = common::to_sorted_compact_json(record);
  if (line.empty()) line = "{}";
  line += '\n';
  const fs::path path = config_dir / kFileName;
  // Only a regular file of its own takes the line: a FIFO planted at its name
  // once held a gated batch call (and the end of serve) in this open.
  auto opened = common::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // The mode is set on every append, so a journal that already exists with wider permissions is
  // narrowed too. Only an interrupted call is repeated.
  while (::fchmod(fd, 0600) != 0 && errno == EINTR) {
  }
  std::size_t done = 0;
  // A write may take fewer bytes than asked, and done is the offset of the first byte still to go.
  // If 50 of 120 bytes go out first, the second pass starts at 50 and asks for 70.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is captured before close, which may overwrite errno. A return of 0 sets no
      // errno, hence the custom error.
      IoError e = n < 0 ? common::last_io_error() : IoError::custom(std::errc::io_error, "failed to write whole buffer");
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

// Only an absent id means global. An empty id is still a profile and yields "profile:" with
// nothing after it.
std::string scope_for(std::optional<std::string_view> profile_id) {
  if (!profile_id) return "global";
  std::string s = "profile:";
  s += *profile_id;
  return s;
}

// Absent values are written as null instead of being left out, so each override record has the
// same nine members. Clearing a row that freed a tool can thus show old_gated false and new_gated
// null.
std::expected<void, IoError> record_override(const fs::path& config_dir, std::string_view scope, std::string_view key,
                                             std::string_view op, std::optional<bool> old_gated,
                                             std::optional<bool> new_gated, ChangeClass change_class,
                                             std::optional<std::string_view> ceremony, std::string_view ts) {
  json::object o;
  o["ceremony"] = opt_text(ceremony);
  o["change_class"] = change_class_name(change_class);
  o["key"] = key;
  o["kind"] = "gating_override";
  o["new_gated"] = opt_bool(new_gated);
  o["old_gated"] = opt_bool(old_gated);
  o["op"] = op;
  o["scope"] = scope;
  o["ts"] = ts;
  return append_line(config_dir, o);
}

json::object posture_object(const PostureSnapshot& s) {
  json::object o;
  const auto level = posture_level(s.policy.posture);
  o["allow_desktop_for_intense"] = s.policy.allow_desktop_for_intense;
  o["mode"] = level ? json::value(json::string(level_name(*level))) : json::value(nullptr);
  o["overlay_corrupt"] = s.overlay_corrupt;
  // A provider is printed only beside a level. Without a level it is null even if the policy still
  // holds one.
  o["provider"] = level && s.policy.provider ? json::value(json::string(provider_name(*s.policy.provider)))
                                             : json::value(nullptr);
  o["remote_write"] = remote_write_name(s.remote_write);
  o["state"] = posture_state_word(s.policy.posture);
  return o;
}

std::expected<void, IoError> record_posture(const fs::path& config_dir, const PostureRecord& r) {
  json::object o;
  o["after"] = posture_object(r.after);
  o["before"] = posture_object(r.before);
  o["ceremony"] = r.ceremony ? json::value(json::string(*r.ceremony)) : json::value(nullptr);
  o["change_class"] = change_class_name(r.change_class);
  o["kind"] = "approval_posture";
  o["op"] = r.op;
  o["scope"] = r.scope;
  o["ts"] = r.ts;
  return append_line(config_dir, o);
}

std::expected<void, IoError> record_batch_sub_action(const fs::path& config_dir, const BatchSubActionRecord& r) {
  json::object o;
  // The view points into the record's own string, which outlives this call, so nothing is copied
  // before the JSON string is made.
  o["approval"] = opt_text(r.approval ? std::optional<std::string_view>(*r.approval) : std::nullopt);
  o["carrier"] = r.carrier;
  o["gated"] = r.gated;
  o["key"] = r.key;
  o["kind"] = "batch_sub_action";
  o["outcome"] = r.outcome;
  o["profile"] = r.profile;
  o["ts"] = r.ts;
  return append_line(config_dir, o);
}

// Zero stands both for a journal that cannot be read and for one without matching records. A line
// that is not strict JSON, not an object or without a string kind is skipped, and the count goes
// on after it.
std::size_t read_journal(const fs::path& config_dir, std::string_view kind) {
  auto text = common::read_whole_file(config_dir / kFileName);
  if (!text) return 0;
  std::size_t n = 0;
  std::size_t from = 0;
  // The last line needs no line feed. For "a\nb" (size 3) the lines start at 0 and 2, then from
  // becomes 4 and the loop ends; a text that ends in a line feed gives one more empty line, which
  // is skipped.
  while (from <= text->size()) {
    std::size_t nl = text->find('\n', from);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + from, nl - from);
    from = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim_unicode_ws(line);
    if (line.empty()) continue;
    auto v = common::canonical::from_str_strict(line);
    if (!v || !v->is_object()) continue;
    auto it = v->get_object().find("kind");
    if (it != v->get_object().end() && it->value().is_string() && it->value().get_string() == kind) ++n;
  }
  return n;
}

std::string describe_params(std::optional<std::string_view> summary, std::string_view tool_name,
                            std::string_view capture_status, std::optional<std::string_view> params_text) {
  std::string line;
  const std::string_view trimmed = summary ? common::trim_unicode_ws(*summary) : std::string_view{};
  if (!trimmed.empty()) {
    line = std::string(trimmed);
  } else {
    line = "Tool \"";
    line += tool_name;
    line += '"';
  }
  // A captured call without text gets no note, and neither does a status other than these three.
  // Without a summary, tool zed:put with status unparsed reads: Tool "zed:put" (parameters not
  // fully captured).
  if (capture_status == "captured") {
    if (params_text) {
      line += " — ";
      line += *params_text;
    }
  } else if (capture_status == "unparsed") {
    line += " (parameters not fully captured)";
  } else if (capture_status == "not_captured") {
    line += " (details not captured)";
  }
  // Escaping must come before the cut because it lengthens the text: one invisible character
  // becomes at least the eight of <U+200B>. Cut first, the result could exceed the limit again.
  return truncate_for_display(escape_for_display(line));
}

void journal_abandoned_request(const fs::path& config_dir, const payload::RenderPayload& payload,
                               const std::optional<std::string>& profile_id) {
  stats::store::JournalRow row;
  row.ts_ms = static_cast<std::int64_t>(clock::unix_now()) * 1000;
  row.tool = payload.action;
  row.action = payload.action;
  row.plugin = payload.plugin;
  row.outcome = "error";
  row.error_class = "approval_abandoned";
  row.gated = true;
  row.profile_id = profile_id;
  auto journal = stats::store::open_journal(config_dir);
  // A failed open and a failed insert end in the same variable, so the one test below covers both
  // and the log gets the matching error.
  std::expected<std::size_t, stats::store::StatsStoreError> written =
      journal ? stats::store::insert_batch(**journal, {row}, std::nullopt, 0)
              : std::expected<std::size_t, stats::store::StatsStoreError>(std::unexpected(journal.error()));
  if (written) return;
  // Counted where doctor and `stats` look for rows that could not be saved.
  (void)stats::store::add_unsaved_rows(stats::store::journal_path(config_dir), 1);
  common::log::warn("quillmere_host::approval", "could not journal an abandoned approval request",
                    {{"nonce", payload.nonce}, {"error", written.error().text()}});
}

}  // namespace quillmere::host::approval::gating_journal
