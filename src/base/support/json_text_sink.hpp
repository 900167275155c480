// Where compact JSON text goes as it is written: a count of its bytes, or the buffer itself.
// A writer that gives its text to either in turn measures it first and then writes it into one
// buffer reserved to its exact size.
#pragma once

#include <boost/json/value.hpp>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/support/json_text.hpp"

namespace larkspan::json_text {

/// Counts the bytes of the text it is given; writes none.
class SizeCount {
 public:
  void put(char) { ++size_; }
  void put(std::string_view piece) { size_ += piece.size(); }
  void fill(std::size_t count, char) { size_ += count; }
  /// A string literal (quotes and escapes) of `text`.
  void string(std::string_view text) { size_ += string_literal_size(text); }
  /// The compact text of a generic value.
  void value(const boost::json::value& v);
  void value(const boost::json::object& o);
  void value(const boost::json::array& a);

  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

/// Appends the text it is given to a buffer.
class TextAppend {
 public:
  explicit TextAppend(std::string& out) : out_(out) {}
  void put(char c) { out_ += c; }
  void put(std::string_view piece) { out_ += piece; }
  void fill(std::size_t count, char c) { out_.append(count, c); }
  /// A string literal (quotes and escapes) of `text`.
  void string(std::string_view text) { append_string(out_, text); }
  /// The compact text of a generic value.
  void value(const boost::json::value& v);
  void value(const boost::json::object& o);
  void value(const boost::json::array& a);

 private:
  std::string& out_;
};

/// The text of a double as `append_double` writes it; `buffer` holds the characters.
std::string_view double_text(double value, char (&buffer)[64]);

/// Gives an integer's decimal text to `out`.
template <typename Sink, std::integral T>
void put_integer(Sink& out, T value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.put(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

/// Gives a double's text (shortest form that reads back the same; "null" when not finite) to `out`.
template <typename Sink>
void put_double(Sink& out, double value) {
  char buffer[64];
  out.put(double_text(value, buffer));
}

}  // namespace larkspan::json_text
