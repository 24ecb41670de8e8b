#pragma once
// The built-in exact-decimal calculator (`quillmere_calc`): one pure function
// from the call's arguments to a result object or an error (class, message),
// over `Decimal`, a sign, a coefficient below 2^96 and a scale of 0..28.
//
// Arithmetic keeps the exact value as long as it fits: sums align scales,
// products add them. A result that does not fit at its scale gives up
// fractional digits, rounded once from the exact value (half to even); it
// overflows only when the integer part needs 2^96 or more. Zero never carries
// a minus sign.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

namespace quillmere::host::context::calc {

inline constexpr std::uint8_t kMaxScale = 28;
inline constexpr std::size_t kMaxDigits = 28;
inline constexpr std::size_t kMaxListElements = 10000;
inline constexpr std::size_t kMaxExpressionBytes = 1000;
inline constexpr std::size_t kMaxExpressionLiterals = 256;
inline constexpr std::size_t kMaxParenDepth = 32;
inline constexpr std::int64_t kMaxDecimals = 10;

struct CalcError {
  std::string error_class;
  std::string message;
  std::string_view class_name() const { return error_class; }
};

class Decimal {
 public:
  using Coefficient = unsigned __int128;
  static constexpr Coefficient kLimit = Coefficient(1) << 96;  // coefficients stay below

  Decimal() = default;
  // `coefficient` must be below 2^96 and `scale` at most 28; a zero is never negative.
  Decimal(bool negative, Coefficient coefficient, std::uint8_t scale);
  static Decimal from_int(std::int64_t v);

  // Reads plain decimal text: an optional leading '-', digits with at most one
  // '.', at least one digit; the scale is the number of digits after the
  // point. Nothing else (no blanks, exponents or '+'). The error is the reason.
  static std::expected<Decimal, std::string> parse(std::string_view text);

  // Digits with exactly `scale` fractional digits, "0." before a fraction
  // without integer part, '-' when negative.
  std::string to_string() const;

  bool negative() const { return negative_; }
  Coefficient coefficient() const { return coefficient_; }
  std::uint8_t scale() const { return scale_; }
  bool is_zero() const { return coefficient_ == 0; }
  Decimal negated() const { return Decimal(!negative_, coefficient_, scale_); }

  // By numeric value: "1.0" equals "1".
  friend int compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return compare(a, b) < 0; }

 private:
  bool negative_ = false;
  Coefficient coefficient_ = 0;
  std::uint8_t scale_ = 0;
};

enum class Rounding { HalfUp, HalfEven, Floor, Ceil };
std::string_view rounding_name(Rounding mode);

// Rounded to `places` fractional digits; a value with no more digits is unchanged.
Decimal round_to(const Decimal& value, std::uint8_t places, Rounding mode);
// Fractional zeros appended until the scale is `places`, stopping early where
// the coefficient would reach 2^96.
Decimal zero_extend(const Decimal& value, std::uint8_t places);

// The four operations; `calc_overflow` or (divide) `calc_domain_error`.
std::expected<Decimal, CalcError> add(const Decimal& a, const Decimal& b);
std::expected<Decimal, CalcError> subtract(const Decimal& a, const Decimal& b);
std::expected<Decimal, CalcError> multiply(const Decimal& a, const Decimal& b);
std::expected<Decimal, CalcError> divide(const Decimal& a, const Decimal& b);

// ---- argument readers ------------------------------------------------------------------------

// The text of a plain decimal number under `label`, trimmed of Unicode white space.
std::expected<Decimal, CalcError> plain_decimal(std::string_view text, std::string_view label);
// A JSON string, or a JSON number written as the JSON reader holds it.
std::expected<Decimal, CalcError> decimal_arg(const boost::json::value& value, std::string_view label);
std::expected<Decimal, CalcError> required_decimal(const boost::json::object& arguments, std::string_view key);
// Element `index` of a list argument, labelled key[index].
std::expected<Decimal, CalcError> next_list_element(const boost::json::array& list, std::size_t index,
                                                   std::string_view key);
std::expected<std::vector<Decimal>, CalcError> decimal_list(const boost::json::object& arguments,
                                                            std::string_view key);

// ---- operations -------------------------------------------------------------------------------

std::expected<boost::json::object, CalcError> op_aggregate(const boost::json::object& arguments);
std::expected<boost::json::object, CalcError> op_weighted_sum(const boost::json::object& arguments);
std::expected<boost::json::object, CalcError> op_percent_of(const boost::json::object& arguments);
std::expected<boost::json::object, CalcError> op_percent_change(const boost::json::object& arguments);
std::expected<boost::json::object, CalcError> op_margin(const boost::json::object& arguments);
// `decimals` absent is refused: `round` needs it.
std::expected<boost::json::object, CalcError> op_round(const boost::json::object& arguments,
                                                       std::optional<std::uint8_t> decimals, Rounding mode);

// ---- expressions ------------------------------------------------------------------------------

// The parser's state: the expression (scanned first, so every character is
// one byte), the position and the number of literals met so far.
struct ExpressionState {
  std::string_view text;  // only accepted characters, all ASCII
  std::size_t pos = 0;
  std::size_t literals = 0;
};

std::expected<boost::json::object, CalcError> evaluate_expression(const boost::json::object& arguments);
std::expected<Decimal, CalcError> parse_sum(ExpressionState& state, std::size_t depth);
std::expected<Decimal, CalcError> parse_product(ExpressionState& state, std::size_t depth);
std::expected<Decimal, CalcError> parse_factor(ExpressionState& state, std::size_t depth);

// ---- output rounding --------------------------------------------------------------------------

// Rounds every decimal string under the object's `result` to `decimals` places.
void round_result(boost::json::object& result, std::uint8_t decimals, Rounding mode);
void round_value(boost::json::value& value, std::uint8_t decimals, Rounding mode);
// Adds `rounding_applied` {decimals, mode}.
void note_rounding(boost::json::object& result, std::uint8_t decimals, Rounding mode);

// The calculator: the result object (keys in ascending byte order) or the error.
std::expected<boost::json::value, CalcError> run_calc(const boost::json::value& arguments);

}  // namespace quillmere::host::context::calc
