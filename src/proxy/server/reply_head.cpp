#include "proxy/server/reply_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace larkspan::proxy::server {

bool is_framing_header(std::string_view name) {
  return core::name_equals(name, "content-length") || core::name_equals(name, "transfer-encoding") ||
         core::name_equals(name, "connection");
}

std::optional<std::string> whole_reply_head(const core::Reply& reply, unsigned version, bool keep_alive,
                                            std::size_t length) {
  if (reply.status < 100 || reply.status > 999 || version > 99) return std::nullopt;
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : reply.headers.entries()) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += static_cast<char>('0' + reply.status / 100);
  head += static_cast<char>('0' + reply.status / 10 % 10);
  head += static_cast<char>('0' + reply.status % 10);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : reply.headers.entries()) {
    if (is_framing_header(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, length);
  head += "Content-Length: ";
  head.append(digits, written.ptr);
  head += "\r\n\r\n";
  return head;
}

}  // namespace larkspan::proxy::server
