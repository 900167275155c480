// Running the real Codex CLI under a test's temporary home: CODEX_HOME is the
// home's ".codex" folder, HOME the home itself, output piped and collected.
// Header-only: the tests that run Codex already link the child-process library.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "codex/cli/child_process.hpp"
#include "codex/cli/run_command.hpp"

namespace larkspan::testing {

/// Runs `codex <args...>` with `home` as its working folder; `extra_env` goes on top.
inline std::expected<codex_cli::CodexCommandOutput, codex_cli::CommandError> run_codex(
    const std::filesystem::path& codex, const std::filesystem::path& home, std::vector<std::string> args,
    std::chrono::seconds limit = std::chrono::seconds(120), codex_cli::EnvList extra_env = {}) {
  codex_cli::SpawnOptions options;
  options.program = codex;
  options.args = std::move(args);
  options.working_dir = home;
  options.env = {{"CODEX_HOME", (home / ".codex").string()}, {"HOME", home.string()}, {"RUST_LOG", "error"}};
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child)
    return std::unexpected(
        codex_cli::CommandError{codex_cli::CommandError::Kind::Start, child.error().display()});
  return codex_cli::collect_child_output(*child, child->take_stdout(), child->take_stderr(),
                                         std::chrono::steady_clock::now() + limit);
}

}  // namespace larkspan::testing
