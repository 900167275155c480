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
/// After the marker of a table or key the program added as the file's last line, where the
/// user's last line had no line feed: the line feed the addition put after it goes again.
constexpr std::string_view kMarkerNoFinalLineFeedTail = ", no final line feed";

/// What a marked `false` stands in place of.
struct MarkedFalse {
  enum class Kind { Table, Key, Value } kind = Kind::Table;
  std::string original;  // Value: the user's value text with the comment after it
  bool no_final_line_feed = false;
};

/// The text's last line (without its line break).
std::string_view last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const auto at = text.rfind('\n');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

/// The text without the line break after its last line.
std::string without_final_line_break(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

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
  auto tail = comment.substr(kPrivacyAnalyticsMarker.size());
  const bool no_final_line_feed = tail.ends_with(kMarkerNoFinalLineFeedTail);
  if (no_final_line_feed) tail.remove_suffix(kMarkerNoFinalLineFeedTail.size());
  if (tail.empty()) return MarkedFalse{MarkedFalse::Kind::Table, {}, no_final_line_feed};
  if (tail == kMarkerAddedTail) return MarkedFalse{MarkedFalse::Kind::Key, {}, no_final_line_feed};
  if (no_final_line_feed) return std::nullopt;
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
  // The marker of a key or table the program adds; when the addition became the last line of
  // a file whose last line had no line feed, the mark says so.
  const auto mark_added = [&](std::string_view tail) -> std::string {
    doc->set_value_suffix(kAnalyticsEnabled, privacy_marker_suffix(tail));
    std::string out = codex_config::document_text(*doc);
    const bool last_line_open = !text.empty() && !text.ends_with('\n');
    if (!last_line_open || last_line(out).find(kPrivacyAnalyticsMarker) == std::string_view::npos) return out;
    doc->set_value_suffix(kAnalyticsEnabled,
                          privacy_marker_suffix(std::string(tail) + std::string(kMarkerNoFinalLineFeedTail)));
    return codex_config::document_text(*doc);
  };
  switch (doc->kind(kAnalyticsTable)) {
    case ItemKind::Table:
      if (auto original = user_value_text(*doc, kAnalyticsEnabled)) {
        doc->set(kAnalyticsEnabled, Item::boolean(false));
        doc->set_value_suffix(kAnalyticsEnabled, privacy_marker_replacing(*original));
      } else if (!doc->contains(kAnalyticsEnabled)) {
        doc->set(kAnalyticsEnabled, Item::boolean(false));
        return mark_added(kMarkerAddedTail);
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
      return mark_added("");
  }
  return codex_config::document_text(*doc);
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
  // The user's last line ends the file again, without the line feed it never had; not when
  // something was written after the program's line meanwhile.
  if (replaced->no_final_line_feed && last_line(text).find(kPrivacyAnalyticsMarker) != std::string_view::npos)
    return without_final_line_break(codex_config::document_text(*doc));
  return codex_config::document_text(*doc);
}

std::string carry_privacy_marker(std::string_view text, std::string_view from) {
  auto doc = Document::parse(text);
  auto source = Document::parse(from);
  if (!doc || !source) return std::string(text);
  if (read_analytics_enabled(*doc) != false || read_analytics_enabled(*source) != false)
    return std::string(text);
  const bool inline_table = doc->kind(kAnalyticsTable) == ItemKind::InlineTable;
  if (inline_table != (source->kind(kAnalyticsTable) == ItemKind::InlineTable)) return std::string(text);
  const Path& anchor = inline_table ? kAnalyticsTable : kAnalyticsEnabled;
  const auto mine = doc->value_suffix(anchor);
  const auto theirs = source->value_suffix(anchor);
  if (!mine || !theirs || *mine == *theirs || !read_privacy_marker(*mine) || !read_privacy_marker(*theirs))
    return std::string(text);
  doc->set_value_suffix(anchor, *theirs);
  return codex_config::document_text(*doc);
}

AppResult<std::string> analytics_text_for_privacy(const std::string& text, bool privacy_on) {
  return privacy_on ? disable_analytics_in_text(text) : restore_analytics_in_text(text);
}

}  // namespace larkspan::codex_config_write
