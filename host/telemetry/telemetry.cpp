/*
 * Supplies a recorder and a consent observation that do nothing, so callers can make their full
 * sequence of calls without a file being touched, and a working parser for version texts.
 */
#include <charconv>

#include "host/telemetry/consent.hpp"
#include "host/telemetry/envelope.hpp"
#include "host/telemetry/recorder.hpp"

namespace quillmere::telemetry {

namespace recorder {

std::shared_ptr<Recorder> Recorder::make(const std::filesystem::path&) { return std::make_shared<Recorder>(); }
void Recorder::observe(const Observation&) {}
void Recorder::observe_unknown_action() {}

}  // namespace recorder

namespace consent {

void advance_observation(const std::filesystem::path&, std::int64_t) {}

}  // namespace consent

namespace envelope {

std::optional<std::pair<std::uint32_t, std::uint32_t>> version_major_minor(std::string_view version) {
  auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (part.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Both checks are needed: the first refuses overflow and a leading non-digit, the second
    // refuses trailing characters, so "4-rc" is not a number.
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    return v;
  };
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = version.substr(dot + 1);
  const auto dot2 = rest.find('.');
  auto major = number(version.substr(0, dot));
  // Without a second dot the whole rest is the minor part: "1.4" gives 1 and 4, while "1." gives
  // nothing.
  auto minor = number(dot2 == std::string_view::npos ? rest : rest.substr(0, dot2));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

}  // namespace envelope

}  // namespace quillmere::telemetry
