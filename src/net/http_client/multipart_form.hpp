// The one builder of multipart/form-data request bodies (image edits, voice
// transcription). Field values travel as their part's content; names, file names
// and media types go into part headers and are refused when they could end or
// extend a header. The boundary is random per body and found in no part.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::http_client {

class MultipartForm {
 public:
  /// A text field: `value` is the part's content, byte for byte.
  std::expected<void, std::string> add_field(std::string_view name, std::string_view value);
  /// A file part with its file name and media type.
  std::expected<void, std::string> add_file(std::string_view name, std::string_view file_name,
                                            std::string_view media_type, std::string_view bytes);

  struct Body {
    std::string content_type;  // "multipart/form-data; boundary=…"
    std::string bytes;
  };
  /// The body with a fresh random boundary; fails only when no random bytes can be had.
  std::expected<Body, std::string> finish() const;

 private:
  struct Part {
    std::string headers;  // the part's header lines, each ending in CRLF
    std::string content;
  };
  std::vector<Part> parts_;
};

/// True when a header value may be sent as it is: no CR, LF, NUL or double quote.
bool is_safe_header_value(std::string_view value);

}  // namespace larkspan::http_client
