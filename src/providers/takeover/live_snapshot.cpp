// The live snapshot of Codex's configuration: reading it, writing it back through the
// guarded writer (update or restore), the backup rebuilt for a provider, and the restore
// operations (from the backup, from the provider store, or by clearing the placeholders).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/support/json_read.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/local_cli_mcp_entry.hpp"
#include "codex/config/mission_hooks.hpp"
#include "codex/config/quorvel_mcp_entry.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/live/live_provider.hpp"
#include "codex/models/model_selection.hpp"
#include "codex/models/model_template.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "providers/live/live.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "providers/takeover/write_record.hpp"
#include "settings/accessors.hpp"
#include "settings/app_config/app_type.hpp"

namespace larkspan::providers::takeover {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace live = providers::live;

namespace {

std::optional<std::string> config_of(const json::value& snapshot) {
  return live::string_member(snapshot, "config");
}

/// The snapshot's `config` text where it stands in the value (none when it is no string).
std::optional<std::string_view> config_in(const json::value& snapshot) {
  return live::string_member_view(snapshot, "config");
}

void set_config(json::value& snapshot, std::string text) {
  if (auto* obj = snapshot.if_object()) (*obj)["config"] = json::string(text);
}

/// The restored text, without the line feed after the backup's last line where the backup had
/// none: the takeover wrote more after that line, which gave it one, and the restore gives the
/// user's file back as it was.
std::string without_added_final_line_feed(std::string_view backup, std::string text) {
  if (backup.empty() || backup.ends_with('\n')) return text;
  const auto at = backup.rfind('\n');
  const std::string_view last = at == std::string_view::npos ? backup : backup.substr(at + 1);
  for (const std::string_view feed : {"\r\n", "\n"}) {
    if (text.size() >= last.size() + feed.size() && text.ends_with(feed) &&
        std::string_view(text).substr(0, text.size() - feed.size()).ends_with(last)) {
      text.erase(text.size() - feed.size());
      return text;
    }
  }
  return text;
}

constexpr std::string_view kCarriedBack =
    "恢复 Codex 配置时带回了接管期间 Codex 写入的项目信任 / MCP 服务 / 提示状态";

/// The backup's text with what Codex or the user changed in the live file since the program last
/// wrote it made in place: every other byte is the backup's, and nothing the program wrote comes
/// along. None without a record of that write (a takeover of an earlier build) or when the texts
/// cannot be edited so; the merge stands in then. The model and its effort keep the backup's:
/// the user's choice is put into the backup beforehand where it belongs there.
std::optional<std::string> backup_with_changes_since_last_write(const std::optional<LastWrite>& last,
                                                                std::string_view backup,
                                                                std::string_view live_text) {
  if (!last) return std::nullopt;
  auto edited = backup_with_changes(backup, changes_base(*last, live_text), live_text);
  if (!edited) {
    spdlog::warn("接管期间的改动无法原位写回 Codex 备份，改为合并恢复: {}", edited.error().display());
    return std::nullopt;
  }
  return std::move(*edited);
}

AppResult<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  auto value = json_read::parse(text, ec);
  if (ec) return fail(AppError::msg(ec.message()));
  return value;
}

}  // namespace

AppResult<json::value> read_codex_config_toml() {
  const auto path = codex_config::get_codex_config_path();
  std::error_code ec;
  const bool existed =
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
  auto text = codex_config::read_codex_config_text();
  if (!text) return fail(AppError::msg("读取 Codex config.toml 失败: " + text.error().display()));
  json::object snapshot;
  snapshot["config"] = json::string(*text);
  snapshot["configExisted"] = existed;
  return json::value(std::move(snapshot));
}

