#include "remote/relay_status.hpp"

namespace larkspan::remote::relay {

std::string relay_frame(std::uint8_t kind, const ClientId& client, std::string_view payload) {
  std::string frame;
  frame.reserve(kRelayHeaderSize + payload.size());
  frame.push_back(static_cast<char>(kind));
  frame.append(reinterpret_cast<const char*>(client.data()), client.size());
  frame.append(payload);
  return frame;
}

void RelayStatus::mark_connected() {
  connected.store(true);
  std::lock_guard lock(error_mutex_);
  last_error_.reset();
}

void RelayStatus::mark_disconnected(std::optional<std::string> text) {
  connected.store(false);
  client_count.store(0);
  {
    std::lock_guard lock(error_mutex_);
    last_error_ = std::move(text);
  }
  std::lock_guard lock(clients_mutex_);
  clients_.clear();
}

void RelayStatus::set_last_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}

void RelayStatus::clear_error_if_connected() {
  if (!connected.load()) return;
  std::lock_guard lock(error_mutex_);
  last_error_.reset();
}

void RelayStatus::set_clients(std::vector<std::string> list) {
  client_count.store(list.size());
  std::lock_guard lock(clients_mutex_);
  clients_ = std::move(list);
}

std::vector<std::string> RelayStatus::connected_clients() const {
  std::lock_guard lock(clients_mutex_);
  return clients_;
}

std::optional<std::string> RelayStatus::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

}  // namespace larkspan::remote::relay
