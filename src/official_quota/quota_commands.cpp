#include "official_quota/quota_commands.hpp"

#include <vector>

#include "base/support/record.hpp"
#include "database/database.hpp"
#include "official_quota/official_quota.hpp"
#include "official_quota/quota_policy.hpp"
#include "official_quota/quota_status.hpp"
#include "official_quota/refresh.hpp"

namespace larkspan::official_quota {

using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

AppResult<void> register_commands(commands::CommandTable& table, commands::DatabaseSource database) {
  auto add = [&](std::string_view name, std::string task_failure, commands::DatabaseBody body) {
    return commands::register_blocking(table, name, std::move(task_failure), database, std::move(body));
  };
  std::vector<AppResult<void>> results;

  results.push_back(add("official_quota_status",
                        "读取官方额度失败: ", [](CommandArgs&, database::Database& db) -> CommandResult {
                          return record::to_value(status(&db));
                        }));

  results.push_back(add("official_quota_refresh",
                        "读取官方额度失败: ", [](CommandArgs&, database::Database& db) -> CommandResult {
                          bool throttled = false;
                          {
                            auto state = lock_state();
                            throttled =
                                state->last_attempt_at && now_unix_secs() - *state->last_attempt_at < 60;
                          }
                          auto policy_fetched = quota_policy::start_fetch_policy();
                          if (!throttled) refresh_now();
                          policy_fetched.wait();
                          return record::to_value(status(&db));
                        }));

  results.push_back(add("official_quota_settings_save", "保存官方额度设置失败：",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto settings = args.record<QuotaSettings>("settings");
                          if (!settings) return std::unexpected(CommandFailure(settings.error()));
                          auto saved = save_settings(db, *settings);
                          if (!saved) return std::unexpected(CommandFailure(saved.error()));
                          return record::to_value(*saved);
                        }));

  for (auto& r : results)
    if (!r) return r;
  return {};
}

}  // namespace larkspan::official_quota
