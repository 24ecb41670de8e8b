// The tenant constraint check of a remote call.
#include <algorithm>
#include <variant>

#include <boost/json.hpp>

#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::tunnel {

namespace {

namespace json = boost::json;

// A JSON integer as a signed 64-bit value; floats and integers beyond the
// signed range (which no pin can hold) give nothing.
std::optional<std::int64_t> json_integer(const json::value& value) {
  // Kinds are never converted loosely: the double 5.0 gives nothing even where a pin holds 5.
  if (value.is_int64()) return value.get_int64();
  // The bound comes before the cast: 42 held as unsigned becomes 42, while 9223372036854775808
  // would wrap to a negative number that a negative pin could match.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

// The type held by the pin picks the comparison, and the argument must have the same JSON kind, so
// the string "7" does not match the integer pin 7. A single value needs equality, a list needs
// membership, and an empty list matches nothing.
bool pin_matches(const profile::ConstraintValue& pin, const json::value& argument) {
  return std::visit(
      [&](const auto& expected) -> bool {
        using T = std::decay_t<decltype(expected)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          const auto got = json_integer(argument);
          return got && *got == expected;
        } else if constexpr (std::is_same_v<T, bool>) {
          return argument.is_bool() && argument.get_bool() == expected;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return argument.is_string() && std::string_view(argument.get_string()) == expected;
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          const auto got = json_integer(argument);
          return got && std::find(expected.begin(), expected.end(), *got) != expected.end();
        } else {
          if (!argument.is_string()) return false;
          const std::string_view got = argument.get_string();
          return std::find(expected.begin(), expected.end(), got) != expected.end();
        }
      },
      pin);
}

}  // namespace

// Arguments that no pin names are ignored; each pinned name must be present and match.
ConstraintCheck check_constraint(const RemotePolicy& policy, std::string_view tool,
                                 const json::value& arguments) {
  const auto entry = policy.exposure.find(std::string(tool));
  if (entry == policy.exposure.end()) return ConstraintCheck::NoSuchEntry;
  const auto& pins = entry->second.constrain;
  // An entry without pins refuses the call instead of admitting it unconstrained.
  if (!pins || pins->empty()) return ConstraintCheck::Unsatisfied;
  if (!arguments.is_object()) return ConstraintCheck::NotObject;
  const auto& object = arguments.get_object();
  for (const auto& [name, pin] : *pins) {
    const auto* argument = object.if_contains(name);
    // A missing argument counts the same as a wrong one, so leaving out a pinned name cannot get
    // round the pin.
    if (argument == nullptr || !pin_matches(pin, *argument)) return ConstraintCheck::Unsatisfied;
  }
  return ConstraintCheck::Satisfied;
}

}  // namespace quillmere::host::tunnel
