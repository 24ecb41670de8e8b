/*
 * Evaluates the calculator tool's requests in decimal arithmetic and returns either a JSON object
 * or a classed error. `run_calc` is the entry: it checks the shared arguments, hands them to one
 * operation, then rounds the result if asked and puts the members in name order. A Decimal is a
 * sign, a coefficient below 2^96 and a scale of at most 28. Where 128 bits do not suffice, the
 * arithmetic uses wider integers and comes back through `fit`, which rounds once from the exact
 * value or reports that nothing fits. Failures travel as `std::expected` values, and the first one
 * ends the request.
 */
#include "host/context/calc.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"

namespace quillmere::host::context::calc {

namespace json = boost::json;
namespace mp = boost::multiprecision;

namespace {

using u128 = Decimal::Coefficient;
using u256 = mp::uint256_t;
using u512 = mp::uint512_t;

constexpr std::string_view kParamInvalid = "param_invalid";
constexpr std::string_view kDomain = "calc_domain_error";
constexpr std::string_view kOverflow = "calc_overflow";

constexpr std::string_view kOperationList =
    "`expression`, `aggregate`, `weighted_sum`, `percent_of`, `percent_change`, `margin`, `round`";
// The accepted argument names of all operations together: `run_calc` refuses any other name, but
// not one that the chosen operation merely ignores. The order here is the order in the error
// message.
constexpr std::string_view kArgumentNames[] = {"operation", "expression", "values", "weights", "value",
                                               "percent",   "of",         "from",   "to",      "cost",
                                               "price",     "decimals",   "rounding"};
constexpr std::string_view kOverflowMessage =
    "The computation exceeds Decimal's representable range (~28-29 significant digits). Split the calculation "
    "into smaller steps.";
constexpr std::string_view kExpressionExample =
    "Example: {\"operation\": \"expression\", \"expression\": \"(12.5 + 7) * 2\"}";

CalcError invalid(std::string message) { return CalcError{std::string(kParamInvalid), std::move(message)}; }
CalcError domain(std::string message) { return CalcError{std::string(kDomain), std::move(message)}; }
CalcError overflow() { return CalcError{std::string(kOverflow), std::string(kOverflowMessage)}; }

std::string as_json(const json::value& v) { return common::to_sorted_compact_json(v); }

// An operation's result object with room for its `members` and the rounding
// note, so that filling it never grows it.
json::object result_object(std::size_t members) {
  json::object o;
  o.reserve(members + 1);
  return o;
}

// ---- powers of ten ---------------------------------------------------------------------------

constexpr std::array<u128, 39> kPow10_128 = [] {
  // 10^38 is the largest power of ten below 2^128 and fills the last entry. The multiplication
  // after it wraps, which is defined for unsigned values, and that product is not stored.
  std::array<u128, 39> t{};
  u128 p = 1;
  for (auto& x : t) {
    x = p;
    p *= 10;
  }
  return t;
}();

// The table is built once for each U, on first use. For u256 the entries are exact only up to
// 10^77, as 10^78 exceeds 2^256 and wraps; the u256 callers shift by at most 28 digits.
template <typename U>
const U& pow10(unsigned n) {
  // 10^0 .. 10^90 cover every scale shift of a 512-bit quotient.
  static const std::array<U, 91> table = [] {
    std::array<U, 91> t{};
    U p = 1;
    for (auto& x : t) {
      x = p;
      p *= 10;
    }
    return t;
  }();
  return table[n];
}

u128 to_u128(const u256& v) { return static_cast<u128>(v); }
u128 to_u128(const u512& v) { return static_cast<u128>(v); }

// The value num / (den * 10^scale) at the largest scale not above min(scale,
// 28) whose coefficient, rounded half to even once from the exact value, stays
// below 2^96; nothing when even scale 0 does not fit.
template <typename U>
std::optional<Decimal> fit(bool negative, const U& num, const U& den, int scale) {
  // k counts the decimal digits given up from `scale`; it starts at whatever exceeds 28, and the
  // result's scale is scale - k. With num 35, den 1 and scale 29, k is 1, q is 3 and the remainder
  // 5 is an exact half, so the odd 3 becomes 4 at scale 28.
  int k = std::max(0, scale - static_cast<int>(kMaxScale));
  U d = den * pow10<U>(static_cast<unsigned>(k));
  U q = num / d;
  const U limit = U(1) << 96;
  while (q >= limit) {
    // Dividing the already truncated q by ten gives the same floor as num / d with the enlarged d,
    // so nothing is rounded before the remainder is taken.
    ++k;
    d *= 10;
    q /= 10;
  }
  // k above scale would mean dropping integer digits, so the value is too large even as a whole
  // number.
  if (k > scale) return std::nullopt;
  // The remainder is taken from num itself and so carries every dropped digit. Rounding in two
  // steps could turn 1.49 into 1.5 and then into 2.
  U rem = num - q * d;
  if (rem != 0) {
    const U twice = rem * 2;
    if (twice > d || (twice == d && (q & 1) != 0)) {
      q += 1;
      if (q == limit) {
        // The carry reached 2^96: one digit fewer, again rounded from the exact value.
        ++k;
        if (k > scale) return std::nullopt;
        d *= 10;
        q = num / d;
        rem = num - q * d;
        const U twice2 = rem * 2;
        if (twice2 > d || (twice2 == d && (q & 1) != 0)) q += 1;
      }
    }
  }
  return Decimal(negative, to_u128(q), static_cast<std::uint8_t>(scale - k));
}

std::string u128_digits(u128 v) {
  if (v == 0) return "0";
  char buf[48];
  char* p = buf + sizeof buf;
  while (v != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

}  // namespace

// ---- Decimal ---------------------------------------------------------------------------------

Decimal::Decimal(bool negative, Coefficient coefficient, std::uint8_t scale)
    : negative_(negative && coefficient != 0), coefficient_(coefficient), scale_(scale) {}

Decimal Decimal::from_int(std::int64_t v) {
  const bool neg = v < 0;
  // Widening before negating gives the lowest int64 its magnitude 2^63, which an int64 cannot
  // hold.
  const u128 mag = neg ? u128(0) - static_cast<u128>(static_cast<__int128>(v)) : static_cast<u128>(v);
  return Decimal(neg, mag, 0);
}

// Accepts an optional `-`, digits and at most one point, and keeps trailing zeros: "-1.50" becomes
// coefficient 150 at scale 2, negative. ".5" and "5." pass as well, while a `+`, a space or an
// exponent is refused.
std::expected<Decimal, std::string> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  u128 coef = 0;
  std::size_t frac = 0;
  bool point = false;
  bool any_digit = false;
  bool too_big = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (point) return std::unexpected(std::string("Invalid decimal: more than one decimal point"));
      point = true;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      if (point) ++frac;
      // Once the limit is reached accumulation stops, so coef cannot wrap, but the scan goes on: a
      // stray character later in the text is reported in preference to the size.
      if (!too_big) {
        coef = coef * 10 + static_cast<u128>(c - '0');
        if (coef >= kLimit) too_big = true;
      }
    } else {
      return std::unexpected(std::string("Invalid decimal: unexpected character"));
    }
  }
  if (!any_digit) return std::unexpected(std::string("Invalid decimal: no digits found"));
  if (frac > kMaxScale) return std::unexpected(std::string("Invalid decimal: more than 28 fractional digits"));
  if (too_big) return std::unexpected(std::string("Invalid decimal: value does not fit in 96 bits"));
  return Decimal(neg, coef, static_cast<std::uint8_t>(frac));
}

