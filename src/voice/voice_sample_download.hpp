// The voice sample download: asks where to save, downloads the chosen catalogue sample
// from the data host, checks its size and SHA-256 digest, and only then writes it
// atomically. Called by `voice_sample_download`; never writes an unchecked byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

/// None when the user cancelled the save dialog; every failure is one text.
boost::asio::awaitable<std::expected<std::optional<VoiceSampleDownload>, std::string>> download_sample(
    std::string language);

}  // namespace larkspan::voice::voice_sample
