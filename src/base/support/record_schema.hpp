// Declaring a record: its name, its fields in order (key, member, presence rule,
// how an absent value is written) and whether it refuses unknown keys. The one
// declaration drives both the reader and the writer.
#pragma once

#include <array>
#include <tuple>
#include <type_traits>

#include "base/support/record_codec.hpp"

namespace larkspan::record {

/// One field: its JSON key, the member it fills and its rules.
template <typename T, typename M>
struct Field {
  using Record = T;
  using Type = M;

  std::string_view key;
  M T::*member;
  bool is_defaulted = false;     // an absent key (or missing array element) keeps the member's default
  bool writes_null = false;      // an optional member without a value is written as null, not left out
  bool omits_empty = false;      // an empty string, list or map is left out when writing
  bool is_rest = false;          // a map that collects every key the record does not define
  bool null_is_default = false;  // a null value keeps the member's default, as an absent key does
  bool (*omit_test)(const M&) = nullptr;  // left out when writing while this answers true
  std::string_view alias_key;             // a second spelling the key also accepts
  std::string_view expect;  // the type description in errors, instead of the type's own ("usize")

  constexpr Field defaulted() const {
    auto f = *this;
    f.is_defaulted = true;
    return f;
  }
  constexpr Field write_null() const {
    auto f = *this;
    f.writes_null = true;
    return f;
  }
  constexpr Field omit_empty() const {
    auto f = *this;
    f.omits_empty = true;
    return f;
  }
  constexpr Field null_as_default() const {
    auto f = *this;
    f.null_is_default = true;
    return f;
  }
  constexpr Field omit_when(bool (*test)(const M&)) const {
    auto f = *this;
    f.omit_test = test;
    return f;
  }
  constexpr Field alias(std::string_view other) const {
    auto f = *this;
    f.alias_key = other;
    return f;
  }
  constexpr Field expecting(std::string_view description) const {
    auto f = *this;
    f.expect = description;
    return f;
  }
};

/// A field named `key` stored in `member`: required unless it is a std::optional.
template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  Field<T, M> f{};
  f.key = key;
  f.member = member;
  return f;
}

/// A map member that collects every key the record does not define (written in its
/// place among the fields). Such a record is read only from an object.
template <typename T, typename M>
requires requires { typename M::mapped_type; }
constexpr Field<T, M> rest(M T::*member) {
  Field<T, M> f{};
  f.member = member;
  f.is_rest = true;
  return f;
}

/// A record: its name (used in error texts), its fields and its record-wide rules.
template <typename T, typename... F>
struct Schema {
  std::string_view name;
  std::tuple<F...> fields;
  bool all_defaulted = false;    // every key is defaulted (the struct's initialisers give the defaults)
  bool refuses_unknown = false;  // a key the record does not define fails the read

  static constexpr std::size_t count = sizeof...(F);

  constexpr Schema defaulted() const {
    auto s = *this;
    s.all_defaulted = true;
    return s;
  }
  constexpr Schema deny_unknown() const {
    auto s = *this;
    s.refuses_unknown = true;
    return s;
  }
};

/// Declares a record named `name` with `fields` in declaration order.
template <typename F0, typename... F>
constexpr auto define(std::string_view name, F0 first, F... rest) {
  return Schema<typename F0::Record, F0, F...>{name, std::tuple<F0, F...>{first, rest...}};
}
/// Declares a record without fields.
template <typename T>
constexpr auto define(std::string_view name) {
  return Schema<T>{name, {}};
}

/// A record type: declares `static constexpr auto schema()` as a member, or
/// `constexpr auto record_schema(std::type_identity<T>)` next to the type.
template <typename T>
concept HasMemberSchema = requires {
  T::schema();
};
template <typename T>
concept HasFreeSchema = requires {
  record_schema(std::type_identity<T>{});
};
template <typename T>
concept Record = HasMemberSchema<T> || HasFreeSchema<T>;

template <Record T>
constexpr auto schema_of() {
  if constexpr (HasMemberSchema<T>) {
    return T::schema();
  } else {
    return record_schema(std::type_identity<T>{});
  }
}

