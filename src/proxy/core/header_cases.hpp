// The client's spelling of its header names, captured by the server from the first
// request head of a connection (the HTTP parser's header set compares names without
// case). The upstream attempt gives outgoing names back this spelling.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace larkspan::proxy::core {

/// (lower-case name, name as the client wrote it), in order; the casing of the first
/// request head of a connection, attached to every request on it.
struct OriginalHeaderCases {
  std::vector<std::pair<std::string, std::string>> pairs;
};

}  // namespace larkspan::proxy::core
