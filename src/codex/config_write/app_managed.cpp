#include "codex/config_write/app_managed.hpp"

#include <sys/stat.h>

#include <mutex>

#include "base/support/guarded.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/feature_flags/codex_feature_flags.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_config_write {

using toml_edit::Document;
using toml_edit::Item;

namespace {

std::string json_text_of(const boost::json::value& v) { return json_text::compact(v); }

}  // namespace

namespace {

/// `carry_table`, giving none where the text stays as it is: near the size limit a copy of the
/// text is 8 MB more beside the text itself.
AppResult<std::optional<std::string>> carried_table(std::string_view table, std::string_view text,
                                                    std::string_view live_text,
                                                    const std::map<std::string, boost::json::value>* values,
                                                    const CarryCheck& check) {
  // Nothing to carry and no value to lay over it: the text stays as it is, unparsed (a parse of
  // a config.toml of many tables is the whole cost of a write).
  if ((!values || values->empty()) && live_text.find(table) == std::string_view::npos)
    return std::optional<std::string>();
  auto doc = parse_config_document(text);
  if (!doc) return fail(AppError::msg("解析待写入的 config.toml 失败: " + doc.error().source));
  const toml_edit::Path tp{std::string(table)};
  if (!text::trim(live_text).empty()) {
    auto live = Document::parse(live_text);
    if (!live) {
      spdlog::warn("现有 config.toml 无法解析，跳过 [{}] 表带入: {}", table,
                   codex_config::format_toml_error(live.error()));
    } else if (live->is_table_like(tp)) {
      // A text that holds the live table's data already (a write over the live text itself)
      // keeps the table as written there: dotted keys stay dotted keys where they stand.
      auto carried = live->get(tp);
      if (auto own = doc->get(tp); !own || !toml_edit::same_data(*own, *carried))
        doc->set(tp, *carried, toml_edit::Decor::FromItem);
    }
  }
  if (values && !values->empty()) {
    if (!doc->is_table_like(tp)) {
      doc->remove(tp);
      if (!doc->set(tp, Item::table())) return fail(AppError::msg("无法创建设置分组：" + std::string(table)));
    }
    for (const auto& [key, value] : *values) {
      const toml_edit::Path kp{std::string(table), key};
      const auto action = check(key, value);
      switch (action.kind) {
        case codex_desktop_prefs::CarryAction::Kind::Skip:
          break;
        case codex_desktop_prefs::CarryAction::Kind::Remove:
          doc->remove(kp);
          break;
        case codex_desktop_prefs::CarryAction::Kind::Set:
          if (auto item = json_to_toml_value(action.value)) {
            if (!doc->set(kp, *item)) return fail(AppError::msg("无法创建设置分组：" + std::string(table)));
          }
          break;
      }
    }
  }
  return std::optional<std::string>(codex_config::document_text(*doc));
}

}  // namespace

AppResult<std::string> carry_table(std::string_view table, std::string_view text, std::string_view live_text,
                                   const std::map<std::string, boost::json::value>* values,
                                   const CarryCheck& check) {
  auto carried = carried_table(table, text, live_text, values, check);
  if (!carried) return fail(std::move(carried.error()));
  return *carried ? std::move(**carried) : std::string(text);
}

namespace {
std::string apply_impl(std::string text, const AppManagedSettings& s, const AppResult<std::string_view>& live,
                       const codex_runtime_policy::ManagedRequirements& requirements,
                       LiveTables live_tables = LiveTables::Carry);
}  // namespace

namespace {

struct PauseProbeTag;
// Asked on every managed write whether the Computer History guard holds its pause.
auto& pause_probe() { return process_wide<PauseProbeTag, std::function<bool()>>(); }

}  // namespace

void set_chronicle_pause_probe(std::function<bool()> probe) { pause_probe().set(std::move(probe)); }

namespace {
struct OverlayProbeTag;
// Asked on every managed write for the workspace overlay in force.
auto& overlay_probe() {
  return process_wide<OverlayProbeTag, std::function<std::optional<WorkspaceOverlay>()>>();
}
}  // namespace

