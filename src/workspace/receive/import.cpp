// The import of delivered threads into Codex.
#include "workspace/receive/import.hpp"

#include <spdlog/spdlog.h>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"

namespace larkspan::workspace::receive {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Goes along with thread/start only. A resumed thread isn't sent these instructions again.
constexpr std::string_view kDeveloperInstructions =
    "This thread was pushed by a workspace administrator. Reply to the first message with a one-line "
    "acknowledgement only; do not expand on it.";

/// The string at `result.{outer}.id`, when there is one.
std::optional<std::string> nested_id(const json::value& result, std::string_view outer) {
  const auto* object = result.if_object();
  const auto* inner = object ? object->if_contains(outer) : nullptr;
  const auto* id = inner && inner->is_object() ? inner->as_object().if_contains("id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

/// True when some turn of `thread/turns/list` has completed.
bool has_completed_turn(const json::value& result) {
  const auto* object = result.if_object();
  const auto* data = object ? object->if_contains("data") : nullptr;
  if (!data || !data->is_array()) return false;
  for (const auto& turn : data->as_array()) {
    const auto* status = turn.is_object() ? turn.as_object().if_contains("status") : nullptr;
    if (status && status->is_string() && status->as_string() == "completed") return true;
  }
  return false;
}

/// One failed attempt on the thread, unless the program's exit cut it short: that costs the
/// thread nothing, and the next start picks it up where it stands (a Codex thread it already
/// has is resumed).
void fail_attempt(const fs::path& data_dir, InboxThread& thread, std::string_view error,
                  const AppServerChild& child) {
  // Looked at first, because after the exit's cut `error` is just the cut text and says nothing
  // about the thread.
  if (child.cut_by_exit()) return;
  record_import_failure(thread, error);
  update_inbox_thread(data_dir, thread);
}

// Brings one thread to a finished opening turn, picking up where an earlier attempt ended: resume
// the known Codex thread or start one, name it, send the opening message, wait for the turn.
// `thread` is a working copy; changes last only through update_inbox_thread, so each lasting step
// stores it.
void import_one(const fs::path& data_dir, const fs::path& codex_home, const boost::json::object& state,
                InboxThread thread, AppServerChild& child) {
  std::optional<std::string> project;
  // Stays empty when the state has no app-server id for the project yet; the thread is then
  // started without a `projectId`.
  if (thread.project_id) project = app_server_project_id(state, *thread.project_id);

  if (thread.codex_thread_id) {
    json::object resume{
        {"threadId", *thread.codex_thread_id}, {"approvalPolicy", "never"}, {"sandbox", "read-only"}};
    if (auto resumed = child.request("thread/resume", std::move(resume)); !resumed) {
      if (child.cut_by_exit()) return;  // the thread keeps its Codex thread for the next start
      spdlog::warn("workspace thread {} starts over in a new Codex thread: {}", thread.id, resumed.error());
      // Clears only the copy. The new id is stored after thread/start, or the cleared one by
      // fail_attempt if that request fails. The failed resume itself isn't recorded as a failed
      // attempt.
      thread.codex_thread_id.reset();
    } else {
      bool finished = false;
      auto listed = child.request("thread/turns/list", json::object{{"threadId", *thread.codex_thread_id}});
      if (child.cut_by_exit()) return;
      // Without the list, `finished` stays false, and the opening message is sent in the resumed
      // thread.
      if (!listed)
        spdlog::debug("workspace thread {} turns unknown: {}", *thread.codex_thread_id, listed.error());
      else
        finished = has_completed_turn(*listed);
      // The turn completed although an earlier attempt didn't record it, for example because its
      // wait ran out. Marking it done here avoids sending the opening message a second time.
      if (finished) {
        thread.opening_turn_done = true;
        thread.last_error.reset();
        update_inbox_thread(data_dir, thread);
        return;
      }
    }
  }
  // Not an else branch: it also serves the thread whose resume has just failed.
  if (!thread.codex_thread_id) {
    json::object start{{"cwd", default_thread_folder(codex_home).string()},
                       {"developerInstructions", kDeveloperInstructions},
                       {"approvalPolicy", "never"},
                       {"sandbox", "read-only"}};
    if (project) start["projectId"] = *project;
    auto started = child.request("thread/start", std::move(start));
    if (!started) return fail_attempt(data_dir, thread, started.error(), child);
    auto id = nested_id(*started, "thread");
    if (!id) return fail_attempt(data_dir, thread, "thread/start returned no thread id", child);
    // Stored at once: a later attempt resumes this thread instead of creating another.
    thread.codex_thread_id = std::move(*id);
    update_inbox_thread(data_dir, thread);
  }
  // Set on every path to this line: either the resume succeeded or the new id was stored above.
  const std::string codex_id = *thread.codex_thread_id;
  // A blank title is skipped. A failed naming is only logged, since the thread works without it;
  // only the exit ends the import here.
  if (thread.title && !text::trim(*thread.title).empty()) {
    auto named =
        child.request("thread/name/set", json::object{{"threadId", codex_id}, {"name", *thread.title}});
    if (child.cut_by_exit()) return;
    if (!named) spdlog::warn("workspace thread {} keeps its default name: {}", thread.id, named.error());
  }
  const std::string message = opening_text(thread);
  // Reached when title and text are both missing or blank. The Codex thread exists by now and its
  // id is stored, so a later attempt resumes it.
  if (message.empty()) return fail_attempt(data_dir, thread, "pushed thread has no content", child);
  json::object text_input{{"type", "text"}, {"text", message}, {"text_elements", json::array()}};
  // Approval "never" and a read-only sandbox are set for the turn too, not just for the thread.
  json::object turn{{"threadId", codex_id},
                    {"input", json::array{std::move(text_input)}},
                    {"approvalPolicy", "never"},
                    {"sandboxPolicy", json::object{{"type", "readOnly"}}}};
  auto started = child.request("turn/start", std::move(turn));
  if (!started) return fail_attempt(data_dir, thread, started.error(), child);
  // The response to turn/start only names the turn; its end comes later as a notification, which
  // the child collects.
  if (auto opened = wait_opening_turn(*started, child); !opened)
    return fail_attempt(data_dir, thread, opened.error(), child);
  thread.opening_turn_done = true;
  thread.last_error.reset();
  update_inbox_thread(data_dir, thread);
}

}  // namespace

// Title "Plan" and text "Step one" give "Plan", an empty line and "Step one". With one of them
// blank the other stands alone, and with both blank the result is empty, which import_one treats
// as a failure.
std::string opening_text(const InboxThread& thread) {
  const std::string title(text::trim(thread.title.value_or("")));
  const std::string body(text::trim(thread.text.value_or("")));
  if (!title.empty() && !body.empty()) return title + "\n\n" + body;
  if (!title.empty()) return title;
  return body;
}

// Prefers Documents/Codex in the home directory when it exists. Otherwise it is the folder that
// holds the Codex home: /home/u/.codex gives /home/u. Nothing is created here.
fs::path default_thread_folder(const fs::path& codex_home) {
  const auto home = config::get_home_dir();
  std::error_code ec;
  if (!home.empty()) {
    const auto documents = home / "Documents" / "Codex";
    // Uses the overload with an error code, so a folder that can't be examined counts as absent
    // and doesn't throw.
    if (fs::is_directory(documents, ec)) return documents;
  }
  return codex_home.has_parent_path() ? codex_home.parent_path() : codex_home;
}

ChildResult<void> wait_opening_turn(const json::value& turn_start_result, AppServerChild& child,
                                    std::chrono::milliseconds limit) {
  const auto turn_id = nested_id(turn_start_result, "turn");
  if (!turn_id) return std::unexpected(std::string("turn/start returned no turn id"));
  // The limit runs from here, after turn/start has been answered. A turn that completed in the
  // meantime is found at once among the kept ones.
  auto waited = child.await_turn_completed(*turn_id, std::chrono::steady_clock::now() + limit);
  if (!waited) return std::unexpected(std::move(waited.error()));
  // Two levels: the outer result failed above when the child or the exit ended the wait; the inner
  // one is empty when the time ran out.
  if (!*waited) return std::unexpected(std::string("the opening turn did not finish in time"));
  const auto& turn = **waited;
  const auto* status = turn.if_contains("status");
  if (status && status->is_string() && status->as_string() == "completed") return {};
  std::string error = "the opening turn ended as ";
  // Builds, for example, "the opening turn ended as failed: no quota". Without a string status it
  // says "unknown", and the part after the colon appears only when the turn carries an error
  // message.
  error += status && status->is_string() ? std::string(status->as_string()) : std::string("unknown");
  const auto* detail = turn.if_contains("error");
  const auto* message = detail && detail->is_object() ? detail->as_object().if_contains("message") : nullptr;
  if (message && message->is_string()) error += ": " + std::string(message->as_string());
  return std::unexpected(std::move(error));
}

void import_deliveries(const fs::path& data_dir, const fs::path& codex_home,
                       const std::vector<InboxThread>& threads, AppServerChild& child) {
  // Read once for all threads, so each is matched against the same project ids. An unreadable
  // state only means that threads start without a project.
  const auto state = read_codex_state(codex_home / kCodexStateFileName);
  for (const auto& thread : threads) {
    // One thread after the other over the same child. A failed attempt is recorded with its
    // thread, and the loop goes on to the next.
    import_one(data_dir, codex_home, state, thread, child);
    if (child.cut_by_exit()) {
      // The exit has ended the child: this thread and the ones after it wait for the next start.
      spdlog::info("workspace thread {} import stopped by the exit; no attempt counted", thread.id);
      break;
    }
  }
}

}  // namespace larkspan::workspace::receive
