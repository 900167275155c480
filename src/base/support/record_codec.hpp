// How each member type of a record reads from a parsed node and writes to a
// generic value: booleans, numbers, strings, optionals, lists, maps, enumerations
// (by spelling), generic values and nested records. A type of another kind joins
// by specialising `Codec<T>` with `read` and `write` like the ones below. Each of these
// also writes its compact text straight from the value (`write_text`), so that a record
// made of them is measured and then written into one buffer without a generic value.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/support/json_text_sink.hpp"
#include "base/support/record_node.hpp"

namespace larkspan::record {

/// Where in the text a reader error points, relative to the value it concerns.
enum class Where : std::uint8_t {
  Begin,    // just before the value (a list or map found where it does not fit)
  End,      // just after the value
  AtValue,  // at the value's first character
  KeyEnd,   // just after the member's key
};

/// The state of one read: the path to the value being read and the first error.
class Reader {
 public:
  explicit Reader(bool from_text) : from_text_(from_text) {}

  bool from_text() const { return from_text_; }

  /// Records the error at the current value (the path as it stands) and returns false.
  bool fail(std::string message, Where where = Where::End);
  /// "invalid type: {found}, expected {expectation}".
  bool invalid_type(const Node& found, std::string_view expectation);
  /// "invalid value: {found}, expected {expectation}".
  bool invalid_value(const Node& found, std::string_view expectation);

  /// Enters the n-th member or element of the current value for the life of the guard.
  class Step {
   public:
    Step(Reader& reader, bool member, std::size_t index) : reader_(reader) {
      reader_.path_.push_back(detail::Step{member, index});
    }
    ~Step() { reader_.path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Reader& reader_;
  };

  /// The type description integer fields use instead of their own (for example "usize").
  std::string_view expecting_override;

  const std::string& message() const { return message_; }
  const std::vector<detail::Step>& error_path() const { return error_path_; }
  Where where() const { return where_; }

 private:
  bool from_text_;
  std::vector<detail::Step> path_;
  std::string message_;
  std::vector<detail::Step> error_path_;
  Where where_ = Where::End;
};

/// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const Node& node);

/// `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);

/// Read and write rules of a member type. Specialise for types of your own:
///   static bool read(const Node& in, T& out, Reader& reader);  // false after reader.fail(...)
///   static boost::json::value write(const T& value);
/// and, to write its compact text without a generic value, the same text as `write` gives:
///   template <typename Sink> static void write_text(Sink& out, const T& value);
template <typename T>
struct Codec;

template <typename T>
concept Readable = requires(const Node& n, T& out, Reader& r, const T& v) {
  { Codec<T>::read(n, out, r) } -> std::same_as<bool>;
  { Codec<T>::write(v) } -> std::convertible_to<boost::json::value>;
};

/// A type whose codec writes its compact text itself, to a count of its bytes and to a buffer.
template <typename T>
concept WritesText = requires(json_text::SizeCount& size, json_text::TextAppend& text, const T& v) {
  Codec<T>::write_text(size, v);
  Codec<T>::write_text(text, v);
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- booleans, numbers, strings -------------------------------------------

template <>
struct Codec<bool> {
  static bool read(const Node& in, bool& out, Reader& r) {
    if (in.kind != Node::Kind::Bool) return r.invalid_type(in, "a boolean");
    out = in.boolean;
    return true;
  }
  static boost::json::value write(bool v) { return v; }
  template <typename Sink>
  static void write_text(Sink& out, bool v) {
    out.put(v ? "true" : "false");
  }
};

template <>
struct Codec<std::string> {
  static bool read(const Node& in, std::string& out, Reader& r) {
    if (in.kind != Node::Kind::String) return r.invalid_type(in, "a string");
    out = in.string;
    return true;
  }
  static boost::json::value write(const std::string& v) { return boost::json::string(v); }
  template <typename Sink>
  static void write_text(Sink& out, const std::string& v) {
    out.string(v);
  }
};

namespace detail {
template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
}
}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Codec<T> {
  static bool read(const Node& in, T& out, Reader& r) {
    const std::string_view name =
        r.expecting_override.empty() ? detail::integer_name<T>() : r.expecting_override;
    if (in.kind == Node::Kind::Int) {
      if (!std::in_range<T>(in.int_value)) return r.invalid_value(in, name);
      out = static_cast<T>(in.int_value);
      return true;
    }
    if (in.kind == Node::Kind::Uint) {
      if (!std::in_range<T>(in.uint_value)) return r.invalid_value(in, name);
      out = static_cast<T>(in.uint_value);
      return true;
    }
    return r.invalid_type(in, name);
  }
  static boost::json::value write(T v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  template <typename Sink>
  static void write_text(Sink& out, T v) {
    json_text::put_integer(out, v);
  }
};

template <std::floating_point T>
struct Codec<T> {
  static bool read(const Node& in, T& out, Reader& r) {
    switch (in.kind) {
      case Node::Kind::Int:
        out = static_cast<T>(in.int_value);
        return true;
      case Node::Kind::Uint:
        out = static_cast<T>(in.uint_value);
        return true;
      case Node::Kind::Double:
        out = static_cast<T>(in.double_value);
        return true;
      default:
        return r.invalid_type(in, r.expecting_override.empty()
                                      ? std::string_view(sizeof(T) == 4 ? "f32" : "f64")
                                      : r.expecting_override);
    }
  }
  static boost::json::value write(T v) { return static_cast<double>(v); }
  template <typename Sink>
  static void write_text(Sink& out, T v) {
    json_text::put_double(out, static_cast<double>(v));
  }
};

// ---- optional, lists, maps --------------------------------------------------

/// null reads as no value; any other value as the contained type.
template <Readable T>
struct Codec<std::optional<T>> {
  static bool read(const Node& in, std::optional<T>& out, Reader& r) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(in, out.emplace(), r);
  }
  static boost::json::value write(const std::optional<T>& v) {
    return v ? boost::json::value(Codec<T>::write(*v)) : boost::json::value(nullptr);
  }
  template <typename Sink>
  requires WritesText<T>
  static void write_text(Sink& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_text(out, *v);
    } else {
      out.put("null");
    }
  }
};

template <Readable T>
struct Codec<std::vector<T>> {
  static bool read(const Node& in, std::vector<T>& out, Reader& r) {
    if (in.kind != Node::Kind::Array) return r.invalid_type(in, "a sequence");
    out.clear();
    out.reserve(in.items.size());
    for (std::size_t i = 0; i < in.items.size(); ++i) {
      Reader::Step step(r, false, i);
      if (!Codec<T>::read(in.items[i], out.emplace_back(), r)) return false;
    }
    return true;
  }
  static boost::json::value write(const std::vector<T>& v) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(Codec<T>::write(item));
    return a;
  }
  template <typename Sink>
  requires WritesText<T>
  static void write_text(Sink& out, const std::vector<T>& v) {
    out.put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.put(',');
      Codec<T>::write_text(out, v[i]);
    }
    out.put(']');
  }
};

