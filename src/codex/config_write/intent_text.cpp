// The compact JSON text of a write's intent, built in one allocation of its exact size.
#include <string>
#include <string_view>

#include "base/support/json_text.hpp"
#include "codex/config_write/intent.hpp"

namespace larkspan::codex_config_write {

namespace {

std::string_view target_name(ChangeTarget target) {
  for (const auto& spelling : kChangeTargetSpellings) {
    if (spelling.value == target) return spelling.text;
  }
  return {};
}

/// Writes the intent's text into `out` (when set) and gives its size either way.
std::size_t write_intent(const Intent& intent, std::string* out) {
  std::size_t size = 0;
  const auto put = [&](std::string_view piece) {
    size += piece.size();
    if (out) out->append(piece);
  };
  const auto put_string = [&](std::string_view text) {
    if (out) {
      json_text::append_string(*out, text);
    } else {
      size += json_text::string_literal_size(text);
    }
  };
  const auto put_text = [&](const std::optional<std::string>& text) {
    if (text) {
      put_string(*text);
    } else {
      put("null");
    }
  };
  put("{\"version\":");
  put(std::to_string(intent.version));
  put(",\"changes\":[");
  for (std::size_t i = 0; i < intent.changes.size(); ++i) {
    const Change& change = intent.changes[i];
    if (i > 0) put(",");
    put("{\"target\":");
    put_string(target_name(change.target));
    put(",\"before\":");
    put_text(change.before);
    put(",\"after\":");
    put_text(change.after);
    put("}");
  }
  put("]}");
  return size;
}

}  // namespace

std::string intent_text(const Intent& intent) {
  std::string text;
  text.reserve(write_intent(intent, nullptr));
  write_intent(intent, &text);
  return text;
}

}  // namespace larkspan::codex_config_write
