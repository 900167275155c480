/*
 * Answers the four title commands: list projects, list threads, generate and apply. Arguments are
 * read first, then the slow part moves to the blocking pool, where it starts an app-server of its
 * own, does the work and stops it again. Failures on the way become the command's failure.
 * Generation alone also takes a process-wide permit, held until its work has ended.
 */
#include "doctor/titles/commands.hpp"

#include <atomic>

#include "base/runtime/blocking.hpp"
#include "codex/config/codex_config.hpp"
#include "commands/async_command.hpp"
#include "doctor/titles/titles.hpp"

namespace larkspan::doctor::titles {

namespace {

using boost::asio::awaitable;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

/// The one generation permit: a second generation while one runs is refused, not queued.
std::atomic<bool>& generation_permit() {
  static std::atomic<bool> taken{false};
  return taken;
}

// Create one only after taking the permit: it releases without checking who took it, so a hold
// made by a refused caller would end the running generation's claim.
struct PermitHold {
  ~PermitHold() { generation_permit().store(false); }
};

template <typename T>
CommandResult answer(TitleResult<T> outcome) {
  if (!outcome) return std::unexpected(CommandFailure(std::move(outcome.error())));
  return record::to_value(*outcome);
}

/// Starts the title app-server for the Codex home and runs `work` with it; the
/// app-server is stopped when `work` returns, whatever it answered.
template <typename Work>
auto with_app_server(Work work) -> std::invoke_result_t<Work, TitleRuntime&, const std::filesystem::path&> {
  // Read once and passed to both the app-server and the work, so the two agree on the home even if
  // the setting changes meanwhile.
  const auto home = codex_config::get_codex_config_dir();
  auto runtime = start_app_server(home);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto outcome = work(*runtime, home);
  runtime->stop();
  return outcome;
}

awaitable<CommandResult> projects_command(CommandArgs) {
  auto task = [] {
    return answer(with_app_server([](TitleRuntime& runtime, const std::filesystem::path& home) {
      return title_projects(runtime, home);
    }));
  };
  auto running = ::larkspan::runtime::on_blocking_pool(std::move(task));
  co_return co_await std::move(running);
}

awaitable<CommandResult> threads_command(CommandArgs args) {
  auto project = args.text("projectId");
  if (!project) co_return std::unexpected(CommandFailure(project.error()));
  auto cursor = args.opt_text("cursor");
  if (!cursor) co_return std::unexpected(CommandFailure(cursor.error()));
  // The task owns its arguments because it runs on another thread; the inner function may refer to
  // them, as it is called before the task returns.
  auto task = [project = std::move(*project), cursor = std::move(*cursor)] {
    return answer(with_app_server([&](TitleRuntime& runtime, const std::filesystem::path& home) {
      return title_threads(runtime, home, project, cursor);
    }));
  };
  auto running = ::larkspan::runtime::on_blocking_pool(std::move(task));
  co_return co_await std::move(running);
}

AppResult<TitleFormat> read_format(const CommandArgs& args) {
  auto value = args.value("format");
  if (!value) return std::unexpected(value.error());
  if (!value->is_string())
    return std::unexpected(args.arg_error("format", commands::invalid_type(*value, "a string")));
  const std::string_view text = value->get_string();
  auto format = parse_title_format(text);
  if (!format) {
    return std::unexpected(
        args.arg_error("format", "unknown variant `" + std::string(text) +
                                     "`, expected one of `concise`, `action`, `module`, `outcome`"));
  }
  return *format;
}

// Arguments are read in a fixed order and the first bad one is reported; the request is filled
// only once all of them are good.
AppResult<GenerationRequest> read_generation(const CommandArgs& args) {
  GenerationRequest request;
  auto project = args.text("projectId");
  if (!project) return std::unexpected(project.error());
  auto source = args.record<TitleThread>("source");
  if (!source) return std::unexpected(source.error());
  auto format = read_format(args);
  if (!format) return std::unexpected(format.error());
  auto language = args.text("language");
  if (!language) return std::unexpected(language.error());
  auto model = args.opt_text("model");
  if (!model) return std::unexpected(model.error());
  request.project_id = std::move(*project);
  request.source = std::move(*source);
  request.format = *format;
  request.language = std::move(*language);
  request.model = std::move(*model);
  return request;
}

awaitable<CommandResult> generate_command(CommandArgs args) {
  auto request = read_generation(args);
  if (!request) co_return std::unexpected(CommandFailure(request.error()));
  // The exchange takes the permit and tells in one step whether it was already taken, so two
  // callers cannot both get it. It comes after the argument checks, so a bad request neither takes
  // the permit nor is told the program is busy.
  if (generation_permit().exchange(true)) co_return std::unexpected(CommandFailure(std::string(kBusyError)));
  // Lives in the coroutine until the awaited work is done, so the permit is given back after
  // success and failure alike.
  PermitHold hold;
  auto task = [request = std::move(*request)] {
    return answer(with_app_server([&](TitleRuntime& runtime, const std::filesystem::path& home) {
      return generate_titles(runtime, home, request);
    }));
  };
  auto running = ::larkspan::runtime::on_blocking_pool(std::move(task));
  co_return co_await std::move(running);
}

// Takes no permit, so a title can be applied while a generation runs in its own app-server.
awaitable<CommandResult> apply_command(CommandArgs args) {
  auto project = args.text("projectId");
  if (!project) co_return std::unexpected(CommandFailure(project.error()));
  auto source = args.record<TitleThread>("source");
  if (!source) co_return std::unexpected(CommandFailure(source.error()));
  auto title = args.text("title");
  if (!title) co_return std::unexpected(CommandFailure(title.error()));
  auto task = [project = std::move(*project), source = std::move(*source), title = std::move(*title)] {
    return answer(with_app_server([&](TitleRuntime& runtime, const std::filesystem::path& home) {
      return apply_title(runtime, home, project, source, title);
    }));
  };
  auto running = ::larkspan::runtime::on_blocking_pool(std::move(task));
  co_return co_await std::move(running);
}

}  // namespace

AppResult<void> register_title_commands(commands::CommandTable& table) {
  // The list is built in full before it is looked at: all four registrations are tried, and the
  // first failure is returned without undoing the others.
  const auto steps = {
      commands::register_async_awaitable(table, "doctor_title_projects", &projects_command),
      commands::register_async_awaitable(table, "doctor_title_threads", &threads_command),
      commands::register_async_awaitable(table, "doctor_title_generate", &generate_command),
      commands::register_async_awaitable(table, "doctor_title_apply", &apply_command),
  };
  for (const auto& step : steps)
    if (!step) return step;
  return {};
}

}  // namespace larkspan::doctor::titles