void set_workspace_overlay_probe(std::function<std::optional<WorkspaceOverlay>()> probe) {
  overlay_probe().set(std::move(probe));
}

bool runtime_policy_layer_active(const AppManagedSettings& s) {
  return (s.runtime_policy.enabled && !s.runtime_policy.values.empty()) ||
         (s.overlay && !s.overlay->runtime_policy.empty());
}

namespace {

/// The machine's managed requirements, which bound only the runtime-policy step: read only when
/// that step runs (none otherwise).
codex_runtime_policy::ManagedRequirements requirements_for(const AppManagedSettings& settings) {
  if (!runtime_policy_layer_active(settings)) return {};
  return codex_runtime_policy::load_managed_requirements();
}

}  // namespace

AppManagedSettings app_managed_settings_from_store() {
  AppManagedSettings s;
  {
    const auto probe = pause_probe().get();
    s.chronicle_paused = probe && probe();
  }
  auto desktop = settings::get_codex_desktop_prefs();
  s.desktop_prefs = ManagedMap{desktop.enabled, desktop.values};
  auto flags = settings::get_codex_feature_flags();
  s.feature_flags = ManagedMap{flags.enabled, flags.values};
  s.runtime_policy = codex_runtime_policy::stored_runtime_policy();
  s.privacy_mode = settings::get_privacy_mode();
  s.managed_feature_values = codex_feature_flags::read_policy_locks();
  if (const auto probe = overlay_probe().get()) s.overlay = probe();
  return s;
}

std::string apply_app_settings_to_config(std::string text) {
  return apply_app_settings_to_config(std::move(text), app_managed_settings_from_store());
}

std::string apply_app_settings_to_config(std::string text, const AppManagedSettings& settings) {
  const auto live = codex_config::read_codex_config_text();
  if (!live)
    return apply_app_settings_to_config_over(std::move(text), settings, std::unexpected(live.error()));
  return apply_app_settings_to_config_over(std::move(text), settings, std::string_view(*live));
}

std::string apply_app_settings_to_config_over(std::string text, const AppManagedSettings& settings,
                                              const AppResult<std::string_view>& live,
                                              LiveTables live_tables) {
  const auto requirements = requirements_for(settings);
  return apply_impl(std::move(text), settings, live, requirements, live_tables);
}

std::string lay_workspace_overlay(std::string_view text) {
  AppManagedSettings overlay_alone;
  if (const auto probe = overlay_probe().get()) overlay_alone.overlay = probe();
  if (!overlay_alone.overlay ||
      (overlay_alone.overlay->runtime_policy.empty() && !overlay_alone.overlay->code_font_size))
    return std::string(text);
  overlay_alone.record_overlay = false;
  const auto requirements = requirements_for(overlay_alone);
  return apply_impl(std::string(text), overlay_alone, AppResult<std::string_view>(text), requirements,
                    LiveTables::AsInText);
}

