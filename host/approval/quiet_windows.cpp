/*
 * Keeps time-limited windows, each tied to a profile and optionally to an identity, plugin and
 * action, in one JSON file, and decides whether a call falls inside one. Pruning, arming and
 * clearing take the store lock, load the whole list, edit it in memory and write it back if
 * needed. load_quiet_windows and write_quiet_windows do not take that lock here, so whoever
 * combines them must hold it across both. Matching and listing work on windows already loaded and
 * touch no file.
 */
#include "host/approval/quiet_windows.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/record.hpp"
#include "host/approval/given_for.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/store_files.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;

namespace {

constexpr std::string_view kFileName = "quiet_windows.json";
// Pruning, arming and both ways of clearing must share this one name; a different name in any of
// them would let two edits overlap and lose one.
constexpr std::string_view kLockName = ".quiet_windows.lock";

// Null and a missing key both mean "unset", which for a window's scope means no restriction on
// that part.
std::expected<std::optional<std::string>, RecordError> nullable_string(const Fields& f, std::string_view key) {
  const Node* v = f.get(key);
  if (!v || v->kind == Node::Kind::Null) return std::nullopt;
  return f.opt_string(key);
}

std::expected<QuietWindow, RecordError> read_window(const Node& node) {
  auto f = Fields::open(node,
                        {"id", "profile_id", "identity_id", "plugin", "action", "expires_at", "armed_at", "minutes",
                         "given_for"},
                        common::record::UnknownKeys::Skip, "struct QuietWindow");
  if (!f) return std::unexpected(f.error());
  // Presence is checked for all five required keys before any value is read, so a record with a
  // bad id and no minutes is reported as missing minutes.
  for (std::string_view key : {"id", "profile_id", "expires_at", "armed_at", "minutes"})
    if (!f->has(key)) return std::unexpected(f->missing(key));
  QuietWindow w;
  auto id = f->req_string("id");
  if (!id) return std::unexpected(id.error());
  w.id = std::move(*id);
  auto profile = f->req_string("profile_id");
  if (!profile) return std::unexpected(profile.error());
  w.profile_id = std::move(*profile);
  for (auto [key, slot] : {std::pair{"identity_id", &w.identity_id}, std::pair{"plugin", &w.plugin},
                           std::pair{"action", &w.action}}) {
    auto v = nullable_string(*f, key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  auto expires = f->req_int("expires_at", INT64_MIN, INT64_MAX, "i64");
  if (!expires) return std::unexpected(expires.error());
  w.expires_at = *expires;
  auto armed = f->req_int("armed_at", INT64_MIN, INT64_MAX, "i64");
  if (!armed) return std::unexpected(armed.error());
  w.armed_at = *armed;
  // Accepts the full u32 range, not the limit used when arming. Matching relies on expires_at
  // alone, so this number does not lengthen a window.
  auto minutes = f->req_int("minutes", 0, 4294967295LL, "u32");
  if (!minutes) return std::unexpected(minutes.error());
  w.minutes = static_cast<std::uint32_t>(*minutes);
  // A window without given_for loads with the field unset, which is not the same as an empty list
  // of subjects.
  if (const Node* given = f->get("given_for")) {
    auto subjects = read_subjects(*given);
    if (!subjects) return std::unexpected(subjects.error());
    w.given_for = std::move(*subjects);
  }
  return w;
}

std::expected<std::vector<QuietWindow>, RecordError> parse_file(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root, {"windows"}, common::record::UnknownKeys::Skip, "struct QuietFile");
  if (!f) return std::unexpected(f.error());
  auto list = f->opt_array("windows");
  if (!list) return std::unexpected(list.error());
  std::vector<QuietWindow> out;
  if (!*list) return out;
  // One bad entry fails the whole file. Skipping it would let the next rewrite delete it without
  // notice.
  for (const auto& item : (*list)->items) {
    auto w = read_window(item);
    if (!w) return std::unexpected(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

// The caller must already hold the store lock; arm_quiet_window calls this inside its own locked
// section, which is why the locking lives outside.
std::expected<std::size_t, IoError> prune_unlocked(const fs::path& config_dir, std::int64_t now) {
  auto list = load_quiet_windows(config_dir);
  if (!list) return std::unexpected(list.error());
  const auto before = list->size();
  // The expiry second itself is outside the window: with expires_at 600 a window matches at 599
  // and is pruned at 600, in line with match_quiet_window.
  std::erase_if(*list, [&](const QuietWindow& w) { return w.expires_at <= now; });
  const std::size_t removed = before - list->size();
  // Nothing expired, so the file is left untouched.
  if (removed == 0) return 0;
  if (auto s = write_quiet_windows(config_dir, *list); !s) return std::unexpected(s.error());
  return removed;
}

std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// std::to_string has no overload for __int128, so the digits are produced by hand.
std::string int128_decimal(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // The lowest value has no positive counterpart, so one is added before negating and again after
  // the change to unsigned: -5 gives 4, then 5.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

fs::path quiet_windows_path(const fs::path& config_dir) { return config_dir / "approval" / kFileName; }

std::expected<std::vector<QuietWindow>, IoError> load_quiet_windows(const fs::path& config_dir) {
  auto text = common::read_utf8_file(quiet_windows_path(config_dir));
  if (!text) {
    // A missing file simply means no windows. Other read errors are passed on, so an editing
    // function stops instead of writing a fresh list over a file it could not read.
    if (text.error().code == std::errc::no_such_file_or_directory) return std::vector<QuietWindow>{};
    return std::unexpected(text.error());
  }
  auto parsed = parse_file(*text);
  if (!parsed)
    return std::unexpected(
        IoError::custom(std::errc::invalid_argument, std::string(kFileName) + ": " + parsed.error().text()));
  return std::move(*parsed);
}

// Unset scope members are left out of the row, and read_window reads them back as unset, so a
// window keeps its scope through a write and a load.
json::object quiet_window_row(const QuietWindow& w) {
  json::object o;
  o["id"] = w.id;
  o["profile_id"] = w.profile_id;
  if (w.identity_id) o["identity_id"] = *w.identity_id;
  if (w.plugin) o["plugin"] = *w.plugin;
  if (w.action) o["action"] = *w.action;
  o["expires_at"] = w.expires_at;
  o["armed_at"] = w.armed_at;
  o["minutes"] = w.minutes;
  if (w.given_for) o["given_for"] = subjects_json(*w.given_for);
  return o;
}

std::expected<void, IoError> write_quiet_windows(const fs::path& config_dir, const std::vector<QuietWindow>& windows) {
  json::array arr;
  for (const auto& w : windows) arr.push_back(quiet_window_row(w));
  json::object root;
  root["windows"] = std::move(arr);
  return store_files::write_store_file(config_dir, kFileName, common::to_pretty_json(root));
}

bool match_quiet_window(const QuietWindow& w, std::int64_t now, std::string_view profile_id,
                        std::optional<std::string_view> identity_id, std::string_view plugin,
                        std::string_view action) {
  if (!(now < w.expires_at) || w.profile_id != profile_id) return false;
  // A window bound to an identity does not cover a call that has none.
  if (w.identity_id && (!identity_id || *identity_id != *w.identity_id)) return false;
  // Without a plugin, the window covers every plugin of the profile, unless it names an action: an
  // action with no plugin matches nothing.
  if (!w.plugin) return !w.action;
  if (*w.plugin != plugin) return false;
  return !w.action || *w.action == action;
}

std::vector<QuietWindow> list_quiet_windows(const std::vector<QuietWindow>& windows, std::int64_t now) {
  std::vector<QuietWindow> out;
  for (const auto& w : windows)
    if (w.expires_at > now) out.push_back(w);
  return out;
}

std::expected<std::size_t, IoError> prune_quiet_windows(const fs::path& config_dir, std::int64_t now) {
  auto lock = store_files::lock_store(config_dir, kLockName);
  if (!lock) return std::unexpected(lock.error());
  return prune_unlocked(config_dir, now);
}

// Clamps the length, drops expired windows and those the new one replaces, picks a free id,
// records the installed tools covered, and saves. The lock is held from before the first load
// until after the write, so the id stays unique and no other edit is lost.
std::expected<QuietWindow, IoError> arm_quiet_window(const fs::path& config_dir, std::string_view profile_id,
                                                     std::optional<std::string_view> identity_id,
                                                     std::optional<std::string_view> plugin,
                                                     std::optional<std::string_view> action, std::uint32_t minutes,
                                                     std::int64_t now) {
  // Keeps the length within 1 to 480 minutes: 0 becomes 1 and 1000 becomes 480. This comes first
  // because the id, the expiry and the stored minutes all use the clamped value.
  if (minutes == 0) minutes = 1;
  if (minutes > 480) minutes = 480;
  auto lock = store_files::lock_store(config_dir, kLockName);
  if (!lock) return std::unexpected(lock.error());
  (void)prune_unlocked(config_dir, now);
  // The result of pruning is not needed: a file that cannot be read fails again here, and expired
  // windows left behind do not match.
  auto list = load_quiet_windows(config_dir);
  if (!list) return std::unexpected(list.error());
  const bool narrow = plugin || action;
  // Drops live windows that already cover the new scope. Arming plugin p with action a replaces a
  // window on p alone, but one with neither plugin nor action stays, so a narrow window does not
  // end a general one.
  std::erase_if(*list, [&](const QuietWindow& w) {
    if (narrow && !w.plugin && !w.action) return false;
    return match_quiet_window(w, now, profile_id, identity_id, plugin.value_or(""), action.value_or(""));
  });
  // Removes an exact twin that the matching above cannot find, such as one with an action but no
  // plugin, or an expired one that could not be pruned.
  std::erase_if(*list, [&](const QuietWindow& w) {
    return w.profile_id == profile_id && w.identity_id == opt(identity_id) && w.plugin == opt(plugin) &&
           w.action == opt(action);
  });
  // Two windows armed in one second with the same minutes would share the
  // computed id, and clearing one by id would clear both: take the next
  // number that no remaining window holds.
  __int128 number = static_cast<__int128>(now) * 1000 + minutes;
  // At now 1700000000 with 30 minutes the first candidate is qw-1700000000030; if that is held,
  // qw-1700000000031 is tried. The number is 128 bits wide because a very large now times 1000
  // would overflow 64.
  const auto taken = [&](const std::string& id) {
    return std::any_of(list->begin(), list->end(), [&](const QuietWindow& other) { return other.id == id; });
  };
  while (taken("qw-" + int128_decimal(number))) ++number;
  QuietWindow w;
  w.id = "qw-" + int128_decimal(number);
  w.profile_id = std::string(profile_id);
  w.identity_id = opt(identity_id);
  w.plugin = opt(plugin);
  w.action = opt(action);
  // Minutes are widened before multiplying; 30 minutes puts the expiry 1800 seconds after now.
  w.expires_at = now + static_cast<std::int64_t>(minutes) * 60;
  w.armed_at = now;
  w.minutes = minutes;
  // Subject keys are split at the first colon into plugin and action, so "mail:send" is covered by
  // plugin mail, by action send or by neither being given. A key with no colon is compared whole
  // on both sides, since npos + 1 wraps to 0.
  auto covered = subjects_covered(installed_subjects(config_dir), [&](std::string_view key) {
    const auto colon = key.find(':');
    return (!plugin || key.substr(0, colon) == *plugin) && (!action || key.substr(colon + 1) == *action);
  });
  // A window that covers no installed tool records nothing, as a learned
  // policy for a tool not installed does: it is read as given for at most
  // WRITE (never an INTENSE tool), and its rows carry no empty `given_for`.
  if (!covered.empty()) w.given_for = std::move(covered);
  list->push_back(w);
  if (auto s = write_quiet_windows(config_dir, *list); !s) return std::unexpected(s.error());
  return w;
}

std::expected<std::size_t, IoError> clear_quiet_windows(const fs::path& config_dir,
                                                        std::optional<std::string_view> window_id) {
  auto lock = store_files::lock_store(config_dir, kLockName);
  if (!lock) return std::unexpected(lock.error());
  auto list = load_quiet_windows(config_dir);
  if (!list) return std::unexpected(list.error());
  const auto before = list->size();
  // No id clears the whole list. An id that no window holds removes nothing and returns 0, though
  // the file is still rewritten.
  if (window_id) {
    std::erase_if(*list, [&](const QuietWindow& w) { return w.id == *window_id; });
  } else {
    list->clear();
  }
  if (auto s = write_quiet_windows(config_dir, *list); !s) return std::unexpected(s.error());
  return before - list->size();
}

std::expected<std::size_t, IoError> clear_quiet_windows_if(const fs::path& config_dir,
                                                           const std::function<bool(const QuietWindow&)>& pick) {
  std::error_code ec;
  // Looks before locking, so a configuration that never had a window is not locked for nothing.
  if (!fs::exists(quiet_windows_path(config_dir), ec)) return 0;
  auto lock = store_files::lock_store(config_dir, kLockName);
  if (!lock) return std::unexpected(lock.error());
  auto list = load_quiet_windows(config_dir);
  if (!list) return std::unexpected(list.error());
  // The test runs under the lock on the list just loaded, so its answers apply to exactly the
  // windows being written back.
  const auto removed = std::erase_if(*list, pick);
  if (removed == 0) return 0;
  if (auto s = write_quiet_windows(config_dir, *list); !s) return std::unexpected(s.error());
  return removed;
}

}  // namespace quillmere::host::approval
