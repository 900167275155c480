#include "app/features.hpp"

#include <vector>

#include "compat/feature.hpp"
#include "doctor/feature.hpp"
#include "login_vault/feature.hpp"
#include "mission/feature.hpp"
#include "official_quota/feature.hpp"
#include "official_quota/official_first.hpp"
#include "official_quota/official_quota.hpp"
#include "quorvel/feature.hpp"
#include "remote/feature.hpp"
#include "tool_servers/feature.hpp"
#include "workspace/feature.hpp"

namespace larkspan::lib {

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
      mission::feature(),
      remote::feature(),
      workspace::feature(),
  };
  return list;
}

}  // namespace larkspan::lib
