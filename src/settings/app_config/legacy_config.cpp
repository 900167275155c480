#include "settings/app_config/legacy_config.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <ctime>

#include "base/config/json_file.hpp"
#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"

namespace larkspan::app_config {

namespace {

AppError unsupported_v1() {
  return error::localized(
      "config.unsupported_v1",
      "发现旧版 v1 设置，无法自动升级。\n请手动修改设置文件。\n文件：~/.lk-dev/config.json\n顶层结构：\n"
      R"({"version": 2, "claude": {...}, "codex": {...}, "mcp": {...}})",
      "Detected legacy v1 config. Runtime auto-migration is no longer supported.\n\nManually edit "
      "~/.lk-dev/config.json and adjust the top-level structure to:\n"
      R"(   {"version": 2, "claude": {...}, "codex": {...}, "mcp": {...}})"
      "\n\n");
}

bool is_first_layout(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return false;
  const auto* providers = o->if_contains("providers");
  const auto* current = o->if_contains("current");
  return providers != nullptr && providers->is_object() && current != nullptr && current->is_string() &&
         !o->contains("apps");
}

std::optional<std::string> string_member(const boost::json::value& entry, std::string_view key) {
  if (const auto* o = entry.if_object()) {
    if (const auto* v = o->if_contains(key); v != nullptr && v->is_string())
      return std::string(v->get_string());
  }
  return std::nullopt;
}

std::string local_minute(std::int64_t seconds) {
  return clock_text::format_local(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds)),
                                  "%Y-%m-%d %H:%M");
}

AppResult<std::string> read_text(const std::filesystem::path& path) {
  // The legacy config.json held providers and settings: a few kilobytes.
  constexpr std::uint64_t kMaxLegacyConfigBytes = 16 * 1024 * 1024;
  auto read = config::read_state_bytes(path, kMaxLegacyConfigBytes);
  if (!read) return fail(read.error().app_error());
  std::string text = std::move(*read);
  if (!text::is_valid_utf8(text))
    return fail(error::io_at(path, std::string("stream did not contain valid UTF-8")));
  return text;
}

}  // namespace

bool import_codex_prompt_file(MultiAppConfig& config, const std::filesystem::path& codex_config_dir) {
  const auto path = codex_config_dir / "AGENTS.md";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    spdlog::debug("提示词文件不存在，跳过自动导入: {}", error::path_text(path));
    return false;
  }
  auto content = read_text(path);
  if (!content) {
    spdlog::warn("读取提示词文件失败: {}, 错误: {}", error::path_text(path), content.error().display());
    return false;
  }
  if (text::trim(*content).empty()) {
    spdlog::debug("提示词文件内容为空，跳过导入: {}", error::path_text(path));
    return false;
  }
  spdlog::info("发现提示词文件，自动导入: {}", error::path_text(path));
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now < 0) {
    spdlog::warn("Failed to get system time, using 0 as timestamp");
    now = 0;
  }
  Prompt prompt;
  prompt.id = fmt::format("auto-imported-{}", now);
  prompt.name = "Auto-imported Prompt " + local_minute(now);
  prompt.content = std::move(*content);
  prompt.description = "Automatically imported on first launch";
  prompt.enabled = true;
  prompt.created_at = now;
  prompt.updated_at = now;
  const std::string id = prompt.id;
  config.prompts.codex.prompts.insert_or_assign(id, std::move(prompt));
  spdlog::info("自动导入完成: {}", "codex");
  return true;
}

bool import_prompts_if_empty(MultiAppConfig& config, const std::filesystem::path& codex_config_dir) {
  if (!config.prompts.claude.empty() || !config.prompts.claude_desktop.empty() ||
      !config.prompts.codex.empty()) {
    return false;
  }
  spdlog::info("检测到已存在配置文件且 Prompt 列表为空，将尝试从现有提示词文件自动导入");
  return import_codex_prompt_file(config, codex_config_dir);
}