AppResult<void> write_live_snapshot(const json::value& snapshot, bool restore,
                                    const std::optional<LastWrite>& last_write) {
  // A restore puts Codex's own configuration back over whatever the live file holds, also a
  // file the user broke meanwhile (a typo saved while taken over): that file is kept as a copy
  // first and the backup's text is written as it is. Every other write refuses such a file.
  auto files =
      restore
          ? codex_config_write::read_codex_files_snapshot_for_restore(codex_config::get_codex_config_dir())
          : codex_config_write::read_default_codex_snapshot();
  if (!files) return fail(std::move(files.error()));
  const auto* obj = snapshot.if_object();
  if (!obj) return {};
  const bool unparsable = restore && codex_config_write::config_is_unparsable(*files);
  const auto keep_users_text = [&]() -> AppResult<void> {
    if (!unparsable) return {};
    auto copy = codex_config_write::keep_unparsable_config_copy(*files);
    if (!copy) {
      return fail(AppError::msg("Codex config.toml 无法解析，且未能保存其原文，本次未恢复: " +
                                copy.error().display()));
    }
    spdlog::warn("Codex config.toml 无法解析，恢复前已将其原文保存到 {}", error::path_text(*copy));
    return {};
  };
  const std::string live_text = files->config_text().value_or("");
  if (const auto* existed = obj->if_contains("configExisted");
      existed && existed->is_bool() && !existed->as_bool()) {
    auto kept = codex_config::keep_history_provider_entries_from("", live_text);
    if (!kept) return fail(std::move(kept.error()));
    std::optional<std::string> text;
    if (!kept->empty()) text = std::move(*kept);
    if (auto kept_text = keep_users_text(); !kept_text) return kept_text;
    auto written =
        codex_config_write::write_codex_files_guarded(std::move(*files), std::move(text), std::nullopt);
    if (!written) return fail(std::move(written.error()));
    return {};
  }
  const auto config = config_of(snapshot);
  if (!config) return {};
  // A snapshot with model declarations needs the Codex template; the build only reads it.
  auto built = codex_live::prepare_snapshot_model_catalog(
      snapshot, *config, codex_live::CatalogDialect::Chat,
      [] { return codex_models::resolve_model_template(codex_config::get_codex_config_dir()); });
  if (!built) return fail(std::move(built.error()));
  std::string text = std::move(built->text);
  auto live_tables = codex_config_write::LiveTables::Carry;
  if (!restore) {
    text = codex_config::carry_hooks_and_state(text, live_text);
  } else if (unparsable || live_text.find_first_not_of(" \t\r\n") == std::string::npos) {
    // The backup's text as it is.
  } else if (auto in_place = backup_with_changes_since_last_write(last_write, text, live_text)) {
    if (*in_place != text) spdlog::info(kCarriedBack);
    text = std::move(*in_place);
    live_tables = codex_config_write::LiveTables::AsInText;
  } else {
    // What Codex itself wrote while taken over (projects it trusted, notices, hook state, MCP
    // servers) goes into the backup's text first.
    if (auto carried = codex_config::carry_hooks_and_state(text, live_text); carried != text) {
      spdlog::info(kCarriedBack);
      text = std::move(carried);
    }
    auto without_mcp = codex_config::remove_mcp_servers_table(text);
    if (!without_mcp) return fail(std::move(without_mcp.error()));
    auto merged = codex_config_write::merge_backup_config(live_text, *without_mcp);
    if (!merged) return fail(std::move(merged.error()));
    // Privacy mode's mark on the analytics switch says what the user's own file had: the
    // backup's, not the one written into the taken-over file.
    std::string restored = codex_config_write::carry_privacy_marker(*merged, *config);
    // The merge keeps the live hook groups: mission control's own go with the takeover.
    if (auto without_mission = codex_config::mission_hooks::install(restored, std::nullopt))
      restored = std::move(*without_mission);
    // When the merge holds just the data and comments of Codex's own configuration (what
    // Codex wrote meanwhile is carried into it already), that configuration comes back as its
    // text stands: the merge puts what it adds back at the end of its table and keeps the
    // blank lines around the program's tables it took out. [desktop] and [features] do not
    // count: the app-managed step below takes both from the live file either way.
    constexpr std::string_view kTakenFromTheLiveFile[] = {"desktop", "features"};
    if (!codex_config_write::same_config_content(restored, text, kTakenFromTheLiveFile))
      text = std::move(restored);
  }
  const auto& live_config = files->config_text();
  text = codex_config_write::apply_app_settings_to_config_over(
      std::move(text), live::app_managed_settings(),
      live_config ? AppResult<std::string_view>(*live_config)
                  : fail(AppError::msg("the live config.toml could not be read")),
      live_tables);
  // The edit in place gives the line feed at the end its own way (the backup's, unless the
  // user changed it); the other restores drop the one the takeover added.
  if (restore && live_tables != codex_config_write::LiveTables::AsInText)
    text = without_added_final_line_feed(*config, std::move(text));
  if (auto kept_text = keep_users_text(); !kept_text) return kept_text;
  auto written = codex_config_write::write_codex_files_guarded(std::move(*files), std::move(text),
                                                               std::move(built->catalog));
  if (!written) return fail(std::move(written.error()));
  return {};
}

