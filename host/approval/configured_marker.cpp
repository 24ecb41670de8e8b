/*
 * Keeps the fact that approval was configured in two places, the OS keychain and a small marker
 * file, and answers whether either holds it. Recording tries both and reports which one backs the
 * fact; clearing deals with the keychain first and then removes the file. Lookups prefer the file
 * and remember the keychain's answer together with the file and directory identities it was given
 * under. Recording and clearing drop that answer before they touch anything.
 */
#include "host/approval/configured_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/file_identity.hpp"
#include "host/change_watch.hpp"
#include "host/secrets/keychain.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerContent = "configured\n";

// Rewrites the file in place and then sets its mode, because opening a file that already exists
// leaves its old permissions as they were.
std::expected<void, common::IoError> write_marker_file(const fs::path& path) {
  auto opened = common::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::size_t done = 0;
  while (done < kMarkerContent.size()) {
    // A write may be partial: if 4 of the 11 bytes go out, the next turn writes the remaining 7
    // from offset 4.
    const ssize_t n = ::write(fd, kMarkerContent.data() + done, kMarkerContent.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written is treated as an error, since retrying could loop forever.
    if (n <= 0) {
      // The error is taken before `close`, which may overwrite errno.
      common::IoError e = n < 0 ? common::last_io_error()
                                : common::IoError::custom(std::errc::io_error, "failed to write whole buffer");
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  const int chmod_errno = errno;
  ::close(fd);
  errno = chmod_errno;
  change_watch::changed(path);
  if (rc != 0) return std::unexpected(common::last_io_error());
  return {};
}

}  // namespace

std::string SentinelError::text() const {
  if (kind == Kind::Record)
    return "could not record the approval sentinel: the OS keychain was unavailable and the local marker file "
           "could not be written (" +
           io.text() + ")";
  if (kind == Kind::KeychainRefused) return "the OS keychain refused to delete the sentinel entry";
  return "could not clear the approval sentinel marker file: " + io.text();
}

std::string_view backing_text(SentinelBacking b) {
  return b == SentinelBacking::keychain ? "keychain" : "marker file only";
}

std::string_view backing_word(SentinelBacking b) {
  return b == SentinelBacking::keychain ? "keychain" : "marker_only";
}

std::shared_ptr<ConfiguredMarker> ConfiguredMarker::for_config_dir(const fs::path& config_dir) {
  return std::make_shared<ConfiguredMarker>(config_dir / kMarkerFileName);
}

bool ConfiguredMarker::is_configured(change_watch::Look& look) const {
  // Either copy counts, so the marker file is asked first.
  const common::FileIdentity marker = look.identity(marker_path_);
  if (marker.present()) return true;
  const fs::path parent = marker_path_.parent_path();
  // A marker path that is a bare file name has an empty parent, which stands for the current
  // directory.
  const common::FileIdentity dir = look.identity(parent.empty() ? fs::path(".") : parent);
  {
    // The lock covers only the comparison and is released before the keychain is asked, so a slow
    // keychain does not hold up other threads here.
    std::lock_guard lock(cache_->mu);
    if (const auto& a = cache_->answer;
        a && common::file_unchanged(a->marker, marker) && common::file_unchanged(a->dir, dir))
      return a->present;
  }
  // Anything but a definite "present" counts as not configured, including a keychain that gives no
  // answer.
  const bool present = secrets::keychain::ApprovalSentinelItem{}.load() == secrets::keychain::KeychainPresence::present;
  std::lock_guard lock(cache_->mu);
  // Stored with the identities read before the keychain was asked, so a change to the file or
  // directory in the meantime makes the next comparison fail and the question is put again.
  cache_->answer = KeychainAnswer{marker, dir, present};
  return present;
}

// The cache sits behind a shared pointer, so copies of a marker share it and this resets the
// answer for all of them.
void ConfiguredMarker::forget_answer() const {
  std::lock_guard lock(cache_->mu);
  cache_->answer.reset();
}

std::expected<SentinelBacking, SentinelError> ConfiguredMarker::record() const {
  forget_answer();
  const bool in_keychain = secrets::keychain::ApprovalSentinelItem{}.store();
  // The file is written even when the keychain took the entry, but its failure matters only when
  // the keychain did not.
  auto file = write_marker_file(marker_path_);
  if (in_keychain) return SentinelBacking::keychain;
  if (!file) return std::unexpected(SentinelError{SentinelError::Kind::Record, file.error()});
  return SentinelBacking::marker_only;
}

std::expected<void, SentinelError> ConfiguredMarker::clear() const {
  // A keychain that cannot be reached does not stop the clear (the marker file
  // still goes); one that refuses the delete and keeps the entry does, since
  // the fact would stay recorded while the command reported it cleared.
  forget_answer();
  const secrets::keychain::ApprovalSentinelItem item;
  // A failed removal alone is not a refusal; the entry must also still read as present. This runs
  // before the unlink, so a refusal leaves the file in place.
  if (!item.remove() && item.load() == secrets::keychain::KeychainPresence::present)
    return std::unexpected(SentinelError{SentinelError::Kind::KeychainRefused, {}});
  if (::unlink(marker_path_.c_str()) == 0) {
    change_watch::changed(marker_path_);
    return {};
  }
  // A file that is already gone is the wanted result, so clearing twice succeeds.
  if (errno == ENOENT) return {};
  return std::unexpected(SentinelError{SentinelError::Kind::Clear, common::last_io_error()});
}

std::expected<SentinelBacking, SentinelError> write_configured_marker(const ConfiguredMarker& marker) {
  return marker.record();
}

std::expected<void, SentinelError> remove_configured_marker(const ConfiguredMarker& marker) {
  return marker.clear();
}

}  // namespace quillmere::host::approval
