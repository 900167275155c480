#include "proxy/relay/body_text.hpp"

#include <fmt/format.h>

#include "base/support/text.hpp"

namespace larkspan::proxy::relay {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

/// Decodes one UTF-8 character at `i` (the text is valid or repaired UTF-8).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + static_cast<std::size_t>(n) > s.size()) n = 1;
  char32_t cp = n == 1 ? b : (b & (0x7F >> n));
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = static_cast<std::size_t>(n);
  return cp;
}

bool is_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    char32_t c = decode_at(s, i, len);
    if (!is_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

bool visible_header(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::string_view strip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

bool looks_like_sse(std::string_view body) {
  auto s = trim_start(strip_boms(body));
  for (std::string_view p : {"data:", "event:", "id:", "retry:", ":"})
    if (s.starts_with(p)) return true;
  return false;
}

bool looks_like_html(std::string_view text) {
  auto s = trim_start(strip_boms(text));
  return !s.empty() && s.front() == '<';
}

std::string body_summary(std::optional<std::string_view> content_type,
                         std::optional<std::string_view> content_encoding, std::string_view body) {
  auto header = [](std::optional<std::string_view> v) {
    return v && visible_header(*v) ? std::string(*v) : std::string("<none>");
  };
  std::string kind;
  auto rest = trim_start(strip_boms(body));
  if (rest.empty()) {
    kind = "empty";
  } else if (looks_like_sse(rest)) {
    kind = "sse";
  } else {
    // The sample: the first 4096 characters; the head: its first 256, ASCII lowered.
    std::size_t i = 0;
    std::size_t count = 0;
    std::size_t head_end = 0;
    bool binary = false;
    while (i < rest.size() && count < 4096) {
      std::size_t len = 0;
      char32_t c = decode_at(rest, i, len);
      if (c == 0xFFFD || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F))
        binary = true;
      i += len;
      ++count;
      if (count == 256) head_end = i;
    }
    if (count < 256) head_end = i;
    std::string head = text::ascii_lower(rest.substr(0, head_end));
    if (head.starts_with("<!doctype html") || head.starts_with("<html") || head.starts_with("<head") ||
        head.starts_with("<body"))
      kind = "html";
    else if (binary)
      kind = "binary-or-encoded";
    else if (head.starts_with("{") || head.starts_with("["))
      kind = "json-like";
    else
      kind = "text";
  }
  return fmt::format(
      "(content-type: {}; content-encoding: {}; body-bytes: {}; body-kind: {}; content omitted)",
      header(content_type), header(content_encoding), body.size(), kind);
}

std::string compact_log_text(std::string_view text, std::size_t max) {
  std::string joined;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t c = decode_at(text, i, len);
    if (is_space(c)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(text.substr(i, len));
    }
    i += len;
  }
  std::size_t count = 0;
  std::size_t cut = 0;
  i = 0;
  while (i < joined.size()) {
    std::size_t len = 0;
    decode_at(joined, i, len);
    if (count == max) {
      cut = i;
      break;
    }
    ++count;
    i += len;
  }
  if (i >= joined.size()) return joined;
  std::string head = joined.substr(0, cut);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  return head + "…(truncated)";
}

ProxyError aggregation_error_with_summary(const ProxyError& error,
                                          std::optional<std::string_view> content_type,
                                          std::optional<std::string_view> content_encoding,
                                          std::string_view body) {
  std::string message = error.kind == ProxyErrorKind::TransformError ? error.detail : error.display();
  return ProxyError::transform_error(message + " " + body_summary(content_type, content_encoding, body));
}

}  // namespace larkspan::proxy::relay
