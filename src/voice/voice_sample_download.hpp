// The voice sample download: asks where to save, downloads the chosen catalogue sample
// from the data host, checks its size and SHA-256 digest, and only then writes it
// atomically. Called by `voice_sample_download`; never writes an unchecked byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/save_dialog.hpp"

namespace larkspan::voice::voice_sample {

inline constexpr std::uint64_t kDownloadLimit = 1'048'576;

struct VoiceSampleDownload {
  std::string path;
  std::string language;
  std::string transcript;
  std::string shell = "powershell";
};

/// {"path", "language", "transcript", "shell"}.
boost::json::value to_json(const VoiceSampleDownload& download);

/// Shows the save dialog (on the blocking pool): the chosen path, or none when cancelled.
using SaveDialogRunner = std::function<std::optional<std::string>(const platform::SaveDialog&)>;

/// None when the user cancelled the save dialog; every failure is one text (a dialog
/// task that throws or is cancelled: "The save dialog ended unexpectedly: {}").
boost::asio::awaitable<std::expected<std::optional<VoiceSampleDownload>, std::string>> download_sample(
    std::string language, SaveDialogRunner dialog = [](const platform::SaveDialog& asked) {
      return platform::show_save_dialog(asked);
    });

}  // namespace larkspan::voice::voice_sample
