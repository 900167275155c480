// The session groups of the clean-up plan: rollout file names read into a thread id and
// a time, one item per thread with its title, activity and forks, and the conflict copies
// the session sync leaves. Called by the plan builder; blocking, read-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/cleanup/plan.hpp"
#include "sessions/cleanup/thread_rows.hpp"

namespace larkspan::sessions::cleanup {

/// What a rollout file's name says: "rollout-<YYYY-mm-ddTHH-MM-SS>-<thread id>[_<id>].jsonl[.zst]".
struct RolloutName {
  std::string thread_id;
  std::string month;                              // YYYY-mm
  std::chrono::system_clock::time_point started;  // the name's time, read in the local time zone
};

/// The name read, or nothing for conflict copies and names of any other shape.
std::optional<RolloutName> parse_rollout_name(std::string_view file_name);

/// A label for a thread: its title (else first message) with runs of white space made
/// single spaces, at most 80 characters and "…"; empty when there is no usable text.
std::string thread_label(const ThreadRow& thread);

/// One item per thread of the group's folder ("sessions" or "archived_sessions").
std::vector<CleanItem> collect_session_group(std::string_view group_id,
                                             const std::vector<std::filesystem::path>& rollouts,
                                             const ThreadInfo& threads,
                                             std::chrono::system_clock::time_point now);

/// The sync's conflict copies among the rollout files, one item each.
std::vector<CleanItem> collect_conflict_copies(std::string_view group_id,
                                               const std::vector<std::filesystem::path>& rollouts);

}  // namespace larkspan::sessions::cleanup
