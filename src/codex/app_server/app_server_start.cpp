#include "codex/app_server/app_server_start.hpp"

#include "base/support/json_text.hpp"

namespace larkspan::codex_app_server {

namespace json = boost::json;

std::expected<codex_cli::ChildProcess, StartFailure> spawn_app_server(const AppServerLaunch& launch) {
  if (!launch.egress_env) {
    return std::unexpected(
        StartFailure{StartFailure::Kind::Environment, "the app-server start has no outbound proxy step"});
  }
  codex_cli::SpawnOptions options;
  options.program = launch.program;
  options.args = {"app-server", "--stdio"};
  for (const auto& entry : launch.overrides) {
    options.args.push_back("-c");
    options.args.push_back(entry.key + "=" + render_override_value(entry.value));
  }
  options.env = launch.environment;
  if (auto prepared = launch.egress_env(options.env); !prepared)
    return std::unexpected(StartFailure{StartFailure::Kind::Environment, prepared.error().display()});
  options.stdin_mode = codex_cli::Stdio::Pipe;
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = launch.stderr_mode;
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) return std::unexpected(StartFailure{StartFailure::Kind::Spawn, child.error().display()});
  return std::move(*child);
}

std::string render_override_value(const json::value& value) {
  if (const auto* array = value.if_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      out += render_override_value((*array)[i]);
    }
    return out + "]";
  }
  if (const auto* object = value.if_object()) {
    std::string out = "{ ";
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ", ";
      first = false;
      out.append(member.key().data(), member.key().size());
      out += " = ";
      out += render_override_value(member.value());
    }
    return out + " }";
  }
  return json_text::compact(value);
}

}  // namespace larkspan::codex_app_server
