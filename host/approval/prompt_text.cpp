/*
 * Builds the plain text of an approval prompt from a render payload, one labelled field after
 * another. Each labelled value is escaped first and wrapped second, so the widths are measured on
 * the text that is shown. Lines a value spills onto begin with a bar, which sets them apart from
 * real field lines.
 */
#include "host/approval/prompt_text.hpp"

#include <utf8proc.h>

#include "common/canonical.hpp"
#include "common/text.hpp"

namespace quillmere::host::approval {

namespace {

constexpr std::string_view kContinuation = "       | ";
// Must equal the columns of kContinuation: seven spaces, the bar and one space.
constexpr std::size_t kContinuationWidth = 9;
constexpr std::size_t kMaxColumn = 79;

struct Label {
  std::string_view text;
  // Terminal columns, not bytes: the dash in kHeader takes three bytes but one column, so its
  // width is 20.
  std::size_t width;
};
constexpr Label kHeader{"Approval required — ", 20};
constexpr Label kPlugin{"Plugin:  ", 9};
constexpr Label kAction{"Action:  ", 9};
constexpr Label kEffect{"Effect:  ", 9};
constexpr Label kPlan{"Plan:    ", 9};
constexpr Label kPreview{"  ", 2};
constexpr Label kProfile{"Profile: ", 9};
constexpr Label kIdentity{"Identity: ", 10};

// A value's lines each through the terminal escaping of every listing the
// operator reads (line and paragraph separators, bidirectional controls,
// other controls, invalid UTF-8), so text from a client's arguments cannot
// start a line of its own or reorder what the prompt shows; the value's own
// newlines still continue behind the bar.
std::string terminal_safe(std::string_view value) {
  std::string out;
  // Runs at least once, so an empty value gives an empty string; a trailing newline is kept.
  for (std::size_t from = 0;;) {
    const std::size_t nl = value.find('\n', from);
    out += common::escape_for_terminal(value.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    from = nl + 1;
  }
}

void labelled(std::string& out, const Label& label, std::string_view value) {
  out += label.text;
  out += wrap_prompt_value(terminal_safe(value), label.width);
  out += '\n';
}

// Empty when there is neither id nor name, which makes the caller drop the line. A kind is shown
// only beside an id: name "Ann", id "u1" and kind "user" give "Ann (u1, user)".
std::string identity_text(const payload::RenderPayload& p) {
  const auto& id = p.identity_id;
  const auto& name = p.identity_display_name;
  const auto& kind = p.identity_kind;
  if (!id && !name) return {};
  if (!id) return *name;
  if (!name) return kind ? *id + " (" + *kind + ")" : *id;
  if (*name == *id) return kind ? *name + " (" + *kind + ")" : *name;
  return kind ? *name + " (" + *id + ", " + *kind + ")" : *name + " (" + *id + ")";
}

}  // namespace

int display_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if (c < 0x7F) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : w;
}

std::string wrap_prompt_value(std::string_view text, std::size_t start_column) {
  std::string out;
  std::size_t column = start_column;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An undecodable byte is consumed alone, so the loop always advances, and is measured as the
    // U+FFFD written in its place.
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    const char32_t c = n > 0 ? static_cast<char32_t>(cp) : 0xFFFD;
    if (c == '\n') {
      out += '\n';
      out += kContinuation;
      column = kContinuationWidth;
    } else {
      const auto w = static_cast<std::size_t>(display_width(c));
      // Column 79 may be filled but not passed: at column 78 a one-column character fits, while a
      // two-column one moves to a new line and ends at 11. Zero-width characters never break, so
      // combining marks stay with their base.
      if (w > 0 && column + w > kMaxColumn) {
        out += '\n';
        out += kContinuation;
        column = kContinuationWidth;
      }
      if (n > 0) {
        out.append(text.substr(i, len));
      } else {
        out += "\xEF\xBF\xBD";
      }
      column += w;
    }
    i += len;
  }
  return out;
}

std::string render_prompt_text(const payload::RenderPayload& p) {
  std::string out;
  labelled(out, kHeader, p.risk_label ? p.risk_class + " (" + *p.risk_label + ")" : p.risk_class);
  labelled(out, kPlugin, p.plugin);
  labelled(out, kAction, p.action);
  labelled(out, kEffect, p.summary);
  if (p.effect_plan) labelled(out, kPlan, common::canonical::to_canonical_json(*p.effect_plan));
  out += "Parameters (host cross-check, secrets redacted):\n";
  labelled(out, kPreview, p.params_preview);
  out += "params-hash: " + p.params_hash + "\n";
  if (p.profile_id) labelled(out, kProfile, *p.profile_id);
  if (const std::string identity = identity_text(p); !identity.empty()) labelled(out, kIdentity, identity);
  // The text ends here without a newline.
  out += "Expires at (unix): " + std::to_string(p.expires_at);
  return out;
}

}  // namespace quillmere::host::approval
