// Compatibility records shown in the Codex compatibility report and kept in the
// capability scan's snapshot.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::codex_records {

/// One translation of an advisory.
struct CompatAdvisoryLocale {
  std::string title;
  std::string body;
  bool operator==(const CompatAdvisoryLocale&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatAdvisoryLocale;
    return define("CompatAdvisoryLocale", field("title", &S::title).defaulted(),
                  field("body", &S::body).defaulted());
  }
};

/// One advisory as the report shows it.
struct CompatAdvisoryView {
  std::string id;
  std::string severity;
  std::string kind;
  std::string client_action;
  bool affects_installed = false;
  bool upgrade_risk = false;
  std::optional<std::string> larkspan_fixed_in;
  std::vector<std::string> links;
  std::map<std::string, CompatAdvisoryLocale> i18n;  // by language code, ascending
  bool operator==(const CompatAdvisoryView&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatAdvisoryView;
    return define("CompatAdvisoryView", field("id", &S::id), field("severity", &S::severity),
                  field("kind", &S::kind), field("clientAction", &S::client_action),
                  field("affectsInstalled", &S::affects_installed), field("upgradeRisk", &S::upgrade_risk),
                  field("larkspanFixedIn", &S::larkspan_fixed_in).defaulted(),
                  field("links", &S::links).defaulted().omit_empty(), field("i18n", &S::i18n).defaulted());
  }
};

/// A configuration key of Codex that the feed marks for the installed version.
struct CompatStaleKey {
  std::string key;
  std::string status;
  std::optional<std::string> removed_in;
  bool removable = false;
  bool operator==(const CompatStaleKey&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatStaleKey;
    return define("CompatStaleKey", field("key", &S::key), field("status", &S::status),
                  field("removedIn", &S::removed_in).defaulted(), field("removable", &S::removable));
  }
};

/// Which kind of installation the capability scan found.
enum class BinarySource { ChatgptApp, Cli };
inline constexpr record::Spelling<BinarySource> kBinarySourceSpellings[] = {
    {BinarySource::ChatgptApp, "chatgpt_app"}, {BinarySource::Cli, "cli"}};
constexpr std::span<const record::Spelling<BinarySource>> record_spellings(BinarySource) {
  return kBinarySourceSpellings;
}

/// How an installation was installed, judged from its canonical path.
enum class BinaryInstaller { Npm, Homebrew, Bun, Other };
inline constexpr record::Spelling<BinaryInstaller> kBinaryInstallerSpellings[] = {
    {BinaryInstaller::Npm, "npm"},
    {BinaryInstaller::Homebrew, "homebrew"},
    {BinaryInstaller::Bun, "bun"},
    {BinaryInstaller::Other, "other"}};
constexpr std::span<const record::Spelling<BinaryInstaller>> record_spellings(BinaryInstaller) {
  return kBinaryInstallerSpellings;
}

/// The scan's advice for one installation.
enum class BinaryRecommendation { Affected, Hold, Upgrade, Unverified, Current, Unknown };
inline constexpr record::Spelling<BinaryRecommendation> kBinaryRecommendationSpellings[] = {
    {BinaryRecommendation::Affected, "affected"}, {BinaryRecommendation::Hold, "hold"},
    {BinaryRecommendation::Upgrade, "upgrade"},   {BinaryRecommendation::Unverified, "unverified"},
    {BinaryRecommendation::Current, "current"},   {BinaryRecommendation::Unknown, "unknown"}};
constexpr std::span<const record::Spelling<BinaryRecommendation>> record_spellings(BinaryRecommendation) {
  return kBinaryRecommendationSpellings;
}

/// One installation of the Codex command-line tool found by the capability scan.
struct Binary {
  std::string path;
  std::string version;
  BinarySource source = BinarySource::Cli;
  BinaryInstaller installer = BinaryInstaller::Other;
  BinaryRecommendation recommendation = BinaryRecommendation::Unknown;
  std::vector<std::string> advisory_ids;
  bool operator==(const Binary&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Binary;
    return define("Binary", field("path", &S::path), field("version", &S::version),
                  field("source", &S::source), field("installer", &S::installer),
                  field("recommendation", &S::recommendation),
                  field("advisoryIds", &S::advisory_ids).defaulted());
  }
};

/// The installer of a canonical path: "/node_modules/", "/.nvm/" or "/npm/" is npm;
/// "/Cellar/" or "/homebrew/" is Homebrew; "/.bun/" is bun; otherwise other.
BinaryInstaller installer_of(std::string_view canonical_path);

/// Reads a feed list element by element, dropping elements that do not form the
/// record; a value that is not an array gives the empty list.
template <record::Readable T>
std::vector<T> read_feed_list(const boost::json::value& list) {
  std::vector<T> out;
  const auto* array = list.if_array();
  if (array == nullptr) return out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    if (auto item = record::from_value<T>(element)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace larkspan::codex_records
