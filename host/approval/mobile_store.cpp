// The store itself: opening with its sweeps, the host instance, the registry
// lock, the entropy source and the small helpers every other part uses.
#include "host/approval/mobile_store.hpp"
#include "host/approval/store_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"

namespace quillmere::host::approval::mobile_store {

namespace fs = std::filesystem;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;

namespace {

// Exactly 32 symbols, as the `& 31` mask in `open` requires: a shorter alphabet would be indexed
// past its end.
constexpr std::string_view kInstanceAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

// ---- error values -----------------------------------------------------------------------------

IoError invalid_data(std::string text) { return IoError::custom(std::errc::illegal_byte_sequence, std::move(text)); }
IoError invalid_input(std::string text) { return IoError::custom(std::errc::invalid_argument, std::move(text)); }
IoError already_exists(std::string text) { return IoError::custom(std::errc::file_exists, std::move(text)); }
// `std::errc` has no value for an exceeded quota, so the code is built from EDQUOT directly.
// `is_quota_exceeded` must use the same number and category to recognise it.
IoError quota_exceeded(std::string text) {
  return IoError{std::error_code(EDQUOT, std::generic_category()), std::move(text)};
}
bool is_quota_exceeded(const IoError& e) { return e.code == std::error_code(EDQUOT, std::generic_category()); }
bool is_already_exists(const IoError& e) { return e.code == std::make_error_code(std::errc::file_exists); }
// The error code, not the text, tells a withdrawn request from an abandoned one; a change here
// needs the same change in the matching test below.
IoError request_withdrawn() {
  return IoError::custom(std::errc::operation_canceled, "the request was withdrawn before the verdict");
}
IoError request_abandoned() {
  return IoError::custom(std::errc::owner_dead, "the request was abandoned before the verdict");
}
bool is_request_withdrawn(const IoError& e) { return e.code == std::make_error_code(std::errc::operation_canceled); }
bool is_request_abandoned(const IoError& e) { return e.code == std::make_error_code(std::errc::owner_dead); }

namespace detail {

std::expected<std::optional<std::string>, RecordError> opt_string_or_null(const Fields& f, std::string_view key) {
  const Node* v = f.get(key);
  // A missing member and a JSON null both read as absent; a value of another kind goes on to
  // `opt_string`.
  if (!v || v->kind == Node::Kind::Null) return std::optional<std::string>{};
  return f.opt_string(key);
}

std::expected<std::uint32_t, RecordError> req_u32(const Fields& f, std::string_view key) {
  // The range check makes the cast below lossless: 4294967296 is refused instead of wrapping to 0.
  auto v = f.req_int(key, 0, 4294967295LL, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

void chmod_retry(const fs::path& p, unsigned mode) {
  // Only an interrupted call is repeated. Other failures end the loop unreported, so callers
  // cannot rely on the mode having changed.
  while (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0 && errno == EINTR) {
  }
}

bool has_json_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // The last dot decides and must not come first: "a.json" passes, while ".json", "a.json.tmp" and
  // "a.JSON" do not.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

void sweep_rejects(const fs::path& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!has_json_extension(it->path())) continue;
    std::error_code mec;
    const auto mtime = fs::last_write_time(it->path(), mec);
    // A note dated in the future, as after a clock change, is left alone.
    if (mec || mtime > now) continue;
    // Strictly more than an hour: a note aged exactly 3600 seconds stays.
    if (now - mtime > std::chrono::seconds(3600)) fs::remove(it->path(), mec);
  }
}

void sweep_pending(const fs::path& dir, std::int64_t now_unix) {
  // Expired requests get an hour's grace. With now at 10000 the cutoff is 6400: an expiry of 6399
  // is removed, 6400 stays, and 0 means no expiry and is never swept.
  const std::int64_t cutoff = now_unix - 3600;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!has_json_extension(it->path())) continue;
    auto text = common::read_whole_file(it->path());
    // A file that cannot be read or parsed is skipped, not deleted, since its expiry is unknown.
    if (!text) continue;
    auto envelope = parse_pending_envelope(*text);
    if (!envelope) continue;
    if (envelope->payload.expires_at > 0 && envelope->payload.expires_at < cutoff) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

}  // namespace detail

// ---- opening ------------------------------------------------------------------------------------

bool request_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    // The id becomes a file name. Slashes, dots and bytes above 127 all fail, so an id such as
    // "../x" cannot lead out of its directory.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<fs::path, IoError> ensure_dir(const fs::path& config_dir) {
  const fs::path dir = config_dir / "mobile_app";
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  detail::chmod_retry(dir, 0700);
  return dir;
}

// Directories come first, then modes, sweeps and the host instance. Every call repeats the sweeps,
// and their failures do not fail the opening; a directory or host instance that cannot be had
// does.
std::expected<MobileStore, IoError> open(const fs::path& config_dir) {
  MobileStore store;
  store.root = config_dir / "mobile_app";
  for (const char* sub : {"pending", "verdicts", "rejects"}) {
    std::error_code ec;
    common::create_private_dirs(store.root / sub, ec);
    if (ec) return std::unexpected(IoError::from_code(ec));
  }
  // Set on each opening, because the directory may already exist with a wider mode.
  detail::chmod_retry(store.root, 0700);
  std::error_code ec;
  if (fs::exists(store.root / "history.jsonl", ec)) detail::chmod_retry(store.root / "history.jsonl", 0600);
  // Temporaries a killed writer left (a pairing copy may hold a live code).
  for (const char* sub : {"", "pending", "verdicts", "rejects", "remote-pending"})
    atomic_file::sweep_stale_temporaries(store.root / sub);
  // File times are compared on the file clock, while request expiries below are unix seconds, so
  // each sweep gets its own kind of "now".
  detail::sweep_rejects(store.root / "rejects", fs::file_time_type::clock::now());
  detail::sweep_pending(store.root / "pending", static_cast<std::int64_t>(clock::unix_now()));

  const fs::path instance = store.root / "host_instance";
  struct stat st {};
  // Any stat failure is treated as a missing file. That cannot replace an existing identifier,
  // because the creation below is exclusive.
  if (::stat(instance.c_str(), &st) != 0) {
    auto bytes = random_bytes(16);
    if (!bytes) return std::unexpected(bytes.error());
    std::string id = "hst_";
    // Sixteen bytes give sixteen symbols of five bits each, so the identifier has 80 random bits
    // after its prefix.
    for (unsigned char b : *bytes) id += kInstanceAlphabet[b & 31];
    // Created exclusively and read back when another process won: every
    // process that opens a fresh store at once gets the one identifier that
    // reached the disk, so what each of them binds into pending requests
    // and grants matches the store afterwards.
    auto written = atomic_file::write_new_atomic(instance, id);
    if (written) {
      store.host_instance = std::move(id);
      return store;
    }
    // Losing the race is the one failure that goes on, to read the winner's identifier below.
    if (!is_already_exists(written.error())) return std::unexpected(written.error());
  }
  auto text = common::read_utf8_file(instance);
  if (!text) return std::unexpected(text.error());
  // Trimmed so that a trailing newline in the file does not become part of the identifier that
  // requests are bound to.
  store.host_instance = std::string(common::trim_unicode_ws(*text));
  return store;
}

std::string sha256_hex(std::string_view bytes) { return common::canonical::sha256_hex(bytes); }

std::expected<std::string, IoError> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // On failure the zero-filled buffer is dropped, so it cannot pass for random data.
  if (!fill_entropy(reinterpret_cast<unsigned char*>(out.data()), n))
    return std::unexpected(IoError::custom(std::errc::io_error, "no entropy from the operating system"));
  return out;
}

std::optional<fs::path> reject_note_path(const MobileStore& store, std::string_view id) {
  if (!request_id_ok(id)) return std::nullopt;
  return store.root / "rejects" / (std::string(id) + ".json");
}

// Days since 1970-01-01 in the Gregorian calendar, negative before it. Month and day are not
// checked, so callers must pass valid ones. For 2000-03-01, era is 5 and doe is 0, giving 5 *
// 146097 - 719468 = 11017.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, which puts the leap day at the end of the
  // counted year.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;
  // Months count from March as 0, and 153 days per five months gives their offsets: April (mp 1)
  // starts at (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::expected<file_lock::FileLock, IoError> lock_registry(const MobileStore& store) {
  // The lock file needs its directory, which may not exist when the store value was not made by
  // `open`.
  std::error_code ec;
  common::create_private_dirs(store.root, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  const fs::path path = store.root / "registry.lock";
  return store_files::named_lock(file_lock::FileLock::acquire(path, 0600, "mobile registry lock: "), path);
}

}  // namespace quillmere::host::approval::mobile_store
