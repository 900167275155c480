// The real Codex CLI on a connection claimed with a connection code: after the
// claim against a loopback fake console, `codex exec` takes its turn through the
// taken-over config.toml, and the service's gateway receives it with the provider
// key as the bearer, signed by the device key the claim registered.
#include <gtest/gtest.h>

#include <chrono>

#include "accounts/connection_provision.hpp"
#include "accounts/connection_sources.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "codex/cli/codex_cli.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "fake_console.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/device_key.hpp"
#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/codex_run.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;
namespace vault = codex_login_cache;

TEST(ProvisionCodex, CodexTakesATurnThroughTheClaimedConnection) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture road;
  const auto home = road.takeover.codex_home().parent_path();
  ScopedEnv codex_home{"CODEX_HOME", (home / ".codex").string()};
  ASSERT_TRUE(settings::set_search_mcp({false}));
  FakeConsole console;
  const auto now = vault::utc_now();
  console.answer_parts.base_url = console.origin() + "/v1";
  console.answer_parts.login =
      claims::delivered_login(now.time_since_epoch().count() + 7200, "acct-1", vault::format_utc_time(now));
  ASSERT_TRUE(
      settings::set_lk_dev_origin_override(settings::OriginOverride{console.origin(), console.origin()}));
  accounts::install_connection_sources(road.takeover.db());

  auto reply = run_on_runtime(
      accounts::provision_claim(road.takeover.service_ptr(), console.origin(), console.code.text()));
  ASSERT_TRUE(reply) << reply.error().display();
  ASSERT_EQ(vault::inspect_login_cache().value(), vault::LoginKind::ChatGpt);

  const std::size_t before = console.mock.request_count();
  auto output = run_codex(*codex, home, {"exec", "--skip-git-repo-check", "say hi"});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_bytes.find(kMainRoadAnswer), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;

  const auto seen = console.mock.requests();
  ASSERT_GT(seen.size(), before);
  const auto& turn = seen.back();
  EXPECT_EQ(turn.target, "/v1/responses");
  EXPECT_EQ(turn.header("authorization").value_or(""), "Bearer sk-managed-provider");
  const auto signature =
      base64::decode(turn.header(service_identity::device_key::kSignatureHeader).value_or(""));
  const auto public_key = base64::decode(console.device_public_key);
  ASSERT_TRUE(signature && public_key);
  const std::string signed_text = service_identity::device_key::signing_text(
      turn.method, turn.target, turn.header(service_identity::device_key::kTimestampHeader).value_or(""),
      turn.header(service_identity::device_key::kNonceHeader).value_or(""), turn.body);
  EXPECT_TRUE(crypto::ed25519_verify(*public_key, signed_text, *signature));

  service_identity::auth_sync::set_provider_key_source({});
  net::egress::set_managed_connection_source({});
  service_identity::device_key::testing::reset();
}

}  // namespace
}  // namespace larkspan::testing
