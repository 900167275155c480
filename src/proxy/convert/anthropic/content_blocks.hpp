// Anthropic content blocks made from single Responses content parts: text,
// image and document blocks, and the native media of tool results. Used by the
// message assembly. Pure functions that keep no state and never fail: a part
// that cannot be carried yields nothing and the caller decides what to send.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace larkspan::proxy::anthropic {

/// Stands in a tool result where an image was taken out and sent as an image block.
inline constexpr std::string_view kToolResultMediaNote =
    "[larkspan: tool result media attached as native media]";

/// True when the text is neither empty nor only Unicode white space.
bool is_sendable_text(std::string_view text);
/// {"type":"text","text"}.
boost::json::object text_block(std::string_view text);

/// The image block of an "input_image" part (data URL or web URL).
std::optional<boost::json::object> image_block(const boost::json::value& part);
/// The document block of an "input_file" part (web URL or data URL, with `title`).
std::optional<boost::json::object> document_block(const boost::json::value& part);

/// The blocks of a tool output whose images are taken out and sent natively,
/// with the error flag its text parts set; none when it holds no image.
std::optional<std::pair<boost::json::array, bool>> tool_result_media_note(const boost::json::value& output);

}  // namespace larkspan::proxy::anthropic
