/*
 * Creates, publishes and checks time-based one-time codes. A new secret is 20 random bytes in
 * base32. totp_uri puts a secret into an otpauth address, and totp_qr_svg can draw such text as an
 * SVG image. A check runs from verify_totp through verify_totp_at to matched_totp_step, which
 * decodes the secret once, keys one HmacSha1 with it and has hotp_code compute a code for each
 * nearby time step. The SHA-1 implementation and the libqrencode handle are obtained on first use
 * and kept for the life of the process.
 */
#include "host/local_oauth/totp.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <cerrno>
#include <memory>
#include <span>

#include <openssl/evp.h>
#include <qrencode.h>
#include <openssl/hmac.h>
#include <utf8proc.h>

#include "common/text.hpp"
#include "host/optional_library.hpp"

namespace quillmere::host::local_oauth {

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::int64_t kStep = 30;

}  // namespace

// Repacks 160 random bits into 5-bit groups, which gives exactly 32 characters with nothing left
// over, so no padding or final flush is needed. A failing entropy source ends the call before any
// text is built.
std::expected<std::string, LocalOAuthError> generate_totp_secret(const EntropySource& entropy) {
  std::array<std::uint8_t, 20> bytes{};
  if (!entropy(bytes)) return std::unexpected(LocalOAuthError::entropy());
  std::string out;
  out.reserve(32);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // At most 4 bits wait from the previous byte, so no more than 12 are pending here. Older bits
    // that shift off the top of the 32-bit buffer have already been written out.
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  return out;
}

// Collects 5 bits per character and emits a byte whenever 8 are pending. "MY" gives 12 and 24, the
// bits 01100 11000, hence the byte 0x66 with two bits dropped. Empty input decodes to an empty
// string rather than to nothing, so callers test for both.
std::optional<std::string> decode_base32(std::string_view secret) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t i = 0;
  while (i < secret.size()) {
    utf8proc_int32_t cp = 0;
    // Reads whole code points instead of bytes because white space may be a multi-byte Unicode
    // character. Malformed UTF-8 returns a negative length and rejects the secret.
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(secret.data() + i),
                                    static_cast<utf8proc_ssize_t>(secret.size() - i), &cp);
    if (n <= 0) return std::nullopt;
    i += static_cast<std::size_t>(n);
    int value;
    if (cp >= 'A' && cp <= 'Z') value = cp - 'A';
    else if (cp >= 'a' && cp <= 'z') value = cp - 'a';
    else if (cp >= '2' && cp <= '7') value = cp - '2' + 26;
    else if (cp == '=' || common::is_unicode_ws(static_cast<char32_t>(cp))) continue;
    else return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

