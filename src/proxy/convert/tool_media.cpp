#include "proxy/convert/tool_media.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/core/json_canonical.hpp"

namespace larkspan::proxy::tool_media {
namespace {

namespace json = boost::json;

// Bounds the recursion of replace_media and has_media; unpacking JSON text from a string costs a
// level as well.
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kDataUrlMin = 8192;
// Bare Base64 has no telling prefix, so it must be twice as long as a data URL before it is
// elided.
constexpr std::size_t kBase64Min = 16384;

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

using json_members::string_member;

json::object image_part(json::object url) {
  json::object part;
  part["type"] = "image_url";
  part["image_url"] = std::move(url);
  return part;
}

// A "detail" inside the image object wins over the one on the surrounding part. "original" is
// turned into "auto" wherever it came from.
void take_detail(json::object& url, const json::object& part) {
  if (!url.contains("detail")) {
    if (const auto* d = part.if_contains("detail")) url["detail"] = *d;
  }
  if (auto* d = url.if_contains("detail"); d && d->is_string() && d->get_string() == "original") *d = "auto";
}

// The media type of an image source, if any member names one.
const json::value* media_type_of(const json::object& source) {
  // The first key present decides, even if its value is not a string, so callers must check the
  // type.
  for (std::string_view key : {"media_type", "mime_type", "mimeType"}) {
    if (const auto* v = source.if_contains(key)) return v;
  }
  return nullptr;
}

// Tries two shapes in turn: a nested "source" object, then "data" with a MIME type on the value
// itself.
std::optional<json::object> anthropic_image(const json::object& v) {
  if (const auto* src = v.if_contains("source"); src && src->is_object()) {
    const auto& source = src->get_object();
    const auto* type = media_type_of(source);
    // A missing or non-string type is taken to be an image. A stated other type, such as
    // "application/pdf", ends the search without trying the second shape.
    const bool image_type =
        type == nullptr || !type->is_string() || istarts_with(type->get_string(), "image/");
    if (!image_type) return std::nullopt;
    std::optional<json::object> url;
    if (auto u = string_member(source, "url"); u && !u->empty()) {
      url = json::object{{"url", *u}};
    } else if (auto d = string_member(source, "data"); d && !d->empty()) {
      // Data that already is a data URL is used unchanged. Otherwise type "image/jpeg" with data
      // "AAAA" gives "data:image/jpeg;base64,AAAA", and "image/png" is assumed when no type is
      // given.
      if (istarts_with(*d, "data:image/")) {
        url = json::object{{"url", *d}};
      } else {
        std::string_view mt = type && type->is_string() ? std::string_view(type->get_string()) : "image/png";
        url = json::object{{"url", fmt::format("data:{};base64,{}", mt, *d)}};
      }
    }
    if (url) {
      take_detail(*url, v);
      return image_part(std::move(*url));
    }
  }
  auto data = string_member(v, "data");
  auto mime = string_member(v, "mimeType");
  if (!mime) mime = string_member(v, "mime_type");
  // Unlike the nested shape, this one needs an explicit image type, since "data" alone could be
  // anything.
  if (data && !data->empty() && mime && istarts_with(*mime, "image/")) {
    json::object url{{"url", fmt::format("data:{};base64,{}", *mime, *data)}};
    take_detail(url, v);
    return image_part(std::move(url));
  }
  return std::nullopt;
}

}  // namespace

std::optional<json::object> image_url_object(const json::object& part) {
  const auto* v = part.if_contains("image_url");
  if (v == nullptr) return std::nullopt;
  std::optional<json::object> url;
  if (v->is_string() && !text::trim(v->get_string()).empty()) {
    url = json::object{{"url", v->get_string()}};
  } else if (v->is_object()) {
    // The object form is copied whole, so members besides "url" survive. The copy uses the default
    // storage and does not depend on the memory of the tree it came from.
    if (auto u = string_member(v->get_object(), "url"); u && !u->empty())
      url = json::object(v->get_object(), {});
  }
  if (url) take_detail(*url, part);
  return url;
}

std::optional<json::object> file_payload(const json::object& part) {
  // Presence counts, not the value; a "filename" alone does not make a file.
  if (!part.contains("file_id") && !part.contains("file_data")) return std::nullopt;
  json::object file;
  for (std::string_view key : {"file_id", "file_data", "filename"}) {
    if (const auto* v = part.if_contains(key)) file[key] = *v;
  }
  return file;
}

std::optional<json::object> data_url_part(std::string_view raw) {
  const auto trimmed = text::trim(raw);
  // A shorter data URL is left in the text. The length is taken after trimming, so padding does
  // not help a string over the limit.
  if (trimmed.size() < kDataUrlMin) return std::nullopt;
  const auto comma = trimmed.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string head = text::ascii_lower(trimmed.substr(0, comma));
  // Only the part before the first comma is examined, in lower case, so "DATA:IMAGE/PNG;BASE64"
  // passes too. The data after the comma is taken as it stands.
  if (head.size() < 11 || !head.starts_with("data:image/") || !head.ends_with(";base64")) return std::nullopt;
  return image_part(json::object{{"url", trimmed}});
}

std::optional<json::object> media_part(const json::value& value, bool all_media) {
  const auto* v = value.if_object();
  if (v == nullptr) return std::nullopt;
  const auto* type = v->if_contains("type");
  if (type == nullptr) {
    auto url = image_url_object(*v);
    // Without a "type" only an inline data URL counts, so an ordinary result object that merely
    // links to an image stays as it is.
    if (url && istarts_with(url->at("url").as_string(), "data:")) return image_part(std::move(*url));
    return std::nullopt;
  }
  if (!type->is_string()) return std::nullopt;
  const std::string_view t = type->get_string();
  if (t == "image_url" || t == "input_image") {
    if (auto url = image_url_object(*v)) return image_part(std::move(*url));
    return std::nullopt;
  }
  if (t == "image") return anthropic_image(*v);
  if (t == "input_file" && all_media) {
    if (auto file = file_payload(*v)) return json::object{{"type", "file"}, {"file", std::move(*file)}};
    return std::nullopt;
  }
  if (t == "input_audio" && all_media) {
    if (const auto* a = v->if_contains("input_audio"); a && a->is_object()) {
      return json::object{{"type", "input_audio"}, {"input_audio", *a}};
    }
  }
  return std::nullopt;
}

std::size_t replace_media(json::value& output, json::array& collected, bool all_media,
                          const json::value& replacement_part, std::string_view replacement_text, bool elide,
                          std::size_t depth) {
  if (depth > kMaxDepth) return 0;
  if (output.is_object()) {
    // Media is tested before "content", so a recognised object is replaced as a whole.
    if (auto part = media_part(output, all_media)) {
      collected.push_back(std::move(*part));
      output = replacement_part;
      return 1;
    }
    // No other member is followed: an image under "result", for example, stays where it is.
    auto* content = output.get_object().if_contains("content");
    if (content == nullptr) return 0;
    return replace_media(*content, collected, all_media, replacement_part, replacement_text, elide,
                         depth + 1);
  }
  if (output.is_string()) {
    std::string_view s = output.get_string();
    if (s.size() >= kDataUrlMin) {
      if (auto part = data_url_part(s)) {
        // The part holds its own copy of the text, which matters because the next assignment
        // overwrites the string that s views.
        collected.push_back(std::move(*part));
        output = replacement_text;
        return 1;
      }
    }
    const auto trimmed = text::trim(s);
    if (trimmed.empty()) return 0;
    // The string may be JSON text with media inside. It is parsed and walked as a tree, and the
    // original text stays byte for byte unless something was taken.
    boost::system::error_code ec;
    auto parsed = json_read::parse(trimmed, ec);
    if (ec) return 0;
    const auto count =
        replace_media(parsed, collected, all_media, replacement_part, replacement_text, elide, depth + 1);
    if (count > 0) {
      // Elision must happen before the tree is written back: afterwards a long Base64 member is
      // buried in one JSON string, whose quotes and braces keep elide_large_base64 from matching
      // it.
      if (elide) elide_large_base64(parsed);
      output = json_canonical::write_canonical(parsed);
    }
    return count;
  }
  if (output.is_array()) {
    std::size_t count = 0;
    // Elements are replaced in their places, so the array keeps its length and order.
    for (auto& element : output.get_array()) {
      count +=
          replace_media(element, collected, all_media, replacement_part, replacement_text, elide, depth + 1);
    }
    return count;
  }
  return 0;
}

// Follows the same paths as replace_media with all_media off, but changes nothing and stops at the
// first hit. A change to one walk must be made in the other too, or the answer no longer fits what
// would be taken.
bool has_media(const json::value& output, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  if (const auto* o = output.if_object()) {
    if (media_part(output, false)) return true;
    const auto* content = o->if_contains("content");
    return content != nullptr && has_media(*content, depth + 1);
  }
  if (output.is_string()) {
    std::string_view s = output.get_string();
    if (s.size() >= kDataUrlMin && data_url_part(s)) return true;
    const auto trimmed = text::trim(s);
    if (trimmed.empty()) return false;
    boost::system::error_code ec;
    auto parsed = json_read::parse(trimmed, ec);
    return !ec && has_media(parsed, depth + 1);
  }
  if (const auto* a = output.if_array()) {
    for (const auto& element : *a) {
      if (has_media(element, depth + 1)) return true;
    }
  }
  return false;
}

std::size_t convert_tool_media_output(json::value& output, json::array& collected, bool all_media,
                                      const json::value& replacement_part,
                                      std::string_view replacement_text) {
  const auto count = replace_media(output, collected, all_media, replacement_part, replacement_text, true);
  // The call above elides only inside JSON texts that held media; this pass covers the strings of
  // the output itself. With a count of 0, long data stays untouched.
  if (count > 0) elide_large_base64(output);
  return count;
}

void elide_large_base64(json::value& value) {
  if (value.is_string()) {
    const std::string_view s = value.get_string();
    if (s.size() < kDataUrlMin) return;
    const auto trimmed = text::trim(s);
    // A data URL of any media type goes from 8,192 bytes on. Bare text needs 16,384 bytes and
    // nothing but Base64 characters, so a single space or line break inside keeps it.
    bool elided = trimmed.size() >= kDataUrlMin && istarts_with(trimmed, "data:");
    if (!elided && trimmed.size() >= kBase64Min) {
      elided =
          trimmed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
          std::string_view::npos;
    }
    // The size given is that of the untrimmed string: 20,000 letters A become "[larkspan: omitted
    // 20000 bytes]".
    if (elided) value = fmt::format("[larkspan: omitted {} bytes]", s.size());
  } else if (value.is_array()) {
    for (auto& element : value.get_array()) elide_large_base64(element);
  } else if (value.is_object()) {
    for (auto& member : value.get_object()) elide_large_base64(member.value());
  }
}

void media_output_note(json::array& parts, std::string_view call_id, json::array& collected) {
  if (collected.empty()) return;
  parts.push_back(json::object{{"type", "text"},
                               {"text", fmt::format("[larkspan: media output of tool call {}]", call_id)}});
  for (auto& part : collected) parts.push_back(std::move(part));
  // The elements were moved from; clearing them lets the caller reuse the array for the next tool
  // call without repeating parts.
  collected.clear();
}

void flush_media_message(json::array& messages, json::array& pending) {
  // Without this test a user message with empty content would be added.
  if (pending.empty()) return;
  messages.push_back(json::object{{"role", "user"}, {"content", std::move(pending)}});
  pending = json::array();
}

}  // namespace larkspan::proxy::tool_media
