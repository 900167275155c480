#include "proxy/server/reply_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace larkspan::proxy::server {

bool is_framing_header(std::string_view name) {
  return core::name_equals(name, "content-length") || core::name_equals(name, "transfer-encoding") ||
         core::name_equals(name, "connection");
}

namespace {

/// The status line, the reply's own headers and the connection's header; the caller adds its
/// framing line and the empty line. None for a status HTTP/1 cannot write.
std::optional<std::string> head_before_framing(const core::Reply& reply, unsigned version, bool keep_alive) {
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
  return head;
}

}  // namespace

std::optional<std::string> whole_reply_head(const core::Reply& reply, unsigned version, bool keep_alive,
                                            std::size_t length) {
  auto head = head_before_framing(reply, version, keep_alive);
  if (!head) return std::nullopt;
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, length);
  *head += "Content-Length: ";
  head->append(digits, written.ptr);
  *head += "\r\n\r\n";
  return head;
}

std::optional<std::string> stream_reply_head(const core::Reply& reply, unsigned version, bool keep_alive) {
  if (version == 10) {
    // HTTP/1.0 has no chunked body: the connection's close ends it.
    auto head = head_before_framing(reply, version, false);
    if (!head) return std::nullopt;
    *head += "Connection: close\r\n\r\n";
    return head;
  }
  if (version != 11) return std::nullopt;
  auto head = head_before_framing(reply, version, keep_alive);
  if (!head) return std::nullopt;
  *head += "Transfer-Encoding: chunked\r\n\r\n";
  return head;
}

ChunkFrame::ChunkFrame(std::size_t size, bool last) : last_(last) {
  // The size in lower-case hex digits, as few as it needs, then the line end.
  std::size_t at = sizeof size_line_ - 2;
  size_line_[at] = '\r';
  size_line_[at + 1] = '\n';
  do {
    size_line_[--at] = "0123456789abcdef"[size & 0xf];
    size >>= 4;
  } while (size != 0);
  start_ = at;
}

std::string_view ChunkFrame::after() const {
  using namespace std::string_view_literals;
  return last_ ? "\r\n0\r\n\r\n"sv : "\r\n"sv;
}

std::string_view ChunkFrame::closing() {
  using namespace std::string_view_literals;
  return "0\r\n\r\n"sv;
}

}  // namespace larkspan::proxy::server
