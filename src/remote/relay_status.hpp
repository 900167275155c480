// The relay frame (kind, 16-byte client id, payload) and `RelayStatus`, the host's
// live status shared by the reconnect loop, the relay connection and the status
// command. Each field lock is held only to change or copy its own field.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::remote::relay {

using ClientId = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kRelayHeaderSize = 17;
inline constexpr std::uint8_t kKindSession = 1;
inline constexpr std::uint8_t kKindControl = 2;

/// kind, client id, payload in one buffer of payload + 17 bytes.
std::string relay_frame(std::uint8_t kind, const ClientId& client, std::string_view payload);

struct RelayStatus {
  std::atomic<bool> connected{false};
  std::atomic<std::size_t> client_count{0};

  void mark_connected();
  void mark_disconnected(std::optional<std::string> text = std::nullopt);
  void set_last_error(std::string text);
  void clear_error_if_connected();
  void set_clients(std::vector<std::string> list);
  std::vector<std::string> connected_clients() const;
  std::optional<std::string> last_error() const;

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
  mutable std::mutex clients_mutex_;
  std::vector<std::string> clients_;
};

}  // namespace larkspan::remote::relay
