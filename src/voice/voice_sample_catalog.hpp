// The built-in catalogue of voice samples (one English and one Chinese WAV clip with
// their transcripts) and where each is downloaded from. Read by the sample download;
// never downloads anything itself.
//
// The digest and size of each published file are settings: `voice-samples.json` in the
// data folder, {"samples": {"en": {"sha256": "<64 hex>", "bytes": N}, "zh": {...}}}.
// A language without them there is "Sample unavailable": nothing unchecked is saved.
// The files are served by the maker's data host, the origin of the model catalogue's
// `mirrorUrl` setting, under "/v1/audio/samples/{file}".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspan::voice::voice_sample {

inline constexpr std::string_view kSamplesFileName = "voice-samples.json";

struct VoiceSampleEntry {
  std::string language;
  std::string file;
  std::string transcript;
  std::string sha256;
  std::uint64_t bytes = 0;
  double duration_seconds = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
};

/// "zh" when the text's first two bytes are "zh", else "en".
std::string_view catalog_language(std::string_view language);

/// The first catalogue entry of the chosen language with the digest and size from
/// `samples_file`. Errors: "Invalid sample catalog: {}", "Sample unavailable".
/// Reads a file: off the network threads.
std::expected<VoiceSampleEntry, std::string> catalog_entry(std::string_view language,
                                                           const std::filesystem::path& samples_file);

/// "{data host}/v1/audio/samples/{file}".
std::string sample_url(const VoiceSampleEntry& entry);

}  // namespace larkspan::voice::voice_sample