/// A map keyed by name that keeps its entries in insertion order; assigning to a
/// key it holds replaces the value in place.
template <typename V>
class Map {
 public:
  using value_type = std::pair<std::string, V>;
  using mapped_type = V;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  Map() = default;
  Map(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert_or_assign(e.first, e.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  iterator find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? end() : begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  const_iterator find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? end() : begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  bool contains(std::string_view key) const { return index_.contains(key); }
  V* get(std::string_view key) {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }
  const V* get(std::string_view key) const {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }
  V& operator[](std::string_view key) {
    auto it = find(key);
    if (it != end()) return it->second;
    index_.emplace(std::string(key), entries_.size());
    return entries_.emplace_back(std::string(key), V{}).second;
  }
  V& insert_or_assign(std::string_view key, V value) {
    V& slot = (*this)[key];
    slot = std::move(value);
    return slot;
  }
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [name, position] : index_) {
      if (position > at) --position;
    }
    return true;
  }

  friend bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

namespace detail {
template <typename M, typename V>
bool read_map(const Node& in, M& out, Reader& r) {
  if (in.kind != Node::Kind::Object) return r.invalid_type(in, "a map");
  out.clear();
  for (std::size_t i = 0; i < in.members.size(); ++i) {
    Reader::Step step(r, true, i);
    V value{};
    if (!Codec<V>::read(in.members[i].value, value, r)) return false;
    out.insert_or_assign(in.members[i].key, std::move(value));  // a repeated key keeps the later value
  }
  return true;
}
template <typename M, typename V>
boost::json::value write_map(const M& v) {
  boost::json::object o;
  o.reserve(v.size());
  for (const auto& [key, value] : v) o.insert_or_assign(key, Codec<V>::write(value));
  return o;
}
// The keys of either kind of map are distinct: written in order, as the object above holds them.
template <typename V, typename M, typename Sink>
void write_map_text(Sink& out, const M& v) {
  out.put('{');
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out.put(',');
    first = false;
    out.string(key);
    out.put(':');
    Codec<V>::write_text(out, value);
  }
  out.put('}');
}
}  // namespace detail

template <Readable V>
struct Codec<Map<V>> {
  static bool read(const Node& in, Map<V>& out, Reader& r) { return detail::read_map<Map<V>, V>(in, out, r); }
  static boost::json::value write(const Map<V>& v) { return detail::write_map<Map<V>, V>(v); }
  template <typename Sink>
  requires WritesText<V>
  static void write_text(Sink& out, const Map<V>& v) { detail::write_map_text<V>(out, v); }
};

