// The answer of a search model: its event stream turned into the answer text and the
// referenced results (ref ids of the search's turn, header blocks first, then citations and
// stray URL lines). Used by the search bridge after the whole stream has arrived. Pure: the
// caller stores the new references; nothing here logs the answer or keeps state.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::tool_servers::alpha_search_bridge {

/// At most this many results come out of the citation and URL-line passes.
inline constexpr std::size_t kMaxResults = 200;

/// The payloads of a server-sent event body that parse as JSON, in order ("data:" lines;
/// empty payloads and "[DONE]" skipped; invalid JSON dropped).
std::vector<boost::json::value> parse_sse_events(std::string_view body);

struct SearchAnswer {
  std::string text;
  /// Result objects ("type" "text_result", "ref_id", then "title"/"url" by their origin).
  boost::json::array results;
  /// (ref id, URL) of every result with a URL, in the order made.
  std::vector<std::pair<std::string, std::string>> new_refs;
};

/// Reads the answer of turn `turn`; a forwarding-failure ProxyError when the stream reports
/// an error, ran no web_search call, or has no usable text.
proxy::ProxyResult<SearchAnswer> read_search_answer(const std::vector<boost::json::value>& events,
                                                    std::uint64_t turn);

}  // namespace larkspan::tool_servers::alpha_search_bridge
