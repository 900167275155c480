#include "base/support/url_read.hpp"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace larkspan::url_read {

namespace urls = boost::urls;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool is_reg_name(std::string_view name) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_digits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The parser took the dotted-quad head of a longer name as the host when the host is an
// IPv4 address, no port follows it and the path right after the authority does not begin
// with "/" (a path after an authority always does).
bool host_cut_short(const urls::url_view& url) {
  if (!url.has_authority() || url.host_type() != urls::host_type::ipv4 || url.has_port()) return false;
  const std::string_view path = url.encoded_path();
  return !path.empty() && path.front() != '/';
}

// The URL with the host read whole: the path's head up to its first "/" is the rest of
// the name and perhaps ":port". The text is read again with a stand-in host, so the path,
// query and fragment are the parser's own reading of them, and the name is set in its
// place; the result must write exactly the text it was read from.
template <class Parse>
boost::system::result<urls::url> read_whole_host(const urls::url_view& parsed, Parse parse) {
  const std::string_view text = parsed.buffer();
  const std::string_view host = parsed.encoded_host();
  const std::string_view path = parsed.encoded_path();
  const std::string_view rest = path.substr(0, path.find('/'));
  const std::size_t colon = rest.find(':');
  std::string name(host);
  name.append(rest.substr(0, colon));
  if (!is_reg_name(name)) return urls::grammar::error::invalid;
  if (colon != std::string_view::npos && !is_digits(rest.substr(colon + 1)))
    return urls::grammar::error::invalid;

  const std::size_t host_at = static_cast<std::size_t>(host.data() - text.data());
  std::string stand_in(text.substr(0, host_at));
  stand_in += 'h';
  if (colon != std::string_view::npos) stand_in += rest.substr(colon);
  stand_in += text.substr(host_at + host.size() + rest.size());
  auto reread = parse(stand_in);
  if (!reread) return reread.error();
  urls::url url(*reread);
  // A name that is itself a whole dotted quad is that address (set as a name, its dots
  // would be percent-encoded).
  if (auto address = urls::parse_ipv4_address(name))
    url.set_host_ipv4(*address);
  else
    url.set_encoded_host_name(name);
  if (url.buffer() != text) return urls::grammar::error::invalid;
  return url;
}

template <class Parse>
boost::system::result<urls::url> read(std::string_view text, Parse parse) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  if (host_cut_short(*parsed)) return read_whole_host(*parsed, parse);
  return urls::url(*parsed);
}

}  // namespace

boost::system::result<urls::url> uri(std::string_view text) { return read(text, urls::parse_uri); }

boost::system::result<urls::url> absolute_uri(std::string_view text) {
  return read(text, urls::parse_absolute_uri);
}

boost::system::result<urls::url> uri_reference(std::string_view text) {
  return read(text, urls::parse_uri_reference);
}

boost::system::result<urls::url> relative_ref(std::string_view text) {
  return read(text, urls::parse_relative_ref);
}

}  // namespace larkspan::url_read
