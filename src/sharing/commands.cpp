#include "sharing/commands.hpp"

#include "commands/async_command.hpp"
#include "settings/accessors.hpp"
#include "sharing/control.hpp"
#include "sharing/moderation_commands.hpp"
#include "sharing/share_commands.hpp"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

CommandResult failed(std::string text) { return std::unexpected(CommandFailure(std::move(text))); }

CommandResult no_database() { return failed("database is not open"); }

}  // namespace

AppResult<void> register_commands(commands::CommandTable& table, DatabaseSource database) {
  auto start = [database](CommandArgs) -> asio::awaitable<CommandResult> {
    auto db = database();
    if (!db) co_return no_database();
    auto starting = start_sharing(db);
    auto started = co_await std::move(starting);
    if (!started) co_return failed(started.error());
    co_return boost::json::value(std::move(*started));
  };
  auto stop = [](CommandArgs) -> asio::awaitable<CommandResult> {
    auto stopping = stop_sharing();
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return failed(stopped.error());
    co_return boost::json::value(std::move(*stopped));
  };
  auto status = [database](CommandArgs) -> asio::awaitable<CommandResult> {
    auto db = database();
    if (!db) co_return no_database();
    auto reading = sharing_status(db);
    auto object = co_await std::move(reading);
    co_return boost::json::value(std::move(object));
  };
  auto refresh = [database](CommandArgs) -> asio::awaitable<CommandResult> {
    auto db = database();
    if (!db) co_return no_database();
    auto refreshing = refresh_dns_command(db);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return failed(refreshed.error());
    co_return boost::json::value(nullptr);
  };
  if (auto r = commands::register_async_awaitable(table, "sharing_start", start); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "sharing_stop", stop); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "sharing_status", status); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "sharing_refresh_dns", refresh); !r) return r;
  if (auto r = register_moderation_commands(table, database); !r) return r;
  if (auto r = register_share_commands(table, database); !r) return r;
  return table.register_sync("sharing_auto_start_set", [](CommandArgs& args) -> CommandResult {
    auto enabled = args.boolean("enabled");
    if (!enabled) return std::unexpected(CommandFailure(enabled.error()));
    if (auto saved = settings::set_sharing_auto_start(*enabled); !saved)
      return std::unexpected(CommandFailure(saved.error()));
    return boost::json::value(settings::get_sharing_auto_start());
  });
}

}  // namespace larkspan::sharing