namespace {
std::string apply_impl(std::string text, const AppManagedSettings& s, const AppResult<std::string_view>& live,
                       const codex_runtime_policy::ManagedRequirements& requirements,
                       LiveTables live_tables) {
  // A view of the live text: near the size limit every copy of it is some 8 MB more.
  std::optional<std::string_view> live_text;
  if (live) live_text = *live;
  const std::string live_error =
      live ? std::string() : "读取现有 config.toml 失败。\n" + live.error().display();
  // The live text the [desktop] and [features] tables are taken from: none for a text that
  // already holds the live file's changes.
  std::optional<std::string_view> tables_live;
  if (live_text) tables_live = live_tables == LiveTables::AsInText ? std::string_view() : *live_text;
  // History provider entries.
  if (auto kept =
          codex_config::history_provider_entries_added(text, live_text.value_or(std::string_view()))) {
    if (*kept) text = std::move(**kept);
  } else {
    spdlog::warn("保留 Codex 历史会话配置失败: {}", kept.error().display());
  }
  // [desktop].
  if (!live_text) {
    spdlog::warn("带入 Codex [desktop] 表失败，按原文写入: {}", live_error);
  } else {
    std::map<std::string, boost::json::value> overlay;
    bool has_overlay = s.desktop_prefs.enabled && !s.desktop_prefs.values.empty();
    if (has_overlay) overlay = s.desktop_prefs.values;
    const bool workspace_font = s.overlay && s.overlay->code_font_size;
    boost::json::value font_before;
    if (workspace_font) {
      overlay["codeFontSize"] = *s.overlay->code_font_size;
      has_overlay = true;
      // The value before: the live file's when it has a [desktop] table, else the text's.
      auto live_doc = Document::parse(*tables_live);
      const bool live_has_desktop = live_doc && live_doc->is_table_like({"desktop"});
      auto before = read_desktop_code_font_size(live_has_desktop ? *tables_live : std::string_view(text));
      if (before) font_before = *before;
    }
    auto carried = carried_table("desktop", text, *tables_live, has_overlay ? &overlay : nullptr,
                                 [](const std::string& key, const boost::json::value& value) {
                                   return codex_desktop_prefs::check_pref_value(key, value);
                                 });
    if (carried) {
      if (*carried) text = std::move(**carried);
      if (workspace_font && s.record_overlay) {
        auto after = read_desktop_code_font_size(text);
        codex_runtime_policy::record_policy_ledger({codex_runtime_policy::PolicyChange{
            "desktop.codeFontSize", font_before, after ? *after : boost::json::value(nullptr)}});
      }
    } else {
      spdlog::warn("带入 Codex [desktop] 表失败，按原文写入: {}", carried.error().display());
    }
  }
  // [features].
  if (live_text) {
    bool has_overlay = s.feature_flags.enabled && !s.feature_flags.values.empty();
    const auto& locks = s.managed_feature_values;
    auto carried =
        carried_table("features", text, *tables_live, has_overlay ? &s.feature_flags.values : nullptr,
                      [&locks](const std::string& key, const boost::json::value& value) {
                        return codex_feature_flags::config_value_for_flag(key, value, locks);
                      });
    if (carried) {
      if (*carried) text = std::move(**carried);
    } else {
      spdlog::warn("带入 Codex [features] 表失败，按原文写入: {}", carried.error().display());
    }
  } else {
    spdlog::warn("带入 Codex [features] 表失败，按原文写入: {}", live_error);
  }
  // Computer History pause.
  if (s.chronicle_paused) {
    auto doc = parse_config_document(text);
    if (!doc) {
      spdlog::warn("叠加 Computer History 暂停失败，跳过: {}", doc.error().display());
    } else if (doc->is_table_like({"features"}) && doc->get_bool({"features", "chronicle"}) == true) {
      doc->set({"features", "chronicle"}, Item::boolean(false));
      text = codex_config::document_text(*doc);
    }
  }
  // Runtime policy.
  if (runtime_policy_layer_active(s)) {
    // The user's own values only while their policy is on; the workspace's while it applies.
    std::map<std::string, boost::json::value> values;
    if (s.runtime_policy.enabled) values = s.runtime_policy.values;
    if (s.overlay)
      for (const auto& [k, v] : s.overlay->runtime_policy) values[k] = v;
    Document doc;
    bool ok = true;
    if (!text::trim(text).empty()) {
      auto parsed = Document::parse(text);
      if (!parsed) {
        spdlog::warn("叠加 Codex 运行策略失败，跳过: 解析待写入的 config.toml 失败: {}",
                     codex_config::format_toml_error(parsed.error()));
        ok = false;
      } else {
        doc = std::move(*parsed);
      }
    }
    if (ok) {
      std::map<std::string, boost::json::value> noted;
      for (const auto& [key, raw_value] : values) {
        if (!codex_runtime_policy::lookup_policy_key(key)) continue;
        auto current = get_item_path(doc, key);
        auto json = current ? toml_value_to_json(*current) : std::nullopt;
        noted[key] = json ? *json : boost::json::value(nullptr);
      }
      for (const auto& [key, raw_value] : values) {
        auto def = codex_runtime_policy::lookup_policy_key(key);
        if (!def) {
          spdlog::warn("跳过未知的 Codex 运行策略键 `{}`", key);
          continue;
        }
        auto checked = codex_runtime_policy::validate_policy_value(*def, raw_value);
        if (!checked) {
          spdlog::warn("跳过非法的 Codex 运行策略值: {}", checked.error().display());
          continue;
        }
        const boost::json::value& value = *checked;
        if (auto refusal = codex_runtime_policy::check_managed_value(requirements, key, value)) {
          spdlog::warn("删除被企业策略禁止的 Codex 运行策略值: {}", *refusal);
          remove_item_path(doc, key);
          continue;
        }
        if (auto current = get_item_path(doc, key)) {
          if (auto cj = toml_value_to_json(*current))
            if (codex_runtime_policy::check_managed_value(requirements, key, *cj)) remove_item_path(doc, key);
        }
        if (key == "web_search" && codex_config::is_web_search_disabled_by_app(doc) &&
            !(value.is_string() && value.get_string() == "disabled")) {
          spdlog::warn("投影已为当前供应商关闭 web_search（网关拒绝该工具），跳过托管值 {}",
                       json_text_of(value));
          continue;
        }
        if (value.is_null())
          remove_item_path(doc, key);
        else if (auto item = json_to_toml_value(value))
          set_value_path_as_written(doc, key, *item);
      }
      if (s.overlay && s.record_overlay) {
        std::vector<codex_runtime_policy::PolicyChange> changes;
        for (const auto& [key, value] : s.overlay->runtime_policy) {
          auto before = noted.find(key);
          if (before == noted.end()) continue;
          auto item = get_item_path(doc, key);
          auto after = item ? toml_value_to_json(*item) : std::nullopt;
          changes.push_back({key, before->second, after ? *after : boost::json::value(nullptr)});
        }
        codex_runtime_policy::record_policy_ledger(changes);
      }
      text = codex_config::document_text(doc);
    }
  }
  // Privacy analytics.
  if (s.privacy_mode) {
    auto disabled = disable_analytics_in_text(text);
    if (disabled)
      text = std::move(*disabled);
    else
      spdlog::warn("叠加隐私模式的埋点开关失败，跳过: {}", disabled.error().display());
  }
  return text;
}
}  // namespace