namespace {

// HMAC-SHA-1 (RFC 2104) under one key for several messages: the padded key's
// inner and outer digest states are computed once and copied per message,
// and SHA-1 is fetched from the provider once per process.
class HmacSha1 {
 public:
  explicit HmacSha1(std::string_view key) {
    // The static runs the fetch once, so a failed fetch also stays null for the rest of the
    // process, and every later object then refuses to produce a MAC.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    md_ = md;
    // Each early return leaves ok_ false, which makes mac() fail instead of using half-prepared
    // contexts.
    if (!md_ || !inner_ || !outer_ || !work_) return;
    std::array<unsigned char, 64> block{};
    // A key longer than the 64-byte block is replaced by its 20-byte digest. A shorter one is
    // copied as it is, and the zero-filled array supplies the padding.
    if (key.size() > block.size()) {
      unsigned int n = 0;
      if (!EVP_Digest(key.data(), key.size(), block.data(), &n, md_, nullptr)) return;
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<unsigned char, 64> ipad{}, opad{};
    for (std::size_t i = 0; i < block.size(); ++i) {
      ipad[i] = block[i] ^ 0x36;
      opad[i] = block[i] ^ 0x5c;
    }
    ok_ = EVP_DigestInit_ex(inner_.get(), md_, nullptr) && EVP_DigestUpdate(inner_.get(), ipad.data(), ipad.size()) &&
          EVP_DigestInit_ex(outer_.get(), md_, nullptr) && EVP_DigestUpdate(outer_.get(), opad.data(), opad.size());
  }

  // The 20-byte MAC of `message`; false on a library failure.
  bool mac(std::span<const unsigned char> message, std::array<unsigned char, 20>& out) {
    if (!ok_) return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    // Copying into work_ leaves inner_ and outer_ at their keyed starting states, so mac() can be
    // called again for the next message.
    if (!EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) ||
        !EVP_DigestUpdate(work_.get(), message.data(), message.size()) ||
        !EVP_DigestFinal_ex(work_.get(), digest.data(), &n) || n != 20)
      return false;
    if (!EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) || !EVP_DigestUpdate(work_.get(), digest.data(), 20) ||
        !EVP_DigestFinal_ex(work_.get(), out.data(), &n) || n != 20)
      return false;
    return true;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_MD_CTX, Free>;
  const EVP_MD* md_ = nullptr;
  Ctx inner_{EVP_MD_CTX_new()}, outer_{EVP_MD_CTX_new()}, work_{EVP_MD_CTX_new()};
  bool ok_ = false;
};

// The six digits of `counter` under a decoded key, written into `code`.
bool hotp_code(HmacSha1& hmac, std::uint64_t counter, std::array<char, 6>& code) {
  // The counter is hashed as 8 bytes, most significant first, so the loop fills the array from the
  // end.
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, 20> mac{};
  if (!hmac.mac(message, mac)) return false;
  // The low 4 bits of the last byte choose where to read: the offset is 0 to 15, so the four bytes
  // end at index 18 at the latest, inside the 20-byte MAC. Masking the first byte with 0x7f keeps
  // the number to 31 bits.
  const unsigned offset = mac[19] & 0x0f;
  std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                         (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                         static_cast<std::uint32_t>(mac[offset + 3]);
  number %= 1000000;
  // Filling from the right keeps leading zeros: 4711 becomes "004711".
  for (int i = 5; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  return true;
}

}  // namespace

std::optional<std::string> hotp_sha1(std::string_view secret, std::uint64_t counter) {
  const auto key = decode_base32(secret);
  // An empty key would still give a valid HMAC, and so a code anyone could compute; it is refused
  // here and in matched_totp_step.
  if (!key || key->empty()) return std::nullopt;
  HmacSha1 hmac(*key);
  std::array<char, 6> code{};
  if (!hotp_code(hmac, counter, code)) return std::nullopt;
  return std::string(code.data(), code.size());
}

std::optional<std::uint64_t> matched_totp_step(std::string_view secret, std::string_view typed,
                                               std::int64_t unix_seconds) {
  const std::string_view code = common::trim_unicode_ws(typed);
  // The length counts bytes, and the loop below accepts ASCII digits only, so digits from other
  // scripts are refused before any key work.
  if (code.size() != 6) return std::nullopt;
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  const auto key = decode_base32(secret);
  if (!key || key->empty()) return std::nullopt;
  HmacSha1 hmac(*key);
  // Negative times are caught before the cast, which would otherwise turn them into huge step
  // numbers. At 59 seconds the step is 1, and the candidates are 1, 0 and 2.
  const std::uint64_t step = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds / kStep);
  // At step 0 there is no earlier step, so 0 is listed twice rather than wrapping round; the
  // repeat cannot change the result.
  const std::uint64_t steps[] = {step, step == 0 ? 0 : step - 1, step + 1};
  for (std::uint64_t s : steps) {
    std::array<char, 6> expected{};
    // A library failure gives the same answer as a wrong code, so the check fails closed.
    if (!hotp_code(hmac, s, expected)) return std::nullopt;
    if (std::string_view(expected.data(), expected.size()) == code) return s;
  }
  return std::nullopt;
}

bool verify_totp_at(std::string_view secret, std::string_view typed, std::int64_t unix_seconds) {
  return matched_totp_step(secret, typed, unix_seconds).has_value();
}

bool verify_totp(std::string_view secret, std::string_view typed) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return verify_totp_at(secret, typed, static_cast<std::int64_t>(now));
}

// Percent-encodes the label byte by byte, so a multi-byte character yields several escapes: "é"
// becomes %C3%A9. The colon stays literal because it separates issuer from account. A name that is
// blank after trimming becomes "user".
std::string totp_uri(std::string_view account_name, std::string_view secret) {
  std::string name(common::trim_unicode_ws(account_name));
  if (name.empty()) name = "user";
  const std::string label = "Quillmere:" + std::string(common::trim_unicode_ws(name));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // The unsigned type matters: bytes above 0x7f must give 8 to 15 for the high hex digit, not a
  // negative index.
  for (unsigned char c : label) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == ':';
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0f]);
    }
  }
  return "otpauth://totp/" + encoded + "?secret=" + std::string(common::trim_unicode_ws(secret)) +
         "&issuer=Quillmere&digits=6&period=30";
}

