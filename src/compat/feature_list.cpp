/*
 * Builds the feature-flag status by running "codex features list", or by reusing a recent result,
 * and adding the configured values, locks and path. The text output is cut into lines, and each
 * line is read from its end, because the stage in the middle may have several words. The cache
 * slot is guarded by its own mutex, which is not held while codex runs, so two callers that both
 * miss may each start the program. A failed run ends up as text in the status and leaves the cache
 * alone.
 */
#include "compat/feature_list.hpp"

#include <spdlog/spdlog.h>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/cli/codex_cli.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/feature_flags/codex_feature_flags.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::compat {

namespace {

/// The UTF-8 characters of a line with whether each is white space.
struct Char {
  std::string_view text;
  bool space;
};

// The pieces are views into the given string, which must outlive the result. White space is
// whatever text::trim removes.
std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    // The length is capped at the bytes left, so a sequence cut off at the end of the text stays
    // in range.
    const std::size_t len =
        std::min(text::utf8_sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
    const auto piece = s.substr(i, len);
    out.push_back({piece, text::trim(piece).empty()});
    i += len;
  }
  return out;
}

/// Words separated by runs of white space.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (const Char& c : chars_of(s)) {
    if (c.space) {
      if (!word.empty()) out.push_back(std::move(word));
      // Puts the moved-from string back into a known empty state before the next word.
      word.clear();
    } else {
      word += c.text;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Splits at the last white space. In "a_b in test true" that is byte 11, so the state is "true"
// and the rest gives the name "a_b" and the stage "in test", provided the name is a valid flag
// name.
std::optional<CodexFeatureEntry> parse_line(std::string_view raw) {
  const std::string_view line = text::trim(raw);
  const auto chars = chars_of(line);
  std::size_t last_space = chars.size();
  std::size_t offset = 0, last_space_offset = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i].space) {
      last_space = i;
      last_space_offset = offset;
    }
    offset += chars[i].text.size();
  }
  // Still the initial value, so the line has no white space and cannot hold a name, a stage and a
  // state.
  if (last_space == chars.size()) return std::nullopt;
  // Skips the full byte length of the white-space character, which may be more than one.
  const std::string_view state = text::trim(line.substr(last_space_offset + chars[last_space].text.size()));
  if (state != "true" && state != "false") return std::nullopt;
  const std::string_view before = text::trim(line.substr(0, last_space_offset));
  auto words = words_of(before);
  if (words.size() < 2) return std::nullopt;
  if (!codex_feature_flags::is_valid_flag_name(words.front())) return std::nullopt;
  CodexFeatureEntry entry;
  entry.name = words.front();
  // Runs of white space inside the stage become one space, so column padding does not reach the
  // user interface.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) entry.stage += ' ';
    entry.stage += words[i];
  }
  entry.enabled = state == "true";
  return entry;
}

}  // namespace

std::vector<CodexFeatureEntry> parse_features_list(std::string_view output) {
  std::vector<CodexFeatureEntry> out;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_line(line)) out.push_back(std::move(*entry));
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return out;
}

std::string list_failed_message(std::string_view path, std::string_view detail) {
  std::string out = "读取 Codex 功能失败，codex 退出码不为零。\n" + std::string(path);
  if (!detail.empty()) out += "\n" + std::string(detail);
  return out;
}

std::optional<std::vector<CodexFeatureEntry>> FeatureListCache::fresh() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  // The cast drops fractions: a list aged 59.9 seconds counts as 59 and is reused, one aged 60 is
  // not.
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - slot_->first);
  if (age.count() > 59) return std::nullopt;
  return slot_->second;
}

void FeatureListCache::store(std::vector<CodexFeatureEntry> list) {
  std::lock_guard lock(mutex_);
  slot_.emplace(std::chrono::steady_clock::now(), std::move(list));
}

FeatureListCache& feature_list_cache() {
  static auto* cache = new FeatureListCache();
  return *cache;
}

namespace {

/// Codex's list, or why it could not be had.
std::expected<std::vector<CodexFeatureEntry>, std::string> list_features(FeatureListCache& cache) {
  if (auto cached = cache.fresh()) return std::move(*cached);
  const auto codex_home = codex_config::get_codex_config_dir();
  auto discovery = codex_cli::discover_codex_cli(codex_home);
  // Discovery also returns the places it tried, which go into the message when nothing is found.
  if (!discovery.found)
    return std::unexpected(
        codex_cli::codex_cli_missing_message(discovery.tried, proxy::core::current_ui_language()));
  const auto& program = discovery.found->path;
  codex_cli::CodexCommand command;
  command.time_limit = std::chrono::seconds(8);
  command.program = program;
  command.args = {"features", "list"};
  command.working_dir = config::get_home_dir();
  command.codex_home = codex_home;
  auto run = codex_cli::run_codex_command(command);
  if (!run)
    return std::unexpected(fmt::format("启动 codex 失败（{}）: {}", program.string(), run.error().message));
  // A program that started but exited with failure is reported with its error output, passed
  // through redact_version_output first.
  if (!run->success)
    return std::unexpected(
        list_failed_message(program.string(), codex_cli::redact_version_output(run->stderr_bytes)));
  auto list = parse_features_list(text::lossy_utf8(run->stdout_bytes));
  // Reached only after a successful run, so errors are not cached and the next call tries again.
  cache.store(list);
  return list;
}

}  // namespace

CodexFeatureFlagsStatus feature_flags_status(FeatureListCache& cache) {
  CodexFeatureFlagsStatus status;
  if (auto list = list_features(cache))
    status.flags = std::move(*list);
  else
    status.list_error = std::move(list.error());
  // Read anew on each call, even when the list came from the cache or failed, so a saved change
  // shows at once.
  status.live_values = codex_feature_flags::read_current_features();
  status.locks = codex_feature_flags::read_policy_locks();
  status.config_path = codex_config::get_codex_config_path().string();
  return status;
}

}  // namespace larkspan::compat
