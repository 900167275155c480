// The launch run and the automatic open task.
#include "workspace/launch_run.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <thread>

#include "base/runtime/blocking.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/runtime/guarded_job.hpp"
#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "codex/cli/run_command.hpp"
#include "platform/opener.hpp"
#include "workspace/codex_child.hpp"
#include "workspace/receive/import.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/sync_worker.hpp"

namespace larkspan::workspace {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using launch::LaunchOpenMode;
using launch::LaunchResult;
using launch::LaunchView;
using launch::Outcome;

struct PausesTag;
struct OpenerTag;

ShowPauses show_pauses() {
  return process_wide<PausesTag, std::optional<ShowPauses>>().get().value_or(ShowPauses{});
}

std::expected<void, std::string> open_link(const std::string& link) {
  auto opener = process_wide<OpenerTag, LinkOpener>().get();
  if (opener) return opener(link);
  auto opened = platform::open_with_default_handler(link);
  if (!opened) return std::unexpected(opened.error().display());
  return {};
}

/// Checks until ChatGPT runs, within the pauses' limit; goes on either way.
void wait_for_chatgpt(const receive::ChatGptControl& control, const ShowPauses& pauses) {
  for (int check = 0; check < pauses.polls; ++check) {
    if (control.is_running()) return;
    std::this_thread::sleep_for(pauses.poll);
  }
}

/// Brings ChatGPT up with the project and opens its link. Blocking.
Outcome show_project_in_chatgpt(const fs::path& data_dir, const fs::path& codex_home,
                                const launch::LaunchRequest& request, const std::string& folder,
                                const std::optional<std::string>& thread_id, bool restart_allowed) {
  const auto control = receive::chatgpt_control();
  const auto pauses = show_pauses();
  const bool running = control.is_running();
  bool restarted = false;
  if (receive::has_threads_to_file(data_dir)) {
    if (restart_allowed || !running) {
      auto quit = control.quit();
      if (!quit) return std::unexpected(std::string(launch::kRetryAfterQuit) + quit.error().display());
      auto merged = receive::merge_projects_into_codex_state(data_dir, codex_home);
      auto started = control.launch();
      if (!started) return std::unexpected(started.error().display());
      if (!merged) return std::unexpected(merged.error().display());
      wait_for_chatgpt(control, pauses);
      restarted = true;
    }
  } else if (!running) {
    auto started = control.launch();
    if (!started) return std::unexpected(started.error().display());
    wait_for_chatgpt(control, pauses);
    restarted = true;
  }

  std::optional<std::string> link;
  if (request.open_mode == LaunchOpenMode::NewThread)
    link = thread_id ? "codex://threads/" + *thread_id : launch::new_thread_link(folder);
  else if (!restarted)
    link = launch::new_thread_link(folder);
  if (link) {
    if (restarted) std::this_thread::sleep_for(pauses.before_link);
    if (auto opened = open_link(*link); !opened)
      return std::unexpected("ChatGPT could not open the project: " + opened.error());
  }
  if (request.open_mode == LaunchOpenMode::Focus) return std::string("project shown in ChatGPT");
  if (!thread_id) return std::string("new thread opened in the project folder");
  return std::string("thread started from the template");
}

/// How starting the template's thread ended: the thread's id once `thread/start` gave one,
/// and the error that ended the start before its opening turn finished, if any.
struct TemplateThread {
  std::optional<std::string> id;
  std::optional<std::string> error;
};

/// A new Codex thread from the launch's template, through the workspace's app-server
/// child: started in the project folder, recorded as the launch's as soon as Codex gave its
/// id (a run that ends before its opening turn, even killed, leaves it for the next one),
/// named, opened with the prompt and waited for. Blocking.
TemplateThread start_template_thread(const fs::path& data_dir, const fs::path& codex_home,
                                     const launch::LaunchRequest& request, const std::string& folder) {
  namespace json = boost::json;
  const auto& thread_template = *request.thread_template;
  auto started_child = start_codex_child(codex_home);
  if (!started_child) return {std::nullopt, std::move(started_child.error())};
  auto child = std::move(*started_child);
  const auto state = receive::read_codex_state(codex_home / receive::kCodexStateFileName);
  json::object start{{"cwd", folder}};
  const std::string instructions(text::trim(thread_template.developer_instructions));
  if (!instructions.empty()) start["developerInstructions"] = instructions;
  if (auto project = receive::app_server_project_id(state, request.project_id)) start["projectId"] = *project;
  auto started = child->request("thread/start", std::move(start));
  if (!started) return {std::nullopt, std::move(started.error())};
  const auto* thread = started->is_object() ? started->as_object().if_contains("thread") : nullptr;
  const auto* id = thread && thread->is_object() ? thread->as_object().if_contains("id") : nullptr;
  if (!id || !id->is_string()) return {std::nullopt, std::string("thread/start returned no thread id")};
  TemplateThread out{std::string(id->as_string()), std::nullopt};
  const std::string& thread_id = *out.id;
  if (auto recorded = launch::record_thread_id(data_dir, request.id, thread_id); !recorded)
    spdlog::warn("workspace launch thread id not recorded: {}", recorded.error());

  const std::string title(text::trim(thread_template.title));
  if (!title.empty()) {
    auto named = child->request("thread/name/set", json::object{{"threadId", thread_id}, {"name", title}});
    if (!named) spdlog::warn("launch thread keeps its default name: {}", named.error());
  }
  std::string message(text::trim(thread_template.prompt));
  if (message.empty()) message = title;
  if (message.empty()) {
    out.error = "the thread template has no content";
    return out;
  }
  json::object text_input{{"type", "text"}, {"text", message}, {"text_elements", json::array()}};
  auto turn = child->request(
      "turn/start", json::object{{"threadId", thread_id}, {"input", json::array{std::move(text_input)}}});
  if (!turn) {
    out.error = std::move(turn.error());
    return out;
  }
  if (auto opened = receive::wait_opening_turn(*turn, *child); !opened) {
    out.error = std::move(opened.error());
    return out;
  }
  receive::stop_app_server(std::move(child));
  return out;
}

/// The thread of a new_thread launch with a template: the one an earlier run started, or
/// a new one; filed in the inbox to be placed under the project.
Outcome launch_thread(const fs::path& data_dir, const fs::path& codex_home,
                      const launch::LaunchRequest& request, const std::string& folder) {
  std::string thread_id;
  if (auto earlier = launch::launch_thread_id(data_dir, request.id)) {
    thread_id = std::move(*earlier);
  } else {
    // A thread Codex started stays the launch's: the next opening reuses it instead of
    // starting another.
    auto started = start_template_thread(data_dir, codex_home, request, folder);
    if (started.error) return std::unexpected(std::move(*started.error));
    thread_id = std::move(*started.id);
  }
  const auto title = request.thread_template ? request.thread_template->title : std::string();
  if (auto filed = receive::file_launch_thread(data_dir, request.id, request.project_id, title, thread_id);
      !filed)
    spdlog::warn("{}", filed.error().display());
  return thread_id;
}

/// An outcome's error text as the caller is given it: without the retry-after-quit mark.
std::string without_retry_mark(std::string text) {
  if (text.starts_with(launch::kRetryAfterQuit)) text.erase(0, launch::kRetryAfterQuit.size());
  return text;
}

}  // namespace

