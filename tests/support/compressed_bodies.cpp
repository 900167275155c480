/*
 * Compresses a whole buffer in one call of zlib or zstd: the output is sized for the worst case
 * first and then cut to the bytes written.
 */
#include "support/compressed_bodies.hpp"

#include <zlib.h>
#include <zstd.h>

namespace larkspan::testing {

std::string deflate_with(std::string_view input, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with the 6 bytes of a zlib wrapper; the extra 64 leave room for gzip's
  // 18.
  std::string out(compressBound(static_cast<uLong>(input.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string gzip(std::string_view input) { return deflate_with(input, 16 + MAX_WBITS); }

std::string zstd(std::string_view input) {
  std::string out(ZSTD_compressBound(input.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 3));
  return out;
}

}  // namespace larkspan::testing