bool migrate_mcp_to_unified(MultiAppConfig& config) {
  if (config.mcp.servers) {
    spdlog::debug("MCP 配置已是统一结构，跳过迁移");
    return false;
  }
  spdlog::info("检测到旧版 MCP 配置格式，开始迁移到 v3.7.0 统一结构...");
  record::Map<McpServer> unified;
  std::vector<std::string> conflicts;
  const std::pair<std::string_view, const McpConfig*> kinds[] = {{"claude", &config.mcp.claude},
                                                                 {"codex", &config.mcp.codex}};
  for (const auto& [kind, list] : kinds) {
    const bool is_claude = kind == "claude";
    for (const auto& [id, entry] : list->servers) {
      bool enabled = true;
      if (const auto* o = entry.if_object()) {
        if (const auto* e = o->if_contains("enabled"); e != nullptr && e->is_bool()) enabled = e->get_bool();
      }
      boost::json::value server = boost::json::object();
      if (const auto* o = entry.if_object()) {
        if (const auto* s = o->if_contains("server")) server = *s;
      }
      if (auto* held = unified.get(id)) {
        (is_claude ? held->apps.claude : held->apps.codex) = enabled;
        if (held->server != server) {
          conflicts.push_back(
              fmt::format("MCP「{}」的设置不一致。\n应用：{}\n将使用首次读取的设置。", id, kind));
        }
        continue;
      }
      McpServer fresh;
      fresh.id = id;
      fresh.name = string_member(entry, "name").value_or(id);
      fresh.server = std::move(server);
      fresh.apps.claude = enabled && is_claude;
      fresh.apps.codex = enabled && !is_claude;
      fresh.description = string_member(entry, "description");
      fresh.homepage = string_member(entry, "homepage");
      fresh.docs = string_member(entry, "docs");
      if (const auto* o = entry.if_object()) {
        if (const auto* tags = o->if_contains("tags"); tags != nullptr && tags->is_array()) {
          for (const auto& tag : tags->get_array()) {
            if (tag.is_string()) fresh.tags.emplace_back(tag.get_string());
          }
        }
      }
      unified.insert_or_assign(id, std::move(fresh));
    }
  }
  if (!conflicts.empty()) {
    spdlog::warn("MCP 迁移过程中检测到配置冲突：");
    for (const auto& c : conflicts) spdlog::warn("  - {}", c);
  }
  spdlog::info("MCP 迁移完成，共迁移 {} 个服务器{}", unified.size(),
               conflicts.empty() ? std::string() : fmt::format("\n（存在 {} 个冲突）", conflicts.size()));
  config.mcp.servers = std::move(unified);
  config.mcp.claude.servers.clear();
  config.mcp.codex.servers.clear();
  return true;
}

AppResult<void> save_legacy_config(const MultiAppConfig& config) {
  const auto path = config::get_app_config_path();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto backup = path;
    backup += ".bak";
    std::filesystem::copy_file(path, backup, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      spdlog::warn("备份 config.json 到 .bak 失败: 复制文件失败 ({} -> {}): {}", error::path_text(path),
                   error::path_text(backup), error::os_message(ec));
    } else {
      (void)config::restrict_file_access(backup);
    }
  }
  if (auto made = config::ensure_dir(path.parent_path()); !made) return made;
  const auto value = config::sort_json_keys(record::to_value(config));
  if (auto written = config::write_state_file(path, json_text::pretty(value)); !written) return written;
  return config::restrict_file_access(path);
}

AppResult<MultiAppConfig> load_legacy_config(const std::filesystem::path& codex_config_dir) {
  const auto path = config::get_app_config_path();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    spdlog::info("配置文件不存在，创建新的多应用配置并自动导入提示词");
    spdlog::info("首次启动，创建默认配置并检测提示词文件");
    auto config = default_multi_app_config();
    import_codex_prompt_file(config, codex_config_dir);
    if (auto saved = save_legacy_config(config); !saved) return fail(saved.error());
    return config;
  }
  auto text = read_text(path);
  if (!text) return fail(text.error());
  auto value = record::parse_value(*text);
  if (!value) return fail(error::json_at(path, value.error().text()));
  if (is_first_layout(*value)) return fail(unsupported_v1());
  auto parsed = record::from_value<MultiAppConfig>(*value);
  if (!parsed) return fail(error::json_at(path, parsed.error().text()));
  MultiAppConfig config = std::move(*parsed);

  bool changed = false;
  if (migrate_mcp_to_unified(config)) {
    spdlog::info("MCP 配置已迁移到 v3.7.0 统一结构，保存配置...");
    changed = true;
  }
  if (import_prompts_if_empty(config, codex_config_dir)) changed = true;
  if (config.claude_common_config_snippet) {
    spdlog::info("迁移通用配置：claude_common_config_snippet → common_config_snippets.claude");
    config.common_config_snippets.claude = std::move(*config.claude_common_config_snippet);
    config.claude_common_config_snippet.reset();
    changed = true;
  }
  if (changed) {
    spdlog::info("配置结构已更新（包括 MCP 迁移或 Prompt 自动导入），保存配置...");
    if (auto saved = save_legacy_config(config); !saved) return fail(saved.error());
  }
  return config;
}

}  // namespace larkspan::app_config
