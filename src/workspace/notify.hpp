// The new-content notice: after every sync round, tells the user once (an event and a
// desktop notification) of projects, threads and launches that newly wait, and remembers
// what was announced in "workspace-notified.json". Called by the sync worker only.
// Never fails the round: every failure is logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::workspace::notify {

inline constexpr std::string_view kNotifiedFileName = "workspace-notified.json";

/// The notification's title and body for the new items' display names in a language.
std::pair<std::string, std::string> notice_text(std::string_view language,
                                                const std::vector<std::string>& names);

/// Announces what newly waits and records what waits now.
void notify_new_content(const std::filesystem::path& data_dir);

}  // namespace larkspan::workspace::notify
