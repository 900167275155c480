// The arguments of one command invocation: the payload, typed accessors that
// read one argument by its camelCase key, and the managed shared states.
// Every accessor failure is already the text the user interface receives.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "commands/command_spec.hpp"
#include "commands/managed_states.hpp"

namespace larkspan::commands {

/// A raw byte body sent instead of a JSON payload.
struct RawBytes {
  std::string data;
};

/// What the caller sent: a JSON value (normally an object of named arguments)
/// or a raw byte body.
using Payload = std::variant<boost::json::value, RawBytes>;

/// The JSON reader's description of a value that does not fit: "null",
/// "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"",
/// "sequence" or "map".
std::string describe_found(const boost::json::value& value);

/// "invalid type: {found}, expected {expectation}".
std::string invalid_type(const boost::json::value& value, std::string_view expectation);

class CommandArgs {
 public:
  CommandArgs(const CommandSpec& spec, Payload payload, std::shared_ptr<ManagedStates> states);

  std::string_view command() const { return spec_->name; }
  const CommandSpec& spec() const { return *spec_; }
  const Payload& payload() const { return payload_; }

  /// "invalid args `{key}` for command `{command}`: {detail}" as an AppError.
  AppError arg_error(std::string_view key, std::string_view detail) const;

  /// The member of a required argument: present (null included) or the
  /// missing-key error.
  AppResult<const boost::json::value*> required(std::string_view key) const;
  /// The member of an optional argument: nullptr when absent or null.
  AppResult<const boost::json::value*> optional(std::string_view key) const;

  AppResult<std::string> text(std::string_view key) const;
  AppResult<std::optional<std::string>> opt_text(std::string_view key) const;
  /// A text argument that names a file or a folder: refused when the file system
  /// would read less of it than the checks do (a NUL byte inside).
  AppResult<std::string> path(std::string_view key) const;
  AppResult<std::optional<std::string>> opt_path(std::string_view key) const;
  /// The same check for a path that arrives inside a record or a list argument.
  AppResult<void> check_path(std::string_view key, std::string_view value) const;
  AppResult<bool> boolean(std::string_view key) const;
  AppResult<std::optional<bool>> opt_boolean(std::string_view key) const;
  AppResult<double> number(std::string_view key) const;
  AppResult<boost::json::array> list(std::string_view key) const;
  /// Any JSON value, unchanged (null included).
  AppResult<boost::json::value> value(std::string_view key) const;
  AppResult<std::optional<boost::json::value>> opt_value(std::string_view key) const;

  template <std::integral T>
  AppResult<T> integer(std::string_view key) const {
    auto member = required(key);
    if (!member) return std::unexpected(member.error());
    return convert_integer<T>(key, **member);
  }

  template <std::integral T>
  AppResult<std::optional<T>> opt_integer(std::string_view key) const {
    auto member = optional(key);
    if (!member) return std::unexpected(member.error());
    if (!*member) return std::optional<T>{};
    auto v = convert_integer<T>(key, **member);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{*v};
  }

  /// A record argument read with the record's own reader, a callable taking
  /// `const boost::json::value&` and returning std::expected<R, E> where E
  /// has a `message()` or converts to std::string.
  template <typename Reader>
  auto record(std::string_view key, Reader&& reader) const
      -> AppResult<typename std::invoke_result_t<Reader, const boost::json::value&>::value_type> {
    auto member = required(key);
    if (!member) return std::unexpected(member.error());
    auto parsed = reader(**member);
    if (!parsed) return std::unexpected(arg_error(key, error_text(parsed.error())));
    return std::move(*parsed);
  }

  /// A record argument read with the record layer (object or array form).
  template <record::Readable T>
  AppResult<T> record(std::string_view key) const {
    return record(key, [](const boost::json::value& v) { return record::from_value<T>(v); });
  }

  /// An optional record argument: none when absent or null.
  template <record::Readable T>
  AppResult<std::optional<T>> opt_record(std::string_view key) const {
    auto member = optional(key);
    if (!member) return std::unexpected(member.error());
    if (!*member) return std::optional<T>{};
    auto parsed = record::from_value<T>(**member);
    if (!parsed) return std::unexpected(arg_error(key, parsed.error().text()));
    return std::optional<T>{std::move(*parsed)};
  }

  /// The managed state of type T, or the "state not managed" error.
  template <typename T>
  AppResult<std::shared_ptr<T>> state(std::string_view key = "state") const {
    if (states_) {
      if (auto s = states_->get<T>()) return s;
    }
    return std::unexpected(state_error(key));
  }

  /// Checks the arguments of the table entry in declaration order up to the
  /// first record or enumeration argument (those are read by the handler with
  /// their own readers). The first failure is returned.
  AppResult<void> precheck() const;

 private:
  template <typename E>
  static std::string error_text(const E& e) {
    if constexpr (requires { e.text(); }) {
      return e.text();
    } else if constexpr (requires { e.message(); }) {
      return std::string(e.message());
    } else if constexpr (requires { e.display(); }) {
      return e.display();
    } else {
      return std::string(e);
    }
  }

  template <std::integral T>
  AppResult<T> convert_integer(std::string_view key, const boost::json::value& v) const {
    auto detail = integer_mismatch(
        v, std::numeric_limits<T>::is_signed, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
        static_cast<std::uint64_t>(std::numeric_limits<T>::max()), integer_name<T>());
    if (detail) return std::unexpected(arg_error(key, *detail));
    if (v.is_int64()) return static_cast<T>(v.get_int64());
    return static_cast<T>(v.get_uint64());
  }

  template <std::integral T>
  static constexpr std::string_view integer_name() {
    constexpr bool s = std::numeric_limits<T>::is_signed;
    switch (sizeof(T)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }

  /// The mismatch text for an integer of the given range, or nothing.
  static std::optional<std::string> integer_mismatch(const boost::json::value& v, bool is_signed,
                                                     std::int64_t min, std::uint64_t max,
                                                     std::string_view name);
  AppError state_error(std::string_view key) const;

  const CommandSpec* spec_;
  Payload payload_;
  std::shared_ptr<ManagedStates> states_;
};

}  // namespace larkspan::commands
