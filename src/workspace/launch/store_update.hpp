// Inside the launch module: the store lock and the one store update every change goes
// through (lock, load, change, write only when the store differs), and text clipping.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <mutex>

#include "workspace/launch/launch.hpp"

namespace larkspan::workspace::launch {

std::mutex& store_lock();
LaunchResult<void> update_store(const std::filesystem::path& data_dir,
                                const std::function<void(LaunchStore&)>& change);
/// The transition context over Codex's global state already read (one read per step).
TransitionContext folder_status_in(const LaunchStore& store, const boost::json::object& state,
                                   const std::string& project_id, bool chatgpt_running,
                                   Clock::time_point now);
/// Report details are clipped to this many characters.
inline constexpr std::size_t kReportDetailChars = 300;
/// The first `chars` characters, then trimmed.
std::string clip(std::string_view text, std::size_t chars);

}  // namespace larkspan::workspace::launch