template <Readable V>
struct Codec<std::map<std::string, V>> {
  using M = std::map<std::string, V>;
  static bool read(const Node& in, M& out, Reader& r) { return detail::read_map<M, V>(in, out, r); }
  static boost::json::value write(const M& v) { return detail::write_map<M, V>(v); }
  template <typename Sink>
  requires WritesText<V>
  static void write_text(Sink& out, const M& v) { detail::write_map_text<V>(out, v); }
};

// ---- generic values --------------------------------------------------------

/// Any JSON value, kept as read (objects keep their members in order).
template <>
struct Codec<boost::json::value> {
  static bool read(const Node& in, boost::json::value& out, Reader&) {
    out = in.to_value();
    return true;
  }
  static boost::json::value write(const boost::json::value& v) { return v; }
  template <typename Sink>
  static void write_text(Sink& out, const boost::json::value& v) {
    out.value(v);
  }
};

template <>
struct Codec<boost::json::object> {
  static bool read(const Node& in, boost::json::object& out, Reader& r) {
    if (in.kind != Node::Kind::Object) return r.invalid_type(in, "a map");
    out = std::move(in.to_value().get_object());
    return true;
  }
  static boost::json::value write(const boost::json::object& v) { return v; }
  template <typename Sink>
  static void write_text(Sink& out, const boost::json::object& v) {
    out.value(v);
  }
};

template <>
struct Codec<boost::json::array> {
  static bool read(const Node& in, boost::json::array& out, Reader& r) {
    if (in.kind != Node::Kind::Array) return r.invalid_type(in, "a sequence");
    out = std::move(in.to_value().get_array());
    return true;
  }
  static boost::json::value write(const boost::json::array& v) { return v; }
  template <typename Sink>
  static void write_text(Sink& out, const boost::json::array& v) {
    out.value(v);
  }
};

// ---- enumerations ------------------------------------------------------------

/// One spelling of an enumeration value.
template <typename E>
struct Spelling {
  E value;
  std::string_view text;
};

/// An enumeration joins by a function found next to it:
///   constexpr record::Spelling<Level> kLevelSpellings[] = {{Level::Low, "low"}, {Level::High, "high"}};
///   constexpr std::span<const record::Spelling<Level>> record_spellings(Level) { return kLevelSpellings; }
template <typename E>
concept Spelled = std::is_enum_v<E> && requires(E e) {
  { record_spellings(e) } -> std::convertible_to<std::span<const Spelling<E>>>;
};

namespace detail {
bool unknown_variant(Reader& r, std::string_view value, std::span<const std::string_view> names, Where where);
bool enum_wrong_kind(Reader& r, const Node& in);
}  // namespace detail

/// The spelling of an enumeration value ("" when it has none).
template <Spelled E>
constexpr std::string_view spelling_of(E value) {
  for (const auto& s : std::span<const Spelling<E>>(record_spellings(E{}))) {
    if (s.value == value) return s.text;
  }
  return {};
}

/// The value of a spelling, if it is one.
template <Spelled E>
constexpr std::optional<E> parse_spelling(std::string_view text) {
  for (const auto& s : std::span<const Spelling<E>>(record_spellings(E{}))) {
    if (s.text == text) return s.value;
  }
  return std::nullopt;
}

template <Spelled E>
struct Codec<E> {
  static bool read(const Node& in, E& out, Reader& r) {
    if (in.kind == Node::Kind::String) return pick(in.string, out, r, Where::End);
    if (in.kind == Node::Kind::Object && !in.members.empty()) {
      // The form {"spelling": null} names the same value.
      Reader::Step step(r, true, 0);
      if (!pick(in.members[0].key, out, r, Where::KeyEnd)) return false;
      if (!in.members[0].value.is_null()) return r.invalid_type(in.members[0].value, "unit");
      return true;
    }
    return detail::enum_wrong_kind(r, in);
  }
  static boost::json::value write(E v) { return boost::json::string(spelling_of(v)); }
  template <typename Sink>
  static void write_text(Sink& out, E v) {
    out.string(spelling_of(v));
  }

 private:
  static bool pick(std::string_view text, E& out, Reader& r, Where where) {
    if (auto v = parse_spelling<E>(text)) {
      out = *v;
      return true;
    }
    const auto spellings = std::span<const Spelling<E>>(record_spellings(E{}));
    std::vector<std::string_view> names;
    names.reserve(spellings.size());
    for (const auto& s : spellings) names.push_back(s.text);
    return detail::unknown_variant(r, text, names, where);
  }
};

}  // namespace larkspan::record
