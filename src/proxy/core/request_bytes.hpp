// The bytes of a client's JSON request body as they came (content coding
// undone), kept beside their parse from the request intake to the upstream
// attempts, shared read-only: an attempt whose shaping changed nothing sends
// them instead of writing the body again. Never logged.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "proxy/core/request_facts.hpp"

namespace larkspan::proxy {

struct RequestBytes {
  std::string text;
  /// The text repeats a key within one object: its parse kept the last value alone, so the
  /// text says more than the parse and never stands for it.
  bool repeated_keys = false;
  /// The facts read from the text (none: the text was parsed into a tree instead).
  std::optional<RequestFacts> facts;
};
using RequestBytesPtr = std::shared_ptr<const RequestBytes>;

/// True when the parse of a text dropped a repeated key of some object. Only for a value as
/// the parser made it (before any edit): the parser sizes each object for the members it
/// read and keeps the last of a repeated key, so an object holding fewer members than it
/// has room for had a key twice.
bool parse_dropped_repeated_keys(const boost::json::value& parsed);

/// The bytes with the answer of `parse_dropped_repeated_keys` for their parse.
RequestBytesPtr keep_request_bytes(std::string text, const boost::json::value& parsed);

}  // namespace larkspan::proxy
