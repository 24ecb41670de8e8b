#pragma once
// Containment of raw-hatch requests: before a raw vendor request reaches the
// approval gate or the plugin, it must pass fixed size caps and the tool's
// signed containment data (blocklist, curated redirects, DELETE id shape,
// extra method-override keys). Only GET passes today. A pure function: no
// file, no state, no plugin.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "host/plugins/store/store.hpp"

namespace quillmere::host::context::containment {

inline constexpr std::size_t kMaxQueryParams = 64;
inline constexpr std::size_t kMaxJsonDepth = 16;
inline constexpr std::size_t kMaxObjectKeys = 1000;
inline constexpr std::size_t kMaxArrayLength = 1000;
inline constexpr std::size_t kMaxBodyBytes = 16384;
inline constexpr std::size_t kMaxCanonicalBytes = 32768;

struct ContainmentRefusal {
  std::string message;
  std::string_view error_class;  // param_invalid, param_missing, permission_denied, endpoint_unknown
  std::string_view class_name() const { return error_class; }
};

// The check of a raw request: the normalised (upper-case) method, which is
// always "GET" for a request that passes, or the first refusal. `method`
// absent, empty or blank means GET.
std::expected<std::string, ContainmentRefusal> check_raw_request(const plugins::store::ContainmentData& containment,
                                                                 std::optional<std::string_view> method,
                                                                 std::string_view path,
                                                                 const boost::json::value& params,
                                                                 const boost::json::value* body);

// The check of a raw-hatch call's arguments as the plugin will receive them:
// a `method` member that is present but not a string, and a `params` member
// that is present and neither an object nor null, are refused with
// `param_invalid` first (the reader would take the one for GET and the check
// would ignore the other, while the plugin gets both unchanged); then the
// request read from the arguments goes through `check_raw_request`.
std::expected<std::string, ContainmentRefusal> check_raw_arguments(const plugins::store::ContainmentData& containment,
                                                                   const boost::json::value& arguments);

// ---- the rules, for their own tests --------------------------------------------------------

bool method_matches(std::string_view pattern, std::string_view method);
bool path_matches(std::string_view pattern, std::string_view normalised_path);
bool is_method_override_key(std::string_view key, const std::vector<std::string>& extra_keys);
// The inner text of a cap refusal, or nothing.
std::optional<std::string> check_caps(std::size_t path_length, const boost::json::value& params,
                                      const boost::json::value* body);
std::optional<std::string> check_json_caps(const boost::json::value& value, std::size_t depth, std::size_t& key_count);
std::optional<ContainmentRefusal> check_raw_delete(const plugins::store::ContainmentData& containment,
                                                   std::string_view normalised_path);
ContainmentRefusal blocklist_refusal(const plugins::store::BlocklistEntry& entry);

}  // namespace quillmere::host::context::containment
