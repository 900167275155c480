#include "base/support/json_read.hpp"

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

}  // namespace larkspan::json_read