AppResult<void> build_live_backup(ProxyService& service, std::string_view kind,
                                  const app_config::Provider& provider) {
  if (!app_config::AppType::parse(kind)) return fail(AppError::msg("未知的应用类型: " + std::string(kind)));
  auto effective = live::apply_common_config(service.db(), provider);
  if (!effective)
    return fail(AppError::msg(fmt::format("构建 {} 有效配置失败: {}", kind, effective.error().display())));
  // What Codex or the user changed since the program's last write goes into the backup first:
  // the save then lands on their file as it stands, as it would without a takeover.
  if (auto noted = codex_config_write::note_live_config(codex_config::get_codex_config_dir()); !noted) {
    spdlog::warn("读取 Codex config.toml 失败，接管期间的改动留待下次写入带回: {}", noted.error().display());
  }
  auto existing = proxy_dao::get_live_backup_snapshot(service.db(), "codex");
  if (!existing)
    return fail(AppError::msg(fmt::format("读取 {} 现有备份失败: {}", kind, existing.error().display())));
  std::optional<json::value> base;
  if (*existing) {
    auto parsed = parse_json(**existing);
    // The parsed value holds all of the stored text from here on: near the size limit each is
    // megabytes, and the rebuild below takes many times that.
    existing->reset();
    if (!parsed)
      return fail(AppError::msg(fmt::format("解析 {} 现有备份失败: {}", kind, parsed.error().display())));
    if (const auto users = config_in(*parsed)) {
      // The user's text goes on alone, the parsed value goes: the steps below hand the text on
      // until its last reader, and near the size limit each copy is megabytes.
      std::string users_text(*users);
      *parsed = nullptr;
      // The live file's document the note above kept is not held beside the backup's own: the
      // write of the live file after this models its text again (judged already), and near the
      // size limit each document is some 70 MB.
      if (auto* scope = toml_edit::JudgedTextsScope::current()) scope->forget_documents();
      // The backup holds the user's own file: the provider goes into it as a save or switch
      // outside the takeover puts it into the live file, so that the end of the takeover leaves
      // what that save would have left.
      auto text = [&] {
        // The backup's edits keep their documents to themselves: the steps after them edit the
        // live file, and near the size limit each kept document of the backup's texts is some
        // 110 MB held beside that edit.
        toml_edit::JudgedTextsScope backup_edits;
        // The backup's text is judged before the editor models it, not beside the model: near the
        // size limit the judge's nodes (some 50 MB) and the document (some 70 MB) would stand
        // together. A text refused is refused again, with its own message, by the edit's parse.
        (void)toml_edit::check(users_text);
        return live::provider_text_over(service.db(), provider, *effective, std::move(users_text));
      }();
      if (!text) return fail(AppError::msg("生成 Codex 备份配置失败: " + text.error().display()));
      if (auto saved = proxy_dao::save_codex_live_backup(service.db(), *text, true); !saved) {
        return fail(AppError::msg(fmt::format("更新 {} 备份失败: {}", kind, saved.error().display())));
      }
      spdlog::info("已更新 {} Live 备份（热切换）", kind);
      return {};
    }
    if (auto kept = preserve_provider_bearer_token(*effective, *parsed); !kept)
      return fail(std::move(kept.error()));
    base = std::move(*parsed);
  } else if (auto live_snapshot = read_codex_config_toml()) {
    if (auto text = config_of(*live_snapshot)) {
      auto stripped = strip_proxy_mcp_entries(*text);
      if (!stripped) return fail(std::move(stripped.error()));
      set_config(*live_snapshot, std::move(*stripped));
    }
    base = std::move(*live_snapshot);
  }
  if (base) {
    if (auto merged = merge_mcp_servers_on_restore(*effective, *base); !merged)
      return fail(std::move(merged.error()));
  }
  if (auto routed = codex_live::apply_unified_route_to_settings(
          *effective, provider.category ? std::optional<std::string_view>(*provider.category) : std::nullopt);
      !routed) {
    return fail(AppError::msg("注入统一会话路由失败: " + routed.error().display()));
  }
  auto snapshot_text = codex_live::snapshot_config_text(
      *effective, config_of(*effective).value_or(""), live::provider_dialect(provider),
      [] { return codex_models::resolve_model_template(codex_config::get_codex_config_dir()); });
  if (!snapshot_text)
    return fail(AppError::msg("生成 Codex 备份配置失败: " + snapshot_text.error().display()));
  const std::string text = std::move(*snapshot_text);
  AppResult<std::string> finished = text;
  if (provider.category == "official") {
    finished = codex_config::normalise_provider_entries(text);
  } else {
    const json::value* auth = effective->is_object() ? effective->as_object().if_contains("auth") : nullptr;
    finished = codex_config::write_provider_bearer_token(
        auth && auth->is_object() ? *auth : json::value(json::object()), text);
  }
  if (!finished) return fail(AppError::msg("生成 Codex 备份配置失败: " + finished.error().display()));
  if (!effective->is_object()) return fail(AppError::msg("Codex 有效配置必须是对象"));
  // The stored Codex snapshot keeps the text and that it exists, nothing else of the settings.
  if (auto saved = proxy_dao::save_codex_live_backup(service.db(), *finished, true); !saved) {
    return fail(AppError::msg(fmt::format("更新 {} 备份失败: {}", kind, saved.error().display())));
  }
  spdlog::info("已更新 {} Live 备份（热切换）", kind);
  return {};
}

