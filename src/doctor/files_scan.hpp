// The files half of the doctor: Codex's homes, configuration layers, instruction files,
// environment variables and skills, read without starting Codex. Runs on the blocking
// pool, reads only (never writes a file), and turns every problem into a finding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml_edit/tomlpp.hpp"
#include "doctor/report.hpp"

namespace larkspan::doctor::files {

/// Largest text file the checks read.
inline constexpr std::uintmax_t kMaxFileBytes = 2'097'152;

/// The inputs and the state one files scan shares between its steps.
struct FilesScan {
  std::filesystem::path user_home;
  std::filesystem::path effective_home;
  std::filesystem::path configured_home;
  std::optional<std::filesystem::path> project;
  std::optional<std::filesystem::path> system_folder;  // ProgramData/OpenAI/Codex when that is set
  toml::table effective;                               // the merged configuration
  std::vector<std::filesystem::path> project_dirs;     // from the project root down to the project
  std::optional<bool> trusted;                         // unknown, trusted or untrusted
};

/// Runs the config recovery check and then the files scan; hands the report back.
DoctorReport doctor_files_task(DoctorReport report, const std::filesystem::path& configured_home,
                               const std::filesystem::path& user_home,
                               const std::filesystem::path& effective_home,
                               const std::optional<std::filesystem::path>& project);

void config_recovery_check(DoctorReport& report, const std::filesystem::path& configured_home);
void scan_codex_files(FilesScan& scan, DoctorReport& report);

/// The only reader of the files checks: a bounded UTF-8 text, or nothing (with a finding
/// of the caller's category unless the file is simply missing).
std::optional<std::string> read_checked_text(const std::filesystem::path& path, std::string_view category,
                                             DoctorReport& report);
/// Reads and parses one layer; adds `code` (info) or "invalidToml" (fail).
std::optional<toml::table> read_config_layer(const std::filesystem::path& path, std::string_view code,
                                             DoctorReport& report);

/// One dotted key path per leaf, in byte order.
std::vector<std::pair<std::string, const toml::node*>> flatten_toml_keys(const toml::table& table);
/// Merges a layer into the target: tables recursively, everything else replaced.
void merge_toml(toml::table& target, const toml::table& layer);
/// The texts of an array whose items are all strings; empty otherwise.
std::vector<std::string> string_list(const toml::node* value);
/// One path component: not empty, not "." or "..", no "/" or "\".
bool is_plain_name(std::string_view text);
/// The canonical form, or the path as given.
std::filesystem::path canonical_or_keep(const std::filesystem::path& path);
/// True when the path exists, following links.
bool exists_following(const std::filesystem::path& path);
/// True when the path is a regular file, following links.
bool is_file_following(const std::filesystem::path& path);

/// Steps of the files scan specified on their own.
void check_instructions(const FilesScan& scan, DoctorReport& report);
void check_environment(const FilesScan& scan, DoctorReport& report);
void check_skills(const FilesScan& scan, DoctorReport& report);
/// The canonical paths of the skills `skills.config` turns off.
std::set<std::filesystem::path> disabled_skill_paths(const toml::table& effective);

}  // namespace larkspan::doctor::files
