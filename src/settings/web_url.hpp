// A web address (http or https) read as a browser reads it, by the WHATWG URL rules:
// "https:host" and back slashes for the special schemes, percent-decoded hosts in their
// ASCII form (international names through IDNA), IPv4 in each number form the rules
// take, ports up to 65535, and the path, query and fragment written back with the
// rules' percent-encoding (a space as "%20", "ü" as "%C3%BC"). Pure text work: never
// resolves a name.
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
  std::string path = "/";  // serialised: dot segments applied, percent-encoded
  std::string query;       // serialised, without its "?" (see `has_query`)
  std::string fragment;    // serialised, without its "#" (see `has_fragment`)

  /// "scheme://host[:port]".
  std::string origin() const;

  /// The whole URL as the rules write it back, without a user name or password.
  std::string href() const;
};

/// The percent-encode sets of the URL rules.
enum class PercentEncodeSet {
  C0Control,     // controls, and every byte past "~" (so each byte of a non-ASCII character)
  Fragment,      // C0Control, space, '"', '<', '>', '`'
  Query,         // C0Control, space, '"', '#', '<', '>'
  SpecialQuery,  // Query and "'" (the query of http and https)
  Path,          // Query, '?', '^', '`', '{', '}'
};

/// `text` with every byte of `set` written as "%XX" (upper-case hexadecimal digits); an
/// escape already there stays as it is.
std::string percent_encode(std::string_view text, PercentEncodeSet set);

/// The URL `text` names; none when it is not an http or https URL by those rules
/// (an invalid host, a port past 65535, a missing host).
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace larkspan::settings