std::string Decimal::to_string() const {
  std::string digits = u128_digits(coefficient_);
  // At least one digit must stand before the point: coefficient 5 at scale 3 is padded to "0005"
  // and then split as "0.005".
  if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
  if (scale_ > 0) digits.insert(digits.size() - scale_, 1, '.');
  if (negative_) digits.insert(0, 1, '-');
  return digits;
}

// Orders by value and not by form, so 1.5 equals 1.50: both coefficients are brought to the larger
// scale, 150 against 150. A shifted coefficient can need 190 bits, hence u256. Signs can be
// compared first because zero does not carry one.
int compare(const Decimal& a, const Decimal& b) {
  if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
  const std::uint8_t s = std::max(a.scale_, b.scale_);
  const u256 x = u256(a.coefficient_) * pow10<u256>(s - a.scale_);
  const u256 y = u256(b.coefficient_) * pow10<u256>(s - b.scale_);
  const int mag = x < y ? -1 : (x > y ? 1 : 0);
  return a.negative_ ? -mag : mag;
}

std::string_view rounding_name(Rounding mode) {
  switch (mode) {
    case Rounding::HalfUp: return "half_up";
    case Rounding::HalfEven: return "half_even";
    case Rounding::Floor: return "floor";
    case Rounding::Ceil: return "ceil";
  }
  return "half_up";
}

// Rounds the magnitude and puts the sign back, so half_up moves ties away from zero: 2.345 at two
// places gives q 234 and r 5, hence 2.35, and -2.345 gives -2.35, whereas half_even keeps the even
// 234. A value with no more than `places` fractional digits comes back unchanged, not padded.
Decimal round_to(const Decimal& value, std::uint8_t places, Rounding mode) {
  if (value.scale() <= places) return value;
  const u128 div = kPow10_128[value.scale() - places];
  u128 q = value.coefficient() / div;
  const u128 r = value.coefficient() % div;
  bool up = false;
  switch (mode) {
    case Rounding::HalfUp: up = r >= div - r; break;
    case Rounding::HalfEven: up = r > div - r || (r == div - r && (q & 1) != 0); break;
    // Floor and ceil depend on the sign: floor enlarges the magnitude of negative values only, so
    // -2.341 goes to -2.35 and 2.349 to 2.34.
    case Rounding::Floor: up = value.negative() && r != 0; break;
    case Rounding::Ceil: up = !value.negative() && r != 0; break;
  }
  if (up) ++q;  // q < 2^96 / 10, so this cannot leave 96 bits
  return Decimal(value.negative(), q, places);
}

// Appends zeros up to `places`, so 2.5 at two places reads 2.50 with its value unchanged. Padding
// stops early when another zero would reach the coefficient limit, so a very large value may keep
// fewer places; that is not reported as an error.
Decimal zero_extend(const Decimal& value, std::uint8_t places) {
  u128 c = value.coefficient();
  std::uint8_t s = value.scale();
  while (s < places && c * 10 < Decimal::kLimit) {
    c *= 10;
    ++s;
  }
  return Decimal(value.negative(), c, s);
}

// ---- arithmetic ------------------------------------------------------------------------------

