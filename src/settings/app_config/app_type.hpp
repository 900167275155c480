// The application kinds the program manages providers for. Only Codex can be
// chosen by identifier; commands and services parse identifiers through here.
#pragma once

#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::app_config {

/// An application kind. Codex is the only kind an identifier can name.
struct AppType {
  enum class Kind { Codex };
  Kind kind = Kind::Codex;

  static constexpr AppType codex() { return AppType{Kind::Codex}; }

  /// Trims (Unicode white space) and lower-cases the identifier; "codex" is the
  /// only accepted one. Anything else fails with the localized `unsupported_app`.
  static AppResult<AppType> parse(std::string_view id);

  /// The identifier: "codex".
  std::string_view as_str() const { return "codex"; }

  friend bool operator==(AppType, AppType) = default;
};

/// The localized error for an identifier that names no supported application.
AppError unsupported_app(std::string_view normalized_id);

}  // namespace larkspan::app_config
