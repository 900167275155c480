// Arenas for the JSON of one request: its nodes come from a few large blocks,
// freed at once when the last value using the arena goes away. The proxy's
// request path parses and shapes bodies in them; a value kept beyond its request
// must be copied out with the default storage, never kept in an arena (Boost.JSON
// copies take the source's storage). Safe to allocate from on several threads.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>

namespace larkspan::json_arena {

/// A shared arena whose first block holds `first_block` bytes (at least 1 KiB); a value
/// that outgrows it takes smaller blocks, so an arena stays near the size of what it holds.
boost::json::storage_ptr make(std::size_t first_block);

/// Puts `from` into `slot` as it is, storage included. An assignment would copy
/// `from` into the slot's own storage when the two differ (and keep that storage).
void replace(boost::json::value& slot, boost::json::value&& from) noexcept;

}  // namespace larkspan::json_arena
