// A JSON arena for a value read once and kept for a while (a request's parsed body):
// its nodes come from a few large blocks, freed together when the last value using
// the arena is gone, instead of one allocation and one free per node. Called by the
// request intake; values copied from such a value share its arena (Boost.JSON copies
// take the source's memory), so a copy meant to outlive the request is made with
// another storage. Safe to allocate from on several threads at once.
#pragma once

#include <cstddef>

#include <boost/json/storage_ptr.hpp>

namespace larkspan::json_arena {

/// A shared arena whose first block holds a value parsed from about `text_bytes` of JSON.
boost::json::storage_ptr for_parsed_text(std::size_t text_bytes);

}  // namespace larkspan::json_arena
