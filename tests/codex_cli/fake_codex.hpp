// Fake `codex` executables for the discovery and runner tests: small shell scripts.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_home.hpp"

namespace larkspan::testing {

/// Writes an executable shell script with the given body.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace larkspan::testing
