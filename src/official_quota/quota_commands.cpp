/*
 * Registers three commands: two work on the database through the blocking wrapper, and the third
 * is a coroutine that refreshes and then reports. The coroutine looks in the shared quota state
 * for a recent attempt, awaits the policy download with or without a quota read beside it, and
 * builds the status only after that work has ended. The answer travels back as a record value or
 * as a CommandFailure carrying the text to show.
 */
#include "official_quota/quota_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "base/runtime/blocking.hpp"
#include "base/support/record.hpp"
#include "commands/async_command.hpp"
#include "database/database.hpp"
#include "official_quota/official_quota.hpp"
#include "official_quota/quota_policy.hpp"
#include "official_quota/quota_status.hpp"
#include "official_quota/refresh.hpp"

namespace larkspan::official_quota {

using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

namespace {

constexpr std::string_view kStatusFailed = "读取官方额度失败: ";

/// The refresh on demand: the throttled read and the policy download at the same time, then
/// the status on the blocking pool.
boost::asio::awaitable<CommandResult> refresh_command(commands::DatabaseSource database,
                                                      std::chrono::milliseconds limit) {
  bool throttled = false;
  {
    // The inner block ends before the first co_await, so the state is not held while the coroutine
    // is suspended. An attempt at second 1000 throttles a call at 1059 but not one at 1060.
    auto state = lock_state();
    throttled = state->last_attempt_at && now_unix_secs() - *state->last_attempt_at < 60;
  }
  auto fetching = quota_policy::fetch_policy();
  if (!throttled) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto refreshing = refresh_now_within(limit);
    // Neither awaitable starts until it is awaited; && runs them side by side. A throttled call
    // still awaits the policy, which applies its own time limits.
    auto both = std::move(refreshing) && std::move(fetching);
    co_await std::move(both);
  } else {
    co_await std::move(fetching);
  }
  auto building = runtime::on_blocking_pool([database]() -> CommandResult {
    try {
      auto db = database ? database() : nullptr;
      if (!db) return std::unexpected(CommandFailure(std::string(kStatusFailed) + "数据库尚未打开"));
      return record::to_value(status(db.get()));
    } catch (const std::exception& e) {
      return std::unexpected(CommandFailure(std::string(kStatusFailed) + e.what()));
    }
  });
  co_return co_await std::move(building);
}

}  // namespace

AppResult<void> register_commands(commands::CommandTable& table, commands::DatabaseSource database,
                                  std::chrono::milliseconds refresh_limit) {
  auto add = [&](std::string_view name, std::string task_failure, commands::DatabaseBody body) {
    return commands::register_blocking(table, name, std::move(task_failure), database, std::move(body));
  };
  std::vector<AppResult<void>> results;

  results.push_back(add("official_quota_status",
                        "读取官方额度失败: ", [](CommandArgs&, database::Database& db) -> CommandResult {
                          return record::to_value(status(&db));
                        }));

  // The captures are copies because the handler runs after register_commands has returned; add may
  // hold references since it is used only during registration.
  results.push_back(commands::register_async_awaitable(
      table, "official_quota_refresh",
      [database, refresh_limit](CommandArgs) { return refresh_command(database, refresh_limit); }));

  results.push_back(add("official_quota_settings_save", "保存官方额度设置失败：",
                        [](CommandArgs& args, database::Database& db) -> CommandResult {
                          auto settings = args.record<QuotaSettings>("settings");
                          if (!settings) return std::unexpected(CommandFailure(settings.error()));
                          auto saved = save_settings(db, *settings);
                          if (!saved) return std::unexpected(CommandFailure(saved.error()));
                          return record::to_value(*saved);
                        }));

  // Every registration has been tried by now, so one failure does not stop the later ones; the
  // first in order is returned.
  for (auto& r : results)
    if (!r) return r;
  return {};
}

}  // namespace larkspan::official_quota
