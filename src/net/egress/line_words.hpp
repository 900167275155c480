// Small pieces the egress shim's files share: the completion token that hands
// back the error code beside the result, and reading the first line of an HTTP
// head into its words. Internal to this folder.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::net::egress {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The first line of an HTTP head, without its line end.
std::string first_line(std::string_view head);

// The words of a request or status line, separated by spaces or tabs.
std::vector<std::string_view> split_whitespace(std::string_view line);

}  // namespace larkspan::net::egress
