/*
 * Sets up an OpenAI proxy in a temporary home and checks the environment in which app-server
 * children were started. The fake app-server is told through a variable where to write, one JSON
 * object a line for each start, and the checks read that file back. They return the first problem
 * as text, or an empty string, so a test can print the reason.
 */
#include "support/app_server_env.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>

#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::testing {

std::filesystem::path fake_env_app_server() { return LK_FAKE_ENV_APP_SERVER; }

// A failed save marks the running test as failed but still returns, so the caller goes on.
void set_openai_route_proxy(const std::string& proxy_url) {
  settings::EgressProxySettings egress;
  egress.openai_via_proxy = true;
  egress.proxy_url = proxy_url;
  auto saved = settings::set_egress_proxy(egress);
  if (!saved) ADD_FAILURE() << saved.error().display();
}

// HTTPS_PROXY is checked first and then serves as the value that the other five proxy variables
// must equal.
std::string openai_proxy_env_problem(const std::map<std::string, std::string>& env,
                                     const std::string& user_proxy) {
  const auto shim = env.find("HTTPS_PROXY");
  if (shim == env.end()) return "no HTTPS_PROXY";
  if (!shim->second.starts_with("http://") || shim->second.find("127.0.0.1:") == std::string::npos ||
      shim->second == user_proxy)
    return "HTTPS_PROXY is not the local shim: " + shim->second;
  for (const char* name : {"HTTP_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    const auto it = env.find(name);
    if (it == env.end() || it->second != shim->second) return std::string(name) + " differs from HTTPS_PROXY";
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const auto it = env.find(name);
    if (it == env.end() || it->second != "localhost,127.0.0.1,::1")
      return std::string(name) + " is not the loopback list";
  }
  return {};
}

AppServerEnvRecord::AppServerEnvRecord(const std::filesystem::path& folder)
    : file_(folder / "app-server-env.jsonl"), variable_("LK_APP_SERVER_ENV_DUMP", file_.string()) {}

// Reads the file anew on each call. If it does not exist the result is empty, which counts as no
// starts.
std::vector<std::map<std::string, std::string>> AppServerEnvRecord::starts() const {
  std::vector<std::map<std::string, std::string>> out;
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) {
    auto& start = out.emplace_back();
    const auto parsed = boost::json::parse(line);
    for (const auto& [name, value] : parsed.as_object())
      start.emplace(std::string(name), std::string(value.as_string()));
  }
  return out;
}

namespace {
constexpr const char* kUserProxy = "http://127.0.0.1:9";
}  // namespace

OpenAiRouteProxyHome::OpenAiRouteProxyHome() : record_(home_.path()) {
  settings::testing::reset_settings_store();
  set_openai_route_proxy(kUserProxy);
}

// Runs before the members are destroyed, so the store is reset while the temporary home still
// exists.
OpenAiRouteProxyHome::~OpenAiRouteProxyHome() { settings::testing::reset_settings_store(); }

std::string OpenAiRouteProxyHome::one_start_problem(
    const std::optional<std::filesystem::path>& codex_home) const {
  const auto starts = record_.starts();
  // Returning here for zero or several starts also makes starts[0] valid below.
  if (starts.size() != 1) return "started " + std::to_string(starts.size()) + " times";
  if (codex_home) {
    const auto it = starts[0].find("CODEX_HOME");
    if (it == starts[0].end() || it->second != codex_home->string())
      return "CODEX_HOME is not " + codex_home->string();
  }
  return openai_proxy_env_problem(starts[0], kUserProxy);
}

}  // namespace larkspan::testing
