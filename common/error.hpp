#pragma once
// Error values shared by every component: an operating-system I/O error that
// keeps its errno and a message, and the main body's error chain.
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmere::common {

// An operating-system I/O error: the error code plus its display text
// (the system's message, or a fixed text for errors the code makes itself).
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int err);
  static IoError from_code(std::error_code ec);
  static IoError custom(std::errc kind, std::string text);
  std::string text() const { return message; }
  std::string_view class_name() const { return "io_error"; }
};

// The last errno as an IoError.
IoError last_io_error();

// An error that ends the main body: printed as "Error: {message}" followed by
// the "Caused by:" list.
struct ChainError {
  std::string message;
  std::vector<std::string> causes;
};

// Renders a ChainError the way the process prints it on standard error.
std::string render_chain(const ChainError& e);

}  // namespace quillmere::common
