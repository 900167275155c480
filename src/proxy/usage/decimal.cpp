#include "proxy/usage/decimal.hpp"

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cctype>
#include <charconv>
#include <limits>

namespace larkspan::proxy::usage {

namespace mp = boost::multiprecision;
using Big = mp::cpp_int;

namespace {

const Big& limit() {
  static const Big value = Big(1) << 96;  // mantissa magnitude must stay below this
  return value;
}

Big pow10(std::uint32_t n) {
  Big result = 1;
  for (std::uint32_t i = 0; i < n; ++i) result *= 10;
  return result;
}

Big to_big(__int128 v) {
  bool neg = v < 0;
  unsigned __int128 u =
      neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  Big hi = static_cast<std::uint64_t>(u >> 64);
  Big result = (hi << 64) | Big(static_cast<std::uint64_t>(u));
  return neg ? Big(-result) : result;
}

__int128 from_big(const Big& v) {
  Big mag = abs(v);
  auto lo = static_cast<std::uint64_t>(mag & Big(0xFFFFFFFFFFFFFFFFULL));
  auto hi = static_cast<std::uint64_t>(mag >> 64);
  unsigned __int128 u = (static_cast<unsigned __int128>(hi) << 64) | lo;
  auto r = static_cast<__int128>(u);
  return v < 0 ? -r : r;
}

/// Divides by 10^n rounding half to even.
Big round_div_pow10(const Big& value, std::uint32_t n) {
  if (n == 0) return value;
  Big divisor = pow10(n);
  Big q = value / divisor;  // truncates toward zero
  Big r = value % divisor;
  Big twice = abs(r) * 2;
  if (twice > divisor || (twice == divisor && (q % 2) != 0)) q += (value < 0 ? -1 : 1);
  return q;
}

/// The magnitude below which a mantissa is in range.
constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 96;

unsigned __int128 magnitude(__int128 v) {
  return v < 0 ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
}

/// 10^n for n <= 38 (what an unsigned 128-bit number holds).
unsigned __int128 small_pow10(std::uint32_t n) {
  unsigned __int128 result = 1;
  for (std::uint32_t i = 0; i < n; ++i) result *= 10;
  return result;
}

}  // namespace

// The arithmetic of prices and costs almost always fits in 128 bits: those cases are computed
// there, and give what the arbitrary-precision path gives (which the rest goes through).

struct DecimalAccess {
  static AppResult<Decimal> make(Big mantissa, std::uint32_t scale) {
    // Round off fractional digits until the scale and the mantissa fit.
    if (scale > Decimal::kMaxScale) {
      mantissa = round_div_pow10(mantissa, scale - Decimal::kMaxScale);
      scale = Decimal::kMaxScale;
    }
    while (abs(mantissa) >= limit() && scale > 0) {
      mantissa = round_div_pow10(mantissa, 1);
      --scale;
    }
    if (abs(mantissa) >= limit()) return fail(AppError::msg("decimal value out of range"));
    return Decimal(from_big(mantissa), scale);
  }
  static Big big(const Decimal& d) { return to_big(d.mantissa_); }
  static std::uint32_t scale(const Decimal& d) { return d.scale_; }
};

Decimal Decimal::from_integer(std::int64_t value) { return Decimal(value, 0); }
Decimal Decimal::from_unsigned(std::uint64_t value) { return Decimal(static_cast<__int128>(value), 0); }

AppResult<Decimal> Decimal::parse(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  auto invalid = [&] { return fail(AppError::msg("invalid decimal number: \"" + std::string(text) + "\"")); };
  if (text.empty()) return invalid();
  std::size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  Big mantissa = 0;
  std::int64_t scale = 0;
  bool any_digit = false;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      mantissa = mantissa * 10 + (c - '0');
      if (seen_point) ++scale;
      if (scale > 4096) return invalid();
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else if (c == '_' && any_digit) {
      // digit group separator: accepted and ignored
    } else {
      break;
    }
  }
  if (!any_digit) return invalid();
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return invalid();
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i >= text.size()) return invalid();
    std::int64_t exponent = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return invalid();
      exponent = exponent * 10 + (c - '0');
      if (exponent > 4096) return invalid();
    }
    scale += exp_negative ? exponent : -exponent;
  }
  if (negative) mantissa = -mantissa;
  if (scale < 0) {
    if (-scale > 64) return fail(AppError::msg("decimal value out of range"));
    mantissa *= pow10(static_cast<std::uint32_t>(-scale));
    scale = 0;
  }
  return DecimalAccess::make(std::move(mantissa), static_cast<std::uint32_t>(scale));
}

