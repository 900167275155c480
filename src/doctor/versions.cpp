#include "doctor/versions.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/support/json_read.hpp"
#include "base/support/semver.hpp"
#include "base/support/text.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "doctor/scan.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/model_routing/catalog_error.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::doctor::versions {

namespace {

constexpr std::uint64_t kMaxReleaseBytes = 1'048'576;
constexpr std::string_view kTagPrefix = "rust-v";
constexpr std::string_view kNotStable = "The release is not a stable public CLI release";

bool has_build_part(std::string_view version) { return version.find('+') != std::string_view::npos; }

std::optional<semver::Version> strict_semver(std::string_view text) {
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return std::nullopt;
  return semver::parse(text);
}

bool bundled_path(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path.find(".app/Contents/") != std::string::npos || path.find("/OpenAI/Codex/") != std::string::npos;
}

/// The installed-package query of the desktop application: exit code and output, or
/// nothing when it could not run. It runs through PowerShell, which this platform lacks.
std::optional<std::pair<int, std::string>> query_desktop_package() { return std::nullopt; }

struct CachedReport {
  VersionsReport report;
  std::chrono::steady_clock::time_point made;
};

}  // namespace

VersionCheck new_version_check(std::string source_url) {
  VersionCheck check;
  check.source_url = std::move(source_url);
  return check;
}

std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty() ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
    if (parts.size() > 4) return std::nullopt;
    if (end == text.size()) break;
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> dotted_version_or_none(const std::optional<std::string>& text) {
  if (text && parse_version_parts(*text)) return text;
  return std::nullopt;
}

std::string update_status(const std::optional<std::string>& installed,
                          const std::optional<std::string>& latest) {
  if (!installed) return "notFound";
  if (!latest) return "unknown";
  int order = 0;
  const auto a = strict_semver(*installed);
  const auto b = strict_semver(*latest);
  if (a && b) {
    order = semver::compare(*a, *b);
  } else {
    auto x = parse_version_parts(*installed);
    auto y = parse_version_parts(*latest);
    if (!x || !y) return "unknown";
    x->resize(4, 0);
    y->resize(4, 0);
    order = *x < *y ? -1 : *x == *y ? 0 : 1;
  }
  return order < 0 ? "available" : order == 0 ? "current" : "ahead";
}

std::optional<std::string> release_page_url(std::string_view version, const VersionSources& sources) {
  if (!strict_semver(version) || has_build_part(version)) return std::nullopt;
  return sources.release_page_origin + "/openai/codex/releases/tag/rust-v" + std::string(version);
}

std::optional<std::string> release_tag_api_url(std::string_view version, const VersionSources& sources) {
  const auto parsed = strict_semver(version);
  if (!parsed || !parsed->pre.empty() || has_build_part(version)) return std::nullopt;
  return sources.release_api_origin + "/repos/openai/codex/releases/tags/rust-v" + std::string(version);
}

std::expected<CliRelease, std::string> parse_cli_release(std::string_view body,
                                                         const VersionSources& sources) {
  boost::system::error_code ec;
  const auto doc = json_read::parse(body, ec);
  if (ec) return std::unexpected("Invalid CLI release response");
  const auto* object = doc.if_object();
  const auto* tag = object != nullptr ? object->if_contains("tag_name") : nullptr;
  if (tag == nullptr || !tag->is_string() || !std::string_view(tag->as_string()).starts_with(kTagPrefix))
    return std::unexpected("Invalid CLI release version");
  const std::string version(std::string_view(tag->as_string()).substr(kTagPrefix.size()));
  const auto parsed = strict_semver(version);
  if (!parsed) return std::unexpected("Invalid CLI release version");
  const auto is_false = [&](std::string_view key) {
    const auto* v = object->if_contains(key);
    return v != nullptr && v->is_bool() && !v->as_bool();
  };
  if (!is_false("prerelease") || !is_false("draft") || !parsed->pre.empty())
    return std::unexpected(std::string(kNotStable));
  return CliRelease{version, release_page_url(version, sources)};
}

