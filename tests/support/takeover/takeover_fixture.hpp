// A temporary home with CODEX_HOME (its default ~/.codex), a real database, the proxy service managed in a
// command table with the proxy commands bound, and the proxy listening on an ephemeral port.
#pragma once

#include <fmt/format.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "commands/command_table.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "settings/app_config/provider.hpp"
#include "support/restart_port.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

/// A custom provider of Codex as the provider list holds it: its key, and the config.toml
/// text that names it with its model and Responses base URL.
inline app_config::Provider custom_responses_provider(std::string_view id, std::string_view name,
                                                      std::string_view key, std::string_view model,
                                                      std::string_view base_url) {
  app_config::Provider provider;
  provider.id = std::string(id);
  provider.name = std::string(name);
  provider.category = "custom";
  provider.settings_config = boost::json::object{
      {"auth", boost::json::object{{"OPENAI_API_KEY", key}}},
      {"config",
       fmt::format("model_provider = \"custom\"\nmodel = \"{}\"\n\n[model_providers.custom]\nname = "
                   "\"{}\"\nbase_url = \"{}\"\nwire_api = \"responses\"\n",
                   model, name, base_url)}};
  return provider;
}

/// The service's Codex switch lock itself, for tests that see who waits for it.
inline std::mutex& codex_switch_mutex(providers::takeover::ProxyService& service) {
  auto guard = service.lock_switch("codex");
  return *guard.mutex();
}

class TakeoverFixture {
 public:
  TakeoverFixture();
  ~TakeoverFixture();

  commands::CommandOutcome invoke(std::string_view name, boost::json::value payload = boost::json::object{});
  /// The default Codex folder of the temporary home, so that readers of the ChatGPT login accept it.
  std::filesystem::path codex_home() const { return home_.path() / ".codex"; }
  std::filesystem::path config_path() const { return codex_home() / "config.toml"; }
  std::string config() const { return read_file(config_path()); }
  void write_config(std::string_view text) const { write_file(config_path(), text); }
  providers::takeover::ProxyService& service() { return *service_; }
  const std::shared_ptr<providers::takeover::ProxyService>& service_ptr() const { return service_; }
  std::shared_ptr<database::Database> db() { return db_; }
  /// The command table, for binding further commands in a test.
  commands::CommandTable& table() { return table_; }
  /// Saves the custom connection through the command.
  void save_connection(std::string_view name, std::string_view base_url, std::string_view key,
                       std::string_view format = "openai_responses", std::string_view model = "gpt-test");

 private:
  TempHome home_;
  ReservedPort port_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<providers::takeover::ProxyService> service_;
  commands::CommandTable table_;
};

}  // namespace larkspan::testing
