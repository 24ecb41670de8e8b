#pragma once
// The plugin standard-error drain's line logic: a plugin's standard error is
// cut into lines, each logged at INFO under quillmere_host::loader with the
// plugin's secret values masked in whatever form they take (common::
// SecretMask). A secret may hold line feeds (a PEM key, a service-account
// file): the text is masked across line boundaries, and a line that ends
// with the beginning of such a secret is held until the next line shows
// whether the secret goes on. Lines are kept to 8192 bytes once masked (the
// rest is dropped and the line marked; enough is read past the cap that a
// secret straddling it is masked whole, in any form the mask decodes), and at most 65536 bytes are logged
// per one-second window; what is lost is counted and reported in warnings.
// The asynchronous task that feeds it from the pipe lives in loader.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/redact.hpp"

namespace quillmere::host::plugins::loader {

inline constexpr std::string_view kLoaderTarget = "quillmere_host::loader";
inline constexpr std::string_view kTruncationMarker = " \u2026[stderr line truncated: cap]";

class StderrDrain {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(common::log::Level, std::string_view message, std::vector<common::log::Field>)>;

  static constexpr std::uint64_t kLineCap = 8192;
  static constexpr std::uint64_t kEncodedGrowth = 8;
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
  struct Held {
    std::string text;
    std::uint64_t received = 0;  // bytes the line had, its cut part included
  };
  void end_line();
  // Where a line cut at the intake may end with no part of a secret form
  // that was cut short, nor of one overlapping it, left in it.
  std::size_t safe_end(std::string_view text) const;
  // Masks and logs the held lines that no secret can still run on from;
  // with `all`, every held line.
  void release(bool all);
  void log_line(std::string text, std::uint64_t received);
  void window_test();
  void emit(common::log::Level level, std::string_view message, std::vector<common::log::Field> fields);

  std::string plugin_;
  common::SecretMask mask_;
  std::vector<std::string> needles_;    // the forms of every secret a line may end inside
  std::vector<std::string> multiline_;  // the needles holding a line feed
  std::size_t longest_ = 0;
  Sink sink_;
  Clock clock_;
  std::string line_;
  std::uint64_t received_ = 0;
  std::vector<Held> held_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t window_dropped_ = 0;
  std::uint64_t lines_truncated_ = 0;
  std::uint64_t bytes_dropped_ = 0;
};

}  // namespace quillmere::host::plugins::loader
