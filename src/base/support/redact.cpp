#include "base/support/redact.hpp"

#include <array>
#include <cstdint>

namespace larkspan::redact {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_token_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Byte length of the white-space character at `at` (any Unicode white space), or 0.
std::size_t space_length(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return (is_ascii_space(static_cast<char>(b0))) ? 1 : 0;
  std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;  // white space is below U+10000
  if (len == 0 || s.size() - at < len) return 0;
  std::uint32_t cp = len == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

bool is_route_stop(std::string_view s, std::size_t at) {
  const char c = s[at];
  return c == '/' || c == '"' || c == '\'' || c == '`' || space_length(s, at) > 0;
}

// End of the run of bytes from `at` that are none of `stops` and not white space.
std::size_t value_end(std::string_view s, std::size_t at, std::string_view stops) {
  while (at < s.size() && stops.find(s[at]) == std::string_view::npos && space_length(s, at) == 0) ++at;
  return at;
}

bool word_start(std::string_view s, std::size_t at) { return at == 0 || !is_token_char(s[at - 1]); }

// Bare route tokens: the prefix followed by at least six token characters.
std::string bare_route_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (word_start(text, i) && text.substr(i).starts_with(kRouteTokenPrefix)) {
      std::size_t end = i + kRouteTokenPrefix.size();
      while (end < text.size() && is_token_char(text[end])) ++end;
      if (end - i - kRouteTokenPrefix.size() >= 6) {
        out.append(kRouteTokenPrefix).append(kRedacted);
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

constexpr std::array kQueryKeys{std::string_view("key="), std::string_view("api_key="),
                                std::string_view("apikey="), std::string_view("access_token=")};
constexpr std::array kHeaderKeys{std::string_view("x-api-key"), std::string_view("x-goog-api-key"),
                                 std::string_view("api-key")};

// At `at`, a "Bearer" credential: returns the end of the credential, or 0.
std::size_t match_bearer(std::string_view s, std::size_t at, std::size_t& value_start) {
  if (!word_start(s, at) || !starts_with_ci(s, at, "bearer")) return 0;
  std::size_t p = at + 6;
  std::size_t spaces = 0;
  while (p < s.size()) {
    const std::size_t len = space_length(s, p);
    if (len == 0) break;
    p += len;
    ++spaces;
  }
  if (spaces == 0) return 0;
  const std::size_t end = value_end(s, p, ",;\"'");
  if (end == p) return 0;
  value_start = p;
  return end;
}

// At `at`, an "sk-" key of at least eight characters after the dash: its end, or 0.
std::size_t match_secret_key(std::string_view s, std::size_t at) {
  if (!word_start(s, at) || !s.substr(at).starts_with("sk-")) return 0;
  std::size_t end = at + 3;
  while (end < s.size() && is_token_char(s[end])) ++end;
  return end - at - 3 >= 8 ? end : 0;
}

// At `at` (just after "?" or "&"), a secret query parameter: the value's start and end.
std::size_t match_query_key(std::string_view s, std::size_t at, std::size_t& value_start) {
  for (const auto key : kQueryKeys) {
    if (starts_with_ci(s, at, key)) {
      const std::size_t start = at + key.size();
      const std::size_t end = value_end(s, start, "&#\"'<>");
      if (end == start) return 0;
      value_start = start;
      return end;
    }
  }
  return 0;
}

// At `at`, a secret header or field name followed by ":" or "=" and a value.
std::size_t match_header_key(std::string_view s, std::size_t at, std::size_t& value_start) {
  if (!word_start(s, at)) return 0;
  for (const auto key : kHeaderKeys) {
    if (!starts_with_ci(s, at, key)) continue;
    std::size_t p = at + key.size();
    if (p < s.size() && is_token_char(s[p])) return 0;
    auto skip = [&](std::string_view chars) {
      while (p < s.size() && (chars.find(s[p]) != std::string_view::npos)) ++p;
    };
    skip("\"' \t");
    if (p >= s.size() || (s[p] != ':' && s[p] != '=')) return 0;
    ++p;
    skip(" \t\"'");
    const std::size_t end = value_end(s, p, ",;\"'&");
    if (end == p) return 0;
    value_start = p;
    return end;
  }
  return 0;
}

// Bearer credentials, secret keys, query values and header values in one pass.
std::string credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t value_start = 0;
    std::size_t end = match_bearer(text, i, value_start);
    if (end == 0) end = match_header_key(text, i, value_start);
    if (end == 0 && i > 0 && (text[i - 1] == '?' || text[i - 1] == '&'))
      end = match_query_key(text, i, value_start);
    if (end != 0) {
      out.append(text.substr(i, value_start - i)).append(kRedacted);
      i = end;
      continue;
    }
    if ((end = match_secret_key(text, i)) != 0) {
      out.append(kRedacted);
      i = end;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

bool is_route_token(std::string_view text) {
  if (text.size() != kRouteTokenLength || !text.starts_with(kRouteTokenPrefix)) return false;
  for (const char c : text.substr(kRouteTokenPrefix.size())) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::string route_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t found = text.find("/u/", i);
    if (found == std::string_view::npos) break;
    const std::size_t start = found + 3;
    std::size_t end = start;
    while (end < text.size() && !is_route_stop(text, end)) ++end;
    out.append(text.substr(i, start - i));
    if (end > start) out.append(kRouteTokenPrefix).append(kRedacted);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string first_route_token(std::string_view text) {
  const std::size_t found = text.find("/u/");
  if (found == std::string_view::npos) return std::string(text);
  const std::size_t start = found + 3;
  const std::size_t slash = text.find('/', start);
  const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
  if (end == start) return std::string(text);
  std::string out(text.substr(0, start));
  out.append(kRedacted).append(text.substr(end));
  return out;
}

std::string route_tokens_anywhere(std::string_view text) { return bare_route_tokens(route_tokens(text)); }

std::string secrets(std::string_view text) { return credentials(route_tokens_anywhere(text)); }

}  // namespace larkspan::redact
