#include "proxy/server/proxy_state.hpp"

namespace larkspan::proxy::server {

ProxyServerConfig ProxyState::config() const {
  std::shared_lock lock(config_mutex_);
  return config_;
}

void ProxyState::set_config(ProxyServerConfig config) {
  std::unique_lock lock(config_mutex_);
  config_ = std::move(config);
}

ProxyStatus ProxyState::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void ProxyState::update_status(const std::function<void(ProxyStatus&)>& update) {
  std::unique_lock lock(status_mutex_);
  update(status_);
}

std::optional<std::chrono::steady_clock::time_point> ProxyState::start_time() const {
  std::shared_lock lock(start_mutex_);
  return start_time_;
}

void ProxyState::set_start_time(std::optional<std::chrono::steady_clock::time_point> at) {
  std::unique_lock lock(start_mutex_);
  start_time_ = at;
}

std::map<std::string, std::pair<std::string, std::string>> ProxyState::current_providers() const {
  std::shared_lock lock(providers_mutex_);
  return current_providers_;
}

void ProxyState::set_current_provider(std::string app_type, std::string provider_id,
                                      std::string provider_name) {
  std::unique_lock lock(providers_mutex_);
  current_providers_[std::move(app_type)] = {std::move(provider_id), std::move(provider_name)};
}

}  // namespace larkspan::proxy::server
