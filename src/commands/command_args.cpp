/*
 * Reads typed arguments out of a command's payload and words the errors for those that don't fit.
 * The typed readers go through `required` or `optional`, which settle the bytes payload, the
 * missing key and the null, and then test the JSON kind themselves. `precheck` runs the same
 * readers over the arguments listed in the spec and discards the values, so its messages match
 * those a handler would get from reading them.
 */
#include "commands/command_args.hpp"

#include <fmt/format.h>

#include "base/support/json_text.hpp"
#include "base/support/path_text.hpp"

namespace larkspan::commands {

// Scalars are named with their value, but arrays and objects only by kind, which keeps large
// content out of error messages.
std::string describe_found(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return fmt::format("boolean `{}`", value.get_bool());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", value.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", value.get_uint64());
    case boost::json::kind::double_: {
      std::string number;
      json_text::append_double(number, value.get_double());
      // Keeps a whole double distinguishable from an integer: text `3` becomes `3.0`. Text with a
      // point or an exponent is left alone, and the letters `i` and `n` exempt inf and nan.
      if (number.find_first_of(".eEin") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case boost::json::kind::string: {
      std::string out = "string ";
      json_text::append_string(out, value.get_string());
      return out;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const boost::json::value& value, std::string_view expectation) {
  return fmt::format("invalid type: {}, expected {}", describe_found(value), expectation);
}

// Only the address of the spec is kept, so the spec must outlive this object.
CommandArgs::CommandArgs(const CommandSpec& spec, Payload payload, std::shared_ptr<ManagedStates> states)
    : spec_(&spec), payload_(std::move(payload)), states_(std::move(states)) {}

AppError CommandArgs::arg_error(std::string_view key, std::string_view detail) const {
  return AppError::msg(fmt::format("invalid args `{}` for command `{}`: {}", key, spec_->name, detail));
}

AppError CommandArgs::state_error(std::string_view key) const {
  return AppError::msg(
      fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                  "this command",
                  key, spec_->name));
}

// The returned pointer leads into payload_ and is valid only as long as that payload. A member
// that is present but null counts as found here, so `text` reports it as a wrong type, not as a
// missing key.
AppResult<const boost::json::value*> CommandArgs::required(std::string_view key) const {
  if (std::holds_alternative<RawBytes>(payload_)) {
    return std::unexpected(arg_error(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         spec_->name, key)));
  }
  const auto& json = std::get<boost::json::value>(payload_);
  if (const auto* obj = json.if_object()) {
    if (const auto* member = obj->if_contains(key)) return member;
  }
  // A JSON payload that is not an object also ends here, reported as a missing key.
  return std::unexpected(arg_error(key, fmt::format("command {} missing required key {}", spec_->name, key)));
}

// Three outcomes: an error for a bytes payload, nullptr when the key is absent or null, otherwise
// a pointer into payload_. Callers must test the result first and the pointer second.
AppResult<const boost::json::value*> CommandArgs::optional(std::string_view key) const {
  if (std::holds_alternative<RawBytes>(payload_)) {
    return std::unexpected(arg_error(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         spec_->name, key)));
  }
  const auto& json = std::get<boost::json::value>(payload_);
  if (const auto* obj = json.if_object()) {
    if (const auto* member = obj->if_contains(key); member && !member->is_null()) return member;
  }
  return nullptr;
}

AppResult<std::string> CommandArgs::text(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (const auto* s = (*member)->if_string()) return std::string(*s);
  return std::unexpected(arg_error(key, invalid_type(**member, "a string")));
}

AppResult<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) const {
  auto member = optional(key);
  if (!member) return std::unexpected(member.error());
  // Absence is a success holding an empty optional; a value of the wrong type is still an error.
  if (!*member) return std::optional<std::string>{};
  if (const auto* s = (*member)->if_string()) return std::optional<std::string>{std::string(*s)};
  return std::unexpected(arg_error(key, invalid_type(**member, "a string")));
}

AppResult<void> CommandArgs::check_path(std::string_view key, std::string_view value) const {
  if (!path_text::is_whole(value)) return std::unexpected(arg_error(key, path_text::kNulRefused));
  return {};
}

AppResult<std::string> CommandArgs::path(std::string_view key) const {
  auto given = text(key);
  if (!given) return given;
  if (auto checked = check_path(key, *given); !checked) return std::unexpected(checked.error());
  return given;
}

AppResult<std::optional<std::string>> CommandArgs::opt_path(std::string_view key) const {
  auto given = opt_text(key);
  // Passes on both a failed read and an absent value, so the double dereference below has a string
  // to work on.
  if (!given || !*given) return given;
  if (auto checked = check_path(key, **given); !checked) return std::unexpected(checked.error());
  return given;
}

AppResult<bool> CommandArgs::boolean(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  if (const auto* b = (*member)->if_bool()) return *b;
  return std::unexpected(arg_error(key, invalid_type(**member, "a boolean")));
}

