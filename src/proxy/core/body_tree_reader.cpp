#include "proxy/core/body_tree_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstdint>

#include "base/support/json_read.hpp"
#include "proxy/core/body_parser.hpp"

namespace larkspan::proxy {

namespace od = simdjson::ondemand;
namespace json = boost::json;
using simdjson::error_code;

namespace {

/// As deep as the facts reader follows; deeper texts go to the tree parser, which decides.
constexpr int kMaxDepth = 200;
static_assert(kMaxDepth < static_cast<int>(json_read::kMaxDepth));

/// What the Boost.JSON parser needs after a number's first digit to read it the fast way.
constexpr std::size_t kFastNumberRoom = 16 + 1 + 16;

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class TreeBuilder {
 public:
  TreeBuilder(json::value_stack& stack, const char* end) : stack_(stack), end_(end) {}

  error_code value(od::value v, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (auto e = v.get_object().get(o)) return e;
        return object(o, depth);
      }
      case od::json_type::array: {
        od::array a;
        if (auto e = v.get_array().get(a)) return e;
        return array(a, depth);
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return e;
        stack_.push_string(s);
        return simdjson::SUCCESS;
      }
      case od::json_type::number:
        return number(v.raw_json_token());
      case od::json_type::boolean: {
        bool b = false;
        if (auto e = v.get_bool().get(b)) return e;
        stack_.push_bool(b);
        return simdjson::SUCCESS;
      }
      case od::json_type::null: {
        bool null = false;
        if (auto e = v.is_null().get(null)) return e;
        if (!null) return simdjson::INCORRECT_TYPE;
        stack_.push_null();
        return simdjson::SUCCESS;
      }
    }
    return simdjson::INCORRECT_TYPE;
  }

  error_code object(od::object& o, int depth) {
    std::size_t members = 0;
    for (auto field : o) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      stack_.push_key(key);
      if (auto e = value(field.value(), depth + 1)) return e;
      ++members;
    }
    stack_.push_object(members);
    return simdjson::SUCCESS;
  }

  error_code array(od::array& a, int depth) {
    std::size_t elements = 0;
    for (auto element : a) {
      od::value v;
      if (auto e = std::move(element).get(v)) return e;
      if (auto e = value(v, depth + 1)) return e;
      ++elements;
    }
    stack_.push_array(elements);
    return simdjson::SUCCESS;
  }

 private:
  /// A plain integer of up to 18 digits is an int64 to either parser. Any other number takes
  /// the kind and value the Boost.JSON parser gives its text (unsigned, double, -0, 1e400).
  error_code number(std::string_view token) {
    while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
    std::string_view digits = token;
    if (digits.starts_with('-')) digits.remove_prefix(1);
    const bool plain = !digits.empty() && digits.size() <= 18 && (digits[0] != '0' || token == "0") &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (plain) {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
      if (ec != std::errc() || end != token.data() + token.size()) return simdjson::NUMBER_ERROR;
      stack_.push_int64(n);
      return simdjson::SUCCESS;
    }
    // The parser reads a number one of two ways, which can round a long fraction apart: a fast
    // way when 33 bytes or more follow its first digit in the text, else byte by byte. Its text
    // is read here with as much room after it as the body has.
    const std::size_t room = static_cast<std::size_t>(end_ - digits.data());
    std::string lone;
    lone.reserve(token.size() + 2 + kFastNumberRoom);
    lone.push_back('[');
    lone.append(token);
    lone.push_back(']');
    if (room >= kFastNumberRoom) lone.append(kFastNumberRoom, ' ');
    boost::system::error_code ec;
    const json::value whole = json_read::parse(lone, ec);
    if (ec || !whole.is_array() || whole.get_array().size() != 1) return simdjson::NUMBER_ERROR;
    const json::value& parsed = whole.get_array()[0];
    if (parsed.is_int64()) {
      stack_.push_int64(parsed.get_int64());
    } else if (parsed.is_uint64()) {
      stack_.push_uint64(parsed.get_uint64());
    } else if (parsed.is_double()) {
      stack_.push_double(parsed.get_double());
    } else {
      return simdjson::NUMBER_ERROR;
    }
    return simdjson::SUCCESS;
  }

  json::value_stack& stack_;
  const char* end_;  // the end of the body's text
};

}  // namespace

std::optional<json::value> read_body_tree(const char* text, std::size_t size, std::size_t capacity,
                                          json::storage_ptr storage) {
  if (capacity < size + simdjson::SIMDJSON_PADDING) return std::nullopt;
  // A byte-order mark is not JSON to the Boost.JSON parser; its verdict stands.
  std::string_view whole(text, size);
  const auto first = whole.find_first_not_of(" \n\r\t");
  if (first == std::string_view::npos || (whole[first] != '{' && whole[first] != '[')) return std::nullopt;

  std::optional<od::parser> own;
  od::parser& parser = body_parser_for(size, own);
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(text, size, capacity)).get(doc)) return std::nullopt;

  unsigned char scratch[4096];
  json::value_stack stack(json::storage_ptr(), scratch, sizeof scratch);
  stack.reset(std::move(storage));
  TreeBuilder builder(stack, text + size);
  if (whole[first] == '{') {
    od::object o;
    if (doc.get_object().get(o) || builder.object(o, 1)) return std::nullopt;
  } else {
    od::array a;
    if (doc.get_array().get(a) || builder.array(a, 1)) return std::nullopt;
  }
  // Anything after the one value: not JSON.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return stack.release();
}

}  // namespace larkspan::proxy
