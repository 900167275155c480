#include "commands/command_table.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <mutex>

#include "base/runtime/memory_release.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"

namespace larkspan::commands {
namespace {

CommandOutcome to_outcome(CommandResult result) {
  if (result) return CommandOutcome{true, std::move(*result)};
  return CommandOutcome{false, std::move(result.error().error)};
}

CommandResult not_available(const CommandSpec& spec) {
  return std::unexpected(CommandFailure(AppError::msg(
      fmt::format("Command {} is not available yet: its feature is not built in this version", spec.name))));
}

/// Checks the arguments, then runs the handler (or the not-available answer);
/// a handler that throws becomes a failure instead of ending the process.
CommandResult run_handler(const CommandSpec& spec, const Handler& handler, CommandArgs& args) {
  if (auto checked = args.precheck(); !checked) return std::unexpected(CommandFailure(checked.error()));
  if (!handler) return not_available(spec);
  try {
    return handler(args);
  } catch (const std::exception& e) {
    return std::unexpected(CommandFailure(fmt::format("Command {} failed: {}", spec.name, e.what())));
  } catch (...) {
    return std::unexpected(CommandFailure(fmt::format("Command {} failed", spec.name)));
  }
}

/// Asks for a memory check once the last copy of an asynchronous command's responder is gone,
/// which is when the work that holds it (a blocking-pool task, a coroutine) has ended and freed
/// what it built: a takeover over a config.toml of many tables frees hundreds of MiB on a
/// blocking-pool thread, and that thread's arena would otherwise keep them for good.
Responder checks_memory_when_done(Responder reply) {
  struct CheckOnLastCopy {
    ~CheckOnLastCopy() { memory_release::release_soon(); }
  };
  return [reply = std::move(reply), check = std::make_shared<CheckOnLastCopy>()](CommandOutcome outcome) {
    reply(std::move(outcome));
  };
}

}  // namespace

std::string CommandOutcome::error_text() const {
  if (const auto* s = value.if_string()) return std::string(*s);
  return json_text::compact(value);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandTable::CommandTable(std::shared_ptr<ManagedStates> states) : states_(std::move(states)) {
  const auto specs = command_specs();
  entries_.reserve(specs.size());
  for (const auto& spec : specs) entries_.emplace(spec.name, Entry{&spec, {}, {}});
}

AppResult<CommandTable::Entry*> CommandTable::entry_for(std::string_view name, CommandKind kind) {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    return fail(AppError::msg(fmt::format("Command {} is not in the command table", name)));
  }
  if (it->second.spec->kind != kind) {
    return fail(AppError::msg(
        fmt::format("Command {} is {}", name, kind == CommandKind::Sync ? "asynchronous" : "synchronous")));
  }
  return &it->second;
}

AppResult<void> CommandTable::register_sync(std::string_view name, Handler handler) {
  auto entry = entry_for(name, CommandKind::Sync);
  if (!entry) return std::unexpected(entry.error());
  (*entry)->handler = std::move(handler);
  return {};
}

AppResult<void> CommandTable::register_async(std::string_view name, Handler handler) {
  auto entry = entry_for(name, CommandKind::Async);
  if (!entry) return std::unexpected(entry.error());
  (*entry)->handler = std::move(handler);
  (*entry)->deferred = nullptr;
  return {};
}

AppResult<void> CommandTable::register_async_deferred(std::string_view name, DeferredHandler handler) {
  auto entry = entry_for(name, CommandKind::Async);
  if (!entry) return std::unexpected(entry.error());
  (*entry)->deferred = std::move(handler);
  (*entry)->handler = nullptr;
  return {};
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.spec;
}

bool CommandTable::has_handler(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && (it->second.handler || it->second.deferred);
}

bool CommandTable::dispatch(Invocation invocation) const {
  auto it = entries_.find(invocation.name);
  if (it == entries_.end()) return false;
  const Entry* entry = &it->second;
  const CommandSpec& spec = *entry->spec;
  Responder reply = invocation.reply ? std::move(invocation.reply) : Responder([](CommandOutcome) {});

  if (spec.kind == CommandKind::Sync) {
    CommandArgs args(spec, std::move(invocation.payload), states_);
    reply(to_outcome(run_handler(spec, entry->handler, args)));
    return true;
  }

  reply = checks_memory_when_done(std::move(reply));
  // The task owns the whole invocation; nobody waits for it.
  boost::asio::post(runtime::executor(), [entry, states = states_, payload = std::move(invocation.payload),
                                          reply = std::move(reply)]() mutable {
    const CommandSpec& spec = *entry->spec;
    CommandArgs args(spec, std::move(payload), std::move(states));
    if (entry->deferred) {
      if (auto checked = args.precheck(); !checked) {
        reply(CommandOutcome{false, boost::json::value(checked.error().display())});
        return;
      }
      // Replies at most once, also when the handler throws after taking over.
      auto once = std::make_shared<std::pair<std::once_flag, Responder>>();
      once->second = std::move(reply);
      Responder guarded = [once](CommandOutcome outcome) {
        std::call_once(once->first, [&] { once->second(std::move(outcome)); });
      };
      try {
        entry->deferred(std::move(args), guarded);
      } catch (const std::exception& e) {
        guarded(CommandOutcome{
            false, boost::json::value(fmt::format("Command {} failed: {}", spec.name, e.what()))});
      } catch (...) {
        guarded(CommandOutcome{false, boost::json::value(fmt::format("Command {} failed", spec.name))});
      }
      return;
    }
    reply(to_outcome(run_handler(spec, entry->handler, args)));
  });
  return true;
}

CommandOutcome invoke_and_wait(const CommandTable& table, std::string_view name, Payload payload) {
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto future = promise->get_future();
  Invocation invocation{std::string(name), std::move(payload),
                        [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); }};
  if (!table.dispatch(std::move(invocation))) {
    return CommandOutcome{false, boost::json::value(command_not_found(name))};
  }
  return future.get();
}

}  // namespace larkspan::commands
