/*
 * Chooses the proxy for a URL from the environment and gives URLs a short form for display.
 * system_proxy_for takes one snapshot of the proxy variables, returns early when none names a
 * proxy, and only then parses the URL, applies the exception list through no_proxy_matches and
 * picks by scheme. Nothing is cached, so a changed variable counts from the next call. redact_url
 * stands apart from this and keeps only scheme, host and port.
 */
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::http_client {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A blank value counts as unset, so an upper-case variable holding only spaces still lets its
// lower-case twin be tried. The result is a copy and no longer depends on the environment.
std::optional<std::string> env_value(const char* v) {
  if (!v) return std::nullopt;
  std::string_view t = trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

/// The proxy variables a transfer reads, in this order.
enum ProxyVariable : std::size_t {
  // These values index kProxyVariableNames and the array from proxy_variables, so both lists must
  // keep the same order.
  kHttpsUpper,
  kHttpsLower,
  kHttpUpper,
  kHttpLower,
  kAllUpper,
  kAllLower,
  kNoUpper,
  kNoLower,
  kProxyVariables
};
constexpr std::array<std::string_view, kProxyVariables> kProxyVariableNames = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
    "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

/// The value of each proxy variable as getenv gives it (the first entry of a name), read in
/// one pass over the environment instead of one per name.
std::array<const char*, kProxyVariables> proxy_variables() {
  std::array<const char*, kProxyVariables> values{};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* e = *entry;
    const char first = e[0];
    if (first != 'H' && first != 'h' && first != 'A' && first != 'a' && first != 'N' && first != 'n')
      continue;
    for (std::size_t i = 0; i < kProxyVariables; ++i) {
      const auto name = kProxyVariableNames[i];
      // The first two letters tell nearly every other variable (HOME, HOSTNAME) apart at once.
      if (name[0] != first || name[1] != e[1] || values[i] != nullptr) continue;
      // The '=' test rejects longer names with the same start. For "HTTP_PROXY=x" the name has 10
      // characters, e[10] is '=' and the value starts at e + 11.
      if (std::strncmp(e, name.data(), name.size()) == 0 && e[name.size()] == '=') {
        values[i] = e + name.size() + 1;
        break;
      }
    }
  }
  return values;
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string h = text::ascii_lower(host);
  // A URL host carries brackets around an IPv6 address; they come off here and on each entry
  // below, so either spelling matches.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view item =
        trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last item, start moves past list.size() and ends the loop. An empty list gives one
    // empty item and then false.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    std::string entry = text::ascii_lower(item);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    // An entry also covers names below it, but only at a dot. With "example.com" (11 characters),
    // "api.example.com" has '.' at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has
    // 'd' at index 2 and does not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<std::string> system_proxy_for(std::string_view url) {
  // Every transfer asks; without any proxy variable (the usual desktop) the answer is none
  // whatever the URL, and it is not parsed.
  const auto variables = proxy_variables();
  auto https_proxy = env_value(variables[kHttpsUpper]);
  if (!https_proxy) https_proxy = env_value(variables[kHttpsLower]);
  auto http_proxy = env_value(variables[kHttpUpper]);
  if (!http_proxy) http_proxy = env_value(variables[kHttpLower]);
  auto all_proxy = env_value(variables[kAllUpper]);
  if (!all_proxy) all_proxy = env_value(variables[kAllLower]);
  if (!https_proxy && !http_proxy && !all_proxy) return std::nullopt;
  auto parsed = url_read::uri(url);
  if (!parsed) return std::nullopt;
  std::string scheme = text::ascii_lower(parsed->scheme());
  std::string host(parsed->encoded_host());
  auto no_proxy = env_value(variables[kNoUpper]);
  if (!no_proxy) no_proxy = env_value(variables[kNoLower]);
  // The exception list is asked before the scheme, so it also overrides ALL_PROXY.
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return std::nullopt;
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = std::move(https_proxy);
  } else if (scheme == "http") {
    proxy = std::move(http_proxy);
  }
  // ALL_PROXY serves schemes other than http and https, and those two when their own variable is
  // unset.
  if (!proxy) proxy = std::move(all_proxy);
  if (proxy && proxy->find("://") == std::string::npos) proxy = "http://" + *proxy;
  return proxy;
}

std::string redact_url(std::string_view url) {
  auto parsed = url_read::uri(url);
  if (parsed) {
    std::string out(parsed->scheme());
    out += "://";
    out += parsed->encoded_host_address();
    if (parsed->has_port()) {
      out += ':';
      out += parsed->port();
    }
    return out;
  }
  if (url.size() <= 20) return std::string(url);
  std::size_t cut = 20;
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  return std::string(url.substr(0, cut)) + "...";
}

}  // namespace larkspan::http_client