namespace {

// Sum of two signed magnitudes at a common scale.
template <typename U>
std::expected<Decimal, CalcError> signed_sum(bool na, const U& a, bool nb, const U& b, int scale) {
  std::optional<Decimal> r;
  // With unlike signs the smaller magnitude is taken from the larger, whose sign wins, because U
  // is unsigned and a negative difference would wrap.
  if (na == nb)
    r = fit<U>(na, a + b, U(1), scale);
  else if (a >= b)
    r = fit<U>(na, a - b, U(1), scale);
  else
    r = fit<U>(nb, b - a, U(1), scale);
  if (!r) return std::unexpected(overflow());
  return *r;
}

// Takes the signs separately, so that `subtract` can flip b's without building a new Decimal. The
// result keeps the larger scale while it fits: 1.5 + 0.25 aligns to 150 and 25 and gives 1.75, and
// 1.50 + 1.50 gives 3.00.
std::expected<Decimal, CalcError> add_signed(const Decimal& a, bool a_neg, const Decimal& b, bool b_neg) {
  const int sa = a.scale();
  const int sb = b.scale();
  const int s = std::max(sa, sb);
  // Within nine digits of shift both aligned coefficients stay below 2^126.
  if (s - std::min(sa, sb) <= 9) {
    const u128 x = a.coefficient() * kPow10_128[s - sa];
    const u128 y = b.coefficient() * kPow10_128[s - sb];
    bool neg = a_neg;
    u128 m = 0;
    if (a_neg == b_neg) {
      m = x + y;
    } else if (x >= y) {
      m = x - y;
    } else {
      m = y - x;
      neg = b_neg;
    }
    if (m < Decimal::kLimit) return Decimal(neg, m, static_cast<std::uint8_t>(s));
    // m is exact but too large for 96 bits, so it goes on to be rounded at a lower scale; the zero
    // only fills the second operand.
    return signed_sum<u256>(neg, u256(m), false, u256(0), s);
  }
  return signed_sum<u256>(a_neg, u256(a.coefficient()) * pow10<u256>(static_cast<unsigned>(s - sa)), b_neg,
                          u256(b.coefficient()) * pow10<u256>(static_cast<unsigned>(s - sb)), s);
}

// Works on the fraction only: 0.1250 becomes 0.125, while 100 at scale 0 keeps its zeros. A zero
// coefficient ends at scale 0.
Decimal strip_trailing_zeros(const Decimal& d) {
  u128 c = d.coefficient();
  std::uint8_t s = d.scale();
  while (s > 0 && c % 10 == 0) {
    c /= 10;
    --s;
  }
  return Decimal(d.negative(), c, s);
}

}  // namespace

std::expected<Decimal, CalcError> add(const Decimal& a, const Decimal& b) {
  return add_signed(a, a.negative(), b, b.negative());
}

std::expected<Decimal, CalcError> subtract(const Decimal& a, const Decimal& b) {
  // b's sign is flipped, except that zero stays unsigned, as the Decimal constructor has it.
  return add_signed(a, a.negative(), b, !b.negative() && !b.is_zero());
}

// Scales add up, so 1.25 * 0.4 is 500 at scale 3, printed as 0.500. Digits past scale 28 are
// rounded off, so two tiny factors may give zero and no error.
std::expected<Decimal, CalcError> multiply(const Decimal& a, const Decimal& b) {
  if (a.is_zero() || b.is_zero()) return Decimal();
  const bool neg = a.negative() != b.negative();
  const int s = a.scale() + b.scale();
  constexpr u128 k64 = u128(1) << 64;
  // Factors below 2^64 have a product below 2^128, which u128 holds exactly, so no wide type is
  // needed.
  if (a.coefficient() < k64 && b.coefficient() < k64) {
    const u128 p = a.coefficient() * b.coefficient();
    if (p < Decimal::kLimit && s <= kMaxScale) return Decimal(neg, p, static_cast<std::uint8_t>(s));
  }
  const auto r = fit<u256>(neg, u256(a.coefficient()) * u256(b.coefficient()), u256(1), s);
  if (!r) return std::unexpected(overflow());
  return *r;
}

// Tries an exact quotient first and falls back to one rounded at up to 28 places. 7.50 / 2.5 is
// 750 / 25 = 30 at scale 1, so 3.0; 1 / 8 leaves a remainder, goes through the fallback and ends
// as 0.125.
std::expected<Decimal, CalcError> divide(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) return std::unexpected(domain("Division by zero."));
  if (a.is_zero()) return Decimal();
  const bool neg = a.negative() != b.negative();
  const int sa = a.scale();
  const int sb = b.scale();
  // Exact at the preferred scale (dividend's minus divisor's, at least 0)?
  if (sa >= sb) {
    if (a.coefficient() % b.coefficient() == 0)
      return Decimal(neg, a.coefficient() / b.coefficient(), static_cast<std::uint8_t>(sa - sb));
  } else {
    // The dividend has fewer fractional digits than the divisor, so it is scaled up to match: 6 /
    // 0.25 becomes 600 / 25 = 24 at scale 0.
    const u256 n = u256(a.coefficient()) * pow10<u256>(static_cast<unsigned>(sb - sa));
    const u256 bc(b.coefficient());
    if (n % bc == 0) {
      const auto r = fit<u256>(neg, n / bc, u256(1), 0);
      if (!r) return std::unexpected(overflow());
      return *r;
    }
  }
  // Inexact: as many fractional digits as 96 bits and scale 28 allow, then
  // without its trailing zeros.
  const u512 num = u512(a.coefficient()) * pow10<u512>(static_cast<unsigned>(kMaxScale + sb - sa));
  // num already carries the digits for 28 decimals, so `fit` gives some up only when the integer
  // part needs the room: 200 / 3 comes out with 27 decimals.
  const auto r = fit<u512>(neg, num, u512(b.coefficient()), kMaxScale);
  if (!r) return std::unexpected(overflow());
  return strip_trailing_zeros(*r);
}

