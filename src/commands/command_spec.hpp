// The fixed table of user-interface commands: names, kinds and JSON
// arguments. Read by the command table and the dispatcher; never changed at
// run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace larkspan::commands {

/// Where a command runs: synchronous ones on the main thread before the
/// dispatcher returns, asynchronous ones as a task on the shared runtime.
enum class CommandKind : std::uint8_t { Sync, Async };

/// The JSON type of one argument.
enum class ArgType : std::uint8_t {
  Text,         // a JSON string
  Path,         // a JSON string that names a file or a folder (no NUL byte)
  Boolean,      // true or false
  Number,       // a JSON number; the handler picks the integer width
  Port,         // an integer in 0..65535
  Enumeration,  // a variant name (string) or the variant's object form
  List,         // a JSON array
  Record,       // an object, or an array of the fields in order
  Any,          // any JSON value, taken unchanged
};

/// Context a command receives besides its JSON arguments.
enum : std::uint8_t {
  kContextState = 1,   // a managed shared state ("state")
  kContextApp = 2,     // the application handle ("app" or "handle")
  kContextWindow = 4,  // the calling window ("window")
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional;
  std::string_view record;  // the record's name, when it has one
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
  std::uint8_t context;
  std::string_view app_key;
};

/// All commands, grouped by the feature that owns them.
std::span<const CommandSpec> command_specs();

}  // namespace larkspan::commands
