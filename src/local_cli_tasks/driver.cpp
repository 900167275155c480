#include "local_cli_tasks/driver.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "platform/local_cli_binaries.hpp"
#include "platform/scratch_folder.hpp"

namespace larkspan::local_cli_tasks::driver {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kMaxCandidates = 8;
constexpr std::chrono::milliseconds kHelpLimit{3'000};
constexpr std::chrono::milliseconds kTaskLimit{300'000};

constexpr std::string_view kClaudeMarkers[] = {"--safe-mode",         "--tools",
                                               "--strict-mcp-config", "--no-session-persistence",
                                               "--permission-mode",   "--output-format"};
constexpr std::string_view kKimiMarkers[] = {"--agent-file", "Markdown", "--skills-dir", "--output-format",
                                             "--prompt"};

std::span<const std::string_view> markers(LocalCliKind kind) {
  if (kind == LocalCliKind::Kimi) return kKimiMarkers;
  return kClaudeMarkers;
}

std::string lower_extension(const fs::path& path) { return text::ascii_lower(path.extension().string()); }

/// The candidate's failure, or none when it is usable. `stop` is the task's stop signal (a probe
/// has none): the help run watches it and ends at once when the task is stopped.
std::optional<std::string> check_candidate(LocalCliKind kind, const fs::path& candidate,
                                           const std::shared_ptr<StopSignal>& stop) {
  auto folder = platform::ScratchFolder::create();
  if (!folder) return folder.error();
  CliInvocation help;
  help.time_limit = kHelpLimit;
  help.program = candidate;
  help.args = {"--help"};
  help.working_dir = folder->path();
  help.stop = stop ? stop : std::make_shared<StopSignal>();
  auto ran = run_cli(help);
  if (!ran) return ran.error();
  const std::string help_text = ran->stdout_text + "\n" + ran->stderr_text;
  bool supported = ran->success;
  for (const auto marker : markers(kind))
    supported = supported && help_text.find(marker) != std::string::npos;
  if (!supported) {
    return "unsupported_cli: " + candidate.string() + " does not support the required snapshot-only options";
  }
  const auto ext = lower_extension(candidate);
  if (ext == ".cmd" || ext == ".bat") {
    return std::string(
        "unsupported_cli: install the native executable; shell wrappers are not used for task prompts");
  }
  if (kind == LocalCliKind::Kimi) return kimi_config_problem();
  return std::nullopt;
}

fs::path kimi_home() {
  if (const char* home = std::getenv("KIMI_CODE_HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  return config::get_home_dir() / ".kimi-code";
}

}  // namespace

std::uint64_t max_input_bytes(LocalCliKind kind) {
  return kind == LocalCliKind::Kimi ? kKimiMaxInput : kClaudeMaxInput;
}

std::expected<fs::path, std::string> resolve_binary(LocalCliKind kind,
                                                    const std::shared_ptr<StopSignal>& stop) {
  auto candidates = platform::local_cli::find_cli_binary(kind_name(kind));
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  if (candidates.empty()) return std::unexpected(std::string("not_installed"));
  std::string failures;
  const auto stopped = [&stop] { return stop && stop->is_set(); };
  for (const auto& candidate : candidates) {
    if (stopped()) return std::unexpected(std::string("cancelled"));
    auto problem = check_candidate(kind, candidate, stop);
    // A stop that landed during the check ends the resolution, whatever the check found.
    if (stopped()) return std::unexpected(std::string("cancelled"));
    if (!problem) return candidate;
    if (!failures.empty()) failures += "\n";
    failures += *problem;
  }
  return std::unexpected(std::move(failures));
}

LocalCliStatus probe_cli(LocalCliKind kind) {
  LocalCliStatus status;
  status.cli = kind;
  status.max_input_bytes = max_input_bytes(kind);
  auto resolved = resolve_binary(kind);
  if (resolved) {
    status.path = resolved->string();
    status.ready = true;
  } else {
    status.detail = resolved.error();
  }
  return status;
}

std::optional<std::string> kimi_config_problem() {
  const auto home = kimi_home();
  const auto config_path = home / "config.toml";
  std::error_code ec;
  if (fs::exists(config_path, ec)) {
    constexpr std::uint64_t kMaxKimiConfigBytes = 8 * 1024 * 1024;
    auto text = files::read_file(config_path, kMaxKimiConfigBytes);
    if (!text) return text.error().message();
    auto parsed = toml_edit::parse_tomlpp(*text);
    if (!parsed) return config_path.string() + ": invalid Kimi configuration";
    for (const char* key : {"hooks", "plugins", "mcp", "mcp_servers", "mcpServers", "extra_agent_dirs"}) {
      if (parsed.table().contains(key)) {
        return std::string("unsupported_cli_config: Kimi ") + key +
               "; snapshot tasks require no custom hooks, plugins or MCP servers";
      }
    }
  }
  for (const auto& extra : {home / "mcp.json", home / "plugins"}) {
    if (fs::exists(extra, ec)) return "unsupported_cli_config: " + extra.string();
  }
  return std::nullopt;
}

std::string task_input(const Start& request) {
  json::array files;
  for (const auto& f : request.files) files.push_back(json::object{{"path", f.path}, {"content", f.content}});
  json::object input;
  input["objective"] = request.objective;
  input["files"] = std::move(files);
  return json::serialize(input);
}

Outcome interpret_output(LocalCliKind kind, const CliOutput& output, const fs::path& binary) {
  if (!output.success) {
    return std::unexpected("cli_failed: " + binary.string() + "\n" + output.stderr_text + "\n" +
                           output.stdout_text);
  }
  std::string answer;
  if (kind == LocalCliKind::Kimi) {
    answer = output.stdout_text;
  } else {
    boost::system::error_code ec;
    const auto value = json_read::parse(output.stdout_text, ec);
    if (ec) return std::unexpected("invalid_cli_response: " + ec.message());
    const auto* o = value.if_object();
    const auto* is_error = o ? o->if_contains("is_error") : nullptr;
    const auto* type = o ? o->if_contains("type") : nullptr;
    const auto* subtype = o ? o->if_contains("subtype") : nullptr;
    const bool ok = is_error && is_error->is_bool() && !is_error->get_bool() && type && type->is_string() &&
                    type->get_string() == "result" && subtype && subtype->is_string() &&
                    subtype->get_string() == "success";
    if (!ok) return std::unexpected("cli_failed: " + output.stdout_text);
    const auto* result = o->if_contains("result");
    if (!result || !result->is_string()) return std::unexpected(std::string("missing_cli_result"));
    answer = std::string(result->get_string());
  }
  if (text::trim(answer).empty()) return std::unexpected("empty_cli_result: " + output.stderr_text);
  return Answer{std::move(answer), binary.string()};
}

Outcome run(const Start& request, const std::shared_ptr<StopSignal>& stop,
            const std::shared_ptr<std::atomic<std::uint64_t>>& counter) {
  auto binary = resolve_binary(request.cli, stop);
  if (!binary) return std::unexpected(std::move(binary.error()));
  if (stop && stop->is_set()) return std::unexpected(std::string("cancelled"));
  auto folder = platform::ScratchFolder::create();
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto made = config::ensure_dir(folder->path() / ".git"); !made)
    return std::unexpected(std::move(made.error().source));
  CliInvocation invocation;
  invocation.time_limit = kTaskLimit;
  invocation.program = *binary;
  invocation.working_dir = folder->path();
  invocation.stop = stop;
  invocation.output_counter = counter;
  const auto input = task_input(request);
  if (request.cli == LocalCliKind::Claude) {
    invocation.args = {"--print",
                       "--output-format",
                       "json",
                       "--safe-mode",
                       "--tools",
                       "",
                       "--strict-mcp-config",
                       "--mcp-config",
                       "{\"mcpServers\":{}}",
                       "--no-session-persistence",
                       "--permission-mode",
                       "dontAsk",
                       "--system-prompt",
                       std::string(kSnapshotSystemPrompt)};
    invocation.stdin_bytes = input;
  } else {
    if (input.size() > kKimiMaxInput) {
      return std::unexpected(std::string(
          "kimi_input_limit: serialized task and snapshots must fit 12000 bytes; split the task"));
    }
    const auto agent_file = folder->path() / "snapshot.md";
    const std::string agent =
        "---\nname: larkspan-snapshot\ndescription: Analyze explicit file snapshots without tools\ntools: "
        "[]\n"
        "subagents: []\n---\n" +
        std::string(kSnapshotSystemPrompt) + "\n";
    if (auto written = config::write_file_atomic(agent_file, agent); !written) {
      return std::unexpected(written.error().display());
    }
    const auto skills = folder->path() / "skills";
    if (auto made = config::ensure_dir(skills); !made) return std::unexpected(std::move(made.error().source));
    invocation.args = {
        "--agent-file", agent_file.string(), "--skills-dir", skills.string(), "--output-format",
        "text",         "--prompt",          input};
  }
  auto output = run_cli(invocation);
  if (!output) return std::unexpected(std::move(output.error()));
  return interpret_output(request.cli, *output, *binary);
}

}  // namespace larkspan::local_cli_tasks::driver
