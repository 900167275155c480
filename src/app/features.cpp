#include "app/features.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "app/local_cli_tool_link.hpp"
#include "auto_delegation/feature.hpp"
#include "capability_scan/driver.hpp"
#include "capability_scan/feature.hpp"
#include "capability_scan/official.hpp"
#include "compat/feature.hpp"
#include "doctor/feature.hpp"
#include "image_gen/feature.hpp"
#include "local_cli_tasks/feature.hpp"
#include "login_vault/feature.hpp"
#include "memory/feature.hpp"
#include "mission/feature.hpp"
#include "official_quota/feature.hpp"
#include "official_quota/official_first.hpp"
#include "official_quota/official_quota.hpp"
#include "official_quota/quota_policy.hpp"
#include "official_quota/quota_status.hpp"
#include "official_quota/refresh.hpp"
#include "proxy/model_routing/quorvel_probe.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/client.hpp"
#include "quorvel/feature.hpp"
#include "quorvel/selection.hpp"
#include "remote/feature.hpp"
#include "sessions/feature.hpp"
#include "sharing/feature.hpp"
#include "skills/feature.hpp"
#include "tool_servers/feature.hpp"
#include "voice/feature.hpp"
#include "workspace/feature.hpp"

namespace larkspan::app {
namespace {

boost::asio::awaitable<skills::scan::CriteriaAnswer> ask_skill_criteria(
    std::shared_ptr<database::Database> db, std::string text, std::vector<skills::scan::Criterion> criteria) {
  std::vector<quorvel::Criterion> asked;
  for (auto& criterion : criteria) asked.push_back(quorvel::Criterion{criterion.name, criterion.question});
  auto op = quorvel::ask_criteria(std::move(db), std::move(text), std::move(asked),
                                  quorvel::purpose_metadata("quorvel/skills-scan"));
  co_return co_await std::move(op);
}

}  // namespace

namespace {

/// The scan's official quota check reads the official quota feature's state: a
/// reading older than 60 s is refreshed while the policy downloads, then the status view.
boost::asio::awaitable<capability_scan::CheckResult> official_quota_scan(
    std::shared_ptr<database::Database> db) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool fresh = false;
  {
    auto state = official_quota::lock_state();
    if (state->last_observation)
      fresh = official_quota::now_unix_secs() - state->last_observation->first < 60;
  }
  auto policy = official_quota::quota_policy::fetch_policy();
  if (!fresh) {
    auto refreshing = official_quota::refresh_now();
    auto both = std::move(refreshing) && std::move(policy);
    co_await std::move(both);
  } else {
    co_await std::move(policy);
  }
  auto view_facts = [db] {
    // The check takes nothing of the Computer History part, whose reading of Codex's file would
    // stand beside a save's own parse of a large one.
    const auto view = official_quota::quota_only_status(db.get());
    capability_scan::official::Facts facts;
    facts.signed_in = view.available;
    facts.plan_type = view.plan_type;
    auto window = [](const std::optional<official_quota::QuotaWindowView>& w) {
      std::optional<capability_scan::official::Window> out;
      if (w) out = capability_scan::official::Window{w->remaining_percent, w->resets_at};
      return out;
    };
    facts.short_window = window(view.short_window);
    facts.weekly = window(view.weekly);
    facts.monthly = window(view.monthly);
    facts.exhausted = view.exhausted;
    facts.auth_blocked = view.auth_blocked;
    facts.last_error = view.last_error;
    return facts;
  };
  std::function<capability_scan::official::Facts()> build = std::move(view_facts);
  auto checking = capability_scan::official::result_from_view(std::move(build));
  co_return co_await std::move(checking);
}

/// The capability scan with the official quota check plugged in at start-up.
commands::Feature capability_scan_with_quota() {
  auto feature = capability_scan::feature();
  commands::StartStep plug_quota{
      commands::StartPoint::BackgroundTasks, [](commands::FeatureContext& context) {
        auto db = context.database;
        capability_scan::scan_checks().official_quota = [db] { return official_quota_scan(db); };
      }};
  feature.start.insert(feature.start.begin(), std::move(plug_quota));
  return feature;
}

/// Team memory asks the judge through the memory-filter probe; start-up plugs the judge's
/// probe in once the proxy service exists.
commands::Feature memory_with_judge() {
  auto feature = memory::feature();
  feature.start.push_back(
      {commands::StartPoint::ProxyService, [](commands::FeatureContext&) {
         proxy::quorvel::set_memory_filter_probe(
             [](std::shared_ptr<database::Database> db, std::string text, std::string question) {
               return quorvel::probe_yes_no(std::move(db), quorvel::ProbePurpose::MemoryFilter,
                                            std::move(text), std::move(question));
             });
       }});
  return feature;
}

}  // namespace

std::span<const commands::Feature> features() {
  static const std::vector<commands::Feature> list{
      official_quota::feature(),
      compat::feature(),
      // The search's personal route asks the official quota whether it may use the account.
      tool_servers::feature({[]() -> std::optional<std::string> {
                               const auto verdict = proxy::official_first::official_quota_allows();
                               if (verdict.allowed()) return std::nullopt;
                               return official_quota::quota_reading_state_text(verdict);
                             },
                             &proxy::official_first::official_provider_record}),
      quorvel::feature(),
      login_vault::feature(),
      doctor::feature(),
      memory_with_judge(),
      mission::feature(),
      remote::feature(),
      sessions::feature(),
      sharing::feature(),
      local_cli_tasks::feature(),
      // The /local-cli/mcp tool server serves the local CLI tasks feature's store.
      local_cli_tool_link(),
      auto_delegation::feature(),
      // The skills scan asks the Quorvel judge about each skill.
      skills::feature({[](std::shared_ptr<database::Database> db) -> std::expected<std::string, std::string> {
                         if (!db) return std::unexpected(std::string(skills::scan::kNoTransport));
                         return quorvel::require_transport(std::move(db));
                       },
                       &ask_skill_criteria}),
      workspace::feature(),
      voice::feature(),
      capability_scan_with_quota(),
      // The image endpoints' automatic route asks Official first and the hard stop.
      image_gen::feature({[] {
                            const auto verdict = proxy::official_first::official_quota_allows();
                            return image_gen::QuotaVerdict{verdict.allowed(),
                                                           official_quota::quota_reading_state_text(verdict)};
                          },
                          [] {
                            const auto verdict = proxy::official_first::hard_stop_verdict();
                            return image_gen::QuotaVerdict{verdict.allowed(),
                                                           official_quota::quota_reading_state_text(verdict)};
                          }}),
  };
  return list;
}

}  // namespace larkspan::app
