#include "settings/web_url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <memory>
#include <vector>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"

namespace larkspan::settings {

namespace {

constexpr std::uint64_t kPastIpv4 = std::uint64_t{1} << 40;  // any number too large for an IPv4 part

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

/// The input as the parser reads it: C0 controls and spaces cut at both ends, every tab
/// and newline dropped.
std::string prepared_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

/// The lower-cased scheme before the first ":", the rest after it; none without a scheme.
std::optional<std::string> read_scheme(std::string_view& rest) {
  if (rest.empty() || !is_ascii_alpha(rest.front())) return std::nullopt;
  std::size_t end = 1;
  while (end < rest.size() && (is_ascii_alpha(rest[end]) || is_ascii_digit(rest[end]) || rest[end] == '+' ||
                               rest[end] == '-' || rest[end] == '.')) {
    ++end;
  }
  if (end == rest.size() || rest[end] != ':') return std::nullopt;
  std::string scheme = text::ascii_lower(rest.substr(0, end));
  rest.remove_prefix(end + 1);
  return scheme;
}

bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

struct IdnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

/// UTS 46 ToASCII with the URL rules' options (no hyphen checks, no DNS lengths, no STD3
/// rules, nontransitional); none when the name is not valid.
std::optional<std::string> idna_to_ascii(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, IdnaClose> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status) || !idna) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<std::int32_t>(name.size()), out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

/// The domain's ASCII form: lower-cased when it is ASCII without a "xn--" label, else
/// through IDNA.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lower = ascii ? text::ascii_lower(domain) : std::string();
  if (ascii) {
    bool punycode = false;
    for (std::size_t start = 0; start <= lower.size();) {
      const auto dot = lower.find('.', start);
      punycode = punycode || std::string_view(lower).substr(start).starts_with("xn--");
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!punycode) return lower;
  }
  return idna_to_ascii(domain);
}

/// One part of an IPv4 form: decimal, octal after a leading "0", hexadecimal after "0x";
/// none when it is no number. Values past the IPv4 range come back as `kPastIpv4`.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = text::hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(kPastIpv4, value * radix + static_cast<unsigned>(digit));
  }
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

/// Whether the last label (a trailing empty one ignored) is a number: then the host is IPv4.
bool ends_in_number(std::string_view domain) {
  auto parts = dot_parts(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = dot_parts(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

/// "[...]" with the longest run of zero pieces (the first of equal runs, two pieces at
/// least) written as "::" and the other pieces in lower-case hexadecimal.
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

struct ParsedHost {
  std::string text;
  WebHostKind kind;
};

std::optional<ParsedHost> parse_host(std::string_view input) {
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{ipv6_text(address->to_bytes()), WebHostKind::Ipv6};
  }
  auto ascii = domain_to_ascii(text::percent_decode_bytes(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{std::move(*v4), WebHostKind::Ipv4};
  }
  return ParsedHost{std::move(*ascii), WebHostKind::Domain};
}

bool single_dot(std::string_view segment) { return segment == "." || text::ascii_iequals(segment, "%2e"); }

bool double_dot(std::string_view segment) {
  const std::string lower = text::ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

/// Whether a special URL's path (everything before "?" or "#") comes out as "/" once its
/// dot segments are applied.
bool is_root_path(std::string_view path) {
  if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
  std::size_t segments = 0;
  bool last_empty = false;
  for (;;) {
    const auto cut = path.find_first_of("/\\");
    const auto segment = path.substr(0, cut);
    const bool last = cut == std::string_view::npos;
    if (double_dot(segment)) {
      if (segments > 0) --segments;
      if (last) {
        ++segments;
        last_empty = true;
      }
    } else if (single_dot(segment)) {
      if (last) {
        ++segments;
        last_empty = true;
      }
    } else {
      ++segments;
      last_empty = segment.empty();
    }
    if (last) break;
    path.remove_prefix(cut + 1);
  }
  return segments == 1 && last_empty;
}

/// The path of a special URL (everything before "?" or "#") as the rules write it:
/// back slashes read as "/", "." and ".." segments (also percent-encoded) applied,
/// every other segment percent-encoded; "/" at least.
std::string serialised_path(std::string_view path) {
  if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
  std::vector<std::string> segments;
  for (;;) {
    const auto cut = path.find_first_of("/\\");
    const auto segment = path.substr(0, cut);
    const bool last = cut == std::string_view::npos;
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, PercentEncodeSet::Path));
    }
    if (last) break;
    path.remove_prefix(cut + 1);
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? std::string("/") : out;
}

bool in_encode_set(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto one_of = [c](std::string_view bytes) { return bytes.find(static_cast<char>(c)) != bytes.npos; };
  switch (set) {
    case PercentEncodeSet::C0Control:
      return false;
    case PercentEncodeSet::Fragment:
      return one_of(" \"<>`");
    case PercentEncodeSet::Query:
      return one_of(" \"#<>");
    case PercentEncodeSet::SpecialQuery:
      return one_of(" \"#<>'");
    case PercentEncodeSet::Path:
      return one_of(" \"#<>?^`{}");
  }
  return true;
}

}  // namespace

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (in_encode_set(static_cast<unsigned char>(c), set)) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string WebUrl::href() const {
  std::string out = origin() + path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string WebUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  const std::string input = prepared_input(text);
  std::string_view rest = input;
  auto scheme = read_scheme(rest);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  WebUrl url;
  url.scheme = std::move(*scheme);
  // A special scheme takes any number of slashes of either kind before its authority.
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto credentials = authority.substr(0, at);
    url.has_credentials = !credentials.empty() && credentials != ":";
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const auto host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(host->text);
  url.host_kind = host->kind;
  if (colon != std::string_view::npos) {
    // No digits after the ":" writes no port.
    const auto digits = authority.substr(colon + 1);
    if (!digits.empty()) {
      const auto port = url_port::from_digits(digits);
      if (!port) return std::nullopt;
      const std::uint16_t default_port = url.scheme == "http" ? 80 : 443;
      if (*port != default_port) url.port = *port;
    }
  }
  const auto path_end = rest.find_first_of("?#");
  url.root_path = is_root_path(rest.substr(0, path_end));
  url.path = serialised_path(rest.substr(0, path_end));
  if (path_end != std::string_view::npos) {
    const auto hash = rest.find('#', path_end);
    url.has_query = rest[path_end] == '?';
    url.has_fragment = hash != std::string_view::npos;
    if (url.has_query) {
      const auto query =
          rest.substr(path_end + 1, hash == std::string_view::npos ? hash : hash - path_end - 1);
      url.query = percent_encode(query, PercentEncodeSet::SpecialQuery);
    }
    if (url.has_fragment) url.fragment = percent_encode(rest.substr(hash + 1), PercentEncodeSet::Fragment);
  }
  return url;
}

}  // namespace larkspan::settings