// ---- argument readers ------------------------------------------------------------------------

std::expected<Decimal, CalcError> plain_decimal(std::string_view text, std::string_view label) {
  const std::string_view t = common::trim_unicode_ws(text);
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  std::size_t digits = 0;
  std::size_t points = 0;
  bool plain = true;
  for (; i < t.size() && plain; ++i) {
    if (t[i] >= '0' && t[i] <= '9')
      ++digits;
    else if (t[i] == '.')
      ++points;
    else
      plain = false;
  }
  // The cap counts every digit, leading zeros included, and is separate from the limits that
  // `Decimal::parse` applies next to the fraction and the coefficient.
  if (!plain || points > 1 || digits == 0 || digits > kMaxDigits)
    return std::unexpected(invalid(
        "`" + std::string(label) + "` value `" + std::string(text) +
        "` is not a plain decimal number (digits, at most one `.`, optional leading `-`, \u2264" +
        std::to_string(kMaxDigits) +
        " digits \u2014 no scientific notation, currency symbols, or thousands separators). Example: \"1234.56\"."));
  auto d = Decimal::parse(t);
  if (!d)
    return std::unexpected(invalid("`" + std::string(label) + "` value `" + std::string(text) +
                                   "` could not be parsed as a decimal: " + d.error()));
  return *d;
}

// Numbers take the same road as strings, through their decimal text, so both obey the same limits
// and the arithmetic works on decimal digits alone. A double whose text has an exponent is refused
// by `plain_decimal`.
std::expected<Decimal, CalcError> decimal_arg(const json::value& value, std::string_view label) {
  switch (value.kind()) {
    case json::kind::string: return plain_decimal(value.get_string(), label);
    case json::kind::int64: return plain_decimal(std::to_string(value.get_int64()), label);
    case json::kind::uint64: return plain_decimal(std::to_string(value.get_uint64()), label);
    case json::kind::double_: return plain_decimal(common::compact_double(value.get_double()), label);
    default:
      return std::unexpected(
          invalid("`" + std::string(label) + "` must be a number or a numeric string, got " + as_json(value) + "."));
  }
}

// A key that is present but null is not treated as missing: it goes on to `decimal_arg`, which
// reports the wrong type.
std::expected<Decimal, CalcError> required_decimal(const json::object& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end()) return std::unexpected(invalid("`" + std::string(key) + "` is required for this operation."));
  return decimal_arg(it->value(), key);
}

std::expected<Decimal, CalcError> next_list_element(const json::array& list, std::size_t index, std::string_view key) {
  return decimal_arg(list[index], std::string(key) + "[" + std::to_string(index) + "]");
}

// Converts the whole list or returns the error of its first bad element. An empty array comes back
// as an empty vector, because the callers answer it with different errors.
std::expected<std::vector<Decimal>, CalcError> decimal_list(const json::object& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end()) return std::unexpected(invalid("`" + std::string(key) + "` is required for this operation."));
  const json::array* list = it->value().if_array();
  if (!list) return std::unexpected(invalid("`" + std::string(key) + "` must be an array."));
  if (list->size() > kMaxListElements)
    return std::unexpected(invalid("`" + std::string(key) + "` has " + std::to_string(list->size()) +
                                   " elements; the max is " + std::to_string(kMaxListElements) + "."));
  std::vector<Decimal> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto d = next_list_element(*list, i, key);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(*d);
  }
  return out;
}

// ---- operations ------------------------------------------------------------------------------

std::expected<json::object, CalcError> op_aggregate(const json::object& arguments) {
  auto values = decimal_list(arguments, "values");
  if (!values) return std::unexpected(std::move(values.error()));
  if (values->empty())
    return std::unexpected(domain("`aggregate` requires at least one element in `values`; got an empty list."));
  Decimal sum;
  // Seeding from the first element relies on the empty check above. The comparisons are strict, so
  // of equal values such as 1.0 and 1.00 the form that came first is reported.
  Decimal min = values->front();
  Decimal max = values->front();
  for (const auto& v : *values) {
    auto s = add(sum, v);
    if (!s) return std::unexpected(std::move(s.error()));
    sum = *s;
    if (v < min) min = v;
    if (max < v) max = v;
  }
  const auto count = static_cast<std::int64_t>(values->size());
  auto mean = divide(sum, Decimal::from_int(count));
  if (!mean) return std::unexpected(std::move(mean.error()));
  json::object result = result_object(5);
  // The count is a JSON integer while the decimals are strings; `round_value` relies on this to
  // leave the count alone. Members are added in name order, which spares `put_in_order` a rebuild.
  result["count"] = count;
  result["max"] = max.to_string();
  result["mean"] = mean->to_string();
  result["min"] = min.to_string();
  result["sum"] = sum.to_string();
  json::object out = result_object(3);
  out["operation"] = "aggregate";
  out["result"] = std::move(result);
  out["values_count"] = count;
  return out;
}

