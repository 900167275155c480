// The command dispatcher: matches a command name byte for byte against the
// fixed command table and runs its handler on the calling (main) thread or as
// a task on the shared runtime. Every name of the table answers from the
// start; a command whose feature has not registered a handler yet answers
// that it is not available yet. Replies exactly once per handled invocation;
// never throws to its caller.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/support/app_error.hpp"
#include "commands/command_args.hpp"
#include "commands/command_spec.hpp"
#include "commands/managed_states.hpp"

namespace larkspan::commands {

/// A failed command's reply: normally a JSON string (the error text); a few
/// commands fail with an error object.
struct CommandFailure {
  boost::json::value error;

  CommandFailure(const AppError& e) : error(e.display()) {}     // NOLINT: implicit on purpose
  CommandFailure(std::string text) : error(std::move(text)) {}  // NOLINT
  /// A failure whose reply is a JSON object instead of a text.
  static CommandFailure object(boost::json::value value) {
    CommandFailure f{std::string()};
    f.error = std::move(value);
    return f;
  }
};

using CommandResult = std::expected<boost::json::value, CommandFailure>;

/// The one reply of an invocation.
struct CommandOutcome {
  bool ok = false;
  boost::json::value value;  // the result, or the failure (a JSON string or an object)

  /// The failure as text: the string itself, or the object as compact JSON.
  std::string error_text() const;
};

using Responder = std::function<void(CommandOutcome)>;

/// One invocation from the user interface (the command bridge or a test).
struct Invocation {
  std::string name;
  Payload payload;
  Responder reply;
};

/// A handler: reads its arguments and returns its result or failure.
using Handler = std::function<CommandResult(CommandArgs&)>;
/// An asynchronous handler that replies by itself later, exactly once
/// (coroutines, callbacks of other event loops).
using DeferredHandler = std::function<void(CommandArgs args, Responder reply)>;

/// "Command {} not found".
std::string command_not_found(std::string_view name);

class CommandTable {
 public:
  explicit CommandTable(std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>());

  /// Binds the handler of a synchronous command. Fails when the name is not in
  /// the table or the command is asynchronous. Register before the first
  /// dispatch; the table is read without a lock afterwards.
  AppResult<void> register_sync(std::string_view name, Handler handler);
  /// Binds the handler of an asynchronous command; it runs on a runtime worker.
  AppResult<void> register_async(std::string_view name, Handler handler);
  /// Binds an asynchronous handler that replies by itself.
  AppResult<void> register_async_deferred(std::string_view name, DeferredHandler handler);

  /// Runs the invocation. Returns false, without replying, when the name is
  /// unknown (the caller answers `command_not_found`). Synchronous commands
  /// reply before this returns; asynchronous ones from a runtime worker.
  bool dispatch(Invocation invocation) const;

  /// The table entry of a name, or nullptr.
  const CommandSpec* find(std::string_view name) const;
  /// True when a feature has bound a handler to the name.
  bool has_handler(std::string_view name) const;

  ManagedStates& states() { return *states_; }
  const std::shared_ptr<ManagedStates>& shared_states() const { return states_; }

 private:
  struct Entry {
    const CommandSpec* spec = nullptr;
    Handler handler;
    DeferredHandler deferred;
  };
  AppResult<Entry*> entry_for(std::string_view name, CommandKind kind);

  std::shared_ptr<ManagedStates> states_;
  std::unordered_map<std::string_view, Entry> entries_;
};

/// Dispatches and waits for the reply; an unknown name answers
/// "Command {} not found". For tests and callers off the main thread.
CommandOutcome invoke_and_wait(const CommandTable& table, std::string_view name, Payload payload);

}  // namespace larkspan::commands
