// Undoing HTTP content codings (gzip, deflate, br, zstd) on bodies the proxy
// must read: compressed request bodies and whole upstream replies. Every
// decoding step is capped at the caller's limit, so a decompression bomb ends
// in TooLarge instead of exhausting memory. Never decodes an unknown coding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::content_encoding {

/// The error of a decoding step.
struct DecodeError {
  /// Refused: the caller's check on the output said no (it has no room for more).
  enum class Kind { Io, TooLarge, Refused };
  Kind kind = Kind::Io;
  std::string message;      // Io: the decoder's own text
  std::uint64_t limit = 0;  // TooLarge: the limit in bytes

  /// "解压输出超过上限 {limit} 字节" for TooLarge, the decoder's text for Io.
  std::string display() const;
};

/// The content-encoding values joined with ", " and lower-cased; none when no
/// coding other than "identity" remains.
std::optional<std::string> header_encodings(const core::Headers& headers);

/// Whether one coding name is supported: gzip, x-gzip, deflate, br, zstd, zst.
bool is_supported(std::string_view name);

/// The outcome of decode_body: nothing to do (none), the decoded bytes, or an error.
using DecodeResult = std::variant<std::monostate, std::string, DecodeError>;

/// Shown the size of each piece of output before it is kept; false stops the decoding (Refused).
using OutputCheck = std::function<bool(std::size_t bytes)>;

/// Decodes the body from the last listed coding to the first. Returns
/// std::monostate when the body stays as it is (no coding, or an unsupported one).
/// `limit` caps each step's output; UINT64_MAX means no cap. `check`, when given, sees every
/// piece each step produces, as it is produced.
DecodeResult decode_body(std::string_view codings, std::string_view body, std::uint64_t limit,
                         const OutputCheck& check = {});

}  // namespace larkspan::proxy::content_encoding
