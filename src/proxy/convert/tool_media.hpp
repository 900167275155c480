// Media inside tool outputs (images, audio, files in any of the dialects'
// shapes, data URLs, JSON texts holding them): recognised, taken out as Chat
// content parts with a short text left in their place, and long inline data
// elided. Used by the Chat and Anthropic request conversions and the media
// sanitizer. Pure functions over JSON values; walks stop at depth 32.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace larkspan::proxy::tool_media {

/// The Chat media part for a value, or none. With `all_media` off only images count.
std::optional<boost::json::object> media_part(const boost::json::value& value, bool all_media);
/// True when the output holds an image (also inside JSON texts and nested "content").
bool has_media(const boost::json::value& output, std::size_t depth = 0);
/// Takes media out of `output` in place, appending them to `collected`; returns how many.
std::size_t replace_media(boost::json::value& output, boost::json::array& collected, bool all_media,
                          const boost::json::value& replacement_part, std::string_view replacement_text,
                          bool elide, std::size_t depth = 0);
/// replace_media with elision, then the whole output elided when anything was taken.
std::size_t convert_tool_media_output(boost::json::value& output, boost::json::array& collected,
                                      bool all_media, const boost::json::value& replacement_part,
                                      std::string_view replacement_text);
/// Replaces long data URLs and long bare Base64 strings by "[larkspan: omitted N bytes]".
void elide_large_base64(boost::json::value& value);
/// Appends the call note and the call's parts to `parts` (none when `collected` is empty); empties
/// `collected`.
void media_output_note(boost::json::array& parts, std::string_view call_id, boost::json::array& collected);
/// Appends {"role":"user","content":pending} when there is anything pending; empties `pending`.
void flush_media_message(boost::json::array& messages, boost::json::array& pending);
/// The normalised image object of a part's "image_url".
std::optional<boost::json::object> image_url_object(const boost::json::object& part);
/// The "file_id", "file_data", "filename" members present; none without id and data.
std::optional<boost::json::object> file_payload(const boost::json::object& part);
/// The image part for a data URL of at least 8,192 bytes.
std::optional<boost::json::object> data_url_part(std::string_view text);

}  // namespace larkspan::proxy::tool_media
