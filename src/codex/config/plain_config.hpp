// A config.toml read for a few of its values only, with no editor document built of it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::codex_config {

/// The values of a config.toml as the validity judge's own parse (toml++) holds them: a reader
/// that wants a provider's `base_url` or whether a table is there takes them from the one parse
/// that judging the text needs anyway, instead of modelling the whole text for the editor beside
/// it. Paths read as `Document`'s do: a table and an inline table alike, none through an array.
class PlainConfig {
 public:
  /// The text's values, or the error `toml_edit::check` gives for it.
  static std::expected<PlainConfig, toml_edit::ParseError> parse(std::string_view text);
  ~PlainConfig();
  PlainConfig(PlainConfig&&) noexcept;
  PlainConfig& operator=(PlainConfig&&) noexcept;

  bool is_table_like(const toml_edit::Path& path) const;
  std::optional<std::string> get_string(const toml_edit::Path& path) const;
  std::optional<bool> get_bool(const toml_edit::Path& path) const;

 private:
  struct Table;
  explicit PlainConfig(std::unique_ptr<Table> table);
  std::unique_ptr<Table> table_;
};

std::optional<std::string> get_model_provider_id(const PlainConfig& config);
bool is_official_takeover_provider(const PlainConfig& config);
std::optional<std::string> get_provider_bearer_token(const PlainConfig& config);

}  // namespace larkspan::codex_config
