// Decimal: the exact base-10 number of prices, costs and cost multipliers.
// A signed mantissa below 2^96 in magnitude with a scale of 0 to 28 fractional
// digits; text in and out without exponent, scale kept ("1.50" stays "1.50").
// Used by the usage logger and every reader of prices. Never rounds to cents
// and never crashes on overflow: out-of-range results are errors.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::proxy::usage {

class Decimal {
 public:
  /// The largest scale (fractional digits).
  static constexpr std::uint32_t kMaxScale = 28;

  Decimal() = default;
  /// An integer value (scale 0).
  static Decimal from_integer(std::int64_t value);
  static Decimal from_unsigned(std::uint64_t value);

  /// Parses plain decimal text ("3", "-1.50", ".5", "2.") or exponent
  /// notation ("1.5e-7"); white space around the text is ignored. Fractional
  /// digits beyond 28 are rounded (half to even); an integer part beyond the
  /// range is an error.
  static AppResult<Decimal> parse(std::string_view text);

  /// Plain text with exactly `scale()` fractional digits, no exponent.
  std::string to_string() const;

  AppResult<Decimal> add(const Decimal& other) const;
  AppResult<Decimal> sub(const Decimal& other) const;
  /// Exact product; when the exact scale exceeds 28 or the mantissa does not
  /// fit, fractional digits are rounded off (half to even); an integer part
  /// beyond the range is an error.
  AppResult<Decimal> mul(const Decimal& other) const;
  /// Exact quotient with the fewest fractional digits (at least the
  /// dividend's scale minus the divisor's); a non-terminating quotient is
  /// rounded at 28 digits. Division by zero is an error.
  AppResult<Decimal> div(const Decimal& other) const;

  bool is_zero() const { return mantissa_ == 0; }
  bool is_negative() const { return mantissa_ < 0; }
  std::uint32_t scale() const { return scale_; }
  /// -1, 0 or 1 by numeric value (scale ignored: 1.0 equals 1).
  int compare(const Decimal& other) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0; }

  /// Nearest double (for display only).
  double to_double() const;

 private:
  Decimal(__int128 mantissa, std::uint32_t scale) : mantissa_(mantissa), scale_(scale) {}
  friend struct DecimalAccess;
  __int128 mantissa_ = 0;
  std::uint32_t scale_ = 0;
};

}  // namespace larkspan::proxy::usage
