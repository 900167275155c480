/*
 * Joins two sources into one sample entry: the descriptive fields compiled into the program, and
 * the digest and size read from a settings file. catalog_entry parses the built-in JSON, picks the
 * entry through catalog_language and then asks configured_digest for the values a download is
 * checked against. Nothing is cached between calls, so an edited settings file takes effect on the
 * next one. sample_url works from a finished entry and takes the host from the settings.
 */
#include "voice/voice_sample_catalog.hpp"

#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "base/config/files.hpp"
#include "base/support/record.hpp"
#include "settings/accessors.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::voice::voice_sample {
namespace {

/// The catalogue as the program carries it; digests and sizes come from the settings file.
constexpr std::string_view kCatalog = R"({
  "schema_version": 1,
  "license": "CC0-1.0",
  "generator": "Recorded for Larkspan; 16 kHz mono 16-bit PCM WAV.",
  "samples": [
    {"language": "en", "file": "en-v1.wav",
     "transcript": "You do not have to finish everything today. Take one small step, keep learning, and give yourself credit for making progress.",
     "sha256": "", "bytes": 0, "duration_seconds": 8.0, "sample_rate": 16000, "channels": 1, "bits_per_sample": 16},
    {"language": "zh", "file": "zh-v1.wav",
     "transcript": "不用一次完成所有事情。今天先做好眼前的一小步，你就在前进。",
     "sha256": "", "bytes": 0, "duration_seconds": 6.0, "sample_rate": 16000, "channels": 1, "bits_per_sample": 16}
  ]
})";

// The parsed form of one catalogue entry. Its sha256 and bytes don't reach the caller:
// catalog_entry puts the configured values in their place.
struct CatalogSample {
  std::string language;
  std::string file;
  std::string transcript;
  std::string sha256;
  std::uint64_t bytes = 0;
  double duration_seconds = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
  static constexpr auto schema() {
    using namespace record;
    using S = CatalogSample;
    return define("VoiceSampleEntry", field("language", &S::language), field("file", &S::file),
                  field("transcript", &S::transcript), field("sha256", &S::sha256), field("bytes", &S::bytes),
                  field("duration_seconds", &S::duration_seconds), field("sample_rate", &S::sample_rate),
                  field("channels", &S::channels), field("bits_per_sample", &S::bits_per_sample));
  }
};

struct Catalog {
  std::uint32_t schema_version = 0;
  std::optional<std::string> license;
  std::optional<std::string> generator;
  std::vector<CatalogSample> samples;
  static constexpr auto schema() {
    using namespace record;
    return define("VoiceSampleCatalog", field("schema_version", &Catalog::schema_version),
                  field("license", &Catalog::license), field("generator", &Catalog::generator),
                  field("samples", &Catalog::samples));
  }
};

struct SampleDigest {
  std::string sha256;
  std::uint64_t bytes = 0;
  static constexpr auto schema() {
    using namespace record;
    return define("SampleDigest", field("sha256", &SampleDigest::sha256),
                  field("bytes", &SampleDigest::bytes));
  }
};

struct SampleSettings {
  // Keyed by the strings catalog_language returns, "en" and "zh"; an entry under another key, such
  // as "zh-CN", is not looked up.
  std::map<std::string, SampleDigest> samples;
  static constexpr auto schema() {
    using namespace record;
    return define("VoiceSampleSettings", field("samples", &SampleSettings::samples).defaulted());
  }
};

constexpr std::uintmax_t kSettingsLimit = 64 * 1024;

// The download compares digests by plain string equality, so a single spelling is accepted: 64
// characters, lowercase. A digest in capitals counts as none.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

/// The digest of a language from the settings file; none when the file or the entry is
/// missing or unusable.
std::optional<SampleDigest> configured_digest(const std::filesystem::path& path, std::string_view language) {
  auto text = files::read_file(path, kSettingsLimit);
  if (!text) return std::nullopt;
  auto settings = record::from_text<SampleSettings>(*text);
  if (!settings) return std::nullopt;
  // The map has no transparent comparator, so find needs a std::string made from the view.
  const auto it = settings->samples.find(std::string(language));
  // The end test must come first, since the other two read through the iterator. A size of 0
  // counts as not configured, even beside a well-formed digest.
  if (it == settings->samples.end() || !is_digest(it->second.sha256) || it->second.bytes == 0)
    return std::nullopt;
  return it->second;
}

}  // namespace

// "zh" and "zh-CN" give "zh"; "fr", "ZH" and an empty text give "en". The views point at literals,
// so the result outlives the argument.
std::string_view catalog_language(std::string_view language) {
  return language.starts_with("zh") ? "zh" : "en";
}

std::expected<VoiceSampleEntry, std::string> catalog_entry(std::string_view language,
                                                           const std::filesystem::path& samples_file) {
  auto catalog = record::from_text<Catalog>(kCatalog);
  if (!catalog) return std::unexpected("Invalid sample catalog: " + catalog.error().text());
  const auto chosen = catalog_language(language);
  for (const auto& sample : catalog->samples) {
    if (sample.language != chosen) continue;
    // The settings file is read only after a match, at most once per call. The first match
    // decides: without a usable digest the call fails and looks at no later entry.
    auto digest = configured_digest(samples_file, chosen);
    if (!digest) return std::unexpected(std::string("Sample unavailable"));
    // The values are matched to the members by position, so this order must follow
    // VoiceSampleEntry. Swapping neighbours of one type, such as sample_rate and channels, would
    // still compile.
    return VoiceSampleEntry{sample.language,    sample.file,     sample.transcript,
                            digest->sha256,     digest->bytes,   sample.duration_seconds,
                            sample.sample_rate, sample.channels, sample.bits_per_sample};
  }
  // The two built-in entries cover both results of catalog_language, so this is reached only once
  // one of them is removed or renamed.
  return std::unexpected(std::string("Sample unavailable"));
}

std::string sample_url(const VoiceSampleEntry& entry) {
  // The file name is appended as it stands, without escaping, so catalogue names must be fit for a
  // URL path, as "en-v1.wav" is.
  return codex_compat::feed_url_on_mirror(settings::get_model_catalog_source().mirror_url,
                                          "/v1/audio/samples/" + entry.file);
}

}  // namespace larkspan::voice::voice_sample
