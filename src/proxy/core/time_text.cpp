#include "proxy/core/time_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "base/support/clock_text.hpp"

namespace larkspan::proxy::core {

namespace {

/// `%Y-%m-%dT%H:%M:%S` of whole seconds since the epoch. Every request stamps a few of these:
/// years 0 to 9999 are written from the civil date directly, others as strftime writes them.
std::string date_and_time(std::int64_t secs) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds(seconds(secs)));
  const year_month_day date(day);
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999)
    return clock_text::format_utc(system_clock::time_point(seconds(secs)), "%Y-%m-%dT%H:%M:%S");
  auto in_day = secs - duration_cast<seconds>(day.time_since_epoch()).count();
  const auto hour = in_day / 3600;
  in_day %= 3600;
  char text[19];
  auto put = [&text](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(y), 4);
  text[4] = '-';
  put(5, static_cast<unsigned>(date.month()), 2);
  text[7] = '-';
  put(8, static_cast<unsigned>(date.day()), 2);
  text[10] = 'T';
  put(11, static_cast<unsigned>(hour), 2);
  text[13] = ':';
  put(14, static_cast<unsigned>(in_day / 60), 2);
  text[16] = ':';
  put(17, static_cast<unsigned>(in_day % 60), 2);
  return std::string(text, sizeof text);
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::string out = date_and_time(secs);
  if (nanos != 0) {
    // As few digits of the fraction as show it exactly: milli-, micro- or nanoseconds.
    std::size_t digits = 9;
    auto fraction = static_cast<std::uint32_t>(nanos);
    for (; digits > 3 && fraction % 1000 == 0; digits -= 3) fraction /= 1000;
    char text[10];
    text[0] = '.';
    for (std::size_t i = digits; i > 0; --i, fraction /= 10) text[i] = static_cast<char>('0' + fraction % 10);
    out.append(text, digits + 1);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string rfc3339_utc_z(std::chrono::system_clock::time_point at) {
  std::string out = rfc3339_utc(at);
  out.resize(out.size() - 6);
  out += "Z";
  return out;
}

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t count = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh = 0, om = 0;
    if (!digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !digits(text, i + 4, 2, om)) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  auto at = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) -
            minutes(offset_minutes);
  return time_point_cast<system_clock::duration>(at);
}

}  // namespace larkspan::proxy::core
