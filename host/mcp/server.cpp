/*
 * Drops progress that does not rise, keeping the last value under one mutex.
 */
#include "host/mcp/server.hpp"

namespace quillmere::host::mcp::server {

bool ProgressReporter::report(double progress, std::optional<double> total, std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  // Negating `>` also drops NaN, which compares false.
  if (!(progress > last_)) return false;
  last_ = progress;
  if (sink_) sink_(progress, total, std::move(message));
  return true;
}

double ProgressReporter::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace quillmere::host::mcp::server
