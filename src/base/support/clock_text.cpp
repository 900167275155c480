/*
 * Cuts a time point to whole seconds, splits it into calendar fields in UTC or local time, and
 * prints them with strftime. The parser goes the other way and confirms its result by printing it
 * again.
 */
#include "base/support/clock_text.hpp"

#include <ctime>

namespace larkspan::clock_text {
namespace {

std::time_t whole_seconds(std::chrono::system_clock::time_point at) {
  // Floor rounds down before 1970 as well: half a second before the epoch becomes -1, not 0.
  return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
}

std::string formatted(const std::tm& fields, std::string_view pattern) {
  const std::string format(pattern);
  // strftime returns 0 when the text does not fit, which would give an empty result, hence the
  // generous room: 136 bytes for the 18-character UTC pattern.
  std::string out(64 + format.size() * 4, '\0');
  const std::size_t written = std::strftime(out.data(), out.size(), format.c_str(), &fields);
  out.resize(written);
  return out;
}

}  // namespace

std::string format_utc(std::chrono::system_clock::time_point at, std::string_view pattern) {
  const std::time_t t = whole_seconds(at);
  std::tm fields{};
  ::gmtime_r(&t, &fields);
  return formatted(fields, pattern);
}

std::string format_local(std::chrono::system_clock::time_point at, std::string_view pattern) {
  const std::time_t t = whole_seconds(at);
  std::tm fields{};
  ::localtime_r(&t, &fields);
  return formatted(fields, pattern);
}

std::string utc_seconds_z(std::chrono::system_clock::time_point at) {
  return format_utc(at, "%Y-%m-%dT%H:%M:%SZ");
}

std::string utc_now_z() { return utc_seconds_z(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parse_utc_seconds_z(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  // strptime needs a terminating NUL, which a view does not promise.
  const std::string copy(text);
  std::tm fields{};
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&fields));
  // Printing again must give the same text (no 25:00 or 31 February).
  if (utc_seconds_z(at) != text) return std::nullopt;
  return at;
}

}  // namespace larkspan::clock_text
