// The two built-in skills commands: the model-race status and its save. They ask
// the proxy service whether Codex routes through the local proxy and run the skill
// files' work on the blocking pool. Registered by the skills feature.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/runtime/guarded_job.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"

namespace larkspan::skills {

/// The failure text of the status job that failed itself (it threw).
inline constexpr std::string_view kStatusJobFailed = "读取内置 skills 状态失败。";
/// The same for the save job.
inline constexpr std::string_view kSaveJobFailed = "内置 skills 任务执行失败。";

/// Runs a job on the blocking pool: its result, or `failed`, a line feed and the failure's text
/// when the job itself fails.
template <typename Fn>
boost::asio::awaitable<std::expected<std::invoke_result_t<Fn>, std::string>> run_builtin_job(
    std::string_view failed, Fn fn) {  // a constant text: it outlives the job
  auto job = runtime::guarded_blocking_job(std::move(fn));
  auto outcome = co_await std::move(job);
  if (!outcome) outcome.error() = std::string(failed) + "\n" + outcome.error();
  co_return outcome;
}

AppResult<void> register_builtin_commands(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::skills
