/*
 * Collects form parts in memory and joins them into one request body. add_field and add_file check
 * the texts that go into a part's header lines, then store a finished header block with a copy of
 * the content. finish only reads the stored parts, so it may be called again and then draws
 * another boundary. A refused part is not stored, and the form stays usable after the error.
 */
#include "net/http_client/multipart_form.hpp"

#include <fmt/format.h>

#include "base/support/crypto.hpp"

namespace larkspan::http_client {

bool is_safe_header_value(std::string_view value) {
  // The length 4 is given because the set ends in a NUL, which a view made from the plain literal
  // would leave out.
  return value.find_first_of(std::string_view("\r\n\"\0", 4)) == std::string_view::npos;
}

namespace {

std::expected<void, std::string> check(std::string_view what, std::string_view value) {
  if (is_safe_header_value(value)) return {};
  return std::unexpected(fmt::format("the form's {} holds a line break or a quote", what));
}

}  // namespace

std::expected<void, std::string> MultipartForm::add_field(std::string_view name, std::string_view value) {
  if (auto ok = check("field name", name); !ok) return ok;
  parts_.push_back(
      {fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", name), std::string(value)});
  return {};
}

std::expected<void, std::string> MultipartForm::add_file(std::string_view name, std::string_view file_name,
                                                         std::string_view media_type,
                                                         std::string_view bytes) {
  // All three header texts are checked before anything is stored. `bytes` needs no check, since it
  // lands after the empty line that ends the headers.
  if (auto ok = check("field name", name); !ok) return ok;
  if (auto ok = check("file name", file_name); !ok) return ok;
  if (auto ok = check("media type", media_type); !ok) return ok;
  parts_.push_back({fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                                "Content-Type: {}\r\n",
                                name, file_name, media_type),
                    std::string(bytes)});
  return {};
}

std::expected<MultipartForm::Body, std::string> MultipartForm::finish() const {
  // 128 random bits: no sender can guess it, and a part that holds it anyway
  // (a file that happens to) makes a new one drawn.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto random = crypto::random_hex(16);
    if (!random) return std::unexpected(std::string("no random bytes for the form boundary"));
    const std::string boundary = "----larkspan-form-" + *random;
    bool clash = false;
    std::size_t size = 0;
    for (const auto& part : parts_) {
      clash = clash || part.content.find(boundary) != std::string::npos;
      // The 8 covers the fixed bytes of a part: "--" before the boundary and three CRLFs, after
      // the boundary, the headers and the content.
      size += boundary.size() + part.headers.size() + part.content.size() + 8;
    }
    // One clash spoils the boundary for the whole body, so another is drawn; eight clashes in a
    // row end in the error below.
    if (clash) continue;
    Body body;
    body.content_type = "multipart/form-data; boundary=" + boundary;
    body.bytes.reserve(size + boundary.size() + 8);
    for (const auto& part : parts_) {
      body.bytes += "--";
      body.bytes += boundary;
      body.bytes += "\r\n";
      body.bytes += part.headers;
      // The headers already end in CRLF, so this one makes the empty line that separates them from
      // the content.
      body.bytes += "\r\n";
      body.bytes += part.content;
      body.bytes += "\r\n";
    }
    body.bytes += "--" + boundary + "--\r\n";
    return body;
  }
  return std::unexpected(std::string("no form boundary found outside the parts"));
}

}  // namespace larkspan::http_client
