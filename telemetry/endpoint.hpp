#pragma once
// The check of an ingest endpoint URL: https only, no user info, a plain
// host with an optional port, no query or fragment, path exactly
// /v1/telemetry.
#include <expected>
#include <string>
#include <string_view>

namespace quillmere::telemetry::endpoint {

enum class EndpointProblem {
  NoScheme = 0,
  NotHttps = 1,
  UserInfo = 2,
  NoHost = 3,
  MalformedHost = 4,
  Query = 5,
  Fragment = 6,
  WrongPath = 7,
};
// The code that stands for "no problem".
inline constexpr int kNoProblem = 8;

std::string_view problem_text(EndpointProblem problem);

struct IngestEndpoint {
  std::string url;   // "https://" + authority as configured
  std::string host;  // the authority as configured (host and optional port)
};

std::expected<IngestEndpoint, EndpointProblem> check_endpoint(std::string_view text);

}  // namespace quillmere::telemetry::endpoint
