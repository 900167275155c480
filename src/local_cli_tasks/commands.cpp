#include "local_cli_tasks/commands.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "base/runtime/runtime.hpp"
#include "codex/config/local_cli_mcp_entry.hpp"
#include "local_cli_tasks/store.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::local_cli_tasks {

namespace json = boost::json;
namespace sp = providers::takeover;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandOutcome;
using commands::CommandResult;
using commands::Responder;

namespace {

std::mutex& set_enabled_lock() {
  static std::mutex m;
  return m;
}

bool route_active(sp::ProxyService* service) {
  if (service == nullptr) return false;
  auto active = sp::get_codex_route_endpoint(*service);
  return active && *active;
}

/// Points Codex's MCP entry for the agents at the proxy (or removes it), under the takeover's
/// switch lock, while the takeover holds Codex and the server runs; true once connected.
std::expected<bool, std::string> sync_codex_entry(sp::ProxyService& service) {
  auto guard = sp::lock_codex_switch(service);
  if (!guard) return false;
  auto status = sp::get_takeover_status(service);
  if (!status || !status->codex) return false;
  if (!sp::is_server_running(service)) return false;
  std::optional<std::string> url;
  if (any_cli_enabled()) {
    auto address = sp::build_takeover_base_url(service);
    if (!address) return std::unexpected(address.error().display());
    auto credential = sp::get_route_credential(service);
    if (!credential) return std::unexpected(credential.error().display());
    url = sp::join_takeover_url(*address, *credential);
  }
  auto snapshot = sp::read_codex_config_toml();
  if (!snapshot) return std::unexpected(snapshot.error().display());
  auto* object = snapshot->if_object();
  const auto* text_value = object ? object->if_contains("config") : nullptr;
  if (text_value == nullptr || !text_value->is_string())
    return std::unexpected(std::string("Missing Codex config"));
  const std::string text(text_value->get_string());
  auto updated =
      codex_config::install_mcp_entry(text, url ? std::optional<std::string_view>(*url) : std::nullopt);
  if (!updated) return std::unexpected(updated.error().display());
  if (*updated != text) {
    (*object)["config"] = json::string(*updated);
    if (auto written = sp::write_live_snapshot(*snapshot, false); !written) {
      return std::unexpected(written.error().display());
    }
  }
  if (!url) return false;
  mark_connected();
  return true;
}

using Body = std::function<CommandResult(CommandArgs&, sp::ProxyService*)>;

AppResult<void> register_blocking(commands::CommandTable& table, std::string_view name,
                                  commands::FeatureContext& context, Body body) {
  return table.register_async_deferred(
      name, [&context, body = std::move(body)](CommandArgs args, Responder reply) {
        boost::asio::post(runtime::blocking_pool(), [&context, body, args = std::move(args),
                                                     reply = std::move(reply)]() mutable {
          CommandResult result = std::unexpected(CommandFailure(std::string("local CLI command failed")));
          try {
            result = body(args, context.proxy_service.get());
          } catch (const std::exception& e) {
            result = std::unexpected(CommandFailure(std::string(e.what())));
          }
          if (result) {
            reply(CommandOutcome{true, std::move(*result)});
          } else {
            reply(CommandOutcome{false, std::move(result.error().error)});
          }
        });
      });
}

}  // namespace

std::expected<json::value, std::string> settings_view(sp::ProxyService* service) {
  auto opened = store();
  if (!opened) return std::unexpected(opened.error());
  auto& s = **opened;
  json::object view;
  view["settings"] = record::to_value(Settings{s.enabled_clis()});
  json::array candidates;
  for (const auto& row : s.settings_with_status()) candidates.push_back(record::to_value(row));
  view["candidates"] = std::move(candidates);
  view["routeActive"] = route_active(service);
  view["jobCount"] = s.list_tasks().size();
  return json::value(std::move(view));
}

std::expected<bool, std::string> set_enabled_command(sp::ProxyService* service, Settings settings) {
  std::lock_guard command_lock(set_enabled_lock());
  auto opened = store();
  if (!opened) return std::unexpected(opened.error());
  auto& s = **opened;
  const auto previous = s.enabled_clis();
  if (auto stored = s.set_enabled(std::move(settings.enabled)); !stored)
    return std::unexpected(stored.error());
  if (service == nullptr) return false;
  auto synced = sync_codex_entry(*service);
  if (synced) return synced;
  if (auto restored = s.set_enabled(previous); !restored) return std::unexpected(restored.error());
  return synced;
}

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context) {
  auto settings = register_blocking(table, "local_cli_settings", context,
                                    [](CommandArgs&, sp::ProxyService* service) -> CommandResult {
                                      auto view = settings_view(service);
                                      if (!view) return std::unexpected(CommandFailure(view.error()));
                                      return std::move(*view);
                                    });
  if (!settings) return settings;
  auto enabled = register_blocking(table, "local_cli_set_enabled", context,
                                   [](CommandArgs& args, sp::ProxyService* service) -> CommandResult {
                                     auto given = args.record<Settings>("settings");
                                     if (!given) return std::unexpected(CommandFailure(given.error()));
                                     auto done = set_enabled_command(service, std::move(*given));
                                     if (!done) return std::unexpected(CommandFailure(done.error()));
                                     return json::value(*done);
                                   });
  if (!enabled) return enabled;
  return table.register_sync("local_cli_clear_finished", [](CommandArgs&) -> CommandResult {
    auto opened = store();
    if (!opened) return std::unexpected(CommandFailure(opened.error()));
    if (auto cleared = (*opened)->clear_finished(); !cleared)
      return std::unexpected(CommandFailure(cleared.error()));
    return json::value(nullptr);
  });
}

}  // namespace larkspan::local_cli_tasks
