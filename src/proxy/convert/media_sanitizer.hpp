// The media sanitizer: finds images in a request body (Responses input, Chat or
// Anthropic messages, Gemini contents, and images inside tool outputs) and
// replaces each by the text "[Unsupported Image]"; recognises an upstream error
// that means the model takes no images. Plain functions over JSON values; never
// touches anything but images.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::media_sanitizer {

inline constexpr std::string_view kPlaceholder = "[Unsupported Image]";

bool is_image_type(std::string_view type);
bool is_image_blob(const boost::json::value& value);
bool body_has_images(const boost::json::value& body);
/// Replaces or removes every image; returns how many.
std::uint64_t sanitize_media(boost::json::value& body);
/// An upstream HTTP error (400, 415, 422 or 501) whose readable message says image input is not accepted.
bool image_input_rejected(std::uint16_t status, const std::optional<std::string>& readable_message);

}  // namespace larkspan::proxy::media_sanitizer
