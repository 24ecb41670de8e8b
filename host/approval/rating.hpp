#pragma once
// Advisory rating of a pending call by an AI client: the question put to the
// client, a parameter summary that hides secret-looking members, and the
// reading of the client's free-text reply as "safe", "caution" or "risky"
// with a one-sentence rationale. Nothing here approves or records anything.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quillmere::host::approval {

enum class RatingClient { claude, grok, codex, custom };
std::string_view rating_client_name(RatingClient client);

struct RatingRequest {
  std::string plugin;
  std::string action;
  std::string risk_class;
  std::string params_summary;
  std::string summary;
  std::optional<std::string> risk_label;
};

struct RatingResult {
  std::string client;
  std::string rating;
  std::string rationale;
  std::string raw_excerpt;
  bool operator==(const RatingResult&) const = default;
};

// Runs the AI client with the prompt: its reply text, or the error text.
using RatingRunner = std::function<std::expected<std::string, std::string>(RatingClient, std::string_view prompt)>;

std::string format_value_summary(const boost::json::value& value);
// The text when it has at most `limit` characters, else its first limit-1 and "…".
std::string cap_chars(std::string_view text, std::size_t limit);
std::string rating_prompt(const RatingRequest& request);
RatingResult parse_rating_reply(std::string_view reply);
std::expected<RatingResult, std::string> rate_pending_call(const RatingRunner& runner, RatingClient client,
                                                           const RatingRequest& request);
boost::json::object rating_result_json(const RatingResult& result);

}  // namespace quillmere::host::approval
