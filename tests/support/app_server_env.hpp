// The environment Codex app-server children are started with, as the fake app-server
// (tests/support/fake_env_app_server.py) records it, and the OpenAI route's proxy set in
// the current home's settings: for tests that every app-server start takes that proxy.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

/// The fake app-server program.
std::filesystem::path fake_env_app_server();

/// Sets a proxy for OpenAI traffic (and none for the relay route) in the current home's settings.
void set_openai_route_proxy(const std::string& proxy_url);

/// What is wrong with a child's proxy variables while a proxy is set for OpenAI traffic: each of
/// them must hold the local egress shim's address (never the user's proxy) and the no-proxy
/// list the loopback names; empty when all is right.
std::string openai_proxy_env_problem(const std::map<std::string, std::string>& env,
                                     const std::string& user_proxy);

/// Points the fake's record at a file of its own for the life of the object.
class AppServerEnvRecord {
 public:
  explicit AppServerEnvRecord(const std::filesystem::path& folder);
  /// The environment of each start so far, in order.
  std::vector<std::map<std::string, std::string>> starts() const;

 private:
  std::filesystem::path file_;
  ScopedEnv variable_;
};

/// A temporary home whose settings send OpenAI traffic through a proxy, with the record of
/// each app-server start; the settings store is reset when it begins and when it ends.
class OpenAiRouteProxyHome {
 public:
  OpenAiRouteProxyHome();
  ~OpenAiRouteProxyHome();
  OpenAiRouteProxyHome(const OpenAiRouteProxyHome&) = delete;
  OpenAiRouteProxyHome& operator=(const OpenAiRouteProxyHome&) = delete;

  const std::filesystem::path& path() const { return home_.path(); }
  /// `<home>/.codex`
  std::filesystem::path codex_home() const { return home_.path() / ".codex"; }
  /// What is wrong with the starts so far: there is exactly one, its proxy variables lead to the
  /// local shim, and its CODEX_HOME is `codex_home` when one is given; empty when all is right.
  std::string one_start_problem(const std::optional<std::filesystem::path>& codex_home = std::nullopt) const;

 private:
  TempHome home_;
  AppServerEnvRecord record_;
};

}  // namespace larkspan::testing
