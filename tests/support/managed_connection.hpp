// A managed service connection as provisioning leaves it: the vault receipt whose
// credential snapshot names a loopback fake of the service (trusted through the
// origin override), and the managed provider's key. For the refresh worker's tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "codex/login_cache/receipt_file.hpp"
#include "service_identity/auth_sync.hpp"
#include "settings/accessors.hpp"

namespace larkspan::testing {

inline constexpr std::string_view kManagedKey = "lk-conn-token";
inline constexpr std::uint64_t kManagedRevision = 3;

/// Connects this device to the service at `origin` (the test's fake).
inline void connect_managed(std::string_view origin, std::optional<std::string> sync_key = std::nullopt) {
  ASSERT_TRUE(settings::set_lk_dev_origin_override(
      settings::OriginOverride{std::string(origin), std::string(origin)}));
  auto receipt = codex_login_cache::build_vault_receipt(
      {"AAAAAAAAAAAAAAAAAAAAAA", "cred-1", kManagedRevision, kManagedRevision + 1}, origin, sync_key);
  ASSERT_TRUE(receipt) << receipt.error().display();
  ASSERT_TRUE(codex_login_cache::save_vault_record(codex_login_cache::get_receipt_path(), *receipt));
  service_identity::auth_sync::set_provider_key_source(
      []() -> AppResult<std::optional<std::string>> { return std::optional<std::string>(kManagedKey); });
}

/// Forgets the provider key source again (the receipt goes with the temporary home).
inline void disconnect_managed() { service_identity::auth_sync::set_provider_key_source({}); }

}  // namespace larkspan::testing
