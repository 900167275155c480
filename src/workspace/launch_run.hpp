// The launch run: moves a launch to opening, queues its project, reuses its Codex thread,
// brings ChatGPT up (restarting it only when allowed and the global state must be
// rewritten), opens the project or thread link and records the outcome. Called by the
// launch-open command and by the automatic open tasks of a sync round. Never holds the
// launch store or inbox lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "workspace/launch/launch.hpp"

namespace larkspan::workspace {

/// Pauses of showing a project in ChatGPT (tests shorten them).
struct ShowPauses {
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
  int polls = 40;
  std::chrono::milliseconds before_link = std::chrono::seconds(3);
};
void set_show_pauses(ShowPauses pauses);

/// Opens a link with the system shell; the default is the desktop's opener (tests replace it).
using LinkOpener = std::function<std::expected<void, std::string>(const std::string&)>;
void set_link_opener(LinkOpener opener);

/// The whole run; the launch's view, or the refusal or error text.
boost::asio::awaitable<launch::LaunchResult<launch::LaunchView>> run_launch(std::filesystem::path data_dir,
                                                                            std::filesystem::path codex_home,
                                                                            std::string launch_id,
                                                                            bool restart_allowed);
/// The automatic open of a sync round: no restart; failures only logged.
boost::asio::awaitable<void> open_launch_task(std::filesystem::path data_dir, std::string launch_id,
                                              std::filesystem::path codex_home);

}  // namespace larkspan::workspace
