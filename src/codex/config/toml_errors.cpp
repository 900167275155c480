// One-line TOML parse messages without route credentials.
#include <fmt/format.h>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/toml_read_error.hpp"

namespace larkspan::codex_config {

std::string compose_toml_error_text(std::string_view display, std::string_view message) {
  std::string flat = redact_route_tokens(text::trim(message));
  std::string out;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (flat[i] == '\n')
      out += "; ";
    else
      out += flat[i];
  }
  std::string_view first = display.substr(0, display.find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == '\n')) first.remove_suffix(1);
  constexpr std::string_view kLead = "TOML parse error at ";
  if (first.size() >= 20 && first.substr(0, kLead.size()) == kLead) {
    std::string_view rest = first.substr(kLead.size());
    if (rest.size() >= 5 && rest.substr(0, 5) == "line ") {
      out += " (";
      out += rest;
      out += ')';
    }
  }
  return out;
}

std::string format_toml_error(const toml_edit::ParseError& error) {
  return compose_toml_error_text(error.display(), error.message);
}

std::string format_toml_read_error(const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  const std::string display = fmt::format("TOML parse error at line {}, column {}\n{}", begin.line,
                                          begin.column, error.description());
  return compose_toml_error_text(display, error.description());
}

std::expected<Document, toml_edit::ParseError> parse_document(std::string_view text) {
  return Document::parse(text);
}

std::string document_text(const Document& doc) {
  std::string text = doc.to_string();
  if (auto* scope = toml_edit::JudgedTextsScope::current(); scope && !scope->parsed(text)) {
    scope->keep_parsed(text, doc);
  }
  return text;
}

AppError invalid_config_error(const toml_edit::ParseError& error) {
  return AppError::msg("Invalid Codex config.toml: " + format_toml_error(error));
}

AppResult<void> validate_config_toml(std::string_view text) {
  if (text::trim(text).empty()) return {};
  if (auto err = toml_edit::check(text)) return fail(AppError::toml("config.toml", format_toml_error(*err)));
  return {};
}

}  // namespace larkspan::codex_config
