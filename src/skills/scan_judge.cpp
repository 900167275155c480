#include "skills/scan_judge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/runtime/runtime.hpp"
#include "commands/async_command.hpp"

namespace larkspan::skills::scan {
namespace judge_detail {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBatch = 4;
constexpr auto kTargetLimit = std::chrono::seconds(10);

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
JudgeHooks& installed_hooks() {
  static JudgeHooks hooks;
  return hooks;
}
JudgeHooks current_hooks() {
  std::lock_guard lock(hooks_mutex());
  return installed_hooks();
}

/// One target under the time limit.
asio::awaitable<CriteriaAnswer> judge_one(JudgeHooks hooks, JudgeTarget target) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kTargetLimit);
  auto asking = hooks.judge_target(std::move(target));
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto race = std::move(asking) || std::move(waiting);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::unexpected(std::string("Quorvel timed out"));
  co_return std::move(std::get<0>(outcome));
}

/// Judges one batch concurrently; the answers in target order.
asio::awaitable<std::vector<CriteriaAnswer>> judge_batch(const JudgeHooks& hooks, std::vector<JudgeTarget> batch) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
  auto executor = co_await asio::this_coro::executor;
  auto answers = std::make_shared<std::vector<CriteriaAnswer>>(batch.size(), std::unexpected(std::string()));
  auto done = std::make_shared<Channel>(executor, batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto task = [hooks, target = batch[i], answers, done, i]() -> asio::awaitable<void> {
      auto op = judge_one(hooks, target);
      (*answers)[i] = co_await std::move(op);
      done->try_send(boost::system::error_code{}, i);
    };
    asio::co_spawn(executor, std::move(task), [done, i](std::exception_ptr error) {
      if (error) done->try_send(boost::system::error_code{}, i);
    });
  }
  for (std::size_t received = 0; received < batch.size(); ++received) {
    auto receive = done->async_receive(asio::use_awaitable);
    co_await std::move(receive);
  }
  co_return std::move(*answers);
}

}  // namespace
}  // namespace judge_detail

using namespace judge_detail;

void set_judge_hooks(JudgeHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed_hooks() = std::move(hooks);
}

asio::awaitable<SkillJudgeReport> judge_skills(std::vector<JudgeTarget> targets) {
  SkillJudgeReport report;
  const JudgeHooks hooks = current_hooks();
  auto transport = hooks.require_transport && hooks.judge_target
                       ? hooks.require_transport()
                       : std::expected<std::string, std::string>(std::unexpect, std::string(kNoTransport));
  if (!transport) {
    report.reason = std::move(transport.error());
    co_return report;
  }
  report.available = true;
  report.backend = std::move(*transport);
  int consecutive_failures = 0;
  for (std::size_t first = 0; first < targets.size(); first += kBatch) {
    std::vector<JudgeTarget> batch(targets.begin() + static_cast<std::ptrdiff_t>(first),
                                   targets.begin() + static_cast<std::ptrdiff_t>(std::min(first + kBatch, targets.size())));
    auto op = judge_batch(hooks, batch);
    auto answers = co_await std::move(op);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& answer = answers[i];
      if (!answer) {
        report.failed.push_back(SkillJudgeFailure{batch[i].id, std::move(answer.error())});
        ++consecutive_failures;
        continue;
      }
      const auto broad = answer->find("broad");
      const auto override_score = answer->find("override");
      const auto persist = answer->find("persist");
      if (broad == answer->end() || override_score == answer->end() || persist == answer->end()) {
        report.failed.push_back(SkillJudgeFailure{batch[i].id, "Quorvel left a question unanswered"});
        ++consecutive_failures;
        continue;
      }
      report.results.push_back(SkillJudgeVerdict{batch[i].id, broad->second, override_score->second, persist->second});
      consecutive_failures = 0;
    }
    if (consecutive_failures > 2) {
      report.stopped = true;
      break;
    }
  }
  co_return report;
}

AppResult<void> register_judge_command(commands::CommandTable& table) {
  return commands::register_async_awaitable(
      table, "skills_scan_judge", [](commands::CommandArgs args) -> asio::awaitable<commands::CommandResult> {
        auto targets = args.record<std::vector<JudgeTarget>>("targets");
        if (!targets) co_return std::unexpected(commands::CommandFailure(targets.error()));
        auto op = judge_skills(std::move(*targets));
        auto report = co_await std::move(op);
        co_return record::to_value(report);
      });
}

}  // namespace larkspan::skills::scan