std::expected<json::object, CalcError> op_weighted_sum(const json::object& arguments) {
  auto values = decimal_list(arguments, "values");
  if (!values) return std::unexpected(std::move(values.error()));
  auto weights = decimal_list(arguments, "weights");
  if (!weights) return std::unexpected(std::move(weights.error()));
  // The lengths are compared before the empty check, so an empty list beside a filled one is
  // `param_invalid`, while two empty lists are a domain error.
  if (values->size() != weights->size())
    return std::unexpected(invalid("`values` has " + std::to_string(values->size()) + " elements but `weights` has " +
                                   std::to_string(weights->size()) +
                                   "; they must match (e.g. hours \u00d7 rates)."));
  if (values->empty()) return std::unexpected(domain("`weighted_sum` requires at least one element."));
  Decimal total;
  for (std::size_t i = 0; i < values->size(); ++i) {
    // Each product and each running total must fit by itself: values 2 and 3 with weights 1.5 and
    // 4 add 3.0 and 12 to 15.0.
    auto p = multiply((*values)[i], (*weights)[i]);
    if (!p) return std::unexpected(std::move(p.error()));
    auto s = add(total, *p);
    if (!s) return std::unexpected(std::move(s.error()));
    total = *s;
  }
  const auto count = static_cast<std::int64_t>(values->size());
  json::object out = result_object(4);
  out["operation"] = "weighted_sum";
  out["result"] = total.to_string();
  out["values_count"] = count;
  out["weights_count"] = count;
  return out;
}

std::expected<json::object, CalcError> op_percent_of(const json::object& arguments) {
  auto percent = required_decimal(arguments, "percent");
  if (!percent) return std::unexpected(std::move(percent.error()));
  auto of = required_decimal(arguments, "of");
  if (!of) return std::unexpected(std::move(of.error()));
  // Multiplying first leaves the division by 100 as the last step: 47 percent of 12847 is 603809 /
  // 100 = 6038.09. The product must itself fit, even where the quotient would be small enough.
  auto product = multiply(*percent, *of);
  if (!product) return std::unexpected(std::move(product.error()));
  auto result = divide(*product, Decimal::from_int(100));
  if (!result) return std::unexpected(std::move(result.error()));
  json::object out = result_object(5);
  out["of"] = of->to_string();
  out["operation"] = "percent_of";
  out["percent"] = percent->to_string();
  out["result"] = result->to_string();
  return out;
}

std::expected<json::object, CalcError> op_percent_change(const json::object& arguments) {
  auto from = required_decimal(arguments, "from");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = required_decimal(arguments, "to");
  if (!to) return std::unexpected(std::move(to.error()));
  if (from->is_zero())
    return std::unexpected(
        domain("`percent_change` from `0` is undefined (division by zero). Provide a nonzero `from`."));
  // From 80 to 100 the difference 20 gives the ratio 0.25 and the result 25.00. The division is by
  // the signed `from`, so -50 to -25 yields -50.0.
  auto diff = subtract(*to, *from);
  if (!diff) return std::unexpected(std::move(diff.error()));
  auto ratio = divide(*diff, *from);
  if (!ratio) return std::unexpected(std::move(ratio.error()));
  auto result = multiply(*ratio, Decimal::from_int(100));
  if (!result) return std::unexpected(std::move(result.error()));
  json::object out = result_object(5);
  out["from"] = from->to_string();
  out["operation"] = "percent_change";
  out["result"] = result->to_string();
  out["to"] = to->to_string();
  return out;
}

std::expected<json::object, CalcError> op_margin(const json::object& arguments) {
  auto cost = required_decimal(arguments, "cost");
  if (!cost) return std::unexpected(std::move(cost.error()));
  auto price = required_decimal(arguments, "price");
  if (!price) return std::unexpected(std::move(price.error()));
  // Margin is profit over price and markup is profit over cost: cost 80 and price 100 give profit
  // 20, margin 20.0 and markup 25.00. A price below the cost gives a negative profit, not an
  // error.
  auto profit = subtract(*price, *cost);
  if (!profit) return std::unexpected(std::move(profit.error()));
  if (price->is_zero())
    return std::unexpected(domain("`margin` needs a nonzero `price` to compute margin % (division by zero)."));
  if (cost->is_zero())
    return std::unexpected(domain("`margin` needs a nonzero `cost` to compute markup % (division by zero)."));
  auto percent_of_base = [&](const Decimal& base) -> std::expected<Decimal, CalcError> {
    auto ratio = divide(*profit, base);
    if (!ratio) return std::unexpected(std::move(ratio.error()));
    return multiply(*ratio, Decimal::from_int(100));
  };
  auto margin = percent_of_base(*price);
  if (!margin) return std::unexpected(std::move(margin.error()));
  auto markup = percent_of_base(*cost);
  if (!markup) return std::unexpected(std::move(markup.error()));
  json::object result;
  result["margin_pct"] = margin->to_string();
  result["markup_pct"] = markup->to_string();
  result["profit"] = profit->to_string();
  json::object out = result_object(5);
  out["cost"] = cost->to_string();
  out["operation"] = "margin";
  out["price"] = price->to_string();
  out["result"] = std::move(result);
  return out;
}

