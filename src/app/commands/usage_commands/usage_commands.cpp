#include "app/commands/usage_commands/usage_commands.hpp"

#include <spdlog/spdlog.h>

#include "base/config/paths.hpp"
#include "database/dao/settings.hpp"
#include "database/database.hpp"
#include "proxy/access_log/access_log_steps.hpp"
#include "usage/access_log_view.hpp"
#include "usage/codex_usage_import.hpp"
#include "usage/request_log_view.hpp"
#include "usage/usage_overview.hpp"
#include "usage/usage_sessions.hpp"

namespace larkspan::commands::usage_commands {

namespace {

namespace rlv = request_log_view;
namespace alv = access_log_view;

}  // namespace

AppResult<void> register_commands(CommandTable& table, DatabaseSource database) {
  auto add = [&](std::string_view name, std::string task_failure, DatabaseBody body) {
    return register_blocking(table, name, std::move(task_failure), database, std::move(body));
  };
  std::vector<AppResult<void>> results;

  results.push_back(add("request_logs_list", "请求记录任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto query = args.record<rlv::RequestLogListQuery>("query");
                          if (!query) return std::unexpected(CommandFailure(query.error()));
                          auto page = rlv::list_request_logs(db, *query);
                          if (!page)
                            return std::unexpected(
                                CommandFailure("读取请求记录失败。\n" + page.error().display()));
                          return record::to_value(*page);
                        }));

  results.push_back(add("usage_overview_get", "用量统计任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto query = args.record<rlv::RequestLogListQuery>("query");
                          if (!query) return std::unexpected(CommandFailure(query.error()));
                          auto overview = usage_overview::query_overview(db, *query);
                          if (!overview) return std::unexpected(CommandFailure(overview.error()));
                          return usage_overview::to_json(*overview);
                        }));

  results.push_back(add("usage_facets_get", "用量统计任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto query = args.record<rlv::RequestLogListQuery>("query");
                          if (!query) return std::unexpected(CommandFailure(query.error()));
                          auto facets = usage_overview::query_facets(db, *query);
                          if (!facets) return std::unexpected(CommandFailure(facets.error()));
                          return record::to_value(*facets);
                        }));

  results.push_back(add("usage_sessions_list", "对话用量任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto query = args.record<usage_sessions::UsageSessionListQuery>("query");
                          if (!query) return std::unexpected(CommandFailure(query.error()));
                          auto list = usage_sessions::list_sessions(db, *query);
                          if (!list)
                            return std::unexpected(
                                CommandFailure("读取对话用量失败。\n" + list.error().display()));
                          return record::to_value(*list);
                        }));

  results.push_back(add("turn_cost_notify_get", "读取回合提醒设置任务执行失败。\n",
                        [](CommandArgs&, database::Database& db) -> CommandResult {
                          auto on = database::dao::settings::get_turn_cost_notify(db);
                          if (!on)
                            return std::unexpected(
                                CommandFailure("读取回合提醒设置失败。\n" + on.error().display()));
                          return *on;
                        }));

  results.push_back(add("turn_cost_notify_save", "保存回合提醒设置任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto enabled = args.boolean("enabled");
                          if (!enabled) return std::unexpected(CommandFailure(enabled.error()));
                          if (auto saved = database::dao::settings::save_turn_cost_notify(db, *enabled);
                              !saved)
                            return std::unexpected(CommandFailure(saved.error()));
                          return *enabled;
                        }));

  results.push_back(add("access_logs_list", "访问记录任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto query = args.record<alv::AccessLogListQuery>("query");
                          if (!query) return std::unexpected(CommandFailure(query.error()));
                          auto page = alv::list_access_logs(db, *query);
                          if (!page)
                            return std::unexpected(
                                CommandFailure("读取访问记录失败。\n" + page.error().display()));
                          return alv::page_json(*page);
                        }));

  results.push_back(add("access_logs_bodies", "访问记录内容任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto id = args.text("requestId");
                          if (!id) return std::unexpected(CommandFailure(id.error()));
                          auto bodies = alv::read_access_log_bodies(db, *id);
                          if (!bodies)
                            return std::unexpected(
                                CommandFailure("读取访问记录内容失败。\n" + bodies.error().display()));
                          return record::to_value(*bodies);
                        }));

  results.push_back(
      add("access_log_capture_get", "读取记录内容开关任务执行失败。\n",
          [](CommandArgs&, database::Database& db) -> CommandResult {
            auto on = database::dao::settings::get_setting_flag(db, access_log_view::kCaptureSettingKey);
            if (!on)
              return std::unexpected(CommandFailure("读取记录内容开关失败。\n" + on.error().display()));
            return *on;
          }));

  results.push_back(add("access_log_capture_save", "保存记录内容开关任务执行失败。\n",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto enabled = args.boolean("enabled");
                          if (!enabled) return std::unexpected(CommandFailure(enabled.error()));
                          if (auto saved = proxy::access_log_steps::save_capture_switch(db, *enabled); !saved)
                            return std::unexpected(CommandFailure(saved.error()));
                          access_log_view::capture_bodies_flag().store(*enabled);
                          spdlog::info("访问日志记录请求/响应内容: {}", *enabled ? "开" : "关");
                          return *enabled;
                        }));

  results.push_back(add("access_log_storage_stats", "访问记录统计任务执行失败。\n",
                        [](CommandArgs&, database::Database& db) -> CommandResult {
                          auto stats = alv::storage_stats(db, config::get_database_path());
                          if (!stats) return std::unexpected(CommandFailure(stats.error()));
                          return record::to_value(*stats);
                        }));

  results.push_back(add("codex_usage_sync", "Codex 用量同步任务执行失败。\n",
                        [](CommandArgs&, database::Database& db) -> CommandResult {
                          auto synced = codex_usage_import::sync_codex_usage(db);
                          if (!synced) return std::unexpected(CommandFailure(synced.error()));
                          return record::to_value(*synced);
                        }));

  for (auto& r : results)
    if (!r) return r;
  return {};
}

}  // namespace larkspan::commands::usage_commands
