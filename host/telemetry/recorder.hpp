#pragma once
// The telemetry recorder of a serving process. This build keeps no
// aggregates: every observation is accepted and dropped. The dispatch still
// makes every observation it would make, so a recorder that keeps them can be
// put in its place.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillmere::telemetry::recorder {

enum class Verdict { Approved, Denied, Expired, None };

// One finished tool call as telemetry sees it.
struct Observation {
  std::string action;
  bool is_error = false;
  std::optional<std::string> error_class;
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds gate{0};
  bool gated = false;
  Verdict approval = Verdict::None;
  bool counted = true;  // false only for a cancelled call
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // The shared recorder of a context for the configuration directory.
  static std::shared_ptr<Recorder> make(const std::filesystem::path& config_dir);
  // Adds the call to the current day's aggregates when telemetry is on.
  virtual void observe(const Observation& observation);
  // Counts one call of a tool that does not exist; never fails the call.
  virtual void observe_unknown_action();
};

}  // namespace quillmere::telemetry::recorder