namespace {

// libqrencode is opened when an enrolment page first draws a code: few runs
// of the executable need it, and a shared library mapped at start costs every one.
struct QrencodeApi {
  // decltype takes the signatures from qrencode.h without calling the functions directly, so they
  // can be bound at run time.
  decltype(&::QRcode_encodeString) encode_string = nullptr;
  decltype(&::QRcode_encodeData) encode_data = nullptr;
  decltype(&::QRcode_free) free = nullptr;
};

const QrencodeApi* load_qrencode() {
  struct Loaded {
    OptionalLibrary lib{"libqrencode.so.4"};
    QrencodeApi api;
    Loaded() {
      lib.bind(api.encode_string, "QRcode_encodeString");
      lib.bind(api.encode_data, "QRcode_encodeData");
      lib.bind(api.free, "QRcode_free");
    }
  };
  // Initialised once, even with concurrent callers. The library handle and the function pointers
  // share this static object, so the returned pointer stays valid, and a failed load is not
  // retried.
  static const Loaded loaded;
  return loaded.lib.usable() ? &loaded.api : nullptr;
}

}  // namespace

std::optional<std::string> totp_qr_svg(std::string_view text) {
  const QrencodeApi* qr = load_qrencode();
  if (!qr) return std::nullopt;
  struct Free {
    // The code must be released through the same loaded library, so the deleter carries the
    // function table.
    const QrencodeApi* qr;
    void operator()(QRcode* code) const { qr->free(code); }
  };
  // The copy guarantees the terminating NUL that encode_string needs and a string_view does not
  // promise.
  const std::string input(text);
  // Text without NUL lets the encoder pick its segment modes; a NUL can only
  // travel in one 8-bit segment.
  std::unique_ptr<QRcode, Free> code(
      input.find('\0') == std::string::npos
          ? qr->encode_string(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : qr->encode_data(static_cast<int>(input.size()), reinterpret_cast<const unsigned char*>(input.data()), 0,
                            QR_ECLEVEL_M),
      Free{qr});
  if (!code) return std::nullopt;
  constexpr int kQuiet = 4;
  constexpr int kMinPixels = 168;
  const int modules = code->width;
  const int n = modules + 2 * kQuiet;
  // Rounds up to whole pixels per module so that edges stay sharp. For 21 modules, n is 29 and s
  // is 196 / 29 = 6, which makes the image 174 pixels wide.
  const int s = std::max(1, (kMinPixels + n - 1) / n);
  const std::string size = std::to_string(s * n);
  std::string out;
  out.reserve(256 + static_cast<std::size_t>(modules) * modules * 12);
  out += "<?xml version=\"1.0\" standalone=\"yes\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size + "\" height=\"" + size +
         "\" viewBox=\"0 0 " + size + " " + size + "\" shape-rendering=\"crispEdges\">";
  out += "<rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" + size + "\" fill=\"#ffffff\"/>";
  out += "<path fill=\"#0a1224\" d=\"";
  const std::string step = std::to_string(s);
  for (int row = 0; row < modules; ++row) {
    for (int col = 0; col < modules; ++col) {
      // Only the lowest bit of a module byte says whether it is dark; the other bits hold
      // libqrencode's own markings.
      if (!(code->data[row * modules + col] & 1)) continue;
      const std::string x = std::to_string((col + kQuiet) * s);
      const std::string y = std::to_string((row + kQuiet) * s);
      // Each dark module is a closed square in one shared path. With s at 6, the top left module
      // is "M24 24h6v6H24V24": right, down, then back to the absolute start.
      out += 'M';
      out += x;
      out += ' ';
      out += y;
      out += 'h';
      out += step;
      out += 'v';
      out += step;
      out += 'H';
      out += x;
      out += 'V';
      out += y;
    }
  }
  out += "\"/></svg>\n";
  return out;
}

}  // namespace quillmere::host::local_oauth
