// What the search's personal route needs of the official account, handed over by start-up
// (the official quota feature owns both answers): whether official requests are allowed now,
// and the official account's provider record. Until start-up hands them over, the personal
// route is not used.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "settings/app_config/provider.hpp"

namespace larkspan::tool_servers {

struct OfficialAccount {
  /// None when official-account requests are allowed now, else the refusal's text.
  std::function<std::optional<std::string>()> quota_refusal;
  /// The in-memory record of the official ChatGPT account.
  std::function<app_config::Provider()> provider;
};

/// Installs the answers (start-up, once).
void install_official_account(OfficialAccount account);
/// The installed answers (empty ones before `install_official_account`).
OfficialAccount official_account();

}  // namespace larkspan::tool_servers
