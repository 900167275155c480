#include "base/support/json_arena.hpp"

#include <algorithm>
#include <memory>

#include <boost/json/monotonic_resource.hpp>

namespace larkspan::json_arena {

boost::json::storage_ptr make(std::size_t first_block) {
  return boost::json::make_shared_resource<boost::json::monotonic_resource>(std::max<std::size_t>(first_block, 1024));
}

void replace(boost::json::value& slot, boost::json::value&& from) noexcept {
  std::destroy_at(&slot);
  std::construct_at(&slot, std::move(from));
}

}  // namespace larkspan::json_arena
