#include "replica/location.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/retry_eintr.hpp"
#include "common/text.hpp"

namespace quillmere::replica::location {

namespace fs = std::filesystem;
using common::IoError;

namespace {

using common::retry_eintr;

// A path broken into components the way path iteration sees it: the root as a
// flag, repeated separators and interior `.` dropped, a leading `.` of a
// relative path kept, `..` kept.
struct Components {
  bool absolute = false;
  std::vector<std::string> names;

  static Components of(const std::string& s) {
    Components c;
    c.absolute = !s.empty() && s.front() == '/';
    for (std::size_t i = 0; i <= s.size();) {
      std::size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      std::string part = s.substr(i, j - i);
      // Only a `.` that starts a relative path is a component of its own.
      if (!part.empty() && (part != "." || i == 0)) c.names.push_back(std::move(part));
      i = j + 1;
    }
    return c;
  }

  std::string str() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k > 0) out += '/';
      out += names[k];
    }
    return out;
  }
};

bool examinable(const std::string& p) {
  struct stat st {};
  return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p (new directories owner-only) with the operating system's error
// for anything that is in the way.
std::expected<void, IoError> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(dir)) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  const fs::path parent = dir.parent_path();
  if (parent == dir) return std::unexpected(IoError::from_errno(err));
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  err = errno;
  if (is_dir(dir)) return {};
  return std::unexpected(IoError::from_errno(err));
}

bool starts_with_any(std::string_view c, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (c.starts_with(p)) return true;
  return false;
}

bool equals_any(std::string_view c, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (c == n) return true;
  return false;
}

// The provider whose folder a single lower-cased component names.
std::optional<std::string> provider_of(std::string_view c, std::string_view previous) {
  if (c == "dropbox" || starts_with_any(c, {"dropbox-", "dropbox ("})) return "Dropbox";
  if (equals_any(c, {"my drive", "googledrive", "google drive"}) || c.starts_with("googledrive-"))
    return "Google Drive";
  if (c == "onedrive" || starts_with_any(c, {"onedrive-", "onedrive "})) return "OneDrive";
  if (c == "mobile documents" || c.starts_with("com~apple~clouddocs")) return "iCloud Drive";
  if (c == "box") return "Box";
  if (c == "owncloud") return "ownCloud";
  if (c == "nextcloud") return "Nextcloud";
  if (c == "sync.com") return "Sync.com";
  if (c == "tresorit") return "Tresorit";
  if (c == "mega") return "MEGA";
  if (equals_any(c, {"pcloud", "pclouddrive"})) return "pCloud";
  if (equals_any(c, {"protondrive", "proton drive"})) return "Proton Drive";
  if (c == "cloudstorage" && previous == "library") return "macOS CloudStorage (cloud-synced)";
  return std::nullopt;
}

}  // namespace

std::string StoreLocationError::text() const {
  if (kind == Kind::Io) return "replica: could not prepare store location at " + path.string() + ": " + io.text();
  return "replica: refusing to create the cache inside a synced folder (" + provider + ") at " + path.string() +
         " \xE2\x80\x94 client data must not be written to a cloud-synced location; set "
         "replica.allow_synced_dir=true to override (not recommended)";
}

fs::path canonicalize_lenient(const fs::path& path) {
  Components cur = Components::of(path.string());
  std::vector<std::string> missing;  // innermost first
  while (!examinable(cur.str())) {
    if (cur.names.empty()) break;
    const std::string& last = cur.names.back();
    if (last == "." || last == "..") break;
    missing.push_back(last);
    cur.names.pop_back();
  }
  const std::string existing = cur.str();
  fs::path out = existing;
  if (existing.find('\0') == std::string::npos) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(existing.c_str(), nullptr), &std::free);
    if (resolved) out = resolved.get();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

std::optional<std::string> synced_folder_provider(const fs::path& path) {
  const Components parts = Components::of(canonicalize_lenient(path).string());
  std::string previous;
  if (parts.absolute) previous = "/";
  for (const auto& name : parts.names) {
    std::string c = common::ascii_lower(common::utf8_lossy(name));
    if (auto provider = provider_of(c, previous)) return provider;
    previous = std::move(c);
  }
  return std::nullopt;
}

std::expected<fs::path, StoreLocationError> prepare_private_store(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / name;
  auto io_error = [](const fs::path& at, IoError e) {
    return std::unexpected(StoreLocationError{StoreLocationError::Kind::Io, at, std::move(e), {}});
  };
  if (auto provider = synced_folder_provider(path))
    return std::unexpected(StoreLocationError{StoreLocationError::Kind::SyncedFolder, path, {}, *provider});
  // The store's directory is its own too: a link there would have its
  // target re-moded and the store written into it.
  if (struct stat dst {}; ::lstat(dir.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode))
    return io_error(dir, IoError::custom(std::errc::too_many_symbolic_link_levels,
                                         "is a symbolic link; the store keeps its own directory there and refuses a link"));
  if (auto r = create_dir_all(dir); !r) return io_error(dir, r.error());
  if (retry_eintr([&] { return ::chmod(dir.c_str(), 0700); }) != 0) return io_error(dir, IoError::from_errno(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Created here and nowhere else: never through a link that appeared meanwhile.
    const int fd = retry_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0 && errno != EEXIST) return io_error(path, IoError::from_errno(errno));
    if (fd >= 0) ::close(fd);
    if (::lstat(path.c_str(), &st) != 0) return io_error(path, IoError::from_errno(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // The store's file is its own: a link would have its target (wherever it
    // points, or a new file there when it dangles) re-moded and written.
    return io_error(path, IoError::custom(std::errc::too_many_symbolic_link_levels,
                                          "is a symbolic link; the store keeps its own file there and refuses a link"));
  } else if (S_ISDIR(st.st_mode)) {
    return io_error(path, IoError::from_errno(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    return io_error(path, IoError::custom(std::errc::invalid_argument, "not a regular file"));
  } else if (st.st_nlink > 1) {
    // A second name of the file may be anyone's: it is neither re-moded nor written.
    return io_error(path, IoError::custom(std::errc::too_many_links,
                                          "has other hard links; the store keeps its own file there and refuses it"));
  }
  // SQLite opens the files beside the store by name (the journal read-only):
  // a FIFO there would block the opener for good, a link or directory would
  // be written through or fail later mid-write.
  for (const auto& sibling : store_file_family(path)) {
    if (sibling == path) continue;
    if (struct stat sst {}; ::lstat(sibling.c_str(), &sst) == 0 && !S_ISREG(sst.st_mode))
      return io_error(sibling, IoError::custom(std::errc::invalid_argument,
                                               "is not a regular file; the store keeps its own file there and refuses it"));
  }
  if (auto r = tighten_file_mode(path); !r) return io_error(path, r.error());
  return path;
}

std::expected<void, IoError> tighten_file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Only a regular file is a store's: a link (its target may be anyone's), a
  // directory, FIFO, socket or device found at its name keeps its mode (a
  // directory set to 0600 could no longer be entered).
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || (st.st_mode & 07777) == 0600) return {};
  // Set by path, never through a descriptor of our own: the store's database
  // is usually open in this process, and closing any descriptor of that file
  // would release the process's POSIX locks on it, SQLite's included.
  if (retry_eintr([&] { return ::chmod(path.c_str(), 0600); }) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::array<fs::path, 4> store_file_family(const fs::path& path) {
  const std::string base = path.string();
  return {path, fs::path(base + "-wal"), fs::path(base + "-shm"), fs::path(base + "-journal")};
}

}  // namespace quillmere::replica::location
