/*
 * Walks a parsed body for signs of a repeated key and stores the answer with the body's text in
 * one shared, read-only object.
 */
#include "proxy/core/request_bytes.hpp"

#include <vector>

namespace larkspan::proxy {

bool parse_dropped_repeated_keys(const boost::json::value& parsed) {
  // An explicit stack: a body may nest as deep as the parser allows.
  std::vector<const boost::json::value*> pending{&parsed};
  while (!pending.empty()) {
    const auto* v = pending.back();
    pending.pop_back();
    if (const auto* o = v->if_object()) {
      // For {"a":1,"a":2} the parser made room for two members and kept one, so 2 > 1 ends the
      // walk.
      if (o->capacity() > o->size()) return true;
      for (const auto& member : *o) {
        // Scalars hold no keys, so they are not queued.
        if (member.value().is_structured()) pending.push_back(&member.value());
      }
    } else if (const auto* a = v->if_array()) {
      for (const auto& item : *a) {
        if (item.is_structured()) pending.push_back(&item);
      }
    }
  }
  return false;
}

RequestBytesPtr keep_request_bytes(std::string text, const boost::json::value& parsed) {
  const bool repeated = parse_dropped_repeated_keys(parsed);
  return std::make_shared<const RequestBytes>(RequestBytes{std::move(text), repeated, std::nullopt});
}

}  // namespace larkspan::proxy
