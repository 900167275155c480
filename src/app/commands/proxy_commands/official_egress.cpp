// get_official_egress_status and probe_official_egress: the official traffic's
// exit as last known, and a live check of a bound exit through the egress shim.
#include "app/commands/proxy_commands/proxy_commands.hpp"
#include "commands/async_command.hpp"
#include "net/egress/status.hpp"

namespace larkspan::commands::proxy_commands {
namespace {

boost::asio::awaitable<CommandResult> official_status(CommandArgs) {
  co_return record::to_value(net::egress::official_egress_status());
}

boost::asio::awaitable<CommandResult> probe_official(CommandArgs) {
  co_return record::to_value(co_await net::egress::check_binding());
}

}  // namespace

AppResult<void> register_official_egress(CommandTable& table) {
  if (auto r = register_async_awaitable(table, "get_official_egress_status", official_status); !r) return r;
  return register_async_awaitable(table, "probe_official_egress", probe_official);
}

}  // namespace larkspan::commands::proxy_commands
