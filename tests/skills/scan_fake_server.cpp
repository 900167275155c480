/*
 * Runs a scripted app-server child inside a temporary home: the constructor writes the scenario
 * there and passes its path and the log path to the child as environment variables. The two
 * requests() readers parse the log afresh on each call, so a later call also sees what was logged
 * since.
 */
#include "scan_fake_server.hpp"

#include <fstream>
#include <sstream>

#include "proxy/upstream/egress.hpp"

namespace larkspan::skills::scan {

ScriptedAppServer::ScriptedAppServer(const boost::json::value& scenario,
                                     const std::vector<codex_app_server::OverrideEntry>& overrides) {
  testing::write_file(home_.path() / "scenario.json", boost::json::serialize(scenario));
  auto started =
      codex_app_server::start_runtime(LK_FAKE_CODEX_TURNS, overrides,
                                      {{"FAKE_CODEX_SCENARIO", (home_.path() / "scenario.json").string()},
                                       {"FAKE_CODEX_LOG", (home_.path() / "requests.log").string()}},
                                      proxy::upstream::codex_child_env());
  // After a failed start runtime_ stays null; check started() before calling runtime(), which
  // dereferences it.
  if (started) runtime_ = std::move(*started);
}

ScriptedAppServer::~ScriptedAppServer() {
  // The destructor body runs before members are destroyed, so home_ still exists while the child
  // shuts down.
  if (runtime_) codex_app_server::shutdown_runtime(std::move(runtime_));
}

std::vector<boost::json::object> ScriptedAppServer::requests() const {
  std::vector<boost::json::object> out;
  std::ifstream in(home_.path() / "requests.log");
  // One JSON object per line; without a log file the list is empty.
  for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
  return out;
}

std::vector<boost::json::object> ScriptedAppServer::requests(std::string_view method) const {
  std::vector<boost::json::object> out;
  for (auto& request : requests()) {
    if (request.at("method").as_string() == method) out.push_back(std::move(request));
  }
  return out;
}

boost::json::object note(std::string_view method, boost::json::object params) {
  if (!params.contains("threadId")) params["threadId"] = "$THREAD";
  return boost::json::object{{"method", method}, {"params", std::move(params)}};
}

}  // namespace larkspan::skills::scan