AppResult<void> edit_config_with_retry() {
  return edit_config_with_retry(codex_config::get_codex_config_dir(), app_managed_settings_from_store());
}

AppResult<void> save_runtime_fields(const std::optional<RuntimeProvider>& provider) {
  const auto dialect = provider ? provider->dialect : ProviderDialect::Responses;
  return reapply_app_settings_for_provider(codex_config::get_codex_config_dir(),
                                           provider ? provider->config : std::nullopt, dialect,
                                           app_managed_settings_from_store());
}

AppResult<void> reapply_app_settings_for_provider(const std::filesystem::path& codex_home,
                                                  const std::optional<std::string>& provider_config,
                                                  ProviderDialect dialect,
                                                  const AppManagedSettings& settings) {
  auto path = codex_home / "config.toml";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(AppError::msg("Codex 还没有生成配置文件（" + error::path_text(path) +
                              "），先打开一次 Codex 或完成连接后再试"));
  }
  const auto requirements = requirements_for(settings);
  auto strip = [](std::string_view u) {
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    return std::string(u);
  };
  return edit_with_retry(
      codex_home,
      [&](const std::string& live) -> AppResult<std::string> {
        std::string base = live;
        if (provider_config) {
          auto L = Document::parse(live);
          if (!L)
            return fail(AppError::msg("读取当前连接限制失败: " +
                                      codex_config::invalid_config_error(L.error()).display()));
          auto P = Document::parse(*provider_config);
          if (L->get_string({"web_search"}) == "disabled" && P) {
            auto lmp = L->get_string({"model_provider"});
            auto pmp = P->get_string({"model_provider"});
            bool same_provider = lmp == pmp;
            auto lurl = codex_config::get_model_provider_base_url(live);
            auto purl = codex_config::get_model_provider_base_url(*provider_config);
            bool same_route =
                lurl && (codex_config::is_takeover_url(*lurl) || (purl && strip(*lurl) == strip(*purl)));
            if (same_provider && same_route) {
              if (auto model = L->get({"model"})) P->set({"model"}, *model);
              bool disable = dialect == ProviderDialect::AnthropicMessages ||
                             (dialect == ProviderDialect::Responses &&
                              codex_config::provider_rejects_web_search(P->to_string()));
              if (disable) {
                auto marked = codex_config::set_web_search_disabled(live, true);
                if (!marked) return fail(AppError::msg("读取当前连接限制失败: " + marked.error().display()));
                base = *marked;
              }
            }
          }
        }
        return apply_impl(std::move(base), settings, AppResult<std::string_view>(live), requirements);
      },
      false);
}

