// Compressed bodies for tests that feed encoded replies or requests through the proxy:
// zlib streams (gzip, zlib or raw deflate by window bits) and zstd frames.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::testing {

/// `input` deflated in one go with the given zlib window bits
/// (16 + MAX_WBITS: gzip, MAX_WBITS: zlib, -MAX_WBITS: raw deflate).
std::string deflate_with(std::string_view input, int window_bits);

/// `input` as a gzip stream.
std::string gzip(std::string_view input);

/// `input` as one zstd frame (level 3).
std::string zstd(std::string_view input);

}  // namespace larkspan::testing
