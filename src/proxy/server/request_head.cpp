#include "proxy/server/request_head.hpp"

#include "base/support/text.hpp"

namespace larkspan::proxy::server {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

/// One line ending in CRLF (or LF); false when the line is not complete.
bool next_line(std::string_view bytes, std::size_t& pos, std::string_view& line) {
  const auto lf = bytes.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  std::size_t end = lf;
  if (end > pos && bytes[end - 1] == '\r') --end;
  line = bytes.substr(pos, end - pos);
  pos = lf + 1;
  return true;
}

bool valid_request_line(std::string_view line) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  for (char c : line.substr(0, sp1)) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  const auto version = line.substr(sp2 + 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

}  // namespace

OriginalHeaderCases parse_request_head(std::string_view bytes) {
  OriginalHeaderCases cases;
  std::size_t pos = 0;
  std::string_view line;
  // Blank lines before the request line are tolerated, as HTTP/1 servers do.
  do {
    if (!next_line(bytes, pos, line)) return cases;
  } while (line.empty());
  if (!valid_request_line(line)) return cases;
  while (cases.pairs.size() < 128) {
    if (!next_line(bytes, pos, line) || line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) break;
    const auto name = line.substr(0, colon);
    bool ok = true;
    for (char c : name) ok = ok && is_token_char(static_cast<unsigned char>(c));
    if (!ok) break;
    cases.pairs.emplace_back(text::ascii_lower(name), std::string(name));
  }
  return cases;
}

}  // namespace larkspan::proxy::server
