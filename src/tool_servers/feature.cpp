/*
 * Builds the feature record whose start step stores the official account's answers in one
 * process-wide slot, which readers copy out under the same mutex.
 */
#include "tool_servers/feature.hpp"

#include <mutex>

#include "tool_servers/routes.hpp"

namespace larkspan::tool_servers {

namespace {
std::mutex& account_mutex() {
  static std::mutex m;
  return m;
}
OfficialAccount& installed_account() {
  static OfficialAccount account;
  return account;
}
}  // namespace

void install_official_account(OfficialAccount account) {
  std::lock_guard lock(account_mutex());
  installed_account() = std::move(account);
}

OfficialAccount official_account() {
  // The answers are returned as a copy, so the lock is released before the caller runs them.
  std::lock_guard lock(account_mutex());
  return installed_account();
}

commands::Feature feature(OfficialAccount official) {
  commands::Feature tools;
  tools.name = "tool_servers";
  tools.register_routes = &install_routes;
  tools.start = {
      {commands::StartPoint::ProxyService,
       [official = std::move(official)](commands::FeatureContext&) { install_official_account(official); }}};
  return tools;
}

}  // namespace larkspan::tool_servers
