// Updates: the updater state (one per program), the check of the release feed of
// the maker's service, the package download with its Ed25519 signature check,
// the hand-over of a verified package to the install command after the exit
// clean-up, and the periodic check. Called by the updater commands, the tray and
// start-up. Never starts anything downloaded whose signature did not verify.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace larkspan::updater {

/// The feed's path, resolved against the console origin.
inline constexpr std::string_view kFeedPath = "desktop/v1/updates/latest.json";

/// What the update check found (the stand-in of the updater plug-in's handle).
struct UpdateHandle {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // UTC, RFC 3339 with "+00:00"
  std::string url;
  std::string signature;  // Base64 of the package's minisign signature file
};

struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool ready_to_restart = false;
};
boost::json::value to_json(const UpdateInfo& info);

/// The version installed by this run and waiting for a restart, behind its own lock.
class InstalledVersion {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  void set(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> version_;
};

/// Builds the info; `readyToRestart` when the installed version equals the offer.
UpdateInfo info_from_update(const UpdateHandle& update, const InstalledVersion& installed);

/// The error of every updater command: kind "unavailable", "network",
/// "signature", "install" or "other", and the message.
struct UpdaterError {
  std::string kind;
  std::string message;
};
boost::json::value to_json(const UpdaterError& error);
template <typename T>
using UpdaterResult = std::expected<T, UpdaterError>;

struct Idle {};
struct Available {
  UpdateHandle update;
  UpdateInfo info;
};
struct Downloading {
  std::optional<std::uint64_t> total;
  UpdateInfo info;
  std::uint64_t downloaded = 0;
  bool verifying = false;
};
struct Ready {
  std::optional<std::uint64_t> total;
  UpdateHandle update;
  UpdateInfo info;
  /// The verified package, in a private file of the updates folder.
  std::filesystem::path package;
  std::uint64_t downloaded = 0;
  bool installed = false;
};
struct Installing {
  std::optional<std::uint64_t> total;
  UpdateInfo info;
  std::uint64_t downloaded = 0;
};
using UpdaterState = std::variant<Idle, Available, Downloading, Ready, Installing>;

/// The managed updater state.
struct PendingUpdate {
  std::mutex mutex;
  UpdaterState state;
  InstalledVersion installed;
};

/// Where updates come from and go to. Read from the environment by start-up
/// (`from_environment`); tests fill it directly.
struct UpdaterSettings {
  /// Feed URL; empty: the console origin joined with `kFeedPath`.
  std::string feed_url;
  /// Base64 of the minisign public-key file whose key signs packages.
  std::string public_key;
  /// The install command; the package's path is appended as its last argument.
  std::vector<std::string> install_command;
  /// Extra trust anchors (PEM) for the feed and package requests.
  std::optional<std::string> extra_ca_file;
  /// Runs before the install command: the exit clean-up.
  std::function<void()> before_install;

  /// LARKSPAN_UPDATE_FEED_URL, LARKSPAN_UPDATE_PUBLIC_KEY (else `context_public_key`,
  /// the generated context's), LARKSPAN_UPDATE_INSTALL_COMMAND (arguments separated by blanks).
  static UpdaterSettings from_environment(std::string_view context_public_key = {});
};

std::optional<UpdateInfo> current_info(const UpdaterState& state);
bool is_busy(const UpdaterState& state);

/// `updater_check`: the current info (none when no update), or the error.
boost::asio::awaitable<UpdaterResult<std::optional<UpdateInfo>>> check_release_feed(
    std::shared_ptr<PendingUpdate> pending, UpdaterSettings settings);
/// `updater_status`: the info of the current state, or null.
boost::json::value status(PendingUpdate& pending);
/// `updater_download`: the `UpdateProgress` with phase "ready", or the error.
boost::asio::awaitable<UpdaterResult<boost::json::value>> download(std::shared_ptr<PendingUpdate> pending,
                                                                   UpdaterSettings settings);
/// `updater_download_status`: the `UpdateProgress`, or null.
boost::json::value download_status(PendingUpdate& pending);
/// `updater_install`: hands the ready package to the install command.
boost::asio::awaitable<UpdaterResult<void>> install(std::shared_ptr<PendingUpdate> pending,
                                                    UpdaterSettings settings);

/// The periodic check: after 30 s, then every 21,600 s plus 0 to 599 s.
void start_periodic_check(std::shared_ptr<PendingUpdate> pending, UpdaterSettings settings);

/// Reads a release document: the handle for the first platform key that has an
/// entry, none when the version is not newer, or an error.
UpdaterResult<std::optional<UpdateHandle>> read_release_document(std::string_view body);

}  // namespace larkspan::updater
