#include "common/redact.hpp"

#include <algorithm>
#include <cstdint>

#include "common/canonical.hpp"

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
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= escaped.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(escaped[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok || len == 1) {
      out += escaped[i];
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(out, 0xD800 + (cp >> 10));
      unit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      unit(out, cp);
    }
    i += len;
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

void push_owned(std::vector<std::string>& values, std::string_view value) {
  if (!value.empty()) values.emplace_back(value);
}

}  // namespace quillmere::common
