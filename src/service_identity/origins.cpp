/*
 * Turns URL text and stored settings into answers about where a request is headed. Origins are
 * compared as plain strings: an override and a tested URL are both normalised by the settings
 * helpers first, so the built-in constants must be written in that same form. The pair in force is
 * a shared immutable snapshot tagged with a settings generation, and the origin tests consult it
 * on every call. URL text that does not parse ends in none or false, except in http_form_of, which
 * hands it back unchanged.
 */
#include "service_identity/origins.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <memory>

#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_read.hpp"
#include "net/http_client/public_address.hpp"
#include "settings/origin.hpp"
#include "settings/store.hpp"

namespace larkspan::service_identity::origins {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kInvalidOrigin =
    "服务地址无效：只接受 https://主机[:端口]（本机回环地址可用 http），不能带用户信息、路径、查询或片段";

// Folds a blank override and a rejected one into none, so a bad stored value falls back to the
// built-in origin instead of raising an error.
std::optional<std::string> stored_override(std::string_view text) {
  auto parsed = parse_origin_override(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<settings::OriginOverride> current_override() {
  std::optional<settings::OriginOverride> found;
  settings::read_app_settings([&](const settings::AppSettings& s) { found = s.lk_dev_origin_override; },
                              true);
  return found;
}

ServiceOrigins read_origins_in_force() {
  ServiceOrigins origins{std::string(kBuiltInControlPlane), std::string(kBuiltInDataPlane)};
  if (auto o = current_override()) {
    // Each plane is judged alone: with a valid control-plane override and a blank data-plane one,
    // only the console origin changes.
    if (auto control = stored_override(o->control_plane)) origins.control_plane = std::move(*control);
    if (auto data = stored_override(o->data_plane)) origins.data_plane = std::move(*data);
  }
  return origins;
}

/// The origins in force as of one settings generation.
struct PreparedOrigins {
  std::uint64_t generation = 0;
  ServiceOrigins origins;
};

/// The origins of the current settings: read again after any change of them (the override is
/// a setting), otherwise the ones prepared last.
std::shared_ptr<const PreparedOrigins> prepared_origins() {
  // Behind a lock rather than in a std::atomic<std::shared_ptr>: g++ 12's one lets its lock go
  // with a relaxed store after a load, which does not order that load before another thread's
  // next store.
  auto& slot = process_wide<PreparedOrigins, std::shared_ptr<const PreparedOrigins>>();
  // Read before the settings are. If a change lands in between, newer origins carry the older
  // number and the next call reads again; the opposite order could keep stale origins under the
  // new number.
  const std::uint64_t generation = settings::settings_generation();
  if (auto kept = slot.get(); kept && kept->generation == generation) return kept;
  auto fresh = std::make_shared<const PreparedOrigins>(PreparedOrigins{generation, read_origins_in_force()});
  // Two threads may both find the slot stale and build a snapshot each; the last one stored stays.
  // Replacing it is harmless to readers, who hold their own shared_ptr.
  slot.set(fresh);
  return fresh;
}

// The suffixes carry their leading dot and the size test is strict, so "nas.local" matches
// ".local" while "notlocal" and a bare ".local" do not.
bool has_suffix_label(std::string_view host, std::string_view suffix) {
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

AppResult<std::optional<std::string>> parse_origin_override(std::string_view text) {
  if (text::trim(text).empty()) return std::optional<std::string>();
  auto origin = settings::accepted_origin(text);
  if (!origin) return fail(AppError::msg(std::string(kInvalidOrigin)));
  return std::optional<std::string>(std::move(*origin));
}

ServiceOrigins origins_in_force() { return prepared_origins()->origins; }

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = url_read::absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  if (parsed->has_port() && parsed->port().empty()) return std::nullopt;
  return settings::origin_text(*parsed);
}

bool is_service_url(std::string_view url) { return is_service_origin(origin_of(url)); }

bool is_service_origin(const std::optional<std::string>& origin) {
  if (!origin) return false;
  // One snapshot serves both comparisons, so a settings change midway cannot mix the planes of two
  // generations.
  const auto prepared = prepared_origins();
  return *origin == prepared->origins.control_plane || *origin == prepared->origins.data_plane;
}

bool is_trusted_service_url(std::string_view url) {
  auto parsed = url_read::absolute_uri(url);
  if (!parsed) return false;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  // With both built-in origins on https, an http URL passes only while an override names its exact
  // origin. A "ws" or "wss" URL gives false here unless it went through http_form_of first.
  return scheme == "https" || (scheme == "http" && is_service_url(url));
}

std::string http_form_of(std::string_view url) {
  auto parsed = url_read::absolute_uri(url);
  if (!parsed) return std::string(url);
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") return std::string(url);
  urls::url twin(*parsed);
  twin.set_scheme(scheme == "wss" ? "https" : "http");
  return std::string(twin.buffer());
}

bool is_local_host(const urls::url_view& url) {
  if (this_machine::is_this_machine(url)) return true;
  auto local_v4 = [](const std::array<unsigned char, 4>& b) {
    // The mask keeps the top four bits of the second byte: 172.31 gives 31 & 0xF0 = 16 and
    // matches, 172.32 gives 32 and does not.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  };
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      return local_v4(url.host_ipv4_address().to_bytes());
    case urls::host_type::ipv6: {
      const auto address = url.host_ipv6_address();
      const auto b = address.to_bytes();
      // Masking with 0xFE lets both fc and fd through; masking the second byte with 0xC0 accepts
      // fe80 up to febf.
      return address.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
    }
    case urls::host_type::name: {
      // Lower-casing and dropping trailing dots make "Printer.Local." test like "printer.local"; a
      // host of dots alone ends up empty and is not local.
      std::string host = text::ascii_lower(url.encoded_host());
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (host.empty()) return false;
      if (host == "localhost") return true;
      // A name the resolver reads as a number ("2130706433", "127.1") is that address.
      if (auto address = http_client::numeric_host(host); address && address->is_v4())
        return local_v4(address->to_v4().to_bytes());
      static constexpr std::array<std::string_view, 6> kSuffixes = {".localhost", ".local", ".test",
                                                                    ".internal",  ".lan",   ".home.arpa"};
      for (auto suffix : kSuffixes) {
        if (has_suffix_label(host, suffix)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void log_override() {
  auto o = current_override();
  if (!o) return;
  const auto control = stored_override(o->control_plane);
  const auto data = stored_override(o->data_plane);
  // Silent when neither stored value is usable, since the built-in origins then apply. An override
  // identical to a built-in origin is still logged.
  if (!control && !data) return;
  spdlog::warn("[lk-dev] 服务地址已被调试覆盖：控制面 {}，数据面 {}", control.value_or("（内置）"),
               data.value_or("（内置）"));
}

}  // namespace larkspan::service_identity::origins
