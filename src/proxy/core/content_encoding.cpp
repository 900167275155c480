/*
 * Undoes a body's content codings by running one library decoder per coding, each step's output
 * becoming the next step's input. header_encodings builds the lower-case coding list from the
 * headers, and decode_body expects a list in that form, because names are compared exactly. Each
 * decoder loop pushes its pieces through an Output, which applies the caller's check and the size
 * limit, and frees its library state on a single path after the loop. Failures travel as
 * DecodeError values, and no state outlives a call.
 */
#include "proxy/core/content_encoding.hpp"

#include <brotli/decode.h>
#include <spdlog/spdlog.h>
#include <zlib.h>
#include <zstd.h>

#include <expected>
#include <vector>

#include "base/support/headers.hpp"
#include "base/support/text.hpp"

namespace larkspan::proxy::content_encoding {
namespace {

using Step = std::expected<std::string, DecodeError>;

DecodeError io_error(std::string message) {
  return DecodeError{DecodeError::Kind::Io, std::move(message), 0};
}
DecodeError too_large(std::uint64_t limit) { return DecodeError{DecodeError::Kind::TooLarge, {}, limit}; }

bool over(std::size_t size, std::uint64_t limit) { return static_cast<std::uint64_t>(size) > limit; }

DecodeError refused() { return DecodeError{DecodeError::Kind::Refused, {}, 0}; }

/// The output of one decoding step: each piece is shown to the caller's check before it is
/// kept, and the whole is held to the limit.
struct Output {
  std::uint64_t limit = 0;
  const OutputCheck* check = nullptr;
  std::string text;

  // The check runs before the piece is stored, the limit after, so text can pass the limit by at
  // most one decoder buffer before the step ends. With limit 100 and 90 bytes held, a 20-byte
  // piece makes 110 and gives TooLarge; exactly 100 passes. Empty pieces never reach the check.
  std::optional<DecodeError> append(const void* data, std::size_t size) {
    if (size > 0 && check != nullptr && *check && !(*check)(size)) return refused();
    text.append(static_cast<const char*>(data), size);
    if (over(text.size(), limit)) return too_large(limit);
    return std::nullopt;
  }
};

// The pieces are views into `codings`, so that text must outlive the result. "gzip, identity, br"
// gives gzip and br; empty pieces, as after a trailing comma, are dropped.
std::vector<std::string_view> split_codings(std::string_view codings) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= codings.size()) {
    auto end = codings.find(',', start);
    if (end == std::string_view::npos) end = codings.size();
    const auto part = text::trim(codings.substr(start, end - start));
    if (!part.empty() && part != "identity") out.push_back(part);
    start = end + 1;
  }
  return out;
}

constexpr std::size_t kChunk = 16384;

/// zlib inflate with the given window bits (gzip 16+15, zlib 15, raw -15).
Step inflate_with(std::string_view input, int window_bits, std::uint64_t limit, const OutputCheck* check) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK)
    return std::unexpected(io_error("failed to initialise the inflater"));
  Output out{limit, check, {}};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  unsigned char buffer[kChunk];
  std::optional<DecodeError> failure;
  // Only the gzip call passes more than 15 (16 + 15 = 31), so this tells it from zlib (15) and raw
  // (-15).
  const bool gzip = window_bits > 15;
  for (;;) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - zs.avail_out;
    // Output is taken before the return code is looked at, since the call that ends the stream can
    // also deliver bytes.
    if ((failure = out.append(buffer, produced))) break;
    if (rc == Z_STREAM_END) {
      // Several gzip members follow one another in one body.
      if (gzip && zs.avail_in > 0) {
        // The reset keeps next_in and avail_in, so decoding goes on at the next member; `out` is
        // kept too, so the limit covers all members together.
        inflateReset(&zs);
        continue;
      }
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible. With no input left and nothing
    // produced, the stream stopped before its end marker.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && produced == 0) {
      failure = io_error("unexpected end of compressed data");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = io_error(zs.msg != nullptr ? zs.msg : "corrupt deflate stream");
      break;
    }
  }
  // Every exit from the loop comes through here; zs.msg has already been copied into `failure`.
  inflateEnd(&zs);
  if (failure) return std::unexpected(*failure);
  return std::move(out.text);
}

Step decode_gzip(std::string_view input, std::uint64_t limit, const OutputCheck* check) {
  return inflate_with(input, 16 + MAX_WBITS, limit, check);
}

