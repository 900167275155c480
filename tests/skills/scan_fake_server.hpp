// A scripted Codex app-server (fake_codex_turns.py) for the skills scan's turn and
// inventory tests: the scenario is written to a file, every request is logged.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "codex/app_server/native_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills::scan {

class ScriptedAppServer {
 public:
  /// Starts the fake with the scenario and the "-c" overrides.
  explicit ScriptedAppServer(const boost::json::value& scenario,
                             const std::vector<codex_app_server::OverrideEntry>& overrides = {});
  ~ScriptedAppServer();

  codex_app_server::NativeRuntime& runtime() { return *runtime_; }
  bool started() const { return runtime_ != nullptr; }
  /// The requests the fake received, in order: {"method", "params"}.
  std::vector<boost::json::object> requests() const;
  std::vector<boost::json::object> requests(std::string_view method) const;
  const std::filesystem::path& folder() const { return home_.path(); }

 private:
  testing::TempHome home_;
  std::unique_ptr<codex_app_server::NativeRuntime> runtime_;
};

/// A notification of the turn ("$THREAD" and "$TURN" are filled in by the fake).
boost::json::object note(std::string_view method, boost::json::object params);

}  // namespace larkspan::skills::scan
