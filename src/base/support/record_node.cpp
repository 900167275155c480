/*
 * Turns JSON text into a Node tree and converts such trees to and from Boost's generic value.
 * parse_tree feeds the text to Boost's parser, whose events drive a builder that keeps unfinished
 * containers on a stack and leaves the finished outermost value in root. A refused text goes to
 * detail::syntax_error, which supplies the message and position. parse_value goes through the same
 * tree, so both entry points accept the same texts. The remaining functions walk a finished tree
 * or value recursively.
 */
#include "base/support/record_node.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace larkspan::record {

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

ReadError error_at(std::string_view text, std::size_t offset, std::string message) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line;
  }
  return ReadError{std::move(message), line, offset - line_start};
}

namespace {

/// Builds the tree from Boost's parse events; a repeated key is kept as a member of its own.
class TreeBuilder {
 public:
  // Boost's parser requires these four limits from its handler; the largest size_t means the
  // builder sets no bound of its own.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Node root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    open_.emplace_back().kind = Node::Kind::Array;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) {
    open_.emplace_back().kind = Node::Kind::Object;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

  // Boost may deliver one string in several pieces, the last through on_string, so the pieces
  // gather in text_ until then.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    Node n;
    n.kind = Node::Kind::String;
    n.string = std::move(text_);
    // A moved-from string has an unspecified value, so it is cleared before the next key or string
    // appends to it.
    text_.clear();
    return add(std::move(n));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    // The key waits here until its value is complete. In {"a":{"b":1}} both "a" and "b" are
    // waiting when 1 arrives; "b" is taken first, and "a" when the inner object closes.
    keys_.push_back(std::move(text_));
    text_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    Node n;
    // An int64 cannot carry the sign of zero, so it is taken from the gathered text.
    if (i == 0 && !number_.empty() && number_.front() == '-') {
      // "-0" reads as the floating point value negative zero.
      n.kind = Node::Kind::Double;
      n.double_value = -0.0;
    } else {
      n.kind = Node::Kind::Int;
      n.int_value = i;
    }
    number_.clear();
    return add(std::move(n));
  }
  // Boost reports integers that fit an int64 through on_int64, so this receives larger ones, such
  // as 9223372036854775808. Pieces gathered by on_number_part still have to be dropped here, or
  // they would prefix the next number.
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    number_.clear();
    Node n;
    n.kind = Node::Kind::Uint;
    n.uint_value = u;
    return add(std::move(n));
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code& ec) {
    number_.append(s.data(), s.size());
    // Boost's own conversion may be off by a unit in the last place: convert again exactly.
    double exact = d;
    const char* first = number_.data();
    const char* last = first + number_.size();
    // On an out-of-range result from_chars leaves `exact` unchanged, so the branch below must
    // choose the value: "-1e-400" becomes -0.0, while "1e400" fails the parse.
    auto r = std::from_chars(first, last, exact);
    if (r.ec == std::errc::result_out_of_range) {
      // Tiny magnitudes round to zero; huge ones are out of range.
      if (detail::number_overflows(number_)) {
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      exact = number_.front() == '-' ? -0.0 : 0.0;
    }
    number_.clear();
    // Keeps infinities and NaN out of every tree built from text.
    if (!std::isfinite(exact)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    Node n;
    n.kind = Node::Kind::Double;
    n.double_value = exact;
    return add(std::move(n));
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = b;
    return add(std::move(n));
  }
  bool on_null(boost::system::error_code&) { return add(Node{}); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // The container is moved out before the pop destroys its slot. After the pop its parent is on
  // top of the stack, which is where add attaches it.
  bool close() {
    Node n = std::move(open_.back());
    open_.pop_back();
    return add(std::move(n));
  }
  bool add(Node&& n) {
    // With no container open, this value is the whole document.
    if (open_.empty()) {
      root = std::move(n);
      return true;
    }
    Node& top = open_.back();
    if (top.kind == Node::Kind::Array) {
      top.items.push_back(std::move(n));
    } else {
      // An open container that is not an array is an object, and its pending key is the last in
      // keys_, because nested objects have already used up theirs.
      top.members.push_back(Member{std::move(keys_.back()), std::move(n)});
      keys_.pop_back();
    }
    return true;
  }

  // Containers begun but not yet ended, outermost first. Finished children already sit inside
  // their parent here.
  std::vector<Node> open_;
  std::vector<std::string> keys_;
  // Shared by keys and string values, which never overlap in the parse; it must be empty whenever
  // one of them starts.
  std::string text_;
  std::string number_;
};

bool only_white_space(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

ReadResult<Node> parse_tree(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 127;
  boost::json::basic_parser<TreeBuilder> parser(options);
  boost::system::error_code ec;
  // The false says that no more input follows, so a cut-off text is an error. write_some stops
  // after the first value, which is why the rest is checked separately: "1 2" parses 1 and then
  // fails on the 2.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || !only_white_space(text.substr(used))) {
    return std::unexpected(detail::syntax_error(text, ec ? ec.message() : "trailing characters"));
  }
  // Moving the tree out is fine because the parser is local and ends here.
  return std::move(parser.handler().root);
}

ReadResult<boost::json::value> parse_value(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return tree->to_value();
}

// A member's key is checked before its value is searched, so {"a":{"b":1,"b":2},"a":3} gives "b".
// The pointer refers into `node` and lasts only while that tree is alive and unchanged.
const std::string* first_repeated_key(const Node& node) {
  if (node.kind == Node::Kind::Array) {
    for (const auto& item : node.items) {
      if (const auto* key = first_repeated_key(item)) return key;
    }
  } else if (node.kind == Node::Kind::Object) {
    // Each object gets its own set, so a key may recur in a nested object. The views point at the
    // members' keys, which stay put during the walk.
    std::unordered_set<std::string_view> seen;
    for (const auto& member : node.members) {
      if (!seen.insert(member.key).second) return &member.key;
      if (const auto* key = first_repeated_key(member.value)) return key;
    }
  }
  return nullptr;
}

boost::json::value Node::to_value() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return boolean;
    case Kind::Int:
      return int_value;
    case Kind::Uint:
      return uint_value;
    case Kind::Double:
      return double_value;
    case Kind::String:
      return boost::json::string(string);
    case Kind::Array: {
      boost::json::array a;
      a.reserve(items.size());
      for (const auto& item : items) a.push_back(item.to_value());
      return a;
    }
    case Kind::Object: {
      boost::json::object o;
      o.reserve(members.size());
      // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}, so the result can hold fewer members than were
      // reserved.
      for (const auto& m : members) o.insert_or_assign(m.key, m.value.to_value());
      return o;
    }
  }
  return nullptr;
}

