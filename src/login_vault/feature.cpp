#include "login_vault/feature.hpp"

#include "accounts/connection_provision.hpp"
#include "accounts/connection_sources.hpp"
#include "commands/async_command.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::login_vault {
namespace {

boost::asio::awaitable<commands::CommandResult> claim_config(commands::FeatureContext& context,
                                                             commands::CommandArgs args) {
  auto console = args.text("controlPlaneUrl");
  if (!console) co_return std::unexpected(commands::CommandFailure(console.error()));
  auto code = args.text("code");
  if (!code) co_return std::unexpected(commands::CommandFailure(code.error()));
  // A malformed code is refused before the proxy service is needed.
  // Named arguments: g++ 12 may destroy temporaries inside a co_await twice.
  std::string console_url(*console);
  std::string code_text(*code);
  auto claim = accounts::provision_claim(context.proxy_service, std::move(console_url), std::move(code_text));
  auto claimed = co_await std::move(claim);
  if (!claimed) co_return std::unexpected(commands::CommandFailure(claimed.error()));
  co_return std::move(*claimed);
}

}  // namespace

commands::Feature feature() {
  commands::Feature vault;
  vault.name = "login_vault";
  vault.register_commands = [](commands::CommandTable& table,
                               commands::FeatureContext& context) -> AppResult<void> {
    return commands::register_async_awaitable(
        table, "claim_lk_dev_config",
        [&context](commands::CommandArgs args) { return claim_config(context, std::move(args)); });
  };
  vault.start = {{commands::StartPoint::ProxyService, [](commands::FeatureContext& context) {
                    accounts::install_connection_sources(context.database);
                  }}};
  return vault;
}

}  // namespace larkspan::login_vault
