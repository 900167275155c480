/*
 * Edits a header set in place for relaying, or renders it as one log line without changing it.
 * Removal first gathers the names that Connection lists and then deletes them together with the
 * fixed hop-by-hop names. The log text groups values under lower-cased names and shows them only
 * where value_logged agrees.
 */
#include "proxy/relay/relay_headers.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/support/text.hpp"

namespace larkspan::proxy::relay {

namespace {

constexpr std::string_view kHopByHop[] = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te",         "trailer",    "trailers",           "transfer-encoding",   "upgrade"};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// The unsigned cast lets bytes from 0x80 up pass; control characters other than tab make
// strip_hop_by_hop skip that whole Connection value.
bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// Compares exactly, so the name must already be lower case, as header_names_text ensures. Other
// names are logged without their values.
bool value_logged(const std::string& lower) {
  static constexpr std::string_view kNames[] = {"content-type", "content-length", "content-encoding",
                                                "x-request-id", "request-id",     "x-correlation-id",
                                                "cf-ray",       "retry-after"};
  for (auto n : kNames)
    if (lower == n) return true;
  return lower.starts_with("x-ratelimit-") || lower.starts_with("ratelimit-");
}

}  // namespace

void strip_hop_by_hop(core::Headers& headers) {
  // Names are copied out before any removal because connection is itself in kHopByHop. "close,
  // X-Trace" yields close and X-Trace, and both are then removed.
  std::vector<std::string> listed;
  for (auto value : headers.get_all("connection")) {
    if (!visible(value)) continue;
    std::size_t pos = 0;
    // The bound includes size() so that a trailing comma ends in an empty piece, which
    // valid_header_name rejects.
    while (pos <= value.size()) {
      auto comma = value.find(',', pos);
      auto piece = text::trim(
          value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (valid_header_name(piece)) listed.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  for (auto name : kHopByHop) headers.remove(name);
  for (const auto& name : listed) headers.remove(name);
}

void drop_encoding_headers(core::Headers& headers) {
  headers.remove("content-encoding");
  headers.remove("content-length");
  headers.remove("transfer-encoding");
}

std::string header_names_text(const core::Headers& headers) {
  std::map<std::string, std::vector<std::string_view>> by_name;
  std::vector<std::string> order;
  for (const auto& [name, value] : headers.entries()) {
    auto lower = text::ascii_lower(name);
    auto [it, inserted] = by_name.try_emplace(lower);
    it->second.push_back(value);
  }
  std::vector<std::string> entries;
  for (const auto& [name, values] : by_name) {
    if (!value_logged(name)) {
      entries.push_back(name);
      continue;
    }
    std::string e = name + "=";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) e += "|";
      e += values[i];
    }
    entries.push_back(std::move(e));
  }
  // Map order is not entry order: "content-type-x" sorts before "content-type=text/plain" because
  // '-' precedes '='.
  std::sort(entries.begin(), entries.end());
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i];
  }
  return out + "]";
}

}  // namespace larkspan::proxy::relay