namespace detail {

bool missing_field(Reader& r, std::string_view key);
bool duplicate_field(Reader& r, std::string_view key);
bool unknown_field(Reader& r, std::string_view key, std::span<const std::string_view> names);
bool too_short(Reader& r, std::size_t index, std::string_view name, std::size_t count);
bool too_long(Reader& r, std::size_t count, std::size_t length);

template <typename Fn, std::size_t... I>
bool with_field_at(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  bool result = true;
  static_cast<void>(
      ((index == I ? (result = fn(std::integral_constant<std::size_t, I>{}), true) : false) || ...));
  return result;
}

template <typename F, typename V>
bool read_into(const F& f, const Node& in, V& target, Reader& r) {
  const std::string_view saved = r.expecting_override;
  r.expecting_override = f.expect;
  const bool ok = Codec<V>::read(in, target, r);
  r.expecting_override = saved;
  return ok;
}

template <typename T, typename F>
bool read_field(const F& f, const Node& in, T& out, Reader& r) {
  if (f.null_is_default && in.is_null()) return true;
  return read_into(f, in, out.*(f.member), r);
}

template <typename M>
bool is_empty(const M& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (is_optional<M>::value) {
    if constexpr (requires { v->empty(); }) {
      return !v || v->empty();
    } else {
      return !v;
    }
  } else {
    return false;
  }
}

/// Whether every field of a record writes its compact text itself.
template <typename Fields>
inline constexpr bool fields_write_text = false;
template <typename... F>
inline constexpr bool fields_write_text<std::tuple<F...>> = (WritesText<typename F::Type> && ...);

}  // namespace detail

/// Reads and writes every declared record.
template <Record T>
struct Codec<T> {
  static constexpr auto schema = schema_of<T>();
  static constexpr std::size_t count = decltype(schema)::count;
  using Indices = std::make_index_sequence<count>;

  // The field collecting undefined keys (count when there is none), and the
  // number of declared fields the error texts give.
  static constexpr std::size_t rest_index = [] {
    std::size_t found = count, i = 0;
    std::apply([&](const auto&... f) { ((f.is_rest ? found = i++ : i++), ...); }, schema.fields);
    return found;
  }();
  static constexpr std::size_t declared = rest_index < count ? count - 1 : count;

