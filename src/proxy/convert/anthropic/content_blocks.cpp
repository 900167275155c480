#include "proxy/convert/anthropic/content_blocks.hpp"

#include <boost/json.hpp>

#include "base/support/text.hpp"
#include "proxy/convert/codex_responses_sse.hpp"
#include "proxy/convert/tool_media.hpp"
#include "proxy/core/json_canonical.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

json::object base64_source(std::string_view media_type, std::string_view data) {
  json::object source;
  source["type"] = "base64";
  source["media_type"] = media_type;
  source["data"] = data;
  return source;
}

json::object url_source(std::string_view url) {
  json::object source;
  source["type"] = "url";
  source["url"] = url;
  return source;
}

/// Splits the text after "data:" into (media type, data); none without a ",".
std::optional<std::pair<std::string_view, std::string_view>> split_data_url(std::string_view rest) {
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  return std::pair{header.substr(0, header.find(';')), rest.substr(comma + 1)};
}

}  // namespace

bool is_sendable_text(std::string_view text) { return !text::trim(text).empty(); }

json::object text_block(std::string_view text) {
  json::object block;
  block["type"] = "text";
  block["text"] = text;
  return block;
}

std::optional<json::object> image_block(const json::value& part) {
  const auto* o = part.if_object();
  if (!o) return std::nullopt;
  const auto* image_url = o->if_contains("image_url");
  if (!image_url) return std::nullopt;
  std::string_view url;
  if (const auto* s = image_url->if_string()) {
    url = *s;
  } else if (const auto* io = image_url->if_object()) {
    const auto* u = io->if_contains("url");
    if (!u || !u->is_string()) return std::nullopt;
    url = u->get_string();
  } else {
    return std::nullopt;
  }
  if (url.empty()) return std::nullopt;

  json::object block;
  if (starts_with_ascii_nocase(url, "data:")) {
    auto split = split_data_url(url.substr(5));
    if (!split) return std::nullopt;
    block["type"] = "image";
    block["source"] = base64_source(split->first, split->second);
    return block;
  }
  if (starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://")) {
    block["type"] = "image";
    block["source"] = url_source(url);
    return block;
  }
  return std::nullopt;
}

std::optional<json::object> document_block(const json::value& part) {
  const auto* o = part.if_object();
  if (!o) return std::nullopt;
  json::object block;
  const auto* file_url = o->if_contains("file_url");
  if (file_url && file_url->is_string() &&
      (file_url->get_string().starts_with("http://") || file_url->get_string().starts_with("https://"))) {
    block["type"] = "document";
    block["source"] = url_source(file_url->get_string());
  } else {
    const auto* file_data = o->if_contains("file_data");
    if (!file_data || !file_data->is_string()) return std::nullopt;
    std::string_view data_url = file_data->get_string();
    if (!data_url.starts_with("data:")) return std::nullopt;
    auto split = split_data_url(data_url.substr(5));
    if (!split || split->second.empty()) return std::nullopt;
    block["type"] = "document";
    block["source"] = base64_source(split->first, split->second);
  }
  if (const auto* name = o->if_contains("filename");
      name && name->is_string() && !name->get_string().empty()) {
    block["title"] = name->get_string();
  }
  return block;
}

namespace {

bool is_text_part(const json::object& o) {
  const auto* type = o.if_contains("type");
  if (!type || !type->is_string()) return false;
  const auto& t = type->get_string();
  return t == "text" || t == "input_text" || t == "output_text";
}

/// A text part's block (none for a non-string text or an error marker, which sets the flag).
void text_part_block(const json::object& part, json::array& blocks, bool& is_error) {
  const auto* text = part.if_contains("text");
  if (!text || !text->is_string()) return;
  if (codex_responses_sse::is_tool_result_error_marker(text->get_string())) {
    is_error = true;
    return;
  }
  blocks.push_back(text_block(text->get_string()));
}

}  // namespace

std::optional<std::pair<json::array, bool>> tool_result_media_note(const json::value& output) {
  json::value copy = output;
  json::array images;
  const json::value replacement = json::object{{"type", "input_text"}, {"text", kToolResultMediaNote}};
  if (tool_media::replace_media(copy, images, false, replacement, kToolResultMediaNote, false) == 0)
    return std::nullopt;

  json::array blocks;
  bool is_error = false;
  if (const auto* s = copy.if_string()) {
    if (codex_responses_sse::is_tool_result_error_marker(*s)) {
      is_error = true;
    } else if (!s->empty()) {
      blocks.push_back(text_block(*s));
    }
  } else if (const auto* a = copy.if_array()) {
    for (const auto& element : *a) {
      if (const auto* o = element.if_object(); o && is_text_part(*o)) {
        text_part_block(*o, blocks, is_error);
      } else {
        blocks.push_back(text_block(json_canonical::write_canonical(element)));
      }
    }
  } else if (const auto* o = copy.if_object()) {
    if (is_text_part(*o)) {
      text_part_block(*o, blocks, is_error);
    } else {
      blocks.push_back(text_block(json_canonical::write_canonical(copy)));
    }
  }
  for (const auto& image : images)
    if (auto block = image_block(image)) blocks.push_back(std::move(*block));
  return std::pair{std::move(blocks), is_error};
}

}  // namespace larkspan::proxy::anthropic