// "deflate" is met in practice both with and without the zlib wrapper, so a failed zlib read is
// tried again as raw. A refusal ends at once, as it concerns room and not format. If both fail, a
// TooLarge from the first try wins over the raw error.
Step decode_deflate(std::string_view input, std::uint64_t limit, const OutputCheck* check) {
  auto zlib = inflate_with(input, MAX_WBITS, limit, check);
  if (zlib || zlib.error().kind == DecodeError::Kind::Refused) return zlib;
  spdlog::debug("deflate 按 zlib 解压失败（{}），回退 raw deflate", zlib.error().display());
  auto raw = inflate_with(input, -MAX_WBITS, limit, check);
  if (raw) return raw;
  if (zlib.error().kind == DecodeError::Kind::TooLarge) return std::unexpected(zlib.error());
  return raw;
}

Step decode_brotli(std::string_view input, std::uint64_t limit, const OutputCheck* check) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(io_error("failed to create the Brotli decoder"));
  Output out{limit, check, {}};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t avail_in = input.size();
  std::uint8_t buffer[4096];
  std::optional<DecodeError> failure;
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const auto rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if ((failure = out.append(buffer, sizeof buffer - avail_out))) break;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was handed over at the start, so a wish for more means it was cut short.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      failure = io_error("unexpected end of Brotli data");
      break;
    }
    failure = io_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
    break;
  }
  BrotliDecoderDestroyInstance(state);
  if (failure) return std::unexpected(*failure);
  return std::move(out.text);
}

Step decode_zstd(std::string_view input, std::uint64_t limit, const OutputCheck* check) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return std::unexpected(io_error("failed to create the zstd decoder"));
  ZSTD_initDStream(stream);
  Output out{limit, check, {}};
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  std::optional<DecodeError> failure;
  // Holds the last return value: 0 once a frame is fully decoded and flushed, otherwise a hint
  // that more is expected. Starting at 1 keeps "not finished" as the default.
  std::size_t last = 1;
  for (;;) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(stream, &o, &in);
    if (ZSTD_isError(last)) {
      failure = io_error(ZSTD_getErrorName(last));
      break;
    }
    if ((failure = out.append(buffer.data(), o.pos))) break;
    // A full output buffer may leave bytes inside the decoder even when all input is read, so the
    // loop ends only once a call leaves room in the buffer.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  ZSTD_freeDStream(stream);
  if (failure) return std::unexpected(*failure);
  if (last != 0) return std::unexpected(io_error("unexpected end of zstd data"));
  return std::move(out.text);
}

Step decode_one(std::string_view name, std::string_view input, std::uint64_t limit,
                const OutputCheck* check) {
  if (name == "gzip" || name == "x-gzip") return decode_gzip(input, limit, check);
  if (name == "deflate") return decode_deflate(input, limit, check);
  if (name == "br") return decode_brotli(input, limit, check);
  // Takes zstd and zst; decode_body has already turned away every unsupported name.
  return decode_zstd(input, limit, check);
}

}  // namespace

std::string DecodeError::display() const {
  if (kind == Kind::TooLarge) return fmt::format("解压输出超过上限 {} 字节", limit);
  if (kind == Kind::Refused) return "no room for the decoded bytes";
  return message;
}

std::optional<std::string> header_encodings(const core::Headers& headers) {
  std::string joined;
  for (auto value : headers.get_all("content-encoding")) {
    if (!is_header_text(value)) continue;
    const auto t = text::trim(value);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += t;
  }
  // Lower-casing comes before the split, which knows "identity" only in lower case. An "identity"
  // beside a real coding stays in the returned text.
  joined = text::ascii_lower(joined);
  if (split_codings(joined).empty()) return std::nullopt;
  return joined;
}

bool is_supported(std::string_view name) {
  return name == "gzip" || name == "x-gzip" || name == "deflate" || name == "br" || name == "zstd" ||
         name == "zst";
}

DecodeResult decode_body(std::string_view codings, std::string_view body, std::uint64_t limit,
                         const OutputCheck& check) {
  const auto names = split_codings(codings);
  if (names.empty()) return std::monostate{};
  // All names are checked before any decoding, so a list with one unknown coding leaves the body
  // whole, not half decoded.
  for (auto n : names) {
    if (!is_supported(n)) {
      spdlog::warn("不支持的 content-encoding: {}，跳过解压", codings);
      return std::monostate{};
    }
  }
  std::string current;
  bool first = true;
  // Codings are listed in the order they were applied: for "gzip, br", br is undone first, then
  // gzip on its output.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    auto step = decode_one(*it, first ? body : std::string_view(current), limit, &check);
    if (!step) return step.error();
    current = std::move(*step);
    first = false;
  }
  return current;
}

}  // namespace larkspan::proxy::content_encoding
