// The proxy's small JSON utilities: the canonical text of a JSON value (sorted
// keys, no white space, fixed number forms) with its short hash, the
// function-call arguments rule, a static shape checker, and the usage
// descriptors that tell the relay how to read usage per reply dialect.
// Pure functions; no locks, no state.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::json_canonical {

/// The canonical text of a value.
std::string write_canonical(const boost::json::value& value);
/// The first 8 bytes of the SHA-256 of the bytes, as 16 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
/// sha256_hex of the canonical text; "absent" without a value.
std::string canonical_hash(const boost::json::value* value);
/// The canonical text of the JSON the text holds; the text unchanged when it
/// does not parse, is empty or white space only.
std::string canonical_json_text(std::string_view text);
/// "{}" for empty or white-space text, else canonical_json_text.
std::string canonical_or_empty_object(std::string_view text);
/// The arguments member of a call as one text ("{}" when absent).
std::string arguments_text(const boost::json::value* arguments);
/// Compact JSON cut to 40 characters plus "…".
std::string value_preview(const boost::json::value& value);

/// One node of a static shape description.
struct ShapeNode;
struct ObjectShape {
  std::vector<std::string> required;
  std::vector<std::pair<std::string, const ShapeNode*>> properties;
};
struct ShapeNode {
  enum class Kind { String, NonEmptyString, Boolean, Integer, Int32, OneOf, Array, Object, Nullable };
  Kind kind = Kind::String;
  std::vector<std::string> allowed;     // OneOf
  const ShapeNode* inner = nullptr;     // Array item, Nullable inner
  const ObjectShape* object = nullptr;  // Object
};
struct ShapeError {
  std::string path;
  std::string message;
};
void check_shape(std::vector<ShapeError>& errors, const std::string& path, const boost::json::value& value,
                 const ShapeNode& node);
void check_object_shape(std::vector<ShapeError>& errors, const std::string& path,
                        const boost::json::object& object, const ObjectShape& shape);

/// Model resolvers of streamed replies.
std::string responses_stream_model(usage::Events events, std::string_view fallback);
std::string chat_stream_model(usage::Events events, std::string_view fallback);

/// Event filters: plain substring tests on the raw data text.
bool is_responses_usage_event(std::string_view data);
bool is_chat_usage_event(std::string_view data);

/// The event format of a streamed reply (which names its failure event).
enum class EventFormat : std::uint8_t { Responses, ChatCompletions };

/// How the relay reads usage for one reply dialect.
struct UsageDescriptor {
  std::optional<usage::UsageTokens> (*parse_stream)(usage::Events);
  std::optional<usage::UsageTokens> (*parse_body)(const boost::json::value&);
  /// The reply's model: the model of `parse_stream`'s usage when it names one, else what the
  /// events or the fallback say (a caller holding the usage may take its model without it).
  std::string (*resolve_model)(usage::Events, std::string_view);
  std::string_view app;
  bool (*is_usage_event)(std::string_view);
  std::optional<std::string> (*stream_end_reason)(usage::Events);  // null: none
  EventFormat events = EventFormat::Responses;
  /// The debug line of a stream that ended well without usage (or with all counts zero),
  /// written instead of the relay's own lines; empty: the relay's.
  std::string_view no_usage_line = {};
};

/// The Responses descriptor (Responses replies, compaction, search).
const UsageDescriptor& responses_descriptor();
/// The Chat Completions descriptor (/chat/completions).
const UsageDescriptor& chat_descriptor();

}  // namespace larkspan::proxy::json_canonical