std::expected<json::object, CalcError> op_round(const json::object& arguments, std::optional<std::uint8_t> decimals,
                                                Rounding mode) {
  // `decimals` is optional for the other operations, where `run_calc` rounds afterwards, but here
  // it is part of the request. The check also guards the dereference in `rounded`.
  if (!decimals)
    return std::unexpected(invalid(
        "`round` requires `decimals` (0-10) \u2014 the target number of decimal places. Example: {\"operation\": "
        "\"round\", \"value\": \"2.345\", \"decimals\": 2, \"rounding\": \"half_up\"}"));
  auto rounded = [&](const Decimal& d) { return zero_extend(round_to(d, *decimals, mode), *decimals).to_string(); };
  json::object out = result_object(3);
  out["operation"] = "round";
  // `value` wins when both are given, and `values` is then not looked at.
  if (arguments.contains("value")) {
    auto v = required_decimal(arguments, "value");
    if (!v) return std::unexpected(std::move(v.error()));
    out["result"] = rounded(*v);
    return out;
  }
  if (!arguments.contains("values"))
    return std::unexpected(invalid("`round` requires `value` (scalar) or `values` (array)."));
  auto values = decimal_list(arguments, "values");
  if (!values) return std::unexpected(std::move(values.error()));
  if (values->empty()) return std::unexpected(invalid("`round` on `values` needs at least one element."));
  json::array result;
  result.reserve(values->size());
  for (const auto& v : *values) result.emplace_back(rounded(v));
  out["result"] = std::move(result);
  out["values_count"] = static_cast<std::int64_t>(values->size());
  return out;
}

// ---- expressions -----------------------------------------------------------------------------

namespace {

bool expression_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

void skip_space(ExpressionState& st) {
  while (st.pos < st.text.size() && expression_space(st.text[st.pos])) ++st.pos;
}

CalcError expected_operand(std::size_t pos) {
  return invalid("Expected a number, `(`, or unary `-` at position " + std::to_string(pos) +
                 ". Example: \"(12.5 + 7) * 2\"");
}

// The length in bytes of the UTF-8 sequence led by `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Lowest precedence level: it calls `parse_product`, which calls `parse_factor`, which comes back
// here for a parenthesis. Each level folds to the left, so 10 - 4 - 3 is 6 - 3 = 3, and 2 + 3 * 4
// adds a finished 12.
std::expected<Decimal, CalcError> parse_sum(ExpressionState& st, std::size_t depth) {
  auto value = parse_product(st, depth);
  if (!value) return value;
  for (;;) {
    skip_space(st);
    // Any other character is left unread for the caller, in the end either a `parse_factor`
    // expecting `)` or `evaluate_expression` expecting the end of the text.
    if (st.pos >= st.text.size() || (st.text[st.pos] != '+' && st.text[st.pos] != '-')) return value;
    const bool plus = st.text[st.pos++] == '+';
    auto rhs = parse_product(st, depth);
    if (!rhs) return rhs;
    value = plus ? add(*value, *rhs) : subtract(*value, *rhs);
    if (!value) return value;
  }
}

// Same shape as `parse_sum`, one level tighter. Folding to the left matters for division: 8 / 4 /
// 2 is 1, and 1 / 3 * 3 multiplies an already rounded third.
std::expected<Decimal, CalcError> parse_product(ExpressionState& st, std::size_t depth) {
  auto value = parse_factor(st, depth);
  if (!value) return value;
  for (;;) {
    skip_space(st);
    if (st.pos >= st.text.size() || (st.text[st.pos] != '*' && st.text[st.pos] != '/')) return value;
    const bool times = st.text[st.pos++] == '*';
    auto rhs = parse_factor(st, depth);
    if (!rhs) return rhs;
    value = times ? multiply(*value, *rhs) : divide(*value, *rhs);
    if (!value) return value;
  }
}

std::expected<Decimal, CalcError> parse_factor(ExpressionState& st, std::size_t depth) {
  // A run of unary minus signs is taken in this loop, so the recursion depth
  // is bounded by the parentheses alone.
  bool negate = false;
  for (;;) {
    skip_space(st);
    if (st.pos >= st.text.size() || st.text[st.pos] != '-') break;
    ++st.pos;
    // An even number of signs cancels out, so --5 is 5.
    negate = !negate;
  }
  auto apply = [&](Decimal d) -> std::expected<Decimal, CalcError> { return negate ? d.negated() : d; };
  if (st.pos >= st.text.size()) return std::unexpected(expected_operand(st.pos));
  const char c = st.text[st.pos];
  if (c == '(') {
    // Each open parenthesis adds a further round of three nested calls, so this cap bounds the
    // stack. Exactly `kMaxParenDepth` levels are still accepted.
    if (depth + 1 > kMaxParenDepth)
      return std::unexpected(invalid("Expression exceeds the max parenthesis depth (" +
                                     std::to_string(kMaxParenDepth) + "). Simplify the expression."));
    ++st.pos;
    auto inner = parse_sum(st, depth + 1);
    if (!inner) return inner;
    skip_space(st);
    if (st.pos >= st.text.size() || st.text[st.pos] != ')')
      return std::unexpected(invalid("Unbalanced parentheses: expected `)`. Example: \"(12.5 + 7) * 2\""));
    ++st.pos;
    return apply(*inner);
  }
  if (digit(c) || c == '.') {
    const std::size_t start = st.pos;
    bool point = false;
    std::size_t digits = 0;
    // A second point ends the literal and is no error here: 1.2.3 reads 1.2 and leaves `.3`, which
    // is then reported as trailing input at position 3.
    while (st.pos < st.text.size()) {
      const char d = st.text[st.pos];
      if (digit(d)) {
        ++digits;
      } else if (d == '.' && !point) {
        point = true;
      } else {
        break;
      }
      ++st.pos;
    }
    const std::string_view literal = st.text.substr(start, st.pos - start);
    if (digits > kMaxDigits)
      return std::unexpected(invalid("Literal `" + std::string(literal) + "` has " + std::to_string(digits) +
                                     " digits; the max is " + std::to_string(kMaxDigits) +
                                     " significant digits per literal."));
    // The counter lives in the shared state, so it covers the whole expression, parentheses
    // included.
    if (++st.literals > kMaxExpressionLiterals)
      return std::unexpected(invalid("Expression has more than " + std::to_string(kMaxExpressionLiterals) +
                                     " numeric literals; split the calculation into multiple calls."));
    // A lone `.` gets this far and fails here for want of digits.
    auto d = Decimal::parse(literal);
    if (!d) return std::unexpected(invalid("Could not parse literal `" + std::string(literal) + "`: " + d.error()));
    return apply(*d);
  }
  return std::unexpected(expected_operand(st.pos));
}

// Goes from cheap checks to the parse: presence, type, length, a screen of the characters, then
// `parse_sum` at depth 0. An empty or blank text passes the screen and is refused by
// `parse_factor` for its missing operand.
std::expected<json::object, CalcError> evaluate_expression(const json::object& arguments) {
  const auto it = arguments.find("expression");
  if (it == arguments.end())
    return std::unexpected(
        invalid("`expression` is required for operation `expression`. " + std::string(kExpressionExample)));
  const json::string* text = it->value().if_string();
  if (!text) return std::unexpected(invalid("`expression` must be a string."));
  if (text->size() > kMaxExpressionBytes)
    return std::unexpected(invalid("Expression exceeds " + std::to_string(kMaxExpressionBytes) + " characters."));
  // Every accepted character is ASCII, so until the first refused one the
  // character index is the byte offset.
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (digit(c) || c == '.' || c == '(' || c == ')' || c == '*' || c == '+' || c == '-' || c == '/' ||
        expression_space(c))
      continue;
    // The clamp keeps a multi-byte sequence that is cut off at the end of the text from being read
    // beyond it.
    const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(c)), text->size() - i);
    return std::unexpected(invalid("Character `" + std::string(text->data() + i, len) + "` at position " +
                                   std::to_string(i) +
                                   " is not allowed in a quillmere_calc expression. The grammar has NO identifiers, "
                                   "functions, or names \u2014 only decimal literals and `+ - * / ( )`. " +
                                   std::string(kExpressionExample)));
  }
  ExpressionState st{std::string_view(text->data(), text->size()), 0, 0};
  auto value = parse_sum(st, 0);
  if (!value) return std::unexpected(std::move(value.error()));
  // The grammar stops at the first character it cannot use, so whatever is left is an error: `1 2`
  // stops at position 2 and `1)` at position 1.
  skip_space(st);
  if (st.pos < st.text.size())
    return std::unexpected(invalid("Unexpected trailing input at position " + std::to_string(st.pos) + ": `" +
                                   std::string(st.text.substr(st.pos)) + "`"));
  json::object out = result_object(3);
  out["expression"] = *text;
  out["operation"] = "expression";
  out["result"] = value->to_string();
  return out;
}

