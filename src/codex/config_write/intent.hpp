// The record of one guarded write, kept in the pending, original and conflict side files, and
// what an edit wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::codex_config_write {

enum class ChangeTarget { Catalog, Config };

inline constexpr record::Spelling<ChangeTarget> kChangeTargetSpellings[] = {
    {ChangeTarget::Catalog, "Catalog"}, {ChangeTarget::Config, "Config"}};
constexpr std::span<const record::Spelling<ChangeTarget>> record_spellings(ChangeTarget) {
  return kChangeTargetSpellings;
}

/// One planned file change.
struct Change {
  ChangeTarget target = ChangeTarget::Config;
  std::optional<std::string> before;
  std::optional<std::string> after;
  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("Change", field("target", &Change::target), field("before", &Change::before).write_null(),
                  field("after", &Change::after).write_null());
  }
};

/// One guarded write: version 1 and at most two changes (catalogue first, then config). The side
/// files keep its `record::to_compact` text, written straight from the texts in one allocation of
/// its exact size (near the size limit, a way through a JSON value copied both texts and grew its
/// buffer to up to twice the record).
struct Intent {
  std::uint8_t version = 1;
  std::vector<Change> changes;
  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("Intent", field("version", &Intent::version), field("changes", &Intent::changes));
  }
};

/// What a guarded edit wrote to config.toml: the text it replaced (absent: there was no file)
/// and the text it wrote, so that it can be put back.
struct WrittenConfig {
  std::optional<std::string> before;
  std::string after;
};

}  // namespace larkspan::codex_config_write
