// Delivered threads applied on this machine: a thread with a rollout becomes a Codex
// session file with its index line, texts become documents, new threads enter the inbox.
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/unique_fd.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/receive/receive.hpp"

namespace larkspan::workspace::apply {
namespace {

namespace fs = std::filesystem;

/// The session index line of a thread.
struct IndexLine {
  std::string id;
  std::string thread_name;
  std::string updated_at;
  static constexpr auto schema() {
    using namespace record;
    return define("IndexLine", field("id", &IndexLine::id), field("thread_name", &IndexLine::thread_name),
                  field("updated_at", &IndexLine::updated_at));
  }
};

bool plain_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::string os_error() { return std::strerror(errno); }

AppResult<void> append_index_line(const fs::path& index, const std::string& line) {
  const auto failed = [] {
    return fail(AppError::msg("workspace session index write failed: " + os_error()));
  };
  // Codex's own index (a link there is the user's choice); a pipe or device in its place is
  // refused, never written to or waited on.
  UniqueFd fd(::open(index.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return failed();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(AppError::msg("workspace session index write failed: not a regular file: " + index.string()));
  }
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return failed();
  std::string bytes;
  if (size > 0) {
    char last = 0;
    if (::pread(fd.get(), &last, 1, size - 1) != 1) return failed();
    if (last != '\n') bytes.push_back('\n');
  }
  bytes += line;
  bytes.push_back('\n');
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return failed();
  return {};
}

AppResult<void> write_session(const fs::path& codex_home, const protocol::DeliveredThread& thread) {
  if (!plain_identifier(thread.id))
    return fail(AppError::msg("workspace thread id is not a plain identifier"));
  const auto now = std::chrono::system_clock::now();
  const auto folder = codex_home / "sessions" / clock_text::format_utc(now, "%Y/%m/%d");
  if (auto made = config::ensure_dir(folder); !made)
    return fail(AppError::msg("workspace thread dir failed: " + made.error().source));
  const auto file = folder / fmt::format("rollout-{}-{}.jsonl",
                                         clock_text::format_utc(now, "%Y-%m-%dT%H-%M-%S"), thread.id);
  if (auto written = config::write_file_atomic(file, *thread.rollout); !written)
    return fail(AppError::msg("workspace thread write failed: " + written.error().display()));
  const IndexLine line{thread.id, thread.title.value_or(thread.id), workspace_state::utc_now_text()};
  return append_index_line(codex_home / "session_index.jsonl", record::to_compact(line));
}

}  // namespace

void record_pending_deliveries(const fs::path& data_dir, std::size_t count) {
  auto state = workspace_state::load_state(data_dir);
  state.pending_deliveries = count;
  (void)workspace_state::save_state(data_dir, state);
}

AppResult<std::vector<std::string>> import_thread_sessions(
    const fs::path& data_dir, const fs::path& codex_home,
    const std::vector<protocol::WorkspaceDelivery>& deliveries) {
  auto state = workspace_state::load_state(data_dir);
  std::vector<std::string> applied;
  std::size_t fresh = 0;
  std::size_t waiting = 0;
  for (const auto& delivery : deliveries) {
    if (auto known = state.applied_deliveries.find(delivery.id);
        known != state.applied_deliveries.end() && known->second == delivery.revision) {
      applied.push_back(delivery.id);
      continue;
    }
    // The rest waits for the next round (unacknowledged, the service offers it again).
    if (fresh == kDeliveriesPerRound) {
      ++waiting;
      continue;
    }
    ++fresh;
    if (delivery.project) {
      if (delivery.project->memory) {
        if (auto written = write_workspace_document(
                codex_home, delivery.project->id, protocol::DocumentKind::Memory, *delivery.project->memory);
            !written)
          return fail(std::move(written.error()));
      }
      workspace_state::insert_id(state.applied_project_ids, delivery.project->id);
    }
    for (const auto& thread : delivery.threads) {
      const bool done =
          std::binary_search(state.applied_thread_ids.begin(), state.applied_thread_ids.end(), thread.id);
      if (!done) {
        if (thread.rollout)
          if (auto written = write_session(codex_home, thread); !written)
            return fail(std::move(written.error()));
        workspace_state::insert_id(state.applied_thread_ids, thread.id);
        if (auto saved = workspace_state::save_state(data_dir, state); !saved)
          return fail(std::move(saved.error()));
      }
      if (thread.memory) {
        if (auto written =
                write_workspace_document(codex_home, thread.id, protocol::DocumentKind::Chat, *thread.memory);
            !written)
          return fail(std::move(written.error()));
      }
    }
    if (delivery.project)
      receive::queue_delivered_projects(
          data_dir, codex_home,
          {{delivery.project->id, delivery.project->name, delivery.project->root_paths}});
    {
      std::lock_guard lock(receive::inbox_lock());
      auto inbox = receive::load_inbox(data_dir);
      bool added = false;
      for (const auto& thread : delivery.threads) {
        if (inbox.threads.contains(thread.id) ||
            std::binary_search(inbox.filed.begin(), inbox.filed.end(), thread.id))
          continue;
        receive::InboxThread entry;
        entry.id = thread.id;
        entry.project_id = thread.project_id
                               ? thread.project_id
                               : (delivery.project ? std::optional(delivery.project->id) : std::nullopt);
        entry.title = thread.title;
        entry.text = thread.memory;
        if (thread.rollout) {
          entry.codex_thread_id = thread.id;
          entry.opening_turn_done = true;
        }
        entry.retry_round = 1;
        inbox.threads[thread.id] = std::move(entry);
        added = true;
      }
      // An inbox that cannot be saved is told and the import goes on: the sessions and
      // documents of the delivery are in place already.
      if (added)
        if (auto saved = receive::save_inbox(data_dir, inbox); !saved)
          spdlog::warn("{}", saved.error().display());
    }
    workspace_state::insert_id(state.applied_delivery_ids, delivery.id);
    state.applied_deliveries[delivery.id] = delivery.revision;
    applied.push_back(delivery.id);
  }
  state.pending_deliveries = waiting;
  if (auto saved = workspace_state::save_state(data_dir, state); !saved)
    return fail(std::move(saved.error()));
  return applied;
}

}  // namespace larkspan::workspace::apply
