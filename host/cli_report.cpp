/*
 * Writes command results and errors straight to the two streams it is given and checks them once
 * at the end. The failure forms build an error document in JSON mode or a prefixed line in text
 * mode, and hand back the caller's status. `finish` must therefore come last.
 */
#include "host/cli_report.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <ostream>

#include "common/canonical.hpp"
#include "common/text.hpp"

namespace quillmere::host::cli {

namespace json = boost::json;

void Report::doc(const json::object& o) { out_ << common::canonical::to_canonical_json(o) << "\n"; }

// Nothing is escaped here, so stored or foreign text belongs in `line` instead.
void Report::raw(std::string_view text) { out_ << text << "\n"; }

void Report::line(std::string_view text) { out_ << common::escape_for_terminal(text) << "\n"; }

void Report::note(std::string_view text) { err_ << "note: " << common::escape_for_terminal(text) << "\n"; }

void Report::err_line(std::string_view text) { err_ << text << "\n"; }

// Member order is free here because `doc` sorts the keys. Only text mode escapes the message for
// the terminal; the prefix is written unchanged.
int Report::fail_with(std::string_view key, std::string_view cls, std::string_view message, int status,
                      std::string_view text_prefix) {
  if (json_) {
    json::object o;
    o[key] = cls;
    o["message"] = message;
    o["status"] = "error";
    doc(o);
  } else {
    err_ << text_prefix << common::escape_for_terminal(message) << "\n";
  }
  return status;
}

int Report::fail(std::string_view cls, std::string_view message, int status) {
  return fail_with("error", cls, message, status, prefix_);
}

int Report::fail_code(std::string_view cls, std::string_view message, int status, std::string_view text_prefix) {
  return fail_with("code", cls, message, status, text_prefix);
}

int Report::fail_plain(std::string_view text_prefix, std::string_view message, int status) {
  if (json_) {
    doc(json::object{{"error", message}, {"status", "error"}});
  } else {
    err_ << text_prefix << common::escape_for_terminal(message) << "\n";
  }
  return status;
}

std::expected<int, common::IoError> Report::finish(int status) {
  out_.flush();
  err_.flush();
  // Stream failure bits stay set, so one test covers earlier writes too. A zero errno becomes EIO.
  if (!out_ || !err_) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  return status;
}

}  // namespace quillmere::host::cli
