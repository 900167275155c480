// Markers of one-time migrations already carried out on Codex's local data. The
// settings layer only keeps them; the migrations of the Codex features write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::settings {

// A default-constructed record has empty strings and zero counts, and nothing here rejects one, so
// the writer of the marker must fill in completed_at and target_provider_id.
struct CodexThirdPartyHistoryProviderBucketMigration {
  // Plain text, not parsed here, so equality compares the spelling and not the instant.
  std::string completed_at;
  std::string target_provider_id;
  std::vector<std::string> source_provider_ids;
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  bool scanned_history_files = false;

  // The order of source_provider_ids counts: {"a", "b"} and {"b", "a"} compare unequal.
  friend bool operator==(const CodexThirdPartyHistoryProviderBucketMigration&,
                         const CodexThirdPartyHistoryProviderBucketMigration&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexThirdPartyHistoryProviderBucketMigration;
    // The quoted keys are independent of the C++ member names. A member can be renamed by updating
    // its pointer here, while a changed key no longer matches settings saved earlier. completedAt
    // and targetProviderId are the two fields without defaulted().
    return define("CodexThirdPartyHistoryProviderBucketMigration", field("completedAt", &S::completed_at),
                  field("targetProviderId", &S::target_provider_id),
                  field("sourceProviderIds", &S::source_provider_ids).defaulted().omit_empty(),
                  field("migratedJsonlFiles", &S::migrated_jsonl_files).defaulted(),
                  field("migratedStateRows", &S::migrated_state_rows).defaulted(),
                  field("scannedHistoryFiles", &S::scanned_history_files).defaulted());
  }
};

struct CodexProviderTemplateMigration {
  std::string completed_at;
  std::vector<std::string> migrated_provider_ids;

  friend bool operator==(const CodexProviderTemplateMigration&,
                         const CodexProviderTemplateMigration&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexProviderTemplateMigration;
    // The list is both omit_empty() and defaulted(); the two belong together, since a key left out
    // on writing has to be accepted as missing on reading.
    return define("CodexProviderTemplateMigration", field("completedAt", &S::completed_at),
                  field("migratedProviderIds", &S::migrated_provider_ids).defaulted().omit_empty());
  }
};

struct CodexOfficialHistoryUnifyMigration {
  std::string completed_at;
  std::string target_provider_id;
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  // Absent and an empty string are distinct values and compare unequal.
  std::optional<std::string> codex_config_dir;

  friend bool operator==(const CodexOfficialHistoryUnifyMigration&,
                         const CodexOfficialHistoryUnifyMigration&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexOfficialHistoryUnifyMigration;
    return define("CodexOfficialHistoryUnifyMigration", field("completedAt", &S::completed_at),
                  field("targetProviderId", &S::target_provider_id),
                  field("migratedJsonlFiles", &S::migrated_jsonl_files).defaulted(),
                  field("migratedStateRows", &S::migrated_state_rows).defaulted(),
                  field("codexConfigDir", &S::codex_config_dir).defaulted());
  }
};

// The markers are independent: each optional is filled or left empty without regard to the others.
// A present record with zero counts still differs from an absent one, so a migration that found
// nothing to change can be recorded as done.
struct LocalMigrations {
  std::optional<CodexThirdPartyHistoryProviderBucketMigration> codex_third_party_history_provider_bucket_v1;
  std::optional<CodexProviderTemplateMigration> codex_provider_template_v1;
  std::optional<CodexOfficialHistoryUnifyMigration> codex_official_history_unify_v1;

  friend bool operator==(const LocalMigrations&, const LocalMigrations&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = LocalMigrations;
    return define("LocalMigrations",
                  field("codexThirdPartyHistoryProviderBucketV1",
                        &S::codex_third_party_history_provider_bucket_v1),
                  field("codexProviderTemplateV1", &S::codex_provider_template_v1),
                  field("codexOfficialHistoryUnifyV1", &S::codex_official_history_unify_v1))
        .defaulted();
  }
};

}  // namespace larkspan::settings
