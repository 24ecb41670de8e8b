#pragma once
// The MCP serving side's per-call progress filter: plugin progress and the
// host's own notices for one tool call reach the client only while they rise.
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::host::server {

class ProgressReporter {
 public:
  // Hands one update (progress, total, message) to the client.
  using Sink = std::function<void(double progress, std::optional<double> total, std::optional<std::string> message)>;

  explicit ProgressReporter(Sink sink) : sink_(std::move(sink)) {}

  // Forwards the update when `progress` is strictly greater than the last
  // value forwarded (so an equal value and NaN never are); true when forwarded.
  // The sink runs under the reporter's lock, so two concurrent updates can
  // never reach the client in falling order.
  bool report(double progress, std::optional<double> total, std::optional<std::string> message);

  double last() const;

 private:
  Sink sink_;
  mutable std::mutex mu_;
  double last_ = -std::numeric_limits<double>::infinity();
};

}  // namespace quillmere::host::server
