// Paths into the `model_providers` table of Codex's config.toml, and the base-URL
// form the provider entries and route URLs compare. Shared by the files of this
// folder only; plain values and functions, no state.
#pragma once

#include <string>
#include <string_view>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::codex_config::provider_paths {

/// The `model_providers` table.
inline const toml_edit::Path kProviders{"model_providers"};

/// The entry `model_providers.<id>`.
inline toml_edit::Path entry_path(std::string_view id) { return {"model_providers", std::string(id)}; }

/// The key `model_providers.<id>.<key>`.
inline toml_edit::Path entry_key(std::string_view id, std::string_view key) {
  return {"model_providers", std::string(id), std::string(key)};
}

/// The text without the slashes at its end ("http://h/v1//" -> "http://h/v1").
inline std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace larkspan::codex_config::provider_paths
