#include "net/egress/binding.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_normalize.hpp"
#include "net/egress/upstream_proxy.hpp"
#include "platform/data_protection.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

Guarded<ManagedConnectionSource>& source_slot() {
  return process_wide<struct ManagedConnectionSourceTag, ManagedConnectionSource>();
}

struct MarkerCache {
  std::mutex mutex;
  bool loaded = false;
  std::optional<EgressMarker> marker;
};

MarkerCache& marker_cache() {
  static MarkerCache cache;
  return cache;
}

AppResult<std::string> validate_device_url(std::string_view raw) {
  const std::string invalid = "lk-dev 出口绑定的代理地址无效";
  std::string_view url_text = text::trim(raw);
  if (url_text.empty() || url_text.size() > 2048) return fail(AppError::msg(invalid));
  for (char c : url_text) {
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
      return fail(AppError::msg(invalid));
  }
  auto url = url_normalize::parse(url_text);
  if (!url) return fail(AppError::msg(invalid));
  if (url->scheme() != "http" && url->scheme() != "https")
    return fail(AppError::msg("lk-dev 出口绑定的代理只能是 http 或 https"));
  auto host = net::egress::url_host_text(*url);
  if (!host) return fail(AppError::msg("lk-dev 出口绑定的代理地址缺少主机"));
  const auto path = url->encoded_path();
  if (!(path.empty() || path == "/") || url->has_query() || url->has_fragment() || !url->has_authority()) {
    return fail(AppError::msg(invalid));
  }
  if (this_machine::is_this_machine(*url)) return fail(AppError::msg("lk-dev 出口绑定的代理地址指向本机"));
  return std::string(url->buffer());
}

std::optional<EgressMarker> load_marker_file() {
  // A marker holds one sealed proxy address.
  constexpr std::uint64_t kMaxMarkerBytes = 64 * 1024;
  auto text = config::read_state_bytes(marker_path(), kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto marker = record::from_text<EgressMarker>(*text);
  if (!marker) return std::nullopt;
  if (marker->binding.url) {
    auto clear = platform::unprotect(*marker->binding.url);
    if (!clear) return std::nullopt;
    marker->binding.url = std::move(*clear);
  }
  return std::move(*marker);
}

}  // namespace

void set_managed_connection_source(ManagedConnectionSource source) { source_slot().set(std::move(source)); }

std::optional<ManagedConnection> current_managed_connection() {
  const ManagedConnectionSource source = source_slot().get();
  if (!source) return std::nullopt;
  return source();
}

AppResult<std::optional<EgressBinding>> parse_service_binding(const std::optional<EgressWire>& wire) {
  if (!wire) return std::optional<EgressBinding>();
  EgressBinding binding;
  const std::string mode(text::trim(wire->mode));
  if (mode == "device") {
    binding.mode = EgressMode::Device;
    if (!wire->url) return fail(AppError::msg("lk-dev 出口绑定缺少代理地址"));
    auto url = validate_device_url(*wire->url);
    if (!url) return fail(std::move(url.error()));
    binding.url = std::move(*url);
  } else if (mode == "console") {
    binding.mode = EgressMode::Console;
  } else {
    return fail(AppError::msg(fmt::format("lk-dev 出口绑定模式无效: {}", mode)));
  }
  if (wire->display) {
    std::string_view d = text::trim(*wire->display);
    if (d.empty() || d.size() > 300 || text::has_control_character(d))
      return fail(AppError::msg("lk-dev 出口绑定的显示地址无效"));
    binding.display = std::string(d);
  }
  if (wire->server_exit_ip) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(text::trim(*wire->server_exit_ip)), ec);
    if (ec) return fail(AppError::msg("lk-dev 出口绑定的服务端出口 IP 无效"));
    binding.server_exit_ip = address.to_string();
  }
  if (wire->updated_at) {
    std::string_view u = text::trim(*wire->updated_at);
    if (u.empty() || u.size() > 64 || text::has_control_character(u))
      return fail(AppError::msg("lk-dev 出口绑定的更新时间无效"));
    binding.updated_at = std::string(u);
  }
  return std::optional<EgressBinding>(std::move(binding));
}

fs::path marker_path() { return config::get_app_config_dir() / kMarkerFile; }

void save_marker(std::optional<std::string> claim_id, std::string credential_id,
                 std::optional<EgressBinding> binding) {
  const fs::path path = marker_path();
  if (binding) {
    EgressMarker marker{std::move(claim_id), std::move(credential_id), std::move(*binding)};
    if (marker.binding.url) {
      auto sealed = platform::protect(*marker.binding.url);
      if (!sealed) {
        spdlog::warn("[EgressBinding] 出口绑定标记无法保存: {}", sealed.error().display());
        return;
      }
      marker.binding.url = std::move(*sealed);
    }
    auto written = config::write_state_file(path, record::to_compact(marker));
    if (!written) spdlog::warn("[EgressBinding] 出口绑定标记无法保存: {}", written.error().display());
  } else {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) spdlog::warn("[EgressBinding] 出口绑定标记无法清除: {}", ec.message());
  }
  auto& cache = marker_cache();
  std::lock_guard lock(cache.mutex);
  cache.loaded = false;
  cache.marker.reset();
}

std::optional<EgressBinding> current_binding() {
  auto connection = current_managed_connection();
  if (!connection || connection->reconnect_required) return std::nullopt;
  std::optional<EgressMarker> marker;
  {
    auto& cache = marker_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.loaded) {
      cache.marker = load_marker_file();
      cache.loaded = true;
    }
    marker = cache.marker;
  }
  if (!marker) return std::nullopt;
  if (marker->credential_id != connection->credential_id || marker->claim_id != connection->claim_id)
    return std::nullopt;
  return marker->binding;
}

}  // namespace larkspan::net::egress
