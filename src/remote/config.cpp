#include "remote/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::remote::config {
namespace {

std::string read_failed(std::string_view detail) { return "无法读取远程使用设置。\n" + std::string(detail); }
std::string save_failed(std::string_view detail) { return "无法保存远程使用设置。\n" + std::string(detail); }

bool is_retired(std::string_view endpoint) {
  const std::string_view trimmed = text::trim(endpoint);
  return trimmed == kRetiredWebOrigin || trimmed == std::string(kRetiredWebOrigin) + "/";
}

std::string errno_text(int code) { return std::system_category().message(code); }

/// Writes all bytes to a new file created exclusively with mode 0600.
std::expected<void, std::string> write_new_private(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(errno_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(errno_text(code));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::filesystem::path remote_config_path() {
  if (const char* value = std::getenv("LARKSPAN_REMOTE_CONFIG"); value != nullptr && *value != '\0')
    return value;
  return larkspan::config::get_home_dir() / ".config" / "larkspan-remote" / "config.json";
}

std::string default_relay_origin() { return std::string(kDefaultRelayOrigin); }

std::expected<RemoteConfig, std::string> load_remote_config() {
  const auto path = remote_config_path();
  // A relay origin and a few switches.
  constexpr std::uint64_t kMaxRemoteConfigBytes = 1024 * 1024;
  auto read = files::read_file_if_exists(path, kMaxRemoteConfigBytes);
  if (!read) return std::unexpected(read_failed(read.error().message()));
  if (!*read) return RemoteConfig{};
  std::string bytes = std::move(**read);
  // The file's text holds the pairing token: wiped on every way out.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { larkspan::crypto::wipe(text); }
  } wipe_bytes{bytes};
  auto record = larkspan::record::from_text<RemoteConfig>(bytes);
  if (!record) return std::unexpected(read_failed(record.error().text()));
  if (is_retired(record->endpoint)) record->endpoint = default_relay_origin();
  return std::move(*record);
}

std::string config_text(const RemoteConfig& config) {
  std::string out = larkspan::record::to_pretty(config);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::expected<void, std::string> save_remote_config(const RemoteConfig& config) {
  const auto path = remote_config_path();
  std::error_code ec;
  if (path.has_parent_path()) {
    if (auto made = ::larkspan::config::ensure_dir(path.parent_path()); !made)
      return std::unexpected(save_failed(made.error().source));
  }
  std::filesystem::path temporary = path;
  temporary += "." + proxy::usage::new_uuid_v4() + ".tmp";
  std::string text = config_text(config);
  auto written = write_new_private(temporary, text);
  larkspan::crypto::wipe(text);
  if (!written) {
    std::filesystem::remove(temporary, ec);
    return std::unexpected(save_failed(written.error()));
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(save_failed(ec.message()));
  }
  return {};
}

KeyState pairing_secret(const RemoteConfig& config) {
  if (text::trim(config.key).empty()) return Missing{};
  auto secret = crypto::parse_pairing_token(config.key);
  if (!secret) return secret.error();
  return std::move(*secret);
}

std::expected<std::string, std::string> validate_relay_url(std::string_view endpoint,
                                                           std::string_view room_id) {
  auto parsed = url_read::uri(text::trim(endpoint));
  if (!parsed || !url_port::in_range(*parsed)) return std::unexpected(std::string(kInvalidUrlText));
  boost::urls::url url(*parsed);
  const std::string scheme = text::ascii_lower(url.scheme());
  std::string target;
  if (scheme == "ws" || scheme == "http")
    target = "http";
  else if (scheme == "wss" || scheme == "https")
    target = "https";
  else
    return std::unexpected(std::string(kSchemeText));
  url.set_scheme(target);
  url.set_encoded_path("/api/remote/room");
  url.remove_query();
  url.remove_fragment();
  url.params().append({"room", room_id});
  if (!url.has_authority() || url.host().empty()) return std::unexpected(std::string(kInvalidUrlText));
  return std::string(url.buffer());
}

std::string web_client_url(std::string_view endpoint, std::string_view token) {
  std::string origin(text::trim(endpoint));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.starts_with("wss://"))
    origin = "https://" + origin.substr(6);
  else if (origin.starts_with("ws://"))
    origin = "http://" + origin.substr(5);
  return origin + "/#" + std::string(text::trim(token));
}

}  // namespace larkspan::remote::config
