/*
 * Turns sync errors into compact JSON text and converts server stamps between JSON and their
 * variant.
 */
#include "skills/sync_records.hpp"

namespace larkspan::skills {

std::string error_text(std::string_view code, std::optional<std::string> detail) {
  return record::to_compact(SyncError{std::string(code), std::move(detail)});
}

}  // namespace larkspan::skills

namespace larkspan::record {

// Keeps the form that arrived: the text "5" stays text and the number 5 stays a number, so writing
// it back gives the same kind. Other kinds, null included, are a type error.
bool Codec<skills::ServerStamp>::read(const Node& in, skills::ServerStamp& out, Reader& r) {
  switch (in.kind) {
    case Node::Kind::String:
      out.value = in.string;
      return true;
    case Node::Kind::Int:
      out.value = in.int_value;
      return true;
    case Node::Kind::Uint:
      out.value = in.uint_value;
      return true;
    default:
      return r.invalid_type(in, "a string or an integer");
  }
}

boost::json::value Codec<skills::ServerStamp>::write(const skills::ServerStamp& v) {
  return std::visit([](const auto& stamp) -> boost::json::value { return boost::json::value(stamp); },
                    v.value);
}

}  // namespace larkspan::record
