#pragma once
// Replaces known secret values in text before it is logged or stored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::common {

inline constexpr std::string_view kRedactedMarker = "***redacted***";

// A value shorter than this cannot be replaced without showing itself: the
// text around the marker names it (a secret `k` leaves `api_***redacted***ey`).
inline constexpr std::size_t kShortestMaskableValue = 4;

// One pass over the original text, left to right: at each position the longest
// listed value that starts there becomes one marker, and an occurrence of any
// value that overlaps it joins the same marker, so no part of a secret is left
// beside it. Markers are never searched again, so each marker stands for at
// least kShortestMaskableValue bytes of input and the output is at most
// marker/kShortestMaskableValue times the input's size. When a non-empty value
// shorter than kShortestMaskableValue occurs anywhere, the whole text is
// withheld: the result is the marker alone. Empty values mask nothing.
std::string redact_known_values(std::string_view text, const std::vector<std::string>& values);

// Every form in which a secret value may show in text a plugin writes, for
// each non-empty value, each form once: the value itself; as it stands
// inside a JSON string (the canonical escapes, then with every non-ASCII
// character as \uXXXX in lower- and upper-case hexadecimal, and with `/`
// as `\/`); percent-encoded as in a URL (every byte but the unreserved ones,
// and only the bytes a query cannot hold, each in upper- and lower-case
// hexadecimal, and with `+` for a space); and each of these escaped once
// more as inside a JSON string, as JSON text quoting JSON text shows them.
// Pass the result to redact_known_values.
std::vector<std::string> secret_forms(const std::vector<std::string>& values);

// The one masking of secret values in text a plugin writes, whatever the
// surface that shows it. Rather than listing the forms a secret may take,
// the text is decoded and each secret looked for in what it decodes to:
// JSON and script string escapes (`\"`, `\/`, `\uXXXX` with surrogate pairs,
// `\xHH`, `\u{..}`) and HTML character references, once and twice (JSON
// text quoting JSON text), each also percent-decoded, with `+` kept and with
// `+` as a space, and twice (a URL inside a URL); JSON inside a query
// (percent-decoded, then unescaped); line ends are folded (CR LF as LF) in
// the text and in the secrets. A secret is also looked for in hexadecimal
// and in base64 (either alphabet, at any alignment, as `Authorization:
// Basic` holds `user:secret`). A match masks the span of the original text
// it was decoded from: one marker per span, spans that overlap joined. A
// secret is looked for without the line feeds that begin or end it (they
// stay in the text, so a line after it stays a line of its own), and each
// line of a multi-line secret that is at least
// kShortestMaskedLine bytes long is masked wherever it shows alone. A
// secret shorter than kShortestMaskableValue that shows in any view withholds
// the whole text (the marker alone). Empty secrets mask nothing.
inline constexpr std::size_t kShortestMaskedLine = 8;

class SecretMask {
 public:
  explicit SecretMask(const std::vector<std::string>& secrets);
  bool empty() const { return needles_.empty(); }
  std::string apply(std::string_view text) const;
  // Whether a number read from JSON is a secret written in decimal (four
  // digits or more): the same value whatever its spelling (`24681357.0`,
  // `2.4681357e7`, leading zeros), and a long one whose digits the reading
  // rounded.
  bool matches_number(double value) const;

 private:
  std::vector<std::string> needles_;
  // needles_ from encoded_from_ on are hexadecimal and base64 forms, from
  // base64_from_ on base64 ones.
  std::size_t encoded_from_ = 0;
  std::size_t base64_from_ = 0;
  // Every needle of at least four bytes by its first four (sorted), and a
  // bit per two-byte start that one of them has: a view is read once
  // whatever the number of needles. Shorter needles are searched for alone.
  struct Start {
    std::uint32_t first4;
    std::size_t needle;
    bool operator<(const Start& o) const { return first4 < o.first4; }
  };
  std::vector<Start> starts_;
  std::vector<std::uint64_t> first2_;
  std::vector<std::size_t> short_;
};

// SecretMask(secrets).apply(text).
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Whether a member, setting or argument of that name holds a secret: the
// one rule of every place that decides it. The name's words (split at `_`,
// `-`, `.`, space and where lower case turns to upper or a digit begins,
// ASCII case ignored, a trailing number dropped) end in a secret's name
// (`token`, `secret`, `password`, `pass`, `pwd`, `key`, `credential`,
// `auth`, `bearer`, `cookie`, `session`, `private`, `signature`, `sas`, …),
// possibly followed by words that only say how it is written (`pem`, `b64`,
// `hex`, `value`, `new`, …): `private_key_pem`, `apiKey`, `X-Auth-Token`.
// A name that ends in another word (`token_url`, `key_id`, `author`,
// `max_tokens`) is not one, nor a key said to be public.
bool is_secret_name(std::string_view name);

// Appends a copy of `value` unless it is empty.
void push_owned(std::vector<std::string>& values, std::string_view value);

}  // namespace quillmere::common