AppResult<void> restore_live_from_backup(ProxyService& service) {
  auto backup = proxy_dao::get_live_backup(service.db(), "codex");
  if (!backup || !*backup) return {};
  auto parsed = parse_json((*backup)->original_config);
  if (!parsed) return fail(AppError::msg("解析 Codex 备份失败: " + parsed.error().display()));
  const auto choice = capture_model_choice(service);
  auto adjusted = keep_user_model_on_restore(service, choice, std::move(*parsed));
  if (auto written = write_live_snapshot(adjusted, true, last_write_of(**backup)); !written) return written;
  spdlog::info("Codex config.toml 已恢复；官方登录凭据未被读取或修改");
  return {};
}

AppResult<bool> rebuild_live_from_provider(ProxyService& service) {
  auto id = live::resolve_current_provider_id(service.db());
  if (!id) return fail(AppError::msg("获取 Codex 当前供应商失败: " + id.error().display()));
  if (!*id) return false;
  auto all = database::dao::providers::get_all_providers(service.db(), "codex");
  if (!all) return fail(AppError::msg("读取 Codex 供应商列表失败: " + all.error().display()));
  const auto* provider = all->get(**id);
  if (!provider) return false;
  if (is_taken_over_config(provider->settings_config)) {
    spdlog::warn(
        "Codex 当前供应商配置含代理接管占位符（疑似接管期间被导入的残留），跳过 SSOT 写回，改走占位符清理");
    return false;
  }
  if (auto written = live::write_provider_to_live(service.db(), *provider); !written) {
    return fail(AppError::msg("写入 Codex Live 配置失败: " + written.error().display()));
  }
  return true;
}

// ---- Model choice ------------------------------------------------------------------------------

namespace {

/// Whether the live file's model and effort are the ones the program itself wrote last while
/// taken over (a connection's own model, say): no pick of the user's, which the restore keeps.
bool model_written_by_the_program(ProxyService& service, std::string_view live_text,
                                  const codex_config::CodexModelSelection& choice) {
  auto row = proxy_dao::get_live_backup(service.db(), "codex");
  if (!row || !*row) return false;
  const auto last = last_write_of(**row);
  if (!last) return false;
  const auto written = codex_config::get_model_and_effort(changes_base(*last, live_text));
  return written && written->model == choice.model && written->reasoning_effort == choice.reasoning_effort;
}

}  // namespace

std::optional<codex_config::CodexModelSelection> capture_model_choice(ProxyService& service) {
  const auto policy = settings::get_codex_runtime_policy();
  codex_runtime_policy::RuntimePolicySettings rp{policy.enabled, policy.values};
  if (codex_runtime_policy::is_key_managed(rp, "model")) return std::nullopt;
  auto text = codex_config::read_codex_config_text();
  if (!text) return std::nullopt;
  auto choice = codex_config::get_model_and_effort(*text);
  if (!choice) return std::nullopt;
  if (model_written_by_the_program(service, *text, *choice)) return std::nullopt;
  codex_models::save_model_selection(*choice);
  service.remembered_choice().remember(*choice);
  return choice;
}

void forget_model_choice(ProxyService& service) {
  service.remembered_choice().clear();
  codex_models::clear_model_selection();
}

