/*
 * Cuts an address into views and reassembles it with a path and query in a new string. The views
 * point into the caller's text, which must outlive them.
 */
#include "base/support/url_join.hpp"

namespace larkspan::url_join {

AddressParts split(std::string_view address) {
  // The fragment goes first, as it may hold a "?": "h/a#b?c" has no query.
  address = address.substr(0, address.find('#'));
  const auto question = address.find('?');
  if (question == std::string_view::npos) return {address, {}};
  return {address.substr(0, question), address.substr(question + 1)};
}

std::string with_path(const AddressParts& address, std::string_view path, std::string_view extra_query) {
  std::string out;
  out.reserve(address.before_query.size() + path.size() + address.query.size() + extra_query.size() + 2);
  out += address.before_query;
  out += path;
  append_query(out, address.query, extra_query);
  return out;
}

std::string join(std::string_view address, std::string_view path) {
  AddressParts parts = split(address);
  while (!parts.before_query.empty() && parts.before_query.back() == '/') parts.before_query.remove_suffix(1);
  // No slash is added, so `path` brings its own.
  return with_path(parts, path);
}

void append_query(std::string& out, std::string_view address_query, std::string_view extra_query) {
  if (address_query.empty() && extra_query.empty()) return;
  out += '?';
  out += address_query;
  if (!address_query.empty() && !extra_query.empty()) out += '&';
  out += extra_query;
}

std::string with_query(std::string_view address, std::string_view extra_query) {
  return with_path(split(address), {}, extra_query);
}

}  // namespace larkspan::url_join
