// The doctor's versions view: installed and published versions of the Codex
// command-line tool and desktop application, the update status, release pages and
// compatibility verdicts. A check never fails; problems go into the item's `error`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "codex/records/compat_dataset.hpp"

namespace larkspan::doctor::versions {

using VersionCompatibility = codex_records::CompatStatus;

struct VersionCheck {
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_build;
  std::optional<std::string> path;
  bool bundled = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_build;
  std::string update_status = "unknown";
  std::string source_url;
  std::optional<std::string> latest_url;
  std::optional<std::string> current_download_url;
  VersionCompatibility current_compatibility{"unverified", std::nullopt, std::nullopt};
  VersionCompatibility update_compatibility{"unverified", std::nullopt, std::nullopt};
  std::optional<std::string> error;

  static constexpr auto schema() {
    using namespace record;
    using S = VersionCheck;
    return define(
        "VersionCheck", field("installedVersion", &S::installed_version).write_null(),
        field("installedBuild", &S::installed_build).write_null(), field("path", &S::path).write_null(),
        field("bundled", &S::bundled), field("latestVersion", &S::latest_version).write_null(),
        field("latestBuild", &S::latest_build).write_null(), field("updateStatus", &S::update_status),
        field("sourceUrl", &S::source_url), field("latestUrl", &S::latest_url).write_null(),
        field("currentDownloadUrl", &S::current_download_url).write_null(),
        field("currentCompatibility", &S::current_compatibility),
        field("updateCompatibility", &S::update_compatibility), field("error", &S::error).write_null());
  }
};

struct VersionsReport {
  std::string checked_at;
  VersionCheck cli;
  VersionCheck desktop;

  static constexpr auto schema() {
    using namespace record;
    return define("VersionsReport", field("checkedAt", &VersionsReport::checked_at),
                  field("cli", &VersionsReport::cli), field("desktop", &VersionsReport::desktop));
  }
};

/// Where the update sources live (the public hosts by default).
struct VersionSources {
  std::string release_api_origin = "https://api.github.com";
  std::string release_page_origin = "https://github.com";
  std::string store_manifest_url =
      "https://persistent.oaistatic.com/codex-app-prod/windows-store-update.json";
  std::string store_page_url = "https://apps.microsoft.com/detail/9PLM9XGG6VKS";
};

/// What the checks need from the rest of the program.
struct VersionProbes {
  VersionSources sources;
  std::function<std::string()> ui_language;
  /// Verdict on one version (the compatibility advisories).
  std::function<boost::asio::awaitable<VersionCompatibility>(std::string)> compatibility;
};

/// A record with status "unknown" for the source address.
VersionCheck new_version_check(std::string source_url);
std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view text);
std::optional<std::string> dotted_version_or_none(const std::optional<std::string>& text);
/// "notFound", "unknown", "available", "current" or "ahead".
std::string update_status(const std::optional<std::string>& installed,
                          const std::optional<std::string>& latest);

struct CliRelease {
  std::string version;
  std::optional<std::string> url;
};
std::expected<CliRelease, std::string> parse_cli_release(std::string_view body,
                                                         const VersionSources& sources);
std::optional<std::string> release_page_url(std::string_view version, const VersionSources& sources);
std::optional<std::string> release_tag_api_url(std::string_view version, const VersionSources& sources);
std::string rate_limit_text(std::string_view language);

/// One GET with User-Agent "Larkspan-Doctor": the body text or the user-facing failure.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_release_source(std::string url,
                                                                                     std::string language);

boost::asio::awaitable<VersionCheck> check_cli(VersionProbes probes);
boost::asio::awaitable<VersionCheck> check_desktop(VersionProbes probes);

/// The last report of the versions command and the lock that lets one check run at a time.
/// The command's registration owns one.
class VersionsCache {
 public:
  VersionsCache();
  ~VersionsCache();
  VersionsCache(const VersionsCache&) = delete;
  VersionsCache& operator=(const VersionsCache&) = delete;

 private:
  struct State;
  friend boost::asio::awaitable<VersionsReport> versions_report(VersionsCache&, bool, VersionProbes);
  std::unique_ptr<State> state_;
};

/// The command: reuses the cache's report without errors for 299 s (unless `refresh`),
/// one with an error for 30 s whatever `refresh` says.
boost::asio::awaitable<VersionsReport> versions_report(VersionsCache& cache, bool refresh,
                                                       VersionProbes probes);

}  // namespace larkspan::doctor::versions
