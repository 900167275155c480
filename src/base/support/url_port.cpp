#include "base/support/url_port.hpp"

#include <fmt/format.h>

namespace larkspan::url_port {

std::optional<std::uint16_t> from_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

AppResult<std::optional<std::uint16_t>> written(const boost::urls::url_view_base& url) {
  // After a port or a bracketed address the path is empty or begins with "/": anything
  // else is what the parser left of a port it could not read. (A name the parser cuts
  // short, "1.2.3.4.example" at "1.2.3.4", comes here read whole by url_read.)
  const std::string_view path = url.encoded_path();
  if (url.has_authority() && !path.empty() && path[0] != '/') {
    const std::string_view rest = path.substr(0, path.find('/'));
    if (url.has_port())
      return fail(
          AppError::msg(fmt::format("port is not a number: {}{}", std::string_view(url.port()), rest)));
    if (url.host_type() == boost::urls::host_type::ipv6 ||
        url.host_type() == boost::urls::host_type::ipvfuture)
      return fail(AppError::msg(fmt::format("unreadable text after the host: {}", rest)));
  }
  if (!url.has_port() || url.port().empty()) return std::optional<std::uint16_t>();
  const std::string_view digits = url.port();
  if (auto port = from_digits(digits)) return port;
  return fail(AppError::msg(fmt::format("port out of range: {}", digits)));
}

AppResult<std::uint16_t> written_or(const boost::urls::url_view_base& url, std::uint16_t default_port) {
  auto port = written(url);
  if (!port) return fail(std::move(port.error()));
  return port->value_or(default_port);
}

bool in_range(const boost::urls::url_view_base& url) { return written(url).has_value(); }

}  // namespace larkspan::url_port
