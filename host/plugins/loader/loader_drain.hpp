#pragma once
// The plugin standard-error drain's line logic: a plugin's standard error is
// cut into lines, each logged at INFO under quillmere_host::loader with the
// plugin's secret values masked. Lines are kept to 8192 bytes (the rest is
// dropped and the line marked), and at most 65536 bytes are logged per
// one-second window; what is lost is counted and reported in warnings.
// The asynchronous task that feeds it from the pipe lives in loader.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace quillmere::host::plugins::loader {

inline constexpr std::string_view kLoaderTarget = "quillmere_host::loader";
inline constexpr std::string_view kTruncationMarker = " \u2026[stderr line truncated: cap]";

class StderrDrain {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(common::log::Level, std::string_view message, std::vector<common::log::Field>)>;

  static constexpr std::uint64_t kLineCap = 8192;
  static constexpr std::uint64_t kWindowByteCap = 65536;
  static constexpr std::chrono::seconds kWindow{1};

  // An empty sink logs through common::log; an empty clock is the steady clock.
  StderrDrain(std::string plugin_id, const std::vector<std::string>& secrets, Sink sink = {}, Clock clock = {});

  // One read's bytes, followed by the window test.
  void feed(std::string_view bytes);
  // The end of the stream (or a read error): the last line, the window's
  // warning and the summary.
  void finish();

  std::uint64_t lines_truncated() const { return lines_truncated_; }
  std::uint64_t bytes_dropped() const { return bytes_dropped_; }

 private:
  void end_line();
  void window_test();
  void emit(common::log::Level level, std::string_view message, std::vector<common::log::Field> fields);

  std::string plugin_;
  std::vector<std::string> secrets_;
  Sink sink_;
  Clock clock_;
  std::string line_;
  bool truncated_ = false;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t window_dropped_ = 0;
  std::uint64_t lines_truncated_ = 0;
  std::uint64_t bytes_dropped_ = 0;
};

}  // namespace quillmere::host::plugins::loader
