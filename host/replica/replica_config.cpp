/*
 * Turns the replica settings into TOML on disk, and durations typed by the operator into seconds.
 * An edit creates the directory, takes the lock, loads the record, lets the caller's function
 * change it in memory, then renders the whole record and replaces the file. The lock has to cover
 * everything from the load to the write: otherwise two edits could start from the same record and
 * the later write would drop the earlier change. Failures are returned as a ReplicaConfigError.
 */
#include "host/replica/replica_config.hpp"

#include <sys/stat.h>

#include <limits>

#include "common/file.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::replica::replica_config {

namespace fs = std::filesystem;
using Kind = ReplicaConfigError::Kind;

namespace {

// Empty is refused because TOML has no empty bare key; such a key gets quoted instead.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

ReplicaConfigError ttl_error(std::string_view input, std::string reason) {
  return ReplicaConfigError{Kind::InvalidTtl, std::string(input), std::move(reason), {}, {}};
}

}  // namespace

std::expected<std::string, ReplicaConfigError> render_replica_config(const ReplicaConfig& config) {
  std::string out;
  // Has to precede the first table header, since TOML would read a key after `[datasets.psa]` as
  // part of that table.
  if (config.default_ttl_secs) out += "default_ttl_secs = " + std::to_string(*config.default_ttl_secs) + "\n";
  for (const auto& [plugin, d] : config.datasets) {
    std::string key = plugin;
    // A dot in an unquoted header separates tables: a plugin `a.b` left bare would read back as
    // table b inside a.
    if (!is_bare_key(plugin)) {
      auto quoted = common::toml_basic_string(plugin);
      if (!quoted)
        return std::unexpected(
            ReplicaConfigError{Kind::Serialize, {}, {}, {}, "a dataset key is not valid UTF-8"});
      key = *quoted;
    }
    if (!out.empty()) out += "\n";
    out += "[datasets." + key + "]\n";
    // Unset fields are left out, which keeps unset apart from an explicit false. An entry with
    // neither field still gets its header.
    if (d.enabled) out += std::string("enabled = ") + (*d.enabled ? "true" : "false") + "\n";
    if (d.ttl_secs) out += "ttl_secs = " + std::to_string(*d.ttl_secs) + "\n";
  }
  return out;
}

// Rendering finishes before the file is touched, so a key that cannot be rendered leaves the old
// file in place.
std::expected<void, ReplicaConfigError> write_replica_config(const fs::path& config_dir, const ReplicaConfig& config) {
  auto text = render_replica_config(config);
  if (!text) return std::unexpected(text.error());
  const fs::path path = quillmere::replica::replica_config_path(config_dir);
  if (auto w = atomic_file::write_atomic(path, *text); !w)
    return std::unexpected(ReplicaConfigError{Kind::Write, {}, {}, path, w.error().text()});
  return {};
}

std::expected<std::int64_t, ReplicaConfigError> parse_duration(std::string_view input) {
  const std::string_view text = common::trim_unicode_ws(input);
  if (text.empty()) return std::unexpected(ttl_error(input, "empty"));
  std::int64_t unit = 1;
  std::string_view number = text;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default:
      if (text.back() < '0' || text.back() > '9')
        return std::unexpected(
            ttl_error(input, "expected seconds or a `s`/`m`/`h`/`d` duration (e.g. `900s`, `24h`)"));
  }
  // Cuts off the unit letter only: `900` keeps all its digits with unit 1, while a lone `h` leaves
  // nothing and is refused below.
  if (text.back() < '0' || text.back() > '9') number.remove_suffix(1);

  // A signed 64-bit decimal: an optional sign, then digits only.
  const auto not_whole = [&] { return std::unexpected(ttl_error(input, "expected a whole number, optionally suffixed s/m/h/d")); };
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return not_whole();
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return not_whole();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that magnitude * 10 + digit cannot exceed 2^63.
    if (magnitude > (kLimit - digit) / 10) return not_whole();
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 has no positive signed form. This line and the next keep it away from the cast below;
  // `-0` passes both and is later refused as too small.
  if (!negative && magnitude == kLimit) return not_whole();
  if (negative && magnitude != 0) return std::unexpected(ttl_error(input, "must not be negative"));

  const auto value = static_cast<std::int64_t>(magnitude);
  // Dividing the limit avoids a signed overflow, which would be undefined. With days the largest
  // value is 106751991167300, so `106751991167301d` stops here.
  if (value > std::numeric_limits<std::int64_t>::max() / unit)
    return std::unexpected(ttl_error(input, "duration overflows"));
  const std::int64_t seconds = value * unit;
  // The bounds apply after the unit: `1m` and `30d` sit exactly on them and pass, `59s` and `31d`
  // (2678400) do not.
  if (seconds < kMinTtlSecs)
    return std::unexpected(
        ttl_error(input, "too small \xE2\x80\x94 minimum is " + std::to_string(kMinTtlSecs) + "s (1 minute)"));
  if (seconds > kMaxTtlSecs)
    return std::unexpected(
        ttl_error(input, "too large \xE2\x80\x94 maximum is " + std::to_string(kMaxTtlSecs) + "s (30 days)"));
  return seconds;
}

std::expected<void, ReplicaConfigError> edit_replica_config(const fs::path& config_dir,
                                                            const std::function<void(ReplicaConfig&)>& change) {
  std::error_code ec;
  // An empty configuration directory is the working directory, which exists.
  if (!config_dir.empty()) common::create_private_dirs(config_dir, ec);
  if (ec) return std::unexpected(ReplicaConfigError{Kind::Write, {}, {}, config_dir, common::IoError::from_code(ec).text()});
  // The lock has its own file because replacing replica.toml puts a new inode under that name; a
  // lock on the old inode would not hold off a process opening the new one.
  const fs::path lock_path = config_dir / "replica.toml.lock";
  auto lock = file_lock::FileLock::acquire(lock_path, 0600);
  if (!lock) return std::unexpected(ReplicaConfigError{Kind::Write, {}, {}, lock_path, lock.error().text()});
  // A dangling link reads as no settings, but writing would replace the link
  // with a file of its own: refused, as settings.toml in that state is.
  const fs::path path = quillmere::replica::replica_config_path(config_dir);
  // lstat sees the link itself, stat its target, and the mode is tested before stat reuses st. A
  // file that does not exist fails lstat and goes on to the load.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
    return std::unexpected(ReplicaConfigError{Kind::Read, {}, {}, path, "dangling symbolic link"});
  // A failed load returns before the change runs, so a file that cannot be read is never
  // overwritten.
  auto config = quillmere::replica::load_replica_config(config_dir);
  if (!config) return std::unexpected(config.error());
  change(*config);
  return write_replica_config(config_dir, *config);
}

}  // namespace quillmere::host::replica::replica_config