void set_show_pauses(ShowPauses pauses) { process_wide<PausesTag, std::optional<ShowPauses>>().set(pauses); }
void set_link_opener(LinkOpener opener) { process_wide<OpenerTag, LinkOpener>().set(std::move(opener)); }

asio::awaitable<LaunchResult<LaunchView>> run_launch(fs::path data_dir, fs::path codex_home,
                                                     std::string launch_id, bool restart_allowed) {
  auto marking =
      runtime::on_blocking_pool([&] { return launch::mark_launch_opening(data_dir, launch_id, codex_home); });
  auto opening = co_await std::move(marking);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  if (!opening->folder) co_return std::unexpected(std::string("Choose the project's folder first."));
  // Held to the end of the run: the launch leaves the opening set whatever the outcome.
  auto token = std::move(opening->token);
  const auto request = opening->request;
  const std::string folder = *opening->folder;

  auto preparing = runtime::on_blocking_pool([&]() -> std::pair<Outcome, std::optional<std::string>> {
    receive::queue_delivered_projects(
        data_dir, codex_home,
        {receive::DeliveredProject{request.project_id, request.project_name, {folder}}});
    if (request.open_mode != LaunchOpenMode::NewThread || !request.thread_template)
      return {std::string(), std::nullopt};
    auto thread = launch_thread(data_dir, codex_home, request, folder);
    if (!thread) return {std::unexpected(std::move(thread.error())), std::nullopt};
    return {std::string(), *thread};
  });
  auto prepared = co_await std::move(preparing);
  Outcome outcome = std::move(prepared.first);
  const std::optional<std::string> thread_id = std::move(prepared.second);
  // ChatGPT is not started, quit or sent a link once the exit has begun.
  if (outcome && runtime::exit_begun()) outcome = std::unexpected(std::string(codex_cli::kExitingText));
  if (outcome) {
    auto showing = runtime::guarded_blocking_job([&] {
      return show_project_in_chatgpt(data_dir, codex_home, request, folder, thread_id, restart_allowed);
    });
    auto shown = co_await std::move(showing);
    // A show step that fails itself still ends the launch's opening.
    outcome = shown ? std::move(*shown)
                    : Outcome(std::unexpected(std::string("Opening the project did not complete.")));
  }

  if (!outcome && runtime::exit_begun()) {
    // The exit cut the run short: that is no outcome of the launch. Nothing is recorded or
    // reported; the launch stays pending for the next start, which takes it up as one that
    // was left opening.
    spdlog::info("workspace launch {} left for the next start: the program is exiting", launch_id);
    co_return std::unexpected(without_retry_mark(outcome.error()));
  }
  auto finishing =
      runtime::on_blocking_pool([&] { return launch::finish_launch(data_dir, launch_id, outcome); });
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  request_sync();
  if (!outcome) co_return std::unexpected(without_retry_mark(outcome.error()));
  if (!*finished) co_return std::unexpected(std::string("This launch is no longer on this device."));
  co_return std::move(**finished);
}

asio::awaitable<void> open_launch_task(fs::path data_dir, std::string launch_id, fs::path codex_home) {
  auto running = run_launch(data_dir, codex_home, launch_id, false);
  auto opened = co_await std::move(running);
  if (!opened) spdlog::warn("workspace launch {} did not open: {}", launch_id, opened.error());
}

}  // namespace larkspan::workspace
