// Which addresses a workspace answer may point at: endpoint URLs, project folders and
// typed host names.
#include <array>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <system_error>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "service_identity/origins.hpp"
#include "workspace/protocol/protocol.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::protocol {
namespace {

namespace urls = boost::urls;

bool is_private_ipv4(const std::array<unsigned char, 4>& b) {
  return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || b[0] == 10 || b[0] == 127 ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 192 && b[1] == 0) || (b[0] == 198 && (b[1] & 0xFE) == 18) ||
         (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] & 0xF0) == 224;
}

bool is_public_host(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4: {
      const auto bytes = url.host_ipv4_address().to_bytes();
      return !is_private_ipv4({bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    case urls::host_type::ipv6: {
      const auto address = url.host_ipv6_address();
      const auto b = address.to_bytes();
      if (address.is_unspecified() || address.is_loopback() || b[0] == 0xFF) return false;
      // The private and link-local blocks, and IPv4 addresses written as IPv6.
      if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return false;
      if (address.is_v4_mapped()) return !is_private_ipv4({b[12], b[13], b[14], b[15]});
      return true;
    }
    case urls::host_type::name: {
      std::string host = text::ascii_lower(url.encoded_host());
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (host.empty() || host == "localhost") return false;
      auto ends_with = [&](std::string_view suffix) {
        return host.size() >= suffix.size() &&
               host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      return !ends_with(".localhost") && !ends_with(".local");
    }
    default:
      return false;
  }
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    out.push_back(part.string());
  }
  while (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

std::filesystem::path without_data_volume(const std::filesystem::path& path) {
  const std::string text = path.string();
  constexpr std::string_view kPrefix = "/System/Volumes/Data";
  if (text.rfind(kPrefix, 0) == 0 && (text.size() == kPrefix.size() || text[kPrefix.size()] == '/'))
    return std::filesystem::path(text.size() == kPrefix.size() ? "/" : text.substr(kPrefix.size()));
  return path;
}

std::vector<std::vector<std::string>> forms_of(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> out{components(without_data_volume(path))};
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (!ec) out.push_back(components(without_data_volume(resolved)));
  return out;
}

}  // namespace

bool is_allowed_endpoint_url(std::string_view text) {
  if (text.size() > 2048) return false;
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const urls::url_view url = *parsed;
  const std::string scheme = text::ascii_lower(url.scheme());
  const bool service_origin = service_identity::origins::is_service_url(text);
  if (scheme != "https" && !(scheme == "http" && service_origin)) return false;
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
  if (service_origin) return true;
  return is_public_host(url);
}

bool is_plain_local_folder(std::string_view text) {
  if (text.size() > 2047) return false;
  if (text.starts_with("//") || text.starts_with("\\\\")) return false;
  const std::filesystem::path path{std::string(text)};
  if (!path.has_root_directory() || !path.has_relative_path()) return false;
  for (const auto& part : path) {
    const auto name = part.string();
    if (name == "." || name == "..") return false;
  }
  const auto home = config::get_home_dir();
  for (const auto& a : forms_of(path))
    for (const auto& b : forms_of(home))
      if (a == b) return false;
  return true;
}

AppResult<std::string> validate_hostname(std::string_view typed) {
  const auto invalid = [] { return fail(AppError::msg("error_hostname_invalid")); };
  std::string host = text::ascii_lower(service::trim_unicode(typed));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (host.rfind(scheme, 0) == 0) host.erase(0, scheme.size());
  }
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  host = std::string(service::trim_unicode(host));
  if (host.empty() || host.size() > 253) return invalid();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return invalid();
  if (host.find('.') == std::string::npos) return invalid();
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const std::string_view label =
        std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return invalid();
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return invalid();
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return host;
}

}  // namespace larkspan::workspace::protocol