std::string rate_limit_text(std::string_view language) {
  if (language == "zh-TW") return "官方更新來源暫時限制了存取次數。\n請稍後再試。";
  if (language == "zh") return "官方更新源暂时限制了访问次数。\n请稍后再试。";
  if (language == "ja")
    return "公式の更新元がアクセス回数を一時的に制限しています。\nしばらくしてからもう一度お試しください。";
  return "The official update source is temporarily limiting requests.\nPlease try again later.";
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_release_source(std::string url,
                                                                                     std::string language) {
  proxy::upstream::OutboundClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.timeout = std::chrono::seconds(8);
  auto client = proxy::upstream::build_http_client(proxy::upstream::route_for(url), options);
  if (!client) co_return std::unexpected(client.error().display());
  http_client::Request request;
  request.url = url;
  request.headers.append("User-Agent", "Larkspan-Doctor");
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected("Cannot reach the official update source");
  const auto status = response->status();
  if (status == 403 || status == 429) co_return std::unexpected(rate_limit_text(language));
  if (status < 200 || status > 299)
    co_return std::unexpected("Update source returned HTTP " + std::to_string(status));
  auto body = co_await proxy::model_routing::read_body_capped(*response, kMaxReleaseBytes);
  if (!body) co_return std::unexpected(proxy::model_routing::catalog_error_text(body.error()));
  if (!text::is_valid_utf8(*body)) co_return std::unexpected("Invalid update response encoding");
  co_return std::move(*body);
}

boost::asio::awaitable<VersionCheck> check_cli(VersionProbes probes) {
  const auto& sources = probes.sources;
  VersionCheck check = new_version_check(sources.release_api_origin + "/repos/openai/codex/releases/latest");
  const std::string language = probes.ui_language ? probes.ui_language() : std::string("en");
  const auto home = codex_config::get_codex_config_dir();
  using namespace boost::asio::experimental::awaitable_operators;
  // Named awaitables only: g++ 12 mishandles temporaries inside co_await.
  auto discover_task = [home] { return codex_cli::discover_codex_cli(home); };
  auto discovering = ::larkspan::runtime::on_blocking_pool(std::move(discover_task));
  auto fetching = fetch_release_source(check.source_url, language);
  auto both = std::move(discovering) && std::move(fetching);
  auto [discovery, latest] = co_await std::move(both);
  bool unknown = false;
  if (!discovery.found) {
    if (!discovery.tried.empty()) {
      check.error = codex_cli::codex_cli_missing_message(discovery.tried, language);
      unknown = true;
    }
  } else {
    check.installed_version = discovery.found->version;
    check.path = text::lossy_utf8(discovery.found->path.string());
    check.bundled = bundled_path(*check.path);
    if (probes.compatibility) {
      auto verdict = probes.compatibility(*check.installed_version);
      check.current_compatibility = co_await std::move(verdict);
    }
  }
  if (!latest) {
    if (!check.error) check.error = latest.error();
  } else if (auto release = parse_cli_release(*latest, sources); !release) {
    if (!check.error) check.error = release.error();
  } else {
    if (probes.compatibility) {
      auto verdict = probes.compatibility(release->version);
      check.update_compatibility = co_await std::move(verdict);
    }
    check.latest_version = release->version;
    check.latest_url = release->url;
  }
  if (!check.bundled && latest && check.installed_version) {
    if (check.latest_version && *check.latest_version == *check.installed_version) {
      check.current_download_url = check.latest_url;
    } else if (auto tag_url = release_tag_api_url(*check.installed_version, sources)) {
      auto fetching_own = fetch_release_source(*tag_url, language);
      auto own = co_await std::move(fetching_own);
      if (own) {
        auto release = parse_cli_release(*own, sources);
        if (release && release->version == *check.installed_version)
          check.current_download_url = release->url;
      }
    }
  }
  check.update_status = unknown ? "unknown" : update_status(check.installed_version, check.latest_version);
  co_return check;
}

boost::asio::awaitable<VersionCheck> check_desktop(VersionProbes probes) {
  VersionCheck check = new_version_check(probes.sources.store_manifest_url);
  check.latest_url = probes.sources.store_page_url;
  const std::string language = probes.ui_language ? probes.ui_language() : std::string("en");
  using namespace boost::asio::experimental::awaitable_operators;
  auto querying = ::larkspan::runtime::on_blocking_pool(&query_desktop_package);
  auto fetching = fetch_release_source(check.source_url, language);
  auto both = std::move(querying) && std::move(fetching);
  auto [query, manifest] = co_await std::move(both);
  if (!query || (query->first != 0 && query->first != 10)) {
    check.error = "Cannot read Desktop package version";
    co_return check;
  }
  if (query->first == 10) {
    check.update_status = "notFound";
  } else {
    boost::system::error_code ec;
    const auto doc = json_read::parse(query->second, ec);
    if (ec || !doc.is_object()) {
      check.error = "Invalid Desktop package metadata";
      co_return check;
    }
    const auto& object = doc.as_object();
    if (const auto* v = object.if_contains("version"); v != nullptr && v->is_string())
      check.installed_version = std::string(v->as_string());
    if (const auto* p = object.if_contains("path"); p != nullptr && p->is_string())
      check.path = std::string(p->as_string());
    if (!check.installed_version || !parse_version_parts(*check.installed_version)) {
      check.error = "Invalid Desktop package version";
      co_return check;
    }
    const auto* identity = object.if_contains("identity");
    if (identity == nullptr || !identity->is_string() || identity->as_string() != "OpenAI.Codex") {
      check.update_status = "managed";
      co_return check;
    }
  }
  bool accepted = false;
  boost::json::value doc;
  if (manifest) {
    boost::system::error_code ec;
    doc = json_read::parse(*manifest, ec);
    const auto* object = ec ? nullptr : doc.if_object();
    if (object != nullptr) {
      const auto* schema = object->if_contains("schemaVersion");
      const auto* identity = object->if_contains("packageIdentity");
      const auto* product = object->if_contains("storeProductId");
      accepted = schema != nullptr && (schema->is_int64() || schema->is_uint64()) &&
                 schema->to_number<std::int64_t>() == 1 && identity != nullptr && identity->is_string() &&
                 identity->as_string() == "OpenAI.Codex" && product != nullptr && product->is_string() &&
                 product->as_string() == "9PLM9XGG6VKS";
    }
  }
  if (!accepted) {
    check.error = "Cannot verify the Store release version";
    co_return check;
  }
  if (const auto* build = doc.as_object().if_contains("buildVersion"); build != nullptr && build->is_string())
    check.latest_version = dotted_version_or_none(std::string(build->as_string()));
  check.update_status = update_status(check.installed_version, check.latest_version);
  co_return check;
}

struct VersionsCache::State {
  codex_compat::FetchLock lock;
  std::optional<CachedReport> cached;
};

VersionsCache::VersionsCache() : state_(std::make_unique<State>()) {}
VersionsCache::~VersionsCache() = default;

boost::asio::awaitable<VersionsReport> versions_report(VersionsCache& owner, bool refresh,
                                                       VersionProbes probes) {
  auto* const cache = owner.state_.get();
  co_await cache->lock.lock();
  struct Release {
    codex_compat::FetchLock& lock;
    ~Release() { lock.unlock(); }
  } release{cache->lock};
  if (cache->cached) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                      cache->cached->made)
                         .count();
    const auto& cached = cache->cached->report;
    const bool has_error = cached.cli.error.has_value() || cached.desktop.error.has_value();
    if ((!has_error && age <= 299 && !refresh) || (has_error && age < 30)) co_return cached;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto checking_cli = check_cli(probes);
  auto checking_desktop = check_desktop(probes);
  auto both = std::move(checking_cli) && std::move(checking_desktop);
  auto [cli, desktop] = co_await std::move(both);
  VersionsReport report{now_rfc3339(), std::move(cli), std::move(desktop)};
  cache->cached = CachedReport{report, std::chrono::steady_clock::now()};
  co_return report;
}

}  // namespace larkspan::doctor::versions
