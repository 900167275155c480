// The command that connects this device by a connection code (`claim_lk_dev_config`).
#include "app/commands/async_command.hpp"
#include "app/commands/lk_dev_commands/lk_dev_commands.hpp"

#include "accounts/connection_provision.hpp"
#include "proxy/service/proxy/proxy_service.hpp"

namespace larkspan::commands::lk_dev_commands {

// The coroutine takes `args` by value, so the arguments live in its own frame while it is
// suspended.
AppResult<void> register_connection_claim(CommandTable& table) {
  return register_async_awaitable(table, "claim_lk_dev_config",
                                  [](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                                    // The service is looked up late: a malformed code is refused without it.
                                    auto service = args.state<services::proxy::ProxyService>();
                                    // The address is read before the code, so a request lacking
                                    // both is answered with the address's error.
                                    auto console = args.text("controlPlaneUrl");
                                    if (!console) co_return std::unexpected(CommandFailure(console.error()));
                                    auto code = args.text("code");
                                    if (!code) co_return std::unexpected(CommandFailure(code.error()));
                                    // A failed service lookup is passed on as null instead of
                                    // ending the command here, which leaves `provision_claim` to
                                    // judge the code first. Both texts are copied into strings of
                                    // their own, so the awaited work does not lean on the argument
                                    // object.
                                    auto claimed = co_await lk_dev_provision::provision_claim(
                                        service ? *service : nullptr, std::string(*console), std::string(*code));
                                    if (!claimed) co_return std::unexpected(CommandFailure(claimed.error()));
                                    co_return std::move(*claimed);
                                  });
}

}  // namespace larkspan::commands::lk_dev_commands
