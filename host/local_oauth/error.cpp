/*
 * Turns error values into display text and random bytes into hex tokens. A token request asks its
 * entropy source to fill a buffer and encodes it only if that succeeded. The default source asks
 * the kernel through getrandom and turns to the random device only where that call does not exist.
 */
#include "host/local_oauth/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <vector>

namespace quillmere::host::local_oauth {

namespace {

std::string around(std::string_view before, const std::string& middle, std::string_view after) {
  std::string out;
  out.reserve(before.size() + middle.size() + after.size());
  out.append(before).append(middle).append(after);
  return out;
}

}  // namespace

// Only kinds that carry a payload put `detail` into the text; `identity`, `busy` and `stands`
// never show, so callers must read those fields themselves.
std::string LocalOAuthError::text() const {
  switch (kind) {
    case Kind::EntropyUnavailable: return "OS entropy source unavailable";
    case Kind::IdentityNotFound: return around("identity ", detail, " not found");
    case Kind::IdentityDisabled: return around("identity ", detail, " is disabled");
    case Kind::InvalidIdentityId: return around("identity id ", detail, " is not a valid slug");
    case Kind::IdentityStoreFailed: return around("identity store: ", detail, "");
    case Kind::Store: return around("local auth store: ", detail, "");
    case Kind::InvalidCredentials:
    // Both kinds give the same words, so a reused refresh token can be told from plain bad
    // credentials only by `kind`.
    case Kind::RefreshReuse: return "invalid credentials";
    case Kind::SecondFactorRequired: return "second factor required (totp or passkey)";
    case Kind::InvalidSecondFactor: return "invalid second factor";
    case Kind::PasswordChangeRequired: return "password change required";
    case Kind::PasswordSignInDisabled: return "password sign-in disabled; use your passkey";
    case Kind::SetupSessionInvalid: return "setup session invalid or expired";
    case Kind::NotEnrolled: return "user has no local auth enrolled";
    case Kind::PkceMismatch: return "pkce verifier mismatch";
    case Kind::CodeInvalid: return "authorization code invalid or expired";
    case Kind::RedirectUriMismatch: return "redirect_uri mismatch";
    case Kind::UnsupportedGrant: return "unsupported grant or response type";
    case Kind::InvalidResource: return "invalid resource for client";
    case Kind::UnsupportedResponseType: return "unsupported response_type (only code)";
    case Kind::InvalidRequest: return around("invalid authorization request: ", detail, "");
  }
  // Reached only when `kind` holds a value outside the enumerators; with no default case above,
  // compilers can warn about a newly added kind.
  return "local auth store: unknown failure";
}

namespace {

bool read_random_device(std::span<std::uint8_t> out) {
  int fd;
  do fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file counts as failure too, since retrying a zero read could loop forever. Breaking
    // out instead of returning lets the descriptor be closed.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

bool os_entropy(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The device fills the whole buffer from its start, hence the check that nothing was written
      // yet.
      if (errno == ENOSYS && got == 0) return read_random_device(out);
      return false;
    }
    // A call may return fewer bytes than asked, so the loop continues behind those already
    // written.
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // For example, 0xaf gives 10, then 15: "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<std::string, LocalOAuthError> random_token(std::size_t n, const EntropySource& entropy) {
  std::vector<std::uint8_t> bytes(n);
  // On failure the partly filled buffer is dropped, never encoded. With `n` = 32 the result has 64
  // digits.
  if (!entropy(bytes)) return std::unexpected(LocalOAuthError::entropy());
  return hex_lower(bytes);
}

}  // namespace quillmere::host::local_oauth
