#include "base/support/json_read.hpp"

#include <fmt/format.h>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <utility>

namespace larkspan::json_read {

boost::json::parse_options options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

boost::json::value parse(std::string_view text, boost::system::error_code& ec,
                         boost::json::storage_ptr storage) {
  return boost::json::parse(text, ec, std::move(storage), options());
}

boost::json::value parse(std::string_view text, std::error_code& ec, boost::json::storage_ptr storage) {
  return boost::json::parse(text, ec, std::move(storage), options());
}

boost::json::value parse(std::string_view text, boost::json::storage_ptr storage) {
  return boost::json::parse(text, std::move(storage), options());
}

bool too_deep(const boost::system::error_code& ec) { return ec == boost::json::error::too_deep; }

std::string error_text(const boost::system::error_code& ec) {
  if (too_deep(ec)) return fmt::format("JSON nests deeper than {} levels", kMaxDepth);
  return ec.message();
}

}  // namespace larkspan::json_read
