/*
 * Fills buffers with random bytes from the kernel, looping over short reads and interrupted calls
 * until the full length is there, and switches to the device file when the system call does not
 * exist.
 */
#include "common/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::common {

namespace {

std::expected<void, IoError> fill_from_urandom(unsigned char* out, std::size_t n) {
  int fd;
  do fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of file sets no errno, so it is reported as EIO; the code is saved before `close` can
      // overwrite errno.
      const int err = r < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<void, IoError> fill_random(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing has been written yet at this point, so the fallback fills the whole buffer.
      if (errno == ENOSYS && got == 0) return fill_from_urandom(out, n);
      return std::unexpected(IoError::from_errno(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::expected<std::string, IoError> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (auto r = fill_random(reinterpret_cast<unsigned char*>(out.data()), n); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quillmere::common
