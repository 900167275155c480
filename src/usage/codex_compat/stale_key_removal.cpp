// Removal of a stale configuration key that the compatibility dataset marks as removable.
#include <spdlog/spdlog.h>

#include "base/runtime/blocking.hpp"
#include "codex/cli/codex_cli.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "proxy/core/ui_language.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::codex_compat {

// An exact name or anything below "model_providers." counts as own. The trailing dot matters:
// "model_providers.x" matches, while "model_providers_x" does not.
bool is_own_key(std::string_view key) {
  return key == "model_provider" || key == "model_providers" || key == "chatgpt_base_url" ||
         key == "model_catalog_json" || key.starts_with("model_providers.");
}

// Returns true when the key was deleted and false when it was not there. The flag is shared with
// the edit callback by reference.
AppResult<bool> remove_stale_key(const std::filesystem::path& codex_home, std::string_view key) {
  bool removed = false;
  auto edited = codex_config_write::edit_with_retry(
      codex_home,
      [&](const std::string& text) -> AppResult<std::string> {
        // Reset on entry, so that a repeated run of the callback does not keep the result of an
        // earlier one.
        removed = false;
        auto doc = codex_config::parse_document(text);
        if (!doc)
          return fail(AppError::msg("config.toml 解析失败: " + codex_config::format_toml_error(doc.error())));
        const auto path = codex_config::split_dotted_key(key);
        if (path.table) {
          // A parent that is missing or is a plain value leaves the flag false instead of being
          // edited.
          if (doc->is_table_like({*path.table})) removed = doc->remove({*path.table, path.key});
        } else {
          removed = doc->remove({path.key});
        }
        // With nothing removed, the text goes back exactly as it came, without being written anew
        // from the parsed document.
        return removed ? doc->to_string() : text;
      },
      true);
  if (!edited) return fail(std::move(edited.error()));
  if (removed) spdlog::info("[compat] 已按兼容情报清理失效配置键: {}", key);
  return removed;
}

// One entry must meet all four conditions together; two entries that each meet some of them do not
// add up to permission.
bool dataset_allows_removal(const CompatPayload& payload, std::string_view key,
                            const std::optional<std::string>& installed_version) {
  for (const CompatKey& k : payload.keys) {
    if (k.key == key && k.table == "top" && k.action == "remove" && key_is_stale(k, installed_version))
      return true;
  }
  return false;
}

boost::asio::awaitable<std::expected<bool, std::string>> remove_key_command(CompatFeed& feed,
                                                                            std::string key) {
  if (is_own_key(key)) {
    spdlog::warn("[compat] 拒绝清理 Larkspan 自有键: {}", key);
    co_return std::unexpected(std::string(kKeyNotRemovable));
  }
  auto dataset = co_await feed.fetch_dataset();
  if (!dataset) co_return std::unexpected(std::string(kUnavailable));
  const auto codex_home = codex_config::get_codex_config_dir();
  auto discover = [codex_home] { return codex_cli::discover_codex_cli(codex_home); };
  auto discovery = co_await runtime::on_blocking_pool(std::move(discover));
  // Stays empty when discovery found nothing and tried nothing; the staleness test then decides
  // without a version. Places tried in vain end the command instead.
  std::optional<std::string> installed;
  if (discovery.found) {
    installed = discovery.found->version;
  } else if (!discovery.tried.empty()) {
    co_return std::unexpected(
        codex_cli::codex_cli_missing_message(discovery.tried, proxy::core::current_ui_language()));
  }
  if (!dataset_allows_removal(dataset->payload, key, installed))
    co_return std::unexpected(std::string(kKeyNotRemovable));
  // The task owns copies of the folder and key, because remove_stale_key takes the key as a view.
  auto remove = [codex_home, key] { return remove_stale_key(codex_home, key); };
  auto removed = co_await runtime::on_blocking_pool(std::move(remove));
  if (!removed) co_return std::unexpected(removed.error().display());
  co_return *removed;
}

}  // namespace larkspan::codex_compat
