// The memory health report: Codex's memories feature flag, the models of the two memory
// stages (configured, offered, managed), Codex's memory job table, the memory files and
// extension folders, and findings with stable codes. Also the change of the memory models
// through the saved runtime policy. The report only reads (Codex's database read-only);
// called on the blocking pool by the health and set-models commands.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "codex/config_write/app_managed.hpp"

namespace larkspan::memory::health {

inline constexpr std::array<std::string_view, 2> kMemoryModelKeys = {"memories.extract_model",
                                                                     "memories.consolidation_model"};

/// The models the current service offers and the current Codex provider.
struct OfferedModels {
  std::optional<codex_config_write::RuntimeProvider> provider;
  std::vector<std::string> ids;
};
using OfferedModelsSource = std::function<OfferedModels()>;

struct MemoryModelStatus {
  std::string key;
  std::optional<std::string> configured;
  bool managed = false;
  bool available = true;

  static constexpr auto schema() {
    using namespace record;
    using S = MemoryModelStatus;
    return define("MemoryModelStatus", field("key", &S::key),
                  field("configured", &S::configured).write_null(), field("managed", &S::managed),
                  field("available", &S::available));
  }
};

struct MemoryJobStats {
  std::string kind;
  std::uint64_t done = 0;
  std::uint64_t error = 0;
  std::uint64_t running = 0;
  std::uint64_t other = 0;
  std::uint64_t dead = 0;
  std::uint64_t stale_running = 0;
  bool succeeded = false;
  std::optional<std::int64_t> last_finished_at;
  std::optional<std::int64_t> last_error_at;
  std::optional<std::string> last_error;

  static constexpr auto schema() {
    using namespace record;
    using S = MemoryJobStats;
    return define("MemoryJobStats", field("kind", &S::kind), field("done", &S::done),
                  field("error", &S::error), field("running", &S::running), field("other", &S::other),
                  field("dead", &S::dead), field("staleRunning", &S::stale_running),
                  field("succeeded", &S::succeeded),
                  field("lastFinishedAt", &S::last_finished_at).write_null(),
                  field("lastErrorAt", &S::last_error_at).write_null(),
                  field("lastError", &S::last_error).write_null());
  }
};

struct MemoryFileInfo {
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> modified_at;

  static constexpr auto schema() {
    using namespace record;
    using S = MemoryFileInfo;
    return define("MemoryFileInfo", field("name", &S::name), field("bytes", &S::bytes),
                  field("modifiedAt", &S::modified_at).write_null());
  }
};

struct MemoryExtensionInfo {
  std::string name;
  bool has_instructions = false;
  std::uint64_t resources = 0;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> modified_at;

  static constexpr auto schema() {
    using namespace record;
    using S = MemoryExtensionInfo;
    return define("MemoryExtensionInfo", field("name", &S::name),
                  field("hasInstructions", &S::has_instructions), field("resources", &S::resources),
                  field("bytes", &S::bytes), field("modifiedAt", &S::modified_at).write_null());
  }
};

struct MemoryFinding {
  std::string code;
  std::string status;
  std::optional<std::string> detail;

  static constexpr auto schema() {
    using namespace record;
    using S = MemoryFinding;
    return define("MemoryFinding", field("code", &S::code), field("status", &S::status),
                  field("detail", &S::detail).write_null());
  }
};

struct MemoryHealth {
  std::string codex_home;
  std::optional<bool> feature_enabled;
  std::optional<std::string> database;
  bool database_readable = false;
  std::vector<MemoryModelStatus> models;
  std::vector<std::string> available_models;
  bool models_known = false;
  bool policy_enabled = false;
  std::vector<std::string> policy_revived_keys;
  std::vector<MemoryJobStats> jobs;
  std::uint64_t stage1_outputs = 0;
  std::vector<MemoryFileInfo> files;
  std::vector<MemoryExtensionInfo> extensions;
  std::vector<MemoryFinding> findings;

  static constexpr auto schema() {
    using namespace record;
    using S = MemoryHealth;
    return define("MemoryHealth", field("codexHome", &S::codex_home),
                  field("featureEnabled", &S::feature_enabled).write_null(),
                  field("database", &S::database).write_null(),
                  field("databaseReadable", &S::database_readable), field("models", &S::models),
                  field("availableModels", &S::available_models), field("modelsKnown", &S::models_known),
                  field("policyEnabled", &S::policy_enabled),
                  field("policyRevivedKeys", &S::policy_revived_keys), field("jobs", &S::jobs),
                  field("stage1Outputs", &S::stage1_outputs), field("files", &S::files),
                  field("extensions", &S::extensions), field("findings", &S::findings));
  }
};

/// The memory database file name's number ("memories_<N>.sqlite"), or nothing.
std::optional<std::uint32_t> database_number(std::string_view file_name);
/// The chosen memory database in Codex's home, or nothing.
std::optional<std::filesystem::path> find_memory_database(const std::filesystem::path& codex_home);
/// The job statement's text.
std::string jobs_statement();
/// A last error with "/u/" route tokens hidden and cut to 400 characters.
std::string clean_last_error(std::string_view text);
/// The findings of a report whose other fields are filled.
std::vector<MemoryFinding> findings_of(const MemoryHealth& report);

/// The whole report; never fails.
MemoryHealth memory_health(const OfferedModelsSource& offered);

/// Sets (or clears, when blank) both memory models in the saved runtime policy and writes
/// config.toml; nothing or the failure text.
std::expected<void, std::string> set_memory_models(const OfferedModelsSource& offered,
                                                   const std::optional<std::string>& model);

}  // namespace larkspan::memory::health