// ---- output rounding -------------------------------------------------------------------------

void round_value(json::value& value, std::uint8_t decimals, Rounding mode) {
  // Decimals are recognised by being strings that parse, at any depth of arrays and objects.
  // Integers such as `count` match no branch and stay as they are, and so does a string that is
  // not a decimal.
  if (auto* s = value.if_string()) {
    if (auto d = Decimal::parse(*s)) value = zero_extend(round_to(*d, decimals, mode), decimals).to_string();
  } else if (auto* a = value.if_array()) {
    for (auto& v : *a) round_value(v, decimals, mode);
  } else if (auto* o = value.if_object()) {
    for (auto& kv : *o) round_value(kv.value(), decimals, mode);
  }
}

// Only the `result` member is rounded; echoed inputs such as `percent` or `expression` keep their
// digits.
void round_result(json::object& result, std::uint8_t decimals, Rounding mode) {
  if (auto it = result.find("result"); it != result.end()) round_value(it->value(), decimals, mode);
}

// The note is added after the operation's own members, which can break the name order, as
// `rounding_applied` sorts before `to` and `values_count`; `put_in_order` settles that afterwards.
void note_rounding(json::object& result, std::uint8_t decimals, Rounding mode) {
  json::object applied;
  applied["decimals"] = static_cast<std::int64_t>(decimals);
  applied["mode"] = rounding_name(mode);
  result["rounding_applied"] = std::move(applied);
}

// ---- the tool ----------------------------------------------------------------------------------

namespace {

// Object members in ascending byte order of their names, at every depth. The
// results are built in that order, so an object already in order is kept as
// it is; only one out of order (the rounding note comes last) is laid out
// again, its members moved.
void put_in_order(json::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& x : *a) put_in_order(x);
    return;
  }
  auto* o = v.if_object();
  if (!o) return;
  for (auto& kv : *o) put_in_order(kv.value());
  const auto by_name = [](const json::key_value_pair& x, const json::key_value_pair& y) { return x.key() < y.key(); };
  if (std::is_sorted(o->begin(), o->end(), by_name)) return;
  std::vector<json::key_value_pair*> members;
  members.reserve(o->size());
  for (auto& kv : *o) members.push_back(&kv);
  // Pointers are sorted, not members: they stay valid because `o` keeps its elements in place
  // until the final assignment.
  std::sort(members.begin(), members.end(), [&](auto* x, auto* y) { return by_name(*x, *y); });
  // The new object shares the old one's storage, so the values and the final assignment can be
  // moved; Boost.JSON copies between unequal storages.
  json::object out(o->storage());
  out.reserve(members.size());
  for (auto* kv : members) out.emplace(kv->key(), std::move(kv->value()));
  *o = std::move(out);
}

}  // namespace

