// Privacy mode's analytics switch in config.toml. The `false` the program writes carries a
// comment that says what the user had in its place, so that turning privacy mode off gives the
// user's section back byte for byte, and a `false` the user wrote is never taken away.
#include "base/support/text.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::codex_config_write {

using toml_edit::Document;
using toml_edit::Item;
using toml_edit::ItemKind;
using toml_edit::Path;

namespace {

const Path kAnalyticsTable{"analytics"};
const Path kAnalyticsEnabled{"analytics", "enabled"};

constexpr std::string_view kMarkerAddedTail = ", added";
constexpr std::string_view kMarkerWasTail = ", was ";

/// What a marked `false` stands in place of.
struct MarkedFalse {
  enum class Kind { Table, Key, Value } kind = Kind::Table;
  std::string original;  // Value: the user's value text with the comment after it
};

std::string privacy_marker_suffix(std::string_view tail) {
  std::string suffix(" ");
  suffix.append(kPrivacyAnalyticsMarker).append(tail);
  return suffix;
}

/// The marker of a false that replaced the user's value (its text with its comment).
std::string privacy_marker_replacing(std::string_view original) {
  return privacy_marker_suffix(std::string(kMarkerWasTail) + toml_edit::quote_string(original));
}

/// The value at `path` as the user wrote it, with the blank and comment after it.
std::optional<std::string> user_value_text(const Document& doc, const Path& path) {
  auto item = doc.get(path);
  auto suffix = doc.value_suffix(path);
  if (!item || !item->is_value() || !suffix) return std::nullopt;
  return item->to_value_text() + *suffix;
}

/// The program's marker after a value, read back; nothing for any other comment.
std::optional<MarkedFalse> read_privacy_marker(std::string_view suffix) {
  auto comment = suffix.substr(std::min(suffix.find_first_not_of(" \t"), suffix.size()));
  if (!comment.starts_with(kPrivacyAnalyticsMarker)) return std::nullopt;
  const auto tail = comment.substr(kPrivacyAnalyticsMarker.size());
  if (tail.empty()) return MarkedFalse{};
  if (tail == kMarkerAddedTail) return MarkedFalse{MarkedFalse::Kind::Key, {}};
  if (!tail.starts_with(kMarkerWasTail)) return std::nullopt;
  auto quoted = Document::parse("v = " + std::string(tail.substr(kMarkerWasTail.size())));
  if (!quoted || quoted->keys({}).size() != 1) return std::nullopt;
  auto original = quoted->get_string({"v"});
  if (!original) return std::nullopt;
  return MarkedFalse{MarkedFalse::Kind::Value, std::move(*original)};
}

/// The user's value text with its comment as an item to put back, or nothing when it does
/// not read as one value.
std::optional<Item> user_item_from_text(std::string_view original) {
  auto doc = Document::parse("v = " + std::string(original));
  if (!doc || doc->keys({}).size() != 1) return std::nullopt;
  auto item = doc->get({"v"});
  auto suffix = doc->value_suffix({"v"});
  if (!item || !item->is_value() || !suffix) return std::nullopt;
  item->set_suffix(std::move(*suffix));
  return item;
}

}  // namespace

std::optional<bool> read_analytics_enabled(const Document& doc) {
  if (!doc.is_table_like(kAnalyticsTable)) return std::nullopt;
  return doc.get_bool(kAnalyticsEnabled);
}

AppResult<std::string> disable_analytics_in_text(std::string_view text) {
  auto doc = parse_config_document(text);
  if (!doc) return fail(std::move(doc.error()));
  if (read_analytics_enabled(*doc) == false) return std::string(text);
  switch (doc->kind(kAnalyticsTable)) {
    case ItemKind::Table:
      if (auto original = user_value_text(*doc, kAnalyticsEnabled)) {
        doc->set(kAnalyticsEnabled, Item::boolean(false));
        doc->set_value_suffix(kAnalyticsEnabled, privacy_marker_replacing(*original));
      } else if (!doc->contains(kAnalyticsEnabled)) {
        doc->set(kAnalyticsEnabled, Item::boolean(false));
        doc->set_value_suffix(kAnalyticsEnabled, privacy_marker_suffix(kMarkerAddedTail));
      } else {
        doc->set(kAnalyticsEnabled, Item::boolean(false));
      }
      break;
    case ItemKind::InlineTable: {
      // An inline table has no comment of its own per key: the mark follows the table.
      auto original = user_value_text(*doc, kAnalyticsTable);
      doc->set(kAnalyticsEnabled, Item::boolean(false));
      if (original) {
        doc->set_value_suffix(kAnalyticsTable, privacy_marker_replacing(*original));
      }
      break;
    }
    default:
      // No table of the user's (an `analytics` that is not one is no setting Codex reads).
      doc->remove(kAnalyticsTable);
      doc->set(kAnalyticsEnabled, Item::boolean(false));
      doc->set_value_suffix(kAnalyticsEnabled, privacy_marker_suffix(""));
      break;
  }
  return doc->to_string();
}

AppResult<std::string> restore_analytics_in_text(std::string_view text) {
  auto doc = parse_config_document(text);
  if (!doc) return fail(std::move(doc.error()));
  if (read_analytics_enabled(*doc) != false) return std::string(text);
  const bool inline_table = doc->kind(kAnalyticsTable) == ItemKind::InlineTable;
  const Path& anchor = inline_table ? kAnalyticsTable : kAnalyticsEnabled;
  const auto suffix = doc->value_suffix(anchor);
  const auto replaced = suffix ? read_privacy_marker(*suffix) : std::nullopt;
  if (!replaced) return std::string(text);  // the user's own false
  switch (replaced->kind) {
    case MarkedFalse::Kind::Table:
      doc->remove(kAnalyticsEnabled);
      if (doc->keys(kAnalyticsTable).empty()) doc->remove(kAnalyticsTable);
      break;
    case MarkedFalse::Kind::Key:
      doc->remove(kAnalyticsEnabled);
      break;
    case MarkedFalse::Kind::Value: {
      auto item = user_item_from_text(replaced->original);
      if (!item) return std::string(text);
      doc->set(anchor, *item, toml_edit::Decor::FromItem);
      break;
    }
  }
  return doc->to_string();
}

AppResult<std::string> analytics_text_for_privacy(const std::string& text, bool privacy_on) {
  return privacy_on ? disable_analytics_in_text(text) : restore_analytics_in_text(text);
}

}  // namespace larkspan::codex_config_write
