/*
 * Builds the error texts of the record reader and turns a failed read into a message with a
 * position. Each helper ends in Reader::fail, which stores the message, the path to the value and
 * which part of it to point at, and returns false so that the failure can be passed straight up.
 * After a failed read of JSON text, locate_error finds that path in the text again and converts
 * the chosen byte into a line and column.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/support/record_schema.hpp"
#include "base/support/text.hpp"

namespace larkspan::record {
namespace {

// A floating point number as the error texts show it: every digit, no exponent,
// and always a decimal point.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation of any finite double fits: the largest has 309 digits before the point, and the
  // smallest need somewhat over 320 characters. The shortest form of 1.0 is "1", hence the ".0"
  // added below.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string describe_found(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int:
      return fmt::format("integer `{}`", node.int_value);
    case Node::Kind::Uint:
      return fmt::format("integer `{}`", node.uint_value);
    case Node::Kind::Double:
      return fmt::format("floating point `{}`", float_text(node.double_value));
    case Node::Kind::String:
      return "string " + text::debug_quoted(node.string);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "null";
}

// Three names give "one of `a`, `b`, `c`". The callers in this file word an empty list themselves.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// Takes the path as it stands at this moment, so it must be called while the step to the faulty
// child is still active. A second call replaces what the first recorded.
bool Reader::fail(std::string message, Where where) {
  message_ = std::move(message);
  error_path_ = path_;
  where_ = where;
  return false;
}

bool Reader::invalid_type(const Node& found, std::string_view expectation) {
  const bool container = found.kind == Node::Kind::Array || found.kind == Node::Kind::Object;
  // In `{"a": 12}` a wrong type is reported at offset 8, just past the 12; if the value were a
  // list, it would be offset 6, at its bracket.
  return fail(fmt::format("invalid type: {}, expected {}", describe_found(found), expectation),
              container ? Where::Begin : Where::End);
}

bool Reader::invalid_value(const Node& found, std::string_view expectation) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_found(found), expectation), Where::End);
}

namespace detail {

bool unknown_variant(Reader& r, std::string_view value, std::span<const std::string_view> names,
                     Where where) {
  if (names.empty()) return r.fail(fmt::format("unknown variant `{}`, there are no variants", value), where);
  return r.fail(fmt::format("unknown variant `{}`, expected {}", value, one_of(names)), where);
}

bool enum_wrong_kind(Reader& r, const Node& in) {
  if (r.from_text()) return r.fail("expected value", Where::AtValue);
  return r.invalid_type(in, "string or map");
}

// An absent key has no place of its own, so the error points to the end of the object being read.
bool missing_field(Reader& r, std::string_view key) {
  return r.fail(fmt::format("missing field `{}`", key), Where::End);
}

// `key` is the field's main spelling, even when the text repeated it through its alias. The
// position follows the repeated key, not the first one.
bool duplicate_field(Reader& r, std::string_view key) {
  return r.fail(fmt::format("duplicate field `{}`", key), Where::KeyEnd);
}

bool unknown_field(Reader& r, std::string_view key, std::span<const std::string_view> names) {
  if (names.empty())
    return r.fail(fmt::format("unknown field `{}`, there are no fields", key), Where::KeyEnd);
  return r.fail(fmt::format("unknown field `{}`, expected {}", key, one_of(names)), Where::KeyEnd);
}

// `index` is the first element not found, which equals the number present: a list of 2 for a
// record of 3 fields gives "invalid length 2".
bool too_short(Reader& r, std::size_t index, std::string_view name, std::size_t count) {
  return r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", index, name, count,
                            count == 1 ? "" : "s"),
                Where::End);
}

bool too_long(Reader& r, std::size_t count, std::size_t length) {
  if (r.from_text()) {
    // In text the reader stops at the first element the record has no field for.
    Reader::Step step(r, false, count);
    // With 3 fields and 5 elements this points at the element with index 3. The step has to be
    // alive during the call, since fail copies the path.
    return r.fail("trailing characters", Where::AtValue);
  }
  return r.fail(fmt::format("invalid length {}, expected fewer elements in array", length));
}

ReadError locate_error(std::string_view text, const Reader& reader) {
  const Span span = locate(text, reader.error_path());
  std::size_t offset = span.end;
  switch (reader.where()) {
    case Where::Begin:
      offset = span.begin;
      break;
    case Where::End:
      offset = span.end;
      break;
    case Where::AtValue:
      // One byte into the value, held within the text.
      offset = std::min(text.size(), span.begin + 1);
      break;
    case Where::KeyEnd:
      // key_end is set only when the path's last step is a member, so KeyEnd suits only errors
      // raised inside a member step.
      offset = span.key_end;
      break;
  }
  return error_at(text, offset, reader.message());
}

}  // namespace detail
}  // namespace larkspan::record
