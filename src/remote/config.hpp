// Remote control's own settings file: where it lives, its record, loading and the
// exclusive-create save, the key state of the stored token, and the URLs derived
// from the endpoint (the relay's room API, the web client link). Used by the host
// lifecycle, the commands and the QR code. Blocking: callers run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/support/crypto_primitives.hpp"
#include "base/support/record.hpp"
#include "remote/build_settings.hpp"
#include "remote/crypto.hpp"

namespace larkspan::remote::config {

struct RemoteConfig {
  std::string endpoint{kDefaultRelayOrigin};
  std::string key;
  bool autoStart = false;

  /// Every copy of the pairing token is wiped when its record goes (copies, not moves:
  /// a moved-from text would leave its bytes behind unwiped).
  ~RemoteConfig() { larkspan::crypto::wipe(key); }

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("RemoteConfig", field("endpoint", &RemoteConfig::endpoint).defaulted(),
                  field("key", &RemoteConfig::key).defaulted(),
                  field("autoStart", &RemoteConfig::autoStart).defaulted());
  }
};

/// `LARKSPAN_REMOTE_CONFIG` when set and not empty, else `<home>/.config/larkspan-remote/config.json`.
std::filesystem::path remote_config_path();
std::string default_relay_origin();

/// The record, the defaults for a missing file, or the "无法读取远程使用设置。" text.
std::expected<RemoteConfig, std::string> load_remote_config();
/// Saves through an exclusive owner-only temporary file and a rename; or the "无法保存远程使用设置。" text.
std::expected<void, std::string> save_remote_config(const RemoteConfig& config);
/// The file's text: the three keys in order, two-space indented, no final line break.
std::string config_text(const RemoteConfig& config);

struct Missing {};
/// Missing, the pairing secret, or the key-format error.
using KeyState = std::variant<Missing, crypto::SecretBytes, crypto::SecureChannelError>;
KeyState pairing_secret(const RemoteConfig& config);

/// The relay's room API URL for a room, or the endpoint error text.
std::expected<std::string, std::string> validate_relay_url(std::string_view endpoint,
                                                           std::string_view room_id);
/// The web client link carrying the token in its fragment.
std::string web_client_url(std::string_view endpoint, std::string_view token);

inline constexpr std::string_view kInvalidUrlText = "转发服务地址不是合法 URL。";
inline constexpr std::string_view kSchemeText = "转发地址须以 https/wss 开头。\n本机调试可用 http/ws。";

}  // namespace larkspan::remote::config