  // The keys a member may have (main spellings, each followed by its alias), and
  // the field each one fills.
  struct KeyTable {
    std::array<std::string_view, count * 2 + 1> names{};
    std::array<std::size_t, count * 2 + 1> field{};
    std::size_t size = 0;
  };
  static constexpr KeyTable keys = [] {
    KeyTable t;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (f.is_rest) {
               ++i;
               return;
             }
             t.names[t.size] = f.key;
             t.field[t.size++] = i;
             if (!f.alias_key.empty()) {
               t.names[t.size] = f.alias_key;
               t.field[t.size++] = i;
             }
             ++i;
           }()),
           ...);
        },
        schema.fields);
    return t;
  }();

  static std::span<const std::string_view> key_names() { return {keys.names.data(), keys.size}; }

  // Whether no two fields are written under one key (the object `write` builds keeps one).
  static constexpr bool keys_distinct = [] {
    std::array<std::string_view, count> written{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((written[i++] = f.key), ...); }, schema.fields);
    for (std::size_t a = 0; a < count; ++a) {
      for (std::size_t b = a + 1; b < count; ++b) {
        if (written[a] == written[b]) return false;
      }
    }
    return true;
  }();

  static bool read(const Node& in, T& out, Reader& r) {
    const std::string_view saved = r.expecting_override;
    r.expecting_override = {};
    bool ok = false;
    if (in.kind == Node::Kind::Object) {
      ok = read_object(in, out, r);
    } else if (in.kind == Node::Kind::Array && rest_index == count) {
      ok = read_array(in, out, r);
    } else {
      ok = r.invalid_type(in, expectation());
    }
    r.expecting_override = saved;
    return ok;
  }

  static boost::json::value write(const T& v) {
    boost::json::object o;
    o.reserve(count);
    std::apply([&](const auto&... f) { (write_field(f, v, o), ...); }, schema.fields);
    return o;
  }

  // Whether the record writes its compact text itself: each field's type does, and no key can
  // stand twice in its object. A record that collects undefined keys, or writes two fields under
  // one key, has its text made from `write`'s object (where a later key replaces an earlier one's
  // value in place).
  static constexpr bool writes_text = rest_index == count && keys_distinct &&
                                      detail::fields_write_text<std::remove_cvref_t<decltype(schema.fields)>>;

  /// The text `write` gives, written from the record itself.
  template <typename Sink>
  requires(writes_text) static void write_text(Sink& out, const T& v) {
    out.put('{');
    bool first = true;
    std::apply([&](const auto&... f) { (write_field_text(f, v, out, first), ...); }, schema.fields);
    out.put('}');
  }

  static std::string expectation() { return std::string("struct ").append(schema.name); }

 private:
  static bool read_object(const Node& in, T& out, Reader& r) {
    std::array<bool, count + 1> seen{};
    for (std::size_t m = 0; m < in.members.size(); ++m) {
      const Member& member = in.members[m];
      Reader::Step step(r, true, m);
      std::size_t index = count;
      for (std::size_t k = 0; k < keys.size; ++k) {
        if (keys.names[k] == member.key) {
          index = keys.field[k];
          break;
        }
      }
      if constexpr (rest_index < count) {
        if (index == count) {
          if (!collect(member, out, r)) return false;
          continue;
        }
      }
      if (index == count) {
        if (schema.refuses_unknown) return detail::unknown_field(r, member.key, key_names());
        continue;
      }
      const bool ok = detail::with_field_at(
          index,
          [&](auto i) {
            const auto& f = std::get<decltype(i)::value>(schema.fields);
            if (seen[i]) return detail::duplicate_field(r, f.key);
            seen[i] = true;
            return detail::read_field(f, member.value, out, r);
          },
          Indices{});
      if (!ok) return false;
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (settle_absent<I>(seen, out, r) && ...);
    }
    (Indices{});
  }

  // A key the record does not define, kept in the collecting map.
  template <std::size_t R = rest_index>
  static bool collect(const Member& member, T& out, Reader& r) {
    const auto& f = std::get<R>(schema.fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Type;
    typename M::mapped_type value{};
    if (!detail::read_into(f, member.value, value, r)) return false;
    (out.*(f.member)).insert_or_assign(member.key, std::move(value));
    return true;
  }

  // An absent key: the default, no value, or "missing field".
  template <std::size_t I>
  static bool settle_absent(const std::array<bool, count + 1>& seen, T& out, Reader& r) {
    const auto& f = std::get<I>(schema.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if (seen[I] || f.is_rest) return true;
    if (f.is_defaulted || schema.all_defaulted) return true;
    if constexpr (is_optional<typename F::Type>::value) {
      (out.*(f.member)).reset();
      return true;
    } else {
      return detail::missing_field(r, f.key);
    }
  }

  static bool read_array(const Node& in, T& out, Reader& r) {
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (read_element<I>(in, out, r) && ...);
    }
    (Indices{});
    if (!ok) return false;
    if (in.items.size() > count) return detail::too_long(r, count, in.items.size());
    return true;
  }

  // Element I of the array form; a missing one takes its default if it has one.
  template <std::size_t I>
  static bool read_element(const Node& in, T& out, Reader& r) {
    const auto& f = std::get<I>(schema.fields);
    if (I < in.items.size()) {
      Reader::Step step(r, false, I);
      return detail::read_field(f, in.items[I], out, r);
    }
    if (f.is_defaulted || schema.all_defaulted) return true;
    return detail::too_short(r, I, schema.name, declared);
  }

  template <typename F>
  static void write_field(const F& f, const T& v, boost::json::object& o) {
    const auto& value = v.*(f.member);
    if constexpr (requires { typename F::Type::mapped_type; }) {
      if (f.is_rest) {
        for (const auto& [key, entry] : value) {
          o.insert_or_assign(key, Codec<typename F::Type::mapped_type>::write(entry));
        }
        return;
      }
    }
    if (left_out(f, value)) return;
    o.insert_or_assign(f.key, Codec<typename F::Type>::write(value));
  }

  template <typename F, typename Sink>
  static void write_field_text(const F& f, const T& v, Sink& out, bool& first) {
    const auto& value = v.*(f.member);
    if (left_out(f, value)) return;
    if (!first) out.put(',');
    first = false;
    out.string(f.key);
    out.put(':');
    Codec<typename F::Type>::write_text(out, value);
  }

  // An optional without a value (unless written as null), an empty value the field omits, or one
  // its own test leaves out.
  template <typename F>
  static bool left_out(const F& f, const typename F::Type& value) {
    if constexpr (is_optional<typename F::Type>::value) {
      if (!value.has_value() && !f.writes_null) return true;
    }
    if (f.omits_empty && detail::is_empty(value)) return true;
    return f.omit_test != nullptr && f.omit_test(value);
  }
};

}  // namespace larkspan::record