json::value keep_user_model_on_restore(ProxyService& service,
                                       const std::optional<codex_config::CodexModelSelection>& choice,
                                       json::value snapshot) {
  if (!choice) return snapshot;
  auto live_text = codex_config::read_codex_config_text();
  if (!live_text || !config_points_at_takeover(*live_text)) return snapshot;
  auto provider = get_current_provider(service);
  if (!provider || !*provider) return snapshot;
  auto provider_text = live::string_member((*provider)->settings_config, "config");
  auto snapshot_text = config_of(snapshot);
  if (!provider_text || !snapshot_text) return snapshot;
  auto snap_doc = codex_config::parse_document(*snapshot_text);
  auto prov_doc = codex_config::parse_document(*provider_text);
  if (!snap_doc || !prov_doc) return snapshot;
  if (codex_config::get_model_provider_id(*snap_doc) != choice->provider_id ||
      codex_config::get_model_provider_id(*prov_doc) != choice->provider_id) {
    return snapshot;
  }
  auto a = codex_config::get_provider_base_url(*snap_doc, choice->provider_id);
  auto b = codex_config::get_provider_base_url(*prov_doc, choice->provider_id);
  if (!a || !b || *a != *b) return snapshot;
  auto own_model = codex_live::provider_model(**provider);
  if (own_model && *own_model == choice->model) return snapshot;
  const auto live_doc = codex_config::parse_document(*live_text);
  codex_config::set_model_and_effort(*snap_doc, *choice, live_doc ? &*live_doc : nullptr);
  set_config(snapshot, snap_doc->to_string());
  spdlog::info("codex Live 恢复保留了用户选择的模型（备份与当前供应商指向同一上游）: {}", choice->model);
  return snapshot;
}

AppResult<void> merge_mcp_servers_on_restore(json::value& target, const json::value& base) {
  if (!target.is_object()) return fail(AppError::msg("TOML 应用备份必须是 JSON 对象"));
  const auto target_text = config_of(target).value_or("");
  toml_edit::Document doc;
  if (target_text.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = toml_edit::Document::parse(target_text);
    if (!parsed) {
      return fail(
          AppError::msg("解析现有 config.toml 备份失败: " + codex_config::format_toml_error(parsed.error())));
    }
    doc = std::move(*parsed);
  }
  const auto base_text = config_of(base).value_or("");
  if (base_text.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto base_doc = toml_edit::Document::parse(base_text);
    if (!base_doc)
      return fail(
          AppError::msg("解析新的 config.toml 失败: " + codex_config::format_toml_error(base_doc.error())));
    if (auto servers = base_doc->get({"mcp_servers"})) {
      auto mine = doc.get({"mcp_servers"});
      if (!mine) {
        doc.set({"mcp_servers"}, *servers, toml_edit::Decor::FromItem);
      } else if (mine->is_table_like() && servers->is_table_like()) {
        for (const auto& [name, entry] : servers->entries()) {
          if (!mine->get(name)) doc.set({"mcp_servers", name}, entry, toml_edit::Decor::FromItem);
        }
      } else {
        spdlog::warn("config.toml contains a non-table mcp_servers section; skipping MCP merge");
      }
    }
  }
  set_config(target, doc.to_string());
  return {};
}

AppResult<void> preserve_provider_bearer_token(json::value& target, const json::value& old_backup) {
  const auto target_text = config_of(target).value_or("");
  if (codex_config::get_provider_bearer_token(target_text)) return {};
  const auto old_text = config_of(old_backup).value_or("");
  auto token = codex_config::get_provider_bearer_token(old_text);
  if (!token || *token == codex_config::kPlaceholderToken) return {};
  auto a = codex_live::get_active_provider_route(target_text);
  auto b = codex_live::get_active_provider_route(old_text);
  if (!a || !b || *a != *b) return {};
  json::object auth;
  auth["OPENAI_API_KEY"] = json::string(*token);
  auto written = codex_config::write_provider_bearer_token(json::value(std::move(auth)), target_text);
  if (!written)
    return fail(AppError::msg("保留 Codex 供应商 bearer token 失败: " + written.error().display()));
  if (!target.is_object()) return fail(AppError::msg("Codex 有效配置必须是对象"));
  set_config(target, std::move(*written));
  return {};
}

AppResult<std::string> strip_proxy_mcp_entries(std::string_view text) {
  auto without_search = codex_config::remove_search_mcp(text);
  if (!without_search)
    return fail(AppError::msg("清理 Codex 内置搜索 MCP 服务失败: " + without_search.error().display()));
  // Then the judge's, the retired delegation entry, the local command-line agents' and, last,
  // mission control's entries and hooks.
  auto without_judge = codex_config::sync_quorvel_mcp_entry(*without_search, std::nullopt);
  if (!without_judge) return fail(std::move(without_judge.error()));
  auto without_delegation = codex_config_write::remove_stale_delegation_mcp(*without_judge);
  if (!without_delegation) return fail(std::move(without_delegation.error()));
  auto without_cli = codex_config::install_mcp_entry(*without_delegation, std::nullopt);
  if (!without_cli) return fail(std::move(without_cli.error()));
  auto without_mission = codex_config::mission_hooks::install(*without_cli, std::nullopt);
  if (!without_mission) return fail(std::move(without_mission.error()));
  return std::move(*without_mission);
}

}  // namespace larkspan::providers::takeover
