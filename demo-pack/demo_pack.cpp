/*
 * Serves the embedded demo slices and looks after the overlay files that stand in for them on
 * disk. One static table feeds lookup, listing and digest, so they agree on content and order.
 * Overlays are found by file name in the state directory, and only names that match a slice id
 * count. reset_overlays takes the directory's lock, lists the overlays and then unlinks them.
 * Failures come back as DemoPackError values, which give both a sentence for people and a fixed
 * class name.
 */
#include "demo-pack/demo_pack.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/file_lock.hpp"

namespace quillmere::demo_pack {

namespace embedded {
// A const at namespace scope has internal linkage by default; `extern` makes these names refer to
// definitions in another translation unit.
extern const std::string_view k_automate, k_auvik, k_cpq, k_mail, k_psa, k_rmm, k_screenconnect, k_sentinelone,
    k_unifi, k_x360;
}

namespace fs = std::filesystem;

namespace {

// The order feeds digest_of, so moving an entry changes pack_sha256. A new slice must be added
// here and to kSliceIds: slice_text searches this table, while is_slice_id and slice_for search
// the id list.
const std::array<Slice, 10>& table() {
  static const std::array<Slice, 10> t = {{{"automate", embedded::k_automate},
                                           {"auvik", embedded::k_auvik},
                                           {"cpq", embedded::k_cpq},
                                           {"mail", embedded::k_mail},
                                           {"psa", embedded::k_psa},
                                           {"rmm", embedded::k_rmm},
                                           {"screenconnect", embedded::k_screenconnect},
                                           {"sentinelone", embedded::k_sentinelone},
                                           {"unifi", embedded::k_unifi},
                                           {"x360", embedded::k_x360}}};
  return t;
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_slice_id(std::string_view id) {
  return std::find(kSliceIds.begin(), kSliceIds.end(), id) != kSliceIds.end();
}

}  // namespace

std::span<const Slice> slices() { return table(); }

std::optional<std::string_view> slice_text(std::string_view id) {
  for (const auto& s : table())
    if (s.id == id) return s.text;
  return std::nullopt;
}

// A line feed follows each id and each text: id `psa` with text `{}` adds `psa`, LF, `{}`, LF.
// Changing the separators changes the digest even when the data stays the same.
std::string digest_of(std::span<const Slice> t) {
  std::string all;
  for (const auto& s : t) {
    all.append(s.id);
    all.push_back('\n');
    all.append(s.text);
    all.push_back('\n');
  }
  return common::canonical::sha256_hex(all);
}

// A function-local static is initialised once, even when several threads make the first call
// together.
const std::string& pack_sha256() {
  static const std::string digest = digest_of(table());
  return digest;
}

// The switch has no default, so a compiler can warn when a new Kind is left out; the return after
// it covers a value outside the enum.
std::string DemoPackError::text() const {
  switch (kind) {
    case Kind::UnknownPluginId:
      return "unknown demo-pack plugin id " + subject + "; known ids: " + std::string(kKnownPluginIds);
    case Kind::EmbeddedSliceInvalid: return "embedded demo slice " + subject + " is not valid JSON: " + detail;
    case Kind::OverlayInvalid:
      return "demo overlay " + subject + " is not valid JSON: " + detail + " (delete it to start from the seed)";
    case Kind::Read: return "could not read " + subject + ": " + detail;
    case Kind::Write: return "could not write " + subject + ": " + detail;
    case Kind::Serialize: return "could not serialize the demo overlay: " + detail;
  }
  return detail;
}

std::string_view DemoPackError::class_name() const {
  switch (kind) {
    case Kind::UnknownPluginId: return "unknown_plugin_id";
    case Kind::EmbeddedSliceInvalid: return "embedded_slice_invalid";
    case Kind::OverlayInvalid: return "overlay_invalid";
    case Kind::Read: return "read_error";
    case Kind::Write: return "write_error";
    case Kind::Serialize: return "serialize_error";
  }
  return "read_error";
}

fs::path state_dir(const fs::path& root) { return root / kStateDirName; }

std::expected<std::vector<std::string>, DemoPackError> list_overlays(const fs::path& root) {
  const fs::path dir = state_dir(root);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::vector<std::string>{};
  auto read_error = [&](int err) {
    return std::unexpected(DemoPackError{DemoPackError::Kind::Read, dir.string(), os_text(err)});
  };
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return read_error(errno);
  std::vector<std::string> ids;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return read_error(err);
      break;
    }
    const std::string name = common::utf8_lossy(e->d_name);
    constexpr std::string_view ext = ".json";
    // A file named just `.json` has no id left and is passed over.
    if (name.size() <= ext.size() || !name.ends_with(ext)) continue;
    std::string id = name.substr(0, name.size() - ext.size());
    // Other files, the lock file among them, are skipped without an error.
    if (is_slice_id(id)) ids.push_back(std::move(id));
  }
  // readdir gives entries in no set order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Stops at the first file it cannot delete; those deleted before it stay deleted, and their ids
// are not returned.
std::expected<std::vector<std::string>, DemoPackError> reset_overlays(const fs::path& root) {
  const fs::path dir = state_dir(root);
  // Declared outside the block so that the lock is held through the listing and the deletions,
  // until the function returns.
  std::optional<host::file_lock::FileLock> lock;
  std::error_code ec;
  // Without the directory there is nowhere for the lock file and nothing to delete, so the call
  // goes on unlocked and gives an empty list.
  if (fs::is_directory(dir, ec)) {
    const fs::path lock_path = dir / kLockName;
    auto l = host::file_lock::FileLock::acquire(lock_path, 0666);
    if (!l) return std::unexpected(DemoPackError{DemoPackError::Kind::Write, lock_path.string(), l.error().text()});
    lock.emplace(std::move(*l));
  }
  auto ids = list_overlays(root);
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::string> deleted;
  for (const auto& id : *ids) {
    const fs::path file = dir / (id + ".json");
    if (::unlink(file.c_str()) == 0) {
      deleted.push_back(id);
    } else if (errno != ENOENT) {
      return std::unexpected(DemoPackError{DemoPackError::Kind::Write, file.string(), os_text(errno)});
    }
  }
  return deleted;
}

}  // namespace quillmere::demo_pack
