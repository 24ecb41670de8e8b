#include "common/redact.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "common/base64.hpp"
#include "common/canonical.hpp"
#include "common/text.hpp"

namespace quillmere::common {

std::string redact_known_values(std::string_view text, const std::vector<std::string>& values) {
  struct Needle {
    std::string_view value;
    std::size_t next;  // the first occurrence not yet behind the cursor, or npos
  };
  std::vector<Needle> needles;
  for (const auto& v : values) {
    if (v.empty()) continue;
    std::size_t at = text.find(v);
    if (at == std::string_view::npos) continue;
    if (v.size() < kShortestMaskableValue) return std::string(kRedactedMarker);
    needles.push_back({v, at});
  }
  if (needles.empty()) return std::string(text);  // untouched

  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (;;) {
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;
    for (const auto& n : needles) {
      if (n.next == std::string_view::npos) continue;
      if (n.next < start) {
        start = n.next;
        end = n.next + n.value.size();
      } else if (n.next == start) {
        end = std::max(end, n.next + n.value.size());
      }
    }
    if (start == std::string_view::npos) break;
    // Widen the span over every occurrence that overlaps it, and move each
    // value's next occurrence past the span. A search starts where a match
    // would still reach past the span's end, so each one found widens it.
    for (bool widened = true; widened;) {
      widened = false;
      for (auto& n : needles) {
        while (n.next != std::string_view::npos && n.next < end) {
          const std::size_t len = n.value.size();
          if (n.next + len > end) {
            end = n.next + len;
            widened = true;
          }
          n.next = text.find(n.value, end - len + 1);
        }
      }
    }
    out.append(text, cursor, start - cursor);
    out += kRedactedMarker;
    cursor = end;
  }
  out.append(text, cursor, std::string_view::npos);
  return out;
}

namespace {

void add_form(std::vector<std::string>& forms, std::string form) {
  if (form.empty() || std::find(forms.begin(), forms.end(), form) != forms.end()) return;
  forms.push_back(std::move(form));
}

// The inside of the JSON string of `text`, canonical escapes.
std::string json_inner(std::string_view text) {
  std::string quoted;
  canonical::append_json_string(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

// The same with every non-ASCII character written as \uXXXX (a pair of
// surrogates above the basic plane). Ill-formed UTF-8 stays as it is.
std::string json_ascii_inner(std::string_view text, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  auto unit = [&](std::string& out, std::uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
  };
  const std::string escaped = json_inner(text);
  std::string out;
  out.reserve(escaped.size() * 2);
  for (std::size_t i = 0; i < escaped.size();) {
    const DecodedChar d = decode_utf8_at(escaped, i);
    if (!d.ok || d.cp < 0x80) {
      out += escaped[i];
      ++i;
      continue;
    }
    std::uint32_t cp = d.cp;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(out, 0xD800 + (cp >> 10));
      unit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      unit(out, cp);
    }
    i += d.len;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Bytes a script's URI-component encoder keeps as they are.
bool component_safe(unsigned char c) {
  return unreserved(c) || std::string_view("!*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

// A JSON string as encoders that escape HTML-significant characters write it.
std::string html_escaped(std::string json, bool upper) {
  json = replace_all(std::move(json), "&", "\\u0026");
  json = replace_all(std::move(json), "<", upper ? "\\u003C" : "\\u003c");
  return replace_all(std::move(json), ">", upper ? "\\u003E" : "\\u003e");
}

// Bytes a URL's query can hold as they are.
bool query_safe(unsigned char c) {
  if (unreserved(c)) return true;
  return std::string_view("!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_encoded(std::string_view text, bool (*keep)(unsigned char), bool upper, bool plus_for_space) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (plus_for_space && c == ' ') {
      out += '+';
    } else if (keep(c) && !(plus_for_space && c == '+')) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> secret_forms(const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const auto& v : values) {
    if (v.empty()) continue;
    add_form(forms, v);
    const std::string json = json_inner(v);
    add_form(forms, json);
    add_form(forms, replace_all(json, "/", "\\/"));
    for (bool upper : {false, true}) {
      add_form(forms, json_ascii_inner(v, upper));
      add_form(forms, html_escaped(json, upper));
      add_form(forms, html_escaped(json_ascii_inner(v, upper), upper));
      add_form(forms, percent_encoded(v, component_safe, upper, false));
      for (bool plus : {false, true}) {
        if (plus && v.find(' ') == std::string::npos) continue;
        add_form(forms, percent_encoded(v, unreserved, upper, plus));
        add_form(forms, percent_encoded(v, query_safe, upper, plus));
      }
    }
  }
  // JSON text that quotes JSON text (recorded arguments, a rendered result
  // holding an escaped string) escapes each form once more.
  const std::size_t first_level = forms.size();
  for (std::size_t k = 0; k < first_level; ++k) add_form(forms, json_inner(forms[k]));
  return forms;
}

namespace {

// A decoded view of a text: its bytes, and for each byte where in the
// original text the piece it was decoded from starts. Decoding is
// contiguous: a piece ends where the next one starts (the bytes one escape
// decodes to share their start), so the starts alone give every span.
// A view built without its starts (`tracked` false) answers only whether
// a secret shows in it: the cheap first look, which most texts end with.
struct View {
  std::string text;
  std::vector<std::uint32_t> from;
  std::uint32_t original_size = 0;
  bool tracked = true;
  void add(char c, std::uint32_t f) {
    text += c;
    if (tracked) from.push_back(f);
  }
  // Appends what the piece of `in` starting at its byte `s` decodes to.
  void add_from(const View& in, std::size_t s, std::string_view decoded) {
    for (char c : decoded) add(c, in.tracked ? in.from[s] : 0);
  }
  // Where the piece holding byte `i` ends in the original text.
  std::uint32_t end_of(std::size_t i) const {
    for (std::size_t k = i + 1; k < from.size(); ++k)
      if (from[k] != from[i]) return from[k];
    return original_size;
  }
};

View raw_view(std::string_view text, bool tracked) {
  View v;
  v.tracked = tracked;
  v.text.assign(text);
  if (tracked) {
    v.from.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) v.from[i] = static_cast<std::uint32_t>(i);
  }
  v.original_size = static_cast<std::uint32_t>(text.size());
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hexadecimal digits at `at`, or -1.
long hex_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const int h = hex_value(s[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string utf8_of(std::uint32_t cp) {
  std::string out;
  append_utf8(cp, out);
  return out;
}

// The ASCII characters HTML names (`&amp;`, `&sol;`, ...) that a secret,
// a URL or a key may hold.
struct NamedReference {
  std::string_view name;
  char c;
};
constexpr NamedReference kNamedReferences[] = {
    {"amp", '&'},    {"lt", '<'},     {"gt", '>'},      {"quot", '"'},   {"apos", '\''},  {"sol", '/'},
    {"bsol", '\\'}, {"plus", '+'},   {"equals", '='},  {"percnt", '%'}, {"num", '#'},     {"colon", ':'},
    {"semi", ';'},   {"excl", '!'},   {"quest", '?'},   {"commat", '@'}, {"lowbar", '_'},  {"dollar", '$'},
    {"lpar", '('},   {"rpar", ')'},   {"comma", ','},   {"period", '.'}, {"ast", '*'},     {"lsqb", '['},
    {"rsqb", ']'},   {"lcub", '{'},   {"rcub", '}'},    {"verbar", '|'}, {"Hat", '^'},     {"grave", '`'},
    {"Tab", '\t'},   {"NewLine", '\n'},
};

// The HTML character reference at `at` (`&#65;`, `&#x41;`, `&sol;`, the
// final `;` required): what it decodes to and its length, or nothing.
std::optional<std::pair<std::string, std::size_t>> html_reference(std::string_view s, std::size_t at) {
  // The longest reference read is 12 bytes (`&#x10FFFF;`, `&NewLine;`).
  const std::size_t semi = s.substr(0, at + 12).find(';', at + 1);
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view body = s.substr(at + 1, semi - at - 1);
  const std::size_t len = semi + 1 - at;
  if (body.size() >= 2 && body[0] == '#') {
    long v = 0;
    if (body[1] == 'x' || body[1] == 'X') {
      if (body.size() < 3 || body.size() > 8) return std::nullopt;
      v = hex_at(body, 2, body.size() - 2);
    } else {
      if (body.size() > 8) return std::nullopt;
      for (char c : body.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
    }
    if (v <= 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
    return std::pair{utf8_of(static_cast<std::uint32_t>(v)), len};
  }
  for (const auto& r : kNamedReferences)
    if (body == r.name) return std::pair{std::string(1, r.c), len};
  return std::nullopt;
}

// An empty view to decode `in` into: positions keep mapping to the same
// original text.
View decoding_of(const View& in) {
  View out;
  out.tracked = in.tracked;
  out.original_size = in.original_size;
  out.text.reserve(in.text.size());
  if (in.tracked) out.from.reserve(in.text.size());
  return out;
}

// JSON and script string escapes and HTML character references decoded;
// anything else, an escape that does not decode included, as it is.
// Nothing when there is no backslash and no ampersand.
std::optional<View> unescaped(const View& in) {
  const std::string_view s = in.text;
  if (s.find('\\') == std::string_view::npos && s.find('&') == std::string_view::npos) return std::nullopt;
  View out = decoding_of(in);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (auto ref = html_reference(s, i)) {
        out.add_from(in, i, ref->first);
        i += ref->second;
        continue;
      }
    }
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.add_from(in, i, s.substr(i, 1));
      ++i;
      continue;
    }
    const char e = s[i + 1];
    std::string_view simple;
    switch (e) {
      case '"': simple = "\""; break;
      case '\'': simple = "'"; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'v': simple = "\v"; break;
      default: break;
    }
    if (!simple.empty()) {
      out.add_from(in, i, simple);
      i += 2;
      continue;
    }
    if (e == 'x') {
      if (const long v = hex_at(s, i + 2, 2); v >= 0) {
        out.add_from(in, i, utf8_of(static_cast<std::uint32_t>(v)));
        i += 4;
        continue;
      }
    }
    if (e == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
      const std::size_t close = s.substr(0, i + 10).find('}', i + 3);  // at most six digits
      if (close != std::string_view::npos && close > i + 3 && close - i - 3 <= 6) {
        const long v = hex_at(s, i + 3, close - i - 3);
        if (v >= 0 && v <= 0x10FFFF) {
          out.add_from(in, i, utf8_of(static_cast<std::uint32_t>(v)));
          i = close + 1;
          continue;
        }
      }
    }
    if (e == 'u') {
      if (long v = hex_at(s, i + 2, 4); v >= 0) {
        std::size_t end = i + 6;
        if (v >= 0xD800 && v < 0xDC00 && end + 1 < s.size() && s[end] == '\\' && s[end + 1] == 'u') {
          const long low = hex_at(s, end + 2, 4);
          if (low >= 0xDC00 && low < 0xE000) {
            v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
            end += 6;
          }
        }
        out.add_from(in, i, utf8_of(static_cast<std::uint32_t>(v)));
        i = end;
        continue;
      }
    }
    out.add_from(in, i, s.substr(i, 1));
    ++i;
  }
  return out;
}

// Percent escapes decoded, and with `plus` a `+` read as a space. Nothing
// when the text holds none of them.
std::optional<View> percent_decoded(const View& in, bool plus) {
  const std::string_view s = in.text;
  if (plus ? s.find('+') == std::string_view::npos : s.find('%') == std::string_view::npos) return std::nullopt;
  View out = decoding_of(in);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (const long v = hex_at(s, i + 1, 2); v >= 0) {
        out.add_from(in, i, std::string(1, static_cast<char>(v)));
        i += 3;
        continue;
      }
    }
    out.add_from(in, i, plus && s[i] == '+' ? std::string_view(" ") : s.substr(i, 1));
    ++i;
  }
  return out;
}

// CR LF read as LF; nothing when the text holds none.
std::optional<View> folded(const View& in) {
  if (in.text.find("\r\n") == std::string::npos) return std::nullopt;
  View out = decoding_of(in);
  for (std::size_t i = 0; i < in.text.size(); ++i) {
    if (in.text[i] == '\r' && i + 1 < in.text.size() && in.text[i + 1] == '\n') {
      out.add('\n', in.tracked ? in.from[i] : 0);
      ++i;
      continue;
    }
    out.add(in.text[i], in.tracked ? in.from[i] : 0);
  }
  return out;
}

std::string fold_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string_view trim_line_feeds(std::string_view text) {
  const std::size_t first = text.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("\r\n") + 1 - first);
}

}  // namespace

namespace {

// The longest decimal text read as a number.
constexpr std::size_t kLongestNumber = 400;

// The values of the needles written in decimal (an optional sign, digits,
// an optional fraction) with kShortestMaskableValue digits or more.
std::vector<double> decimal_values(std::span<const std::string> needles) {
  std::vector<double> values;
  for (const auto& n : needles) {
    std::size_t digits = 0, points = 0;
    bool number = n.size() <= kLongestNumber;
    for (std::size_t i = 0; number && i < n.size(); ++i) {
      const char c = n[i];
      if (c >= '0' && c <= '9')
        ++digits;
      else if (c == '.')
        number = ++points == 1;
      else
        number = i == 0 && c == '-';
    }
    if (!number || digits < kShortestMaskableValue) continue;
    char* end = nullptr;
    const double value = std::strtod(n.c_str(), &end);
    if (end == n.c_str() + n.size() && std::isfinite(value)) values.push_back(value);
  }
  return values;
}

}  // namespace

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
  auto add = [&](std::string_view needle) {
    if (needle.empty() || std::find(needles_.begin(), needles_.end(), needle) != needles_.end()) return;
    needles_.emplace_back(needle);
  };
  for (const auto& secret : secrets) {
    const std::string folded_secret = fold_line_ends(secret);
    const std::string_view whole = trim_line_feeds(folded_secret);
    // A secret of line feeds only is masked as it is.
    add(whole.empty() ? std::string_view(folded_secret) : whole);
    if (whole.find('\n') == std::string_view::npos) continue;
    for (std::size_t at = 0; at <= whole.size();) {
      std::size_t nl = whole.find('\n', at);
      if (nl == std::string_view::npos) nl = whole.size();
      const std::string_view line = whole.substr(at, nl - at);
      if (line.size() >= kShortestMaskedLine) add(line);
      at = nl + 1;
    }
  }
  // Forms no text decoding reaches: a secret written byte by byte in
  // hexadecimal (a wire dump), and in base64 (an `Authorization: Basic`
  // header quoting `user:secret`, a token re-encoded for a header). Base64
  // has no fixed alignment, so each secret is looked for at each of the three
  // offsets a byte string can start at, by the characters that hold its bits
  // only; the one character at each end that mixes in a neighbour's bits is
  // masked with it.
  const std::size_t plain = needles_.size();
  encoded_from_ = plain;
  for (std::size_t k = 0; k < plain; ++k) {
    const std::string secret = needles_[k];  // a copy: adding may move the needles
    if (secret.size() < kShortestMaskableValue) continue;
    for (const char* hex : {"0123456789abcdef", "0123456789ABCDEF"}) {
      std::string h;
      h.reserve(secret.size() * 2);
      for (char ch : secret) {
        const auto c = static_cast<unsigned char>(ch);
        h += hex[c >> 4];
        h += hex[c & 0xF];
      }
      add(h);
    }
  }
  base64_from_ = needles_.size();
  for (std::size_t k = 0; k < plain; ++k) {
    const std::string secret = needles_[k];  // a copy: adding may move the needles
    if (secret.size() < kShortestMaskableValue) continue;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string encoded = base64_encode(std::string(offset, '\0') + secret);
      // Characters [first, last) carry bits of the secret's bytes only.
      const std::size_t first = (offset * 8 + 5) / 6;
      const std::size_t last = (offset + secret.size()) * 8 / 6;
      if (last <= first || last - first < kShortestMaskableValue) continue;
      std::string core = encoded.substr(first, last - first);
      add(core);
      for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;  // the URL-safe alphabet
      add(core);
    }
  }
  first2_.assign(65536 / 64, 0);
  for (std::size_t k = 0; k < needles_.size(); ++k) {
    const std::string& n = needles_[k];
    if (n.size() < 4) {
      short_.push_back(k);
      continue;
    }
    std::uint32_t first4 = 0;
    std::memcpy(&first4, n.data(), 4);
    starts_.push_back({first4, k});
    std::uint16_t first2 = 0;
    std::memcpy(&first2, n.data(), 2);
    first2_[first2 / 64] |= std::uint64_t{1} << (first2 % 64);
  }
  std::sort(starts_.begin(), starts_.end());
}

std::string SecretMask::apply(std::string_view text) const {
  if (needles_.empty() || text.empty()) return std::string(text);
  struct Span {
    std::size_t start, end;
  };
  std::vector<Span> spans;
  bool withhold = false;  // a short secret showed
  bool found = false;     // a secret showed (an untracked look stops there)
  const View* first_view = nullptr;  // the text as written
  const auto base64_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '-' || c == '_';
  };
  // Whether to go on looking after needle k showed at `at` of the view.
  auto hit = [&](const View& v, std::size_t k, std::size_t at) {
    const std::string& needle = needles_[k];
    found = true;
    if (needle.size() < kShortestMaskableValue) withhold = true;
    if (withhold || !v.tracked) return false;
    std::size_t first = at, last = at + needle.size() - 1;
    if (k >= base64_from_) {
      // The characters that share bits with the secret's first and last bytes.
      if (first > 0 && base64_char(v.text[first - 1])) --first;
      if (last + 1 < v.text.size() && base64_char(v.text[last + 1])) ++last;
    }
    spans.push_back({v.from[first], v.end_of(last)});
    return true;
  };
  // `encoded`: also the hexadecimal and base64 forms, which are looked for
  // only in the views a header or a dump shows as it was written.
  auto match = [&](const View& v, bool encoded) {
    const std::size_t count = encoded ? needles_.size() : encoded_from_;
    for (std::size_t k : short_) {
      if (k >= count) continue;
      for (std::size_t at = v.text.find(needles_[k]); at != std::string::npos; at = v.text.find(needles_[k], at + 1))
        if (!hit(v, k, at)) return;
    }
    const std::string_view t = v.text;
    for (std::size_t at = 0; at + 4 <= t.size(); ++at) {
      std::uint16_t first2 = 0;
      std::memcpy(&first2, t.data() + at, 2);
      if (!(first2_[first2 / 64] >> (first2 % 64) & 1)) continue;
      Start key{0, 0};
      std::memcpy(&key.first4, t.data() + at, 4);
      for (auto it = std::lower_bound(starts_.begin(), starts_.end(), key); it != starts_.end() && it->first4 == key.first4;
           ++it)
        if (it->needle < count && t.substr(at).starts_with(needles_[it->needle]) && !hit(v, it->needle, at)) return;
    }
  };
  auto done = [&](const View& v) { return withhold || (found && !v.tracked); };
  auto scan = [&](const View& v, bool encoded) {
    match(v, encoded);
    if (done(v)) return;
    if (auto f = folded(v)) match(*f, false);
  };
  // The views, one at a time: as written, unescaped once and twice (JSON
  // text quoting JSON text, HTML), each of these also percent-decoded with
  // `+` kept and read as a space, and percent-decoded twice (a URL inside a
  // URL); and JSON inside a query (percent-decoded, then unescaped). A
  // decoding that finds nothing to decode adds no view. A first look without
  // the starts finds whether anything is to be masked at all.
  auto scan_with_percent = [&](const View& v, bool encoded) {
    scan(v, encoded);
    for (bool plus : {false, true}) {
      if (done(v)) return;
      auto p = percent_decoded(v, plus);
      if (!p) continue;
      scan(*p, encoded);
      if (plus || done(v)) continue;
      if (auto twice = percent_decoded(*p, false)) scan(*twice, false);
      if (done(v) || &v != first_view) continue;
      if (auto json = unescaped(*p)) scan(*json, false);
    }
  };
  // A numeric secret written as another number of the same value
  // (`2.4681357E7`, `24681357.0`): the digits alone show in no view.
  if (const auto numbers = decimal_values(std::span(needles_).first(encoded_from_)); !numbers.empty()) {
    const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!digit(i) || (i > 0 && (digit(i - 1) || text[i - 1] == '.'))) continue;
      const std::size_t start = i > 0 && text[i - 1] == '-' ? i - 1 : i;
      std::size_t end = i;
      while (digit(end)) ++end;
      bool spelled = false;  // a fraction or an exponent
      if (end < text.size() && text[end] == '.' && digit(end + 1)) {
        for (++end; digit(end);) ++end;
        spelled = true;
      }
      if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t e = end + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        if (digit(e)) {
          for (end = e; digit(end);) ++end;
          spelled = true;
        }
      }
      if (spelled && end - start <= kLongestNumber) {
        const std::string token(text.substr(start, end - start));
        const double value = std::strtod(token.c_str(), nullptr);
        if (std::find(numbers.begin(), numbers.end(), value) != numbers.end()) spans.push_back({start, end});
      }
      i = end;
    }
  }
  for (bool tracked : {false, true}) {
    const View raw = raw_view(text, tracked);
    first_view = &raw;
    scan_with_percent(raw, true);
    if (auto once = done(raw) ? std::nullopt : unescaped(raw)) {
      scan_with_percent(*once, true);
      if (auto twice = done(raw) ? std::nullopt : unescaped(*once)) scan_with_percent(*twice, false);
    }
    if (!found || withhold) break;
  }
  if (withhold) return std::string(kRedactedMarker);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < spans.size();) {
    const std::size_t start = spans[k].start;
    std::size_t end = spans[k].end;
    // Spans that overlap join; spans that only touch stay apart.
    for (++k; k < spans.size() && spans[k].start < end; ++k) end = std::max(end, spans[k].end);
    out.append(text, cursor, start - cursor);
    out += kRedactedMarker;
    cursor = end;
  }
  out.append(text, cursor, std::string_view::npos);
  return out;
}

