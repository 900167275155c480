// Which addresses a workspace answer may point at: endpoint URLs, project folders and
// typed host names.
#include <array>
#include <filesystem>
#include <system_error>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "net/http_client/public_address.hpp"
#include "service_identity/origins.hpp"
#include "workspace/protocol/protocol.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::protocol {
namespace {

namespace urls = boost::urls;

/// Whether an address lies in 192.0.0.0/16 (also inside a mapped or compatible IPv6), which
/// an answer may never name, though the shared public-address rule only refuses some /24
/// blocks of it.
bool in_192_0_block(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 192 && b[1] == 0;
  }
  const auto b = address.to_v6().to_bytes();
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  const bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  const bool compatible = b[10] == 0 && b[11] == 0;
  return (mapped || compatible) && b[12] == 192 && b[13] == 0;
}

/// A host the answer may name: a public address, or a name that is not local. A name
/// that reads as a number is the address the resolver makes of it ("2130706433" is
/// 127.0.0.1), and the proxy decides again on the address a name resolves to.
bool is_public_host(const urls::url_view& url) {
  std::string host = text::ascii_lower(url.encoded_host());
  if (url.host_type() == urls::host_type::ipv6) host = std::string(url.host_address());
  if (auto address = http_client::numeric_host(host))
    return http_client::is_public_address(*address) && !in_192_0_block(*address);
  if (url.host_type() != urls::host_type::name) return false;
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || this_machine::is_loopback_name(host)) return false;
  return !host.ends_with(".local");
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
  auto parsed = url_read::absolute_uri(text);
  if (!parsed) return false;
  const urls::url_view url = *parsed;
  const std::string scheme = text::ascii_lower(url.scheme());
  const bool service_origin = service_identity::origins::is_service_url(text);
  if (scheme != "https" && !(scheme == "http" && service_origin)) return false;
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
  if (!url_port::in_range(url)) return false;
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
  if (this_machine::is_loopback_name(host)) return invalid();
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
