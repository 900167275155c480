// Builds a request body's Boost.JSON tree from its bytes with simdjson: the tree the Boost.JSON
// parser makes of the same text (the same kinds, members in their order, a repeated key's last
// value), at a fraction of its cost. Called by ClientBody for the client's bytes; it never
// judges what is JSON: on any doubt it answers none and the Boost.JSON parser decides.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>

namespace larkspan::proxy {

/// The tree of `text` in `storage`, when it is an object or an array that simdjson reads whole
/// (its buffer holds `capacity` bytes; with less than simdjson's padding after the text, none).
/// None as well for a text nested deeper than the facts reader follows, and for any text this
/// reader does not take: the Boost.JSON parser reads those.
std::optional<boost::json::value> read_body_tree(const char* text, std::size_t size, std::size_t capacity,
                                                 boost::json::storage_ptr storage);

}  // namespace larkspan::proxy