bool SecretMask::matches_number(double value) const {
  const auto values = decimal_values(std::span(needles_).first(encoded_from_));
  return std::isfinite(value) && std::find(values.begin(), values.end(), value) != values.end();
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  return SecretMask(secrets).apply(text);
}

namespace {

bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The words of a name, lower-cased: split at separators, where lower case
// (or a digit) turns to upper, before the last capital of a run that goes on
// in lower case ("APIKey": api, key) and between letters and digits; a
// trailing number dropped.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words(1);
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    if (k > 0 && !words.back().empty()) {
      const char prev = name[k - 1];
      const bool next_lower = k + 1 < name.size() && ascii_lower_letter(name[k + 1]);
      const bool turn = (ascii_upper_letter(c) && (ascii_lower_letter(prev) || ascii_digit(prev))) ||
                        (ascii_upper_letter(c) && ascii_upper_letter(prev) && next_lower) ||
                        (ascii_digit(c) != ascii_digit(prev) && (ascii_digit(c) || ascii_digit(prev)));
      if (turn) words.emplace_back();
    }
    words.back() += ascii_upper_letter(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (words.back().empty()) words.pop_back();
  while (!words.empty() && std::all_of(words.back().begin(), words.back().end(), ascii_digit)) words.pop_back();
  return words;
}

// Secrets' names, words joined without separators.
constexpr std::string_view kSecretNames[] = {
    "token",      "secret",      "secrets",          "password",   "passwords", "passwd",  "passphrase",
    "pass",       "pwd",         "credential",       "credentials", "key",      "keys",
    "apikey",     "auth",        "authorization",    "bearer",     "cookie",    "cookies", "session",
    "sessionid",  "private",     "signature",        "signatures", "sig",       "sas",     "otp",
    "totp",       "hmac",        "jwt",              "connectionstring", "connstring", "connstr",
};
// Words after a secret's name that only say how it is written or which one
// it is: the member still holds the secret.
constexpr std::string_view kCarrierWords[] = {
    "pem", "der", "b64", "base64", "hex", "raw", "value", "val", "data", "enc", "encoded", "encrypted", "str",
    "string", "text", "bytes", "material", "json", "plain", "plaintext", "cleartext", "hash", "new", "old",
    "current", "confirm", "confirmation", "again", "repeat",
};

bool listed(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool is_secret_name(std::string_view name) {
  auto words = name_words(name);
  // The name as it is, then without each trailing word that only says how
  // the secret is written (`connection_string` is one name, `key_pem` a key).
  for (;;) {
    std::string tail;
    for (std::size_t k = words.size(); k-- > 0;) {
      tail.insert(0, words[k]);
      if (!listed(tail, kSecretNames)) continue;
      // A key said to be public holds none.
      return !(k > 0 && words[k - 1] == "public");
    }
    if (words.size() < 2 || !listed(words.back(), kCarrierWords)) return false;
    words.pop_back();
  }
}

void push_owned(std::vector<std::string>& values, std::string_view value) {
  if (!value.empty()) values.emplace_back(value);
}

}  // namespace quillmere::common
