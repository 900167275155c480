/*
 * Sets up a takeover test from the outside in: environment and settings first, then the database,
 * then the service over that database, and last the command table that hands the service to the
 * commands. Tests then act through invoke, which waits for the command's outcome, and
 * save_connection builds on it. CODEX_HOME belongs to the whole process, so two fixtures alive at
 * once would overwrite each other's folder.
 */
#include "support/takeover/takeover_fixture.hpp"

#include <cstdlib>

#include "app/commands/proxy_commands/proxy_commands.hpp"
#include "codex/live/live_provider.hpp"
#include "database/dao/proxy.hpp"
#include "settings/store.hpp"

namespace larkspan::testing {

TakeoverFixture::TakeoverFixture() {
  ::setenv("CODEX_HOME", codex_home().c_str(), 1);
  std::filesystem::create_directories(codex_home());
  settings::testing::reset_settings_store();
  database::Collaborators collaborators;
  collaborators.sanitize_codex_settings = [](const boost::json::value& s,
                                             const std::optional<std::string>& c) {
    // An absent second argument stays absent rather than becoming an empty string; the view
    // borrows from c and is used only during this call.
    return codex_live::sanitize_provider_settings(s, c ? std::optional<std::string_view>(*c) : std::nullopt);
  };
  auto opened = database::open_database_at(home_.path() / "lk-dev.db", collaborators);
  if (!opened) throw std::runtime_error(opened.error().display());
  db_ = *opened;
  auto global = database::dao::proxy::get_global_proxy_config(*db_);
  // A port per test that the next start in it can bind again.
  global->listen_port = port_.number();
  (void)database::dao::proxy::update_global_proxy_config(*db_, *global);
  service_ = std::make_shared<providers::takeover::ProxyService>(db_);
  service_->attach_shell();
  table_.states().manage(service_);
  if (auto r = commands::proxy_commands::register_commands(table_); !r)
    throw std::runtime_error(r.error().display());
}

TakeoverFixture::~TakeoverFixture() {
  // Whatever the test left in flight ends with it, as at the exit: the running server's requests
  // and those that servers it stopped still handle.
  auto draining = service_->slots().draining.cut();
  if (providers::takeover::is_server_running(*service_))
    (void)providers::takeover::stop_proxy_server(*service_, proxy::server::InFlight::Cut);
  // Must finish before the members go: they are destroyed in reverse order of declaration, table
  // and service first, then database, port and home.
  draining.wait();
  settings::testing::reset_settings_store();
  ::unsetenv("CODEX_HOME");
}

commands::CommandOutcome TakeoverFixture::invoke(std::string_view name, boost::json::value payload) {
  return commands::invoke_and_wait(table_, name, commands::Payload(std::move(payload)));
}

void TakeoverFixture::save_connection(std::string_view name, std::string_view base_url, std::string_view key,
                                      std::string_view format, std::string_view model) {
  boost::json::object args;
  args["name"] = name;
  args["baseUrl"] = base_url;
  args["apiKey"] = key;
  args["model"] = model;
  args["apiFormat"] = format;
  args["routingEnabled"] = true;
  auto out = invoke("save_custom_codex_connection", std::move(args));
  // Throws rather than returning the outcome, so a test can't run on without the connection it
  // asked for.
  if (!out.ok) throw std::runtime_error("save failed: " + out.error_text());
}

}  // namespace larkspan::testing
