#pragma once
// Replaces known secret values in text before it is logged or stored.
#include <cstddef>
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

// Appends a copy of `value` unless it is empty.
void push_owned(std::vector<std::string>& values, std::string_view value);

}  // namespace quillmere::common