// A Boost object holds each key once, so a tree made here has no repeated keys. Number kinds carry
// over as they are: a small value stored as uint64 stays Uint.
Node Node::from_value(const boost::json::value& value) {
  Node n;
  switch (value.kind()) {
    case boost::json::kind::null:
      break;
    case boost::json::kind::bool_:
      n.kind = Kind::Bool;
      n.boolean = value.get_bool();
      break;
    case boost::json::kind::int64:
      n.kind = Kind::Int;
      n.int_value = value.get_int64();
      break;
    case boost::json::kind::uint64:
      n.kind = Kind::Uint;
      n.uint_value = value.get_uint64();
      break;
    case boost::json::kind::double_:
      n.kind = Kind::Double;
      n.double_value = value.get_double();
      break;
    case boost::json::kind::string:
      n.kind = Kind::String;
      n.string.assign(value.get_string().data(), value.get_string().size());
      break;
    case boost::json::kind::array:
      n.kind = Kind::Array;
      n.items.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) n.items.push_back(from_value(item));
      break;
    case boost::json::kind::object:
      n.kind = Kind::Object;
      n.members.reserve(value.get_object().size());
      for (const auto& m : value.get_object()) {
        n.members.push_back(Member{std::string(m.key()), from_value(m.value())});
      }
      break;
  }
  return n;
}

}  // namespace larkspan::record
