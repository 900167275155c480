// The parsed form records are read from: a JSON tree that keeps every member of
// an object, repeated keys included, and tells integers from floating point
// numbers. Text is parsed strictly (one value, nesting limit 127, exact error
// texts with a position); generic values convert into it without positions.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::record {

/// A reader error: the text, and where in the JSON text it was found (line 0 when
/// the value did not come from text).
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  /// "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

/// Position (line from 1, column counted in bytes from the line's start) of the
/// byte offset `offset` of `text`: the column is the number of bytes before it on its line.
ReadError error_at(std::string_view text, std::size_t offset, std::string message);

struct Member;

/// One JSON value of a parsed text or a converted generic value.
class Node {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0.0;
  std::string string;           // Kind::String
  std::vector<Node> items;      // Kind::Array
  std::vector<Member> members;  // Kind::Object, every member in text order, repeats kept

  bool is_null() const { return kind == Kind::Null; }

  /// The generic value: a repeated key's later value replaces the earlier one at
  /// the earlier one's place.
  boost::json::value to_value() const;
  static Node from_value(const boost::json::value& value);
};

struct Member {
  std::string key;
  Node value;
};

/// Parses a whole text (one value, white space around it allowed) keeping repeated keys.
ReadResult<Node> parse_tree(std::string_view text);

/// Parses a whole text into a generic value: a repeated key's later value replaces
/// the earlier one at the earlier one's place.
ReadResult<boost::json::value> parse_value(std::string_view text);

/// The first key given twice within one object, at any depth (objects in text order);
/// null when every object's keys differ.
const std::string* first_repeated_key(const Node& node);

namespace detail {

/// The first syntax error of a text that the parser refused, with its position;
/// `fallback` when the scanner finds none.
ReadError syntax_error(std::string_view text, std::string fallback);

/// Whether a JSON number's text lies beyond the range of a double.
bool number_overflows(std::string_view literal);

/// A step from a value to one of its children: the n-th member (repeats counted)
/// of an object or the n-th element of an array.
struct Step {
  bool member = false;
  std::size_t index = 0;
};

/// Byte offsets of a value reached through `path` in a text the parser accepted.
struct Span {
  std::size_t begin = 0;    // first byte of the value
  std::size_t end = 0;      // one past its last byte
  std::size_t key_end = 0;  // one past the closing quote of its key (member steps only)
};
Span locate(std::string_view text, const std::vector<Step>& path);

}  // namespace detail
}  // namespace larkspan::record
