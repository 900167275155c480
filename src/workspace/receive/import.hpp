// Delivered threads turned into Codex threads through the workspace's app-server child:
// created (or resumed), named, opened with the delivered message and waited for, every
// outcome stored on the thread's inbox entry. Called by the sync round (blocking; run it
// on the blocking pool) and, for the opening-turn wait, by the launch run.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/receive/app_server_child.hpp"
#include "workspace/receive/receive.hpp"

namespace larkspan::workspace::receive {

/// How long the opening turn may take.
inline constexpr std::chrono::seconds kOpeningTurnLimit{120};

/// Title and text trimmed: "{title}\n\n{text}", the title alone, or the text.
std::string opening_text(const InboxThread& thread);
/// "~/Documents/Codex" when it is a folder, else the Codex home's parent (or the home).
std::filesystem::path default_thread_folder(const std::filesystem::path& codex_home);
/// Waits for the turn `turn/start` answered with, and checks it completed.
ChildResult<void> wait_opening_turn(const boost::json::value& turn_start_result, AppServerChild& child,
                                    std::chrono::milliseconds limit = kOpeningTurnLimit);
/// Imports the threads one after another; every failure is recorded on its thread.
void import_deliveries(const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
                       const std::vector<InboxThread>& threads, AppServerChild& child);

}  // namespace larkspan::workspace::receive
