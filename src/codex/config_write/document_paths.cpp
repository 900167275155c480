// Dotted-key access to a config document, value conversions and small text helpers.
#include <algorithm>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::codex_config_write {

using toml_edit::Document;
using toml_edit::Item;
using toml_edit::ItemKind;

std::optional<Item> get_value_path(const Document& doc, std::string_view key) {
  auto item = get_item_path(doc, key);
  if (!item || !item->is_value()) return std::nullopt;
  return item;
}

void set_item_path(Document& doc, std::string_view key, const Item& item) {
  DottedKey k = split_dotted_key(key);
  if (k.table) {
    if (!doc.is_table_like({*k.table})) doc.remove({*k.table});
    doc.set({*k.table, k.key}, item);
  } else {
    doc.set({k.key}, item);
  }
}

namespace {

/// The string as a single-quoted TOML string, where one can hold it.
std::optional<Item> literal_string(std::string_view text) {
  const bool fits = std::ranges::none_of(text, [](char c) {
    return c == '\'' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  });
  if (!fits) return std::nullopt;
  auto doc = Document::parse("v = '" + std::string(text) + "'");
  if (!doc) return std::nullopt;
  return doc->get({"v"});
}

}  // namespace

void set_value_path_as_written(Document& doc, std::string_view key, const Item& value) {
  const auto current = get_item_path(doc, key);
  if (current && current->is_value() && toml_edit::same_data(*current, value)) return;
  if (current && current->as_string() && current->to_value_text().starts_with('\'')) {
    if (const auto text = value.as_string()) {
      if (auto literal = literal_string(*text)) {
        set_item_path(doc, key, *literal);
        return;
      }
    }
  }
  set_item_path(doc, key, value);
}

void remove_item_path(Document& doc, std::string_view key) {
  DottedKey k = split_dotted_key(key);
  if (k.table) {
    if (!doc.is_table_like({*k.table})) return;
    doc.remove({*k.table, k.key});
    if (doc.keys({*k.table}).empty()) doc.remove({*k.table});
  } else {
    doc.remove({k.key});
  }
}

std::optional<boost::json::value> toml_value_to_json(const Item& item) {
  if (auto s = item.as_string()) return boost::json::value(*s);
  if (auto i = item.as_integer()) return boost::json::value(*i);
  if (auto b = item.as_bool()) return boost::json::value(*b);
  return std::nullopt;
}

std::optional<Item> json_to_toml_value(const boost::json::value& v) {
  if (v.is_bool()) return Item::boolean(v.get_bool());
  if (v.is_int64()) return Item::integer(v.get_int64());
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return Item::integer(static_cast<std::int64_t>(v.get_uint64()));
  if (v.is_string()) return Item::string(std::string_view(v.get_string()));
  return std::nullopt;
}

std::optional<boost::json::value> read_desktop_code_font_size(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::nullopt;
  auto item = get_item_path(*doc, "desktop.codeFontSize");
  if (!item) return std::nullopt;
  return toml_value_to_json(*item);
}

AppResult<Document> parse_config_document(std::string_view text) {
  if (text::trim(text).empty()) return Document();
  auto doc = Document::parse(text);
  if (!doc) {
    std::string detail = codex_config::format_toml_error(doc.error());
    AppError failure = AppError::msg("解析 config.toml 失败: " + detail);
    failure.source = std::move(detail);
    return fail(std::move(failure));
  }
  return std::move(*doc);
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace larkspan::codex_config_write
