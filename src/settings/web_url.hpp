// A web address (http or https) read as a browser reads it, by the WHATWG URL rules,
// as far as its origin and the origin checks need it: "https:host" and back slashes
// for the special schemes, percent-decoded hosts in their ASCII form (international
// names through IDNA), IPv4 in each number form the rules take, ports up to 65535.
// Pure text work: never resolves a name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::settings {

enum class WebHostKind { Domain, Ipv4, Ipv6 };

/// The parts of a parsed web URL that decide its origin.
struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // serialised: an ASCII domain, dotted IPv4 or "[IPv6]"
  WebHostKind host_kind = WebHostKind::Domain;
  std::optional<std::uint16_t> port;  // none for the scheme's default
  bool has_credentials = false;       // a user name or a password that is not empty
  bool root_path = false;             // the path is "/" (so also "", "/." and "/a/..")
  bool has_query = false;             // a "?" was given, even with nothing after it
  bool has_fragment = false;

  /// "scheme://host[:port]".
  std::string origin() const;
};

/// The URL `text` names; none when it is not an http or https URL by those rules
/// (an invalid host, a port past 65535, a missing host).
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace larkspan::settings
