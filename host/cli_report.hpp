#pragma once
// Results and error documents of the operator command families that share one
// convention (`profile`, `identity`): results go to standard output, one
// compact JSON line with sorted keys under `--json`; errors go to standard
// error as "<prefix>{message}", or under `--json` to standard output as an
// error document. Nothing is buffered here: the first failed write is what
// `finish` gives back.
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"

namespace quillmere::host::cli {

// What a command that changes state which serving processes read once at
// their start says about the processes already running: the sentence in
// human output and, under `--json`, the member `"applies": "next_start"`.
inline constexpr std::string_view kPickedUpAtNextStart = "Running servers pick this up at their next start.";
// The same for a value kept in the install-secrets vault, which a running
// secrets broker serves as it was when the broker started.
inline constexpr std::string_view kVaultPickedUpAtNextStart =
    "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker "
    "only once the broker has been restarted too.";
inline constexpr std::string_view kAppliesMember = "applies";
inline constexpr std::string_view kAppliesNextStart = "next_start";

class Report {
 public:
  // `prefix` starts every error line in text mode ("quillmere profile: ").
  Report(bool json, std::ostream& out, std::ostream& err, std::string_view prefix)
      : json_(json), out_(out), err_(err), prefix_(prefix) {}
  bool json() const { return json_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  // One compact JSON line, keys in ascending byte order.
  void doc(const boost::json::object& o);
  // A result line as it is.
  void raw(std::string_view text);
  // A result line showing stored values: escaped for the terminal.
  void line(std::string_view text);
  // "note: {text}" on standard error.
  void note(std::string_view text);
  // A line on standard error as it is (plus a line feed).
  void err_line(std::string_view text);

  // {"error": cls, "message", "status": "error"} or "<prefix>{message}"; gives `status`.
  int fail(std::string_view cls, std::string_view message, int status);
  // The same with the class under `code` and its own text prefix (token errors).
  int fail_code(std::string_view cls, std::string_view message, int status, std::string_view text_prefix);
  // {"error": message, "status": "error"} or "{prefix}{message}" with the
  // given prefix (the form of failures that carry no class).
  int fail_plain(std::string_view text_prefix, std::string_view message, int status);
  // Any error carrying `text()` and `class_name()`, status 1.
  template <typename E>
  int fail(const E& e) {
    return fail(e.class_name(), e.text(), 1);
  }
  // {"error": "usage", ...}, status 2.
  int usage(std::string_view message) { return fail("usage", message, 2); }

  // Flushes both streams; the failure of any earlier write, else `status`.
  std::expected<int, common::IoError> finish(int status);

 private:
  int fail_with(std::string_view key, std::string_view cls, std::string_view message, int status,
                std::string_view text_prefix);

  bool json_;
  std::ostream& out_;
  std::ostream& err_;
  std::string prefix_;
};

}  // namespace quillmere::host::cli
