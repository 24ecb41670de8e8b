/*
 * Turns errno values and error codes into IoError values and renders a ChainError as text;
 * last_io_error and, for errno-numbered codes, from_code both go through from_errno, which sets
 * the wording.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillmere::common {

IoError IoError::from_errno(int err) {
  // Match the conventional "message (os error N)" form so texts are stable.
  return IoError{std::error_code(err, std::generic_category()),
                 std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

IoError IoError::from_code(std::error_code ec) {
  // On POSIX both categories number errors by errno, so they share one wording.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return IoError{ec, ec.message()};
}

IoError IoError::custom(std::errc kind, std::string text) {
  return IoError{std::make_error_code(kind), std::move(text)};
}

// Call directly after the failure, since later calls may overwrite errno.
IoError last_io_error() { return IoError::from_errno(errno); }

std::string render_chain(const ChainError& e) {
  std::string out = "Error: " + e.message + "\n";
  if (!e.causes.empty()) {
    out += "\nCaused by:\n";
    if (e.causes.size() == 1) {
      out += "    " + e.causes.front() + "\n";
    } else {
      for (std::size_t i = 0; i < e.causes.size(); ++i)
        out += "    " + std::to_string(i) + ": " + e.causes[i] + "\n";
    }
  }
  return out;
}

}  // namespace quillmere::common