AppResult<void> edit_config_with_retry(const std::filesystem::path& codex_home,
                                       const AppManagedSettings& settings) {
  auto path = codex_home / "config.toml";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(AppError::msg("Codex 尚未生成设置文件：" + error::path_text(path) +
                              "\n请先打开 Codex 或完成连接，再试一次。"));
  }
  const auto requirements = requirements_for(settings);
  return edit_with_retry(
      codex_home,
      [&](const std::string& live) -> AppResult<std::string> {
        return apply_impl(live, settings, AppResult<std::string_view>(live), requirements);
      },
      false);
}

AppResult<void> drop_forbidden_policy_values(const std::filesystem::path& codex_home,
                                             const codex_runtime_policy::RuntimePolicySettings& stored,
                                             const codex_runtime_policy::RuntimePolicySettings* given,
                                             const codex_runtime_policy::ManagedRequirements& requirements) {
  return edit_with_retry(
      codex_home,
      [&](const std::string& text) -> AppResult<std::string> {
        auto doc = parse_config_document(text);
        if (!doc) return fail(std::move(doc.error()));
        std::vector<std::string> keys;
        for (const auto& [k, v] : stored.values) keys.push_back(k);
        if (given && given->enabled)
          for (const auto& [k, v] : given->values) keys.push_back(k);
        for (const auto& key : keys) {
          if (!codex_runtime_policy::lookup_policy_key(key)) continue;
          auto item = get_item_path(*doc, key);
          if (!item) continue;
          auto json = toml_value_to_json(*item);
          if (json && codex_runtime_policy::check_managed_value(requirements, key, *json))
            remove_item_path(*doc, key);
        }
        return codex_config::document_text(*doc);
      },
      true);
}

AppResult<void> drop_managed_feature_conflicts(const std::filesystem::path& codex_home,
                                               const ManagedMap& stored, const ManagedMap* given,
                                               const std::map<std::string, bool>& managed_values) {
  return edit_with_retry(
      codex_home,
      [&](const std::string& text) -> AppResult<std::string> {
        auto doc = parse_config_document(text);
        if (!doc) return fail(std::move(doc.error()));
        std::vector<std::string> names;
        for (const auto& [k, v] : stored.values) names.push_back(k);
        if (given && given->enabled)
          for (const auto& [k, v] : given->values) names.push_back(k);
        if (doc->is_table_like({"features"})) {
          for (const auto& name : names) {
            auto managed = managed_values.find(name);
            if (managed == managed_values.end()) continue;
            auto current = doc->get_bool({"features", name});
            if (current && *current != managed->second) doc->remove({"features", name});
          }
        }
        return codex_config::document_text(*doc);
      },
      true);
}

}  // namespace larkspan::codex_config_write
