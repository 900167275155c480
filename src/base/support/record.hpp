// Records: the one JSON reader and writer every persisted file, command payload,
// event and service body goes through. Owns the shared rules (exact keys,
// absent and repeated keys, unknown keys, the array form, nesting limit 127 and
// the reader's error texts); every module that reads or writes JSON records calls
// it. It never throws and never writes JSON text except through json_text.
//
// A record is a plain struct with its field list next to it:
//
//   struct Binding {
//     std::string id;                        // required
//     std::uint32_t weight = 1;              // absent key keeps 1
//     std::optional<std::string> note;       // absent or null: no value; left out when written
//     std::vector<std::string> tags;
//     static constexpr auto schema() {
//       using namespace larkspan::record;
//       return define("Binding", field("id", &Binding::id), field("weight", &Binding::weight).defaulted(),
//                     field("note", &Binding::note), field("tags", &Binding::tags).defaulted());
//     }
//   };
//
//   auto b = record::from_text<Binding>(R"({"id":"a"})");   // ReadResult<Binding>
//   if (!b) return fail(error::json_at(path, b.error().text()));
//   std::string text = record::to_pretty(*b);
//
// Presence: a plain member is required; a std::optional member is optional (absent
// or null: no value); `.defaulted()` makes an absent key keep the member's
// initialiser. Record-wide rules: `.defaulted()` (every key defaulted),
// `.deny_unknown()`; `rest(&T::map)` among the fields collects undefined keys.
// Field rules: `.defaulted()`, `.write_null()` (optional written as null instead of
// left out), `.null_as_default()` (null read as the member's default, e.g. an empty list),
// `.omit_empty()`, `.omit_when(fn)`, `.alias("other")`, `.expecting("usize")`.
// Enumerations join with `record_spellings` (record_codec.hpp); other member types
// by specialising `record::Codec<T>`. Text with repeated keys: `parse_value` keeps
// the later value; `from_text` refuses a repeated key of a record's own fields.
#pragma once

#include "base/support/json_text.hpp"
#include "base/support/record_codec.hpp"
#include "base/support/record_node.hpp"
#include "base/support/record_schema.hpp"

namespace larkspan::record {

namespace detail {
ReadError locate_error(std::string_view text, const Reader& reader);
}  // namespace detail

/// Reads a value of type T from the tree `parse_tree(text)` gave; errors carry
/// their position in `text`.
template <Readable T>
ReadResult<T> from_tree(const Node& tree, std::string_view text) {
  Reader reader(true);
  T out{};
  if (!Codec<T>::read(tree, out, reader)) return std::unexpected(detail::locate_error(text, reader));
  return out;
}

/// Reads a value of type T from a whole JSON text; errors carry their position.
template <Readable T>
ReadResult<T> from_text(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return from_tree<T>(*tree, text);
}

/// Reads a value of type T from a parsed node; errors carry no position.
template <Readable T>
ReadResult<T> from_node(const Node& node) {
  Reader reader(false);
  T out{};
  if (!Codec<T>::read(node, out, reader)) return std::unexpected(ReadError{reader.message()});
  return out;
}

/// Reads a value of type T from a generic value (command arguments, stored
/// columns); errors carry no position.
template <Readable T>
ReadResult<T> from_value(const boost::json::value& value) {
  return from_node<T>(Node::from_value(value));
}

/// The generic value of a record (members in declaration order).
template <Readable T>
boost::json::value to_value(const T& value) {
  return Codec<T>::write(value);
}

/// Compact JSON text: no white space at all. A value whose codec writes its text itself is
/// measured first and written into one allocation of its exact size, straight from its members
/// (no copy of its strings in between); any other goes through its generic value.
template <Readable T>
std::string to_compact(const T& value) {
  if constexpr (WritesText<T>) {
    json_text::SizeCount size;
    Codec<T>::write_text(size, value);
    std::string text;
    text.reserve(size.size());
    json_text::TextAppend out(text);
    Codec<T>::write_text(out, value);
    return text;
  } else {
    return json_text::compact(Codec<T>::write(value));
  }
}

/// Indented JSON text: two spaces per level, no line break at the end.
template <Readable T>
std::string to_pretty(const T& value) {
  return json_text::pretty(Codec<T>::write(value));
}

}  // namespace larkspan::record