AppResult<std::optional<bool>> CommandArgs::opt_boolean(std::string_view key) const {
  auto member = optional(key);
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::optional<bool>{};
  if (const auto* b = (*member)->if_bool()) return std::optional<bool>{*b};
  return std::unexpected(arg_error(key, invalid_type(**member, "a boolean")));
}

// Accepts all three JSON number kinds. Integers beyond 2^53 may be rounded by the cast:
// 9007199254740993 becomes 9007199254740992.
AppResult<double> CommandArgs::number(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  const auto& v = **member;
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::unexpected(arg_error(key, invalid_type(v, "f64")));
}

AppResult<boost::json::array> CommandArgs::list(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  // Copies the whole array, so the result doesn't depend on the payload's lifetime.
  if (const auto* a = (*member)->if_array()) return *a;
  return std::unexpected(arg_error(key, invalid_type(**member, "a sequence")));
}

AppResult<boost::json::value> CommandArgs::value(std::string_view key) const {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  return **member;
}

AppResult<std::optional<boost::json::value>> CommandArgs::opt_value(std::string_view key) const {
  auto member = optional(key);
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::optional<boost::json::value>{};
  return std::optional<boost::json::value>{**member};
}

// Returns nothing when the value fits and the error detail when it doesn't. With limits 0 and
// 65535, 70000 gives an "invalid value" text, while a string gives an "invalid type" one.
std::optional<std::string> CommandArgs::integer_mismatch(const boost::json::value& v, bool is_signed,
                                                         std::int64_t min, std::uint64_t max,
                                                         std::string_view name) {
  if (v.is_int64()) {
    const auto n = v.get_int64();
    // The `n < 0` test must precede the cast: -1 cast to unsigned is 2^64 - 1 and would fail the
    // upper limit even where min allows it.
    const bool fits = n >= min && (n < 0 || static_cast<std::uint64_t>(n) <= max);
    if (fits) return std::nullopt;
    return fmt::format("invalid value: integer `{}`, expected {}", n, name);
  }
  if (v.is_uint64()) {
    // An unsigned value can't be negative, so only the upper limit is compared.
    if (v.get_uint64() <= max) return std::nullopt;
    return fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(), name);
  }
  (void)is_signed;
  // Doubles end up here too, so 5.0 is refused as an integer although it is whole.
  return invalid_type(v, name);
}

namespace {

// Reduces results of different types to plain success or error, so that one variable can hold them
// all in `precheck`.
template <typename T>
AppResult<void> drop_value(const AppResult<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

AppResult<void> CommandArgs::precheck() const {
  for (const auto& arg : spec_->args) {
    // Leaves the loop, not just this argument: success says nothing about a record or enumeration
    // argument, nor about those listed after it.
    if (arg.type == ArgType::Record || arg.type == ArgType::Enumeration) break;
    AppResult<void> checked;
    switch (arg.type) {
      case ArgType::Text:
        checked = arg.optional ? drop_value(opt_text(arg.key)) : drop_value(text(arg.key));
        break;
      case ArgType::Path:
        checked = arg.optional ? drop_value(opt_path(arg.key)) : drop_value(path(arg.key));
        break;
      case ArgType::Boolean:
        checked = arg.optional ? drop_value(opt_boolean(arg.key)) : drop_value(boolean(arg.key));
        break;
      case ArgType::Number:
        if (arg.optional) {
          auto m = optional(arg.key);
          if (!m) return std::unexpected(m.error());
          // Integers pass as well as doubles, as they do in `number`.
          if (*m && !(*m)->is_number()) return std::unexpected(arg_error(arg.key, invalid_type(**m, "f64")));
        } else {
          checked = drop_value(number(arg.key));
        }
        break;
      case ArgType::Port:
        checked = arg.optional ? drop_value(opt_integer<std::uint16_t>(arg.key))
                               : drop_value(integer<std::uint16_t>(arg.key));
        break;
      case ArgType::List:
        if (arg.optional) {
          auto m = optional(arg.key);
          if (!m) return std::unexpected(m.error());
          if (*m && !(*m)->is_array())
            return std::unexpected(arg_error(arg.key, invalid_type(**m, "a sequence")));
        } else {
          // Tests the kind through the pointer instead of calling `list`, which would copy the
          // array just to drop it.
          auto m = required(arg.key);
          if (!m) return std::unexpected(m.error());
          if (!(*m)->is_array()) return std::unexpected(arg_error(arg.key, invalid_type(**m, "a sequence")));
        }
        break;
      case ArgType::Any:
        // For a required argument, null is enough here, since `required` asks only that the key be
        // present.
        checked = arg.optional ? drop_value(optional(arg.key)) : drop_value(required(arg.key));
        break;
      case ArgType::Record:
      case ArgType::Enumeration:
        break;
    }
    // The first failure in spec order is the one reported; later arguments are not looked at.
    if (!checked) return checked;
  }
  return {};
}

}  // namespace larkspan::commands