std::string Decimal::to_string() const {
  char buffer[40];
  char* end = buffer + sizeof buffer;
  char* begin = end;
  unsigned __int128 mag = magnitude(mantissa_);
  do {
    *--begin = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  std::string digits(begin, end);
  if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
  std::string out;
  if (mantissa_ < 0) out.push_back('-');
  out.append(digits, 0, digits.size() - scale_);
  if (scale_ > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - scale_, scale_);
  }
  return out;
}

AppResult<Decimal> Decimal::add(const Decimal& other) const {
  std::uint32_t s = std::max(scale_, other.scale_);
  {
    // Both mantissas are below 2^96 and a scale difference of at most 28 digits: the scaled
    // values and their sum stay below 2^127 as long as the scaling factor is below 2^30.
    const std::uint32_t up = s - std::min(scale_, other.scale_);
    if (up <= 9) {
      const auto factor = static_cast<__int128>(small_pow10(up));
      const __int128 a = scale_ < s ? mantissa_ * factor : mantissa_;
      const __int128 b = other.scale_ < s ? other.mantissa_ * factor : other.mantissa_;
      const __int128 sum = a + b;
      if (magnitude(sum) < kLimit) return Decimal(sum, s);
    }
  }
  Big a = to_big(mantissa_) * pow10(s - scale_);
  Big b = to_big(other.mantissa_) * pow10(s - other.scale_);
  return DecimalAccess::make(a + b, s);
}

AppResult<Decimal> Decimal::sub(const Decimal& other) const {
  return add(Decimal(-other.mantissa_, other.scale_));
}

AppResult<Decimal> Decimal::mul(const Decimal& other) const {
  if (const auto scale = scale_ + other.scale_; scale <= kMaxScale) {
    const auto a = magnitude(mantissa_);
    const auto b = magnitude(other.mantissa_);
    // Each factor below 2^63: the product is below 2^126.
    constexpr unsigned __int128 kFactorLimit = static_cast<unsigned __int128>(1) << 63;
    if (a < kFactorLimit && b < kFactorLimit) {
      const __int128 product = mantissa_ * other.mantissa_;
      if (magnitude(product) < kLimit) return Decimal(product, scale);
    }
  }
  return DecimalAccess::make(to_big(mantissa_) * to_big(other.mantissa_), scale_ + other.scale_);
}

AppResult<Decimal> Decimal::div(const Decimal& other) const {
  if (other.mantissa_ == 0) return fail(AppError::msg("division by zero"));
  // By a power of ten (a price per million tokens): the quotient is exact, the same mantissa
  // at a larger scale, with the trailing zeros the general path takes off.
  if (other.scale_ == 0 && other.mantissa_ > 0) {
    std::uint32_t digits = 0;
    auto rest = static_cast<unsigned __int128>(other.mantissa_);
    while (rest % 10 == 0) {
      rest /= 10;
      ++digits;
    }
    if (rest == 1 && scale_ + digits <= kMaxScale) {
      __int128 q = mantissa_;
      std::uint32_t scale = scale_ + digits;
      while (scale > scale_ && q % 10 == 0) {
        q /= 10;
        --scale;
      }
      return Decimal(q, scale);
    }
  }
  Big a = to_big(mantissa_);
  Big b = to_big(other.mantissa_);
  // Quotient at the largest scale, one extra digit for rounding.
  // value = a/10^sa / (b/10^sb) = (a * 10^(sb + S - sa)) / b / 10^S
  constexpr std::uint32_t S = kMaxScale;
  std::int64_t shift = static_cast<std::int64_t>(other.scale_) + S - scale_;
  Big num = a;
  Big den = b;
  if (shift >= 0)
    num *= pow10(static_cast<std::uint32_t>(shift));
  else
    den *= pow10(static_cast<std::uint32_t>(-shift));
  Big q = num / den;
  Big r = num % den;
  Big twice = abs(r) * 2;
  Big aden = abs(den);
  bool negative = (a < 0) != (b < 0);
  if (twice > aden || (twice == aden && (q % 2) != 0)) q += negative ? -1 : 1;
  std::uint32_t scale = S;
  std::uint32_t min_scale = scale_ > other.scale_ ? scale_ - other.scale_ : 0;
  if (r == 0) {
    while (scale > min_scale && q % 10 == 0) {
      q /= 10;
      --scale;
    }
  }
  return DecimalAccess::make(std::move(q), scale);
}

int Decimal::compare(const Decimal& other) const {
  std::uint32_t s = std::max(scale_, other.scale_);
  Big a = to_big(mantissa_) * pow10(s - scale_);
  Big b = to_big(other.mantissa_) * pow10(s - other.scale_);
  return a < b ? -1 : (a > b ? 1 : 0);
}

double Decimal::to_double() const {
  // from_chars reads the plain text exactly rounded and ignores the locale; the text
  // is always a valid number within double's range, so a failure would be a fault
  // here, shown as NaN rather than passed off as zero.
  const std::string text = to_string();
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

}  // namespace larkspan::proxy::usage
