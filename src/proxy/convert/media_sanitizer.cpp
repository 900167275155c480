/*
 * Finds images in request bodies, replaces them with a placeholder text, and judges from an
 * upstream error whether image input was the cause. Bodies are walked by their "messages", "input"
 * and "contents" members. body_has_images and sanitize_media visit the same places through paired
 * helpers, one reading and one writing, so a new place for images has to be added to both.
 * image_input_rejected stands apart and sees only the status and the message.
 */
#include "proxy/convert/media_sanitizer.hpp"

#include <boost/json.hpp>

#include "base/support/text.hpp"
#include "proxy/convert/tool_media.hpp"

namespace larkspan::proxy::media_sanitizer {

namespace json = boost::json;

namespace {

std::string_view type_of(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return {};
  const auto* t = o->if_contains("type");
  return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

// The first spelling wins whenever it is present, even if its value turns out unusable; the second
// is then not looked at.
const json::value* either(const json::object& o, std::string_view a, std::string_view b) {
  if (const auto* v = o.if_contains(a)) return v;
  return o.if_contains(b);
}

// Follows nested "content" lists to any depth. A tool result gets the tool_media test as well,
// because its content may hold media in forms other than typed image parts.
bool content_has_image(const json::value& content) {
  const auto* parts = content.if_array();
  if (parts == nullptr) return false;
  for (const auto& part : *parts) {
    if (is_image_type(type_of(part))) return true;
    const auto* o = part.if_object();
    if (o == nullptr) continue;
    if (const auto* inner = o->if_contains("content")) {
      if (content_has_image(*inner)) return true;
      if (type_of(part) == "tool_result" && tool_media::has_media(*inner)) return true;
    }
  }
  return false;
}

bool item_has_images(const json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return false;
  if (type_of(item) == "input_image") return true;
  if (const auto* content = o->if_contains("content"); content && content_has_image(*content)) return true;
  if (const auto* output = o->if_contains("output"); output && tool_media::has_media(*output)) return true;
  return false;
}

// Only blobs with an image MIME type count, so a part with audio or a PDF is left alone. The parts
// inside a function response are checked by the same rules through recursion.
bool gemini_part_has_media(const json::value& part) {
  const auto* o = part.if_object();
  if (o == nullptr) return false;
  if (const auto* d = either(*o, "inlineData", "inline_data"); d && is_image_blob(*d)) return true;
  if (const auto* d = either(*o, "fileData", "file_data"); d && is_image_blob(*d)) return true;
  if (const auto* fr = either(*o, "functionResponse", "function_response"); fr && fr->is_object()) {
    if (const auto* parts = fr->get_object().if_contains("parts"); parts && parts->is_array()) {
      for (const auto& p : parts->get_array())
        if (gemini_part_has_media(p)) return true;
    }
  }
  return false;
}

// Keeps cache_control so that a prompt cache breakpoint set on the image survives its replacement.
// The result is a new object, complete before the caller overwrites the element it was made from.
json::object text_replacement(const json::value& element, std::string_view type) {
  json::object out;
  out["type"] = type;
  out["text"] = kPlaceholder;
  if (const auto* o = element.if_object())
    if (const auto* cc = o->if_contains("cache_control")) out["cache_control"] = *cc;
  return out;
}

// `collected` is discarded on return, as callers here need only the changed content and the count.
std::uint64_t replace_tool_media(json::value& content, std::string_view type) {
  json::array collected;
  json::value part = json::object{{"type", type}, {"text", kPlaceholder}};
  return tool_media::replace_media(content, collected, false, part, kPlaceholder, false);
}

// Accepts null so that callers can pass the result of if_contains directly. `type` is the text
// part type of the dialect: "text" for messages, "input_text" for input items.
std::uint64_t sanitize_parts(json::value* content, std::string_view type) {
  if (content == nullptr || !content->is_array()) return 0;
  std::uint64_t count = 0;
  for (auto& element : content->get_array()) {
    const auto element_type = type_of(element);
    if (is_image_type(element_type)) {
      // This assignment destroys the string `element_type` points to, so the loop must move on
      // without reading it again.
      element = text_replacement(element, type);
      ++count;
      continue;
    }
    auto* o = element.if_object();
    if (o == nullptr) continue;
    auto* inner = o->if_contains("content");
    if (inner == nullptr) continue;
    count += sanitize_parts(inner, type);
    // Runs after the recursion, when typed image parts are already placeholder text, so that it
    // deals with the remaining media.
    if (element_type == "tool_result") count += replace_tool_media(*inner, type);
  }
  return count;
}

std::uint64_t sanitize_item(json::value& item) {
  if (type_of(item) == "input_image") {
    item = text_replacement(item, "input_text");
    return 1;
  }
  auto* o = item.if_object();
  if (o == nullptr) return 0;
  std::uint64_t count = sanitize_parts(o->if_contains("content"), "input_text");
  if (auto* output = o->if_contains("output")) count += replace_tool_media(*output, "input_text");
  return count;
}

// An image part is replaced whole, while media inside a function response is removed and noted in
// its response object. With two images and one text part nested there, the count rises by 2, the
// text part stays and a single larkspan_media member is set.
std::uint64_t sanitize_gemini_parts(json::array& parts) {
  std::uint64_t count = 0;
  for (auto& part : parts) {
    auto* o = part.if_object();
    if (o == nullptr) continue;
    const auto* inline_data = either(*o, "inlineData", "inline_data");
    const auto* file_data = either(*o, "fileData", "file_data");
    if ((inline_data && is_image_blob(*inline_data)) || (file_data && is_image_blob(*file_data))) {
      part = json::object{{"text", kPlaceholder}};
      ++count;
      continue;
    }
    json::value* fr = o->if_contains("functionResponse");
    if (fr == nullptr) fr = o->if_contains("function_response");
    if (fr == nullptr || !fr->is_object()) continue;
    auto* nested = fr->get_object().if_contains("parts");
    if (nested == nullptr || !nested->is_array()) continue;
    // Parts that stay are moved out of the old list, so the rebuilt list has to be assigned back
    // even when nothing was removed.
    json::array kept;
    std::uint64_t removed = 0;
    for (auto& p : nested->get_array()) {
      if (gemini_part_has_media(p)) {
        ++removed;
      } else {
        kept.push_back(std::move(p));
      }
    }
    *nested = std::move(kept);
    count += removed;
    if (removed > 0)
      if (auto* response = fr->get_object().if_contains("response"); response && response->is_object())
        response->get_object()["larkspan_media"] = kPlaceholder;
  }
  return count;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// The three names come from different dialects: "image" from Anthropic, "image_url" from Chat and
// "input_image" from Responses.
bool is_image_type(std::string_view type) {
  return type == "image" || type == "image_url" || type == "input_image";
}

// MIME types are case-insensitive, so "Image/PNG" matches too. A blob without a MIME type does not
// count as an image.
bool is_image_blob(const json::value& value) {
  const auto* o = value.if_object();
  if (o == nullptr) return false;
  const auto* mime = either(*o, "mimeType", "mime_type");
  return mime != nullptr && mime->is_string() &&
         text::ascii_lower(std::string_view(mime->get_string())).starts_with("image/");
}

bool body_has_images(const json::value& body) {
  const auto* o = body.if_object();
  if (o == nullptr) return false;
  if (const auto* messages = o->if_contains("messages"); messages && messages->is_array()) {
    for (const auto& m : messages->get_array()) {
      const auto* mo = m.if_object();
      if (mo == nullptr) continue;
      const auto* content = mo->if_contains("content");
      if (content == nullptr) continue;
      if (content_has_image(*content)) return true;
      // The content of a tool message is tool output, so it gets the tool_media test in addition
      // to the one for typed parts.
      const auto* role = mo->if_contains("role");
      if (role && role->is_string() && role->get_string() == "tool" && tool_media::has_media(*content))
        return true;
    }
  }
  if (const auto* input = o->if_contains("input")) {
    // Input may be a single item or a list of items; a plain string matches neither case and holds
    // no image.
    if (input->is_object() && item_has_images(*input)) return true;
    if (const auto* items = input->if_array()) {
      for (const auto& item : *items)
        if (item_has_images(item)) return true;
    }
  }
  if (const auto* contents = o->if_contains("contents"); contents && contents->is_array()) {
    for (const auto& c : contents->get_array()) {
      const auto* co = c.if_object();
      const auto* parts = co ? co->if_contains("parts") : nullptr;
      if (parts == nullptr || !parts->is_array()) continue;
      for (const auto& p : parts->get_array())
        if (gemini_part_has_media(p)) return true;
    }
  }
  return false;
}

// Changes `body` in place and returns the number of replaced or removed media; 0 means nothing was
// found to replace.
std::uint64_t sanitize_media(json::value& body) {
  auto* o = body.if_object();
  if (o == nullptr) return 0;
  std::uint64_t count = 0;
  if (auto* messages = o->if_contains("messages"); messages && messages->is_array()) {
    for (auto& m : messages->get_array()) {
      auto* mo = m.if_object();
      if (mo == nullptr) continue;
      auto* content = mo->if_contains("content");
      if (content == nullptr) continue;
      count += sanitize_parts(content, "text");
      const auto* role = mo->if_contains("role");
      if (role && role->is_string() && role->get_string() == "tool")
        count += replace_tool_media(*content, "text");
    }
  }
  if (auto* input = o->if_contains("input")) {
    if (input->is_object()) {
      count += sanitize_item(*input);
    } else if (auto* items = input->if_array()) {
      for (auto& item : *items) count += sanitize_item(item);
    }
  }
  if (auto* contents = o->if_contains("contents"); contents && contents->is_array()) {
    for (auto& c : contents->get_array()) {
      auto* co = c.if_object();
      auto* parts = co ? co->if_contains("parts") : nullptr;
      if (parts != nullptr && parts->is_array()) count += sanitize_gemini_parts(parts->get_array());
    }
  }
  return count;
}

// Needs both a word about images and a phrase of refusal. "This model does not support image
// input" with status 400 has "image" and "does not support", so the answer is true. The same text
// with status 500 gives false.
bool image_input_rejected(std::uint16_t status, const std::optional<std::string>& readable_message) {
  if (status != 400 && status != 415 && status != 422 && status != 501) return false;
  if (!readable_message) return false;
  // The phrases below are all in lower case and would miss capitalised messages without this step.
  const auto m = text::ascii_lower(*readable_message);
  // These phrases settle the matter alone, since they refuse images without naming them.
  if (contains_any(m, {"only support text", "only supports text"})) return true;
  if (!contains_any(m, {"image", "vision", "multimodal", "multi-modal", "modality", "modalities", "media",
                        "attachment"}))
    return false;
  if (!contains_any(
          m, {"unsupported", "not supported", "does not support", "doesn't support", "do not support",
              "don't support", "text only", "text-only", "invalid content type", "invalid message content",
              "unknown variant", "unknown content type", "unrecognized content type", "cannot process",
              "cannot handle", "can't process", "can't handle", "unable to process"}))
    return false;
  // Complaints about one particular image are excluded, because they suggest that the model does
  // take images. "Unsupported image format" passes both lists above and is turned down here.
  return !contains_any(m, {"uploaded an unsupported image", "unsupported image format",
                           "unsupported image type", "valid image", "following formats"});
}

}  // namespace larkspan::proxy::media_sanitizer