// The order of the checks decides which error is reported when several apply: argument names,
// `decimals`, `rounding`, `operation`, then the operation's own arguments. A misspelt argument is
// therefore named before a missing operation.
std::expected<json::value, CalcError> run_calc(const json::value& arguments) {
  const json::object* args = arguments.if_object();
  if (!args)
    return std::unexpected(invalid("quillmere_calc requires an object argument with an `operation` field. Valid "
                                   "operations: " +
                                   std::string(kOperationList) +
                                   ". Example: {\"operation\": \"percent_of\", \"percent\": 47, \"of\": 12847}"));
  {
    std::optional<std::string_view> unknown;
    for (const auto& kv : *args) {
      const std::string_view key = kv.key();
      if (std::find(std::begin(kArgumentNames), std::end(kArgumentNames), key) != std::end(kArgumentNames)) continue;
      // The smallest unknown name is chosen, so the message does not depend on the order of the
      // members.
      if (!unknown || key < *unknown) unknown = key;
    }
    if (unknown) {
      std::string names;
      for (auto n : kArgumentNames) names += (names.empty() ? "" : ", ") + std::string(n);
      return std::unexpected(invalid("Unknown argument `" + std::string(*unknown) + "`. Valid arguments: " + names + "."));
    }
  }

  std::optional<std::uint8_t> decimals;
  // Null counts as absent. A double such as 2.0 is refused although it is whole, since only the
  // integer kinds fill n.
  if (auto it = args->find("decimals"); it != args->end() && !it->value().is_null()) {
    const json::value& v = it->value();
    std::optional<std::int64_t> n;
    if (v.is_int64()) n = v.get_int64();
    // Compared before the cast, because a uint64 above the int64 range would turn negative.
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(kMaxDecimals))
      n = static_cast<std::int64_t>(v.get_uint64());
    if (!n || *n < 0 || *n > kMaxDecimals)
      return std::unexpected(invalid("`decimals` must be an integer 0-10, got " + as_json(v) + "."));
    decimals = static_cast<std::uint8_t>(*n);
  }

  Rounding mode = Rounding::HalfUp;
  const auto rounding_it = args->find("rounding");
  if (rounding_it != args->end() && !rounding_it->value().is_null()) {
    const json::value& v = rounding_it->value();
    const json::string* s = v.if_string();
    if (!s) return std::unexpected(invalid("`rounding` must be a string, got " + as_json(v) + "."));
    static constexpr std::pair<std::string_view, Rounding> kModes[] = {
        {"half_up", Rounding::HalfUp}, {"half_even", Rounding::HalfEven}, {"floor", Rounding::Floor},
        {"ceil", Rounding::Ceil}};
    const auto m = std::find_if(std::begin(kModes), std::end(kModes), [&](auto& p) { return p.first == *s; });
    if (m == std::end(kModes))
      return std::unexpected(
          invalid("`rounding` must be one of half_up, half_even, floor, ceil; got `" + std::string(*s) + "`."));
    mode = m->second;
  }
  // The key's mere presence counts here, unlike above, so a null `rounding` without `decimals` is
  // refused too. It also means that `round` with a mode but no `decimals` stops here and not in
  // `op_round`.
  if (rounding_it != args->end() && !decimals)
    return std::unexpected(invalid(
        "`rounding` has no effect without `decimals` (0-10). Supply both together, or omit both for an exact, "
        "unrounded result. Example: {\"operation\": \"percent_of\", \"percent\": 47, \"of\": 12847, \"decimals\": "
        "2, \"rounding\": \"half_up\"}"));

  const auto op_it = args->find("operation");
  if (op_it == args->end())
    return std::unexpected(invalid("`operation` is required. Valid operations: " + std::string(kOperationList) + "."));
  const json::string* op = op_it->value().if_string();
  if (!op)
    return std::unexpected(invalid("`operation` must be a string, got " + as_json(op_it->value()) +
                                   ". Valid operations: " + std::string(kOperationList) + "."));

  std::expected<json::object, CalcError> result;
  if (*op == "expression")
    result = evaluate_expression(*args);
  else if (*op == "aggregate")
    result = op_aggregate(*args);
  else if (*op == "weighted_sum")
    result = op_weighted_sum(*args);
  else if (*op == "percent_of")
    result = op_percent_of(*args);
  else if (*op == "percent_change")
    result = op_percent_change(*args);
  else if (*op == "margin")
    result = op_margin(*args);
  else if (*op == "round")
    result = op_round(*args, decimals, mode);
  else
    return std::unexpected(invalid("Unknown operation `" + std::string(*op) +
                                   "`. Valid operations: " + std::string(kOperationList) +
                                   ". Example: {\"operation\": \"percent_of\", \"percent\": 47, \"of\": 12847}"));
  if (!result) return std::unexpected(std::move(result.error()));
  if (decimals) {
    // `op_round` has already rounded and padded its own result. The other operations compute at
    // full precision and are rounded to `decimals` only here, at the end: 6038.09 with one place
    // becomes 6038.1.
    if (*op != "round") round_result(*result, *decimals, mode);
    note_rounding(*result, *decimals, mode);
  }
  json::value out(std::move(*result));
  put_in_order(out);
  return out;
}

}  // namespace quillmere::host::context::calc
