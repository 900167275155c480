// Content decoding: order of codings, limits at every step, the deflate fallback.
#include "proxy/core/content_encoding.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "support/compressed_bodies.hpp"

namespace larkspan::proxy::content_encoding {
namespace {

using testing::deflate_with;
using testing::gzip;
using testing::zstd;

// Positive window bits make zlib put its own header and checksum around the data, which is the
// form "deflate" names in HTTP.
std::string zlib(std::string_view s) { return deflate_with(s, MAX_WBITS); }
// Negative window bits give a bare deflate stream with no header or checksum, the form that only
// the fallback can read.
std::string raw_deflate(std::string_view s) { return deflate_with(s, -MAX_WBITS); }
// The buffer is sized for the worst case first; `n` goes in as that capacity and comes back as the
// number of bytes written, so the final resize drops the unused tail.
std::string brotli(std::string_view s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const std::uint8_t*>(s.data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}
// Folds the three outcomes into one string so that a single comparison covers them: the decoded
// text, "error: " with the message, or "untouched" when no decoding took place.
std::string decoded(const DecodeResult& r) {
  if (auto* s = std::get_if<std::string>(&r)) return *s;
  if (auto* e = std::get_if<DecodeError>(&r)) return "error: " + e->display();
  return "untouched";
}

constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();

TEST(ContentEncoding, HeaderList) {
  core::Headers h;
  EXPECT_FALSE(header_encodings(h));
  h.append("Content-Encoding", "identity");
  // A list made up of identity alone counts as no encoding, yet the word stays in the joined list
  // once a real coding follows.
  EXPECT_FALSE(header_encodings(h));
  h.append("Content-Encoding", " GZIP ");
  EXPECT_EQ(header_encodings(h), "identity, gzip");
  // A value with bytes outside ASCII adds nothing: the list stays as it was before this append.
  h.append("Content-Encoding", "br\xC3\xA9");
  EXPECT_EQ(header_encodings(h), "identity, gzip");
}

TEST(ContentEncoding, EachCodingAndTheOrder) {
  const std::string text = "hello hello hello compressed world";
  struct Case {
    std::string codings;
    std::string body;
  };
  // Codings are listed in the order they were applied, so decoding runs from right to left. For
  // "zstd,deflate , gzip" the body loses gzip first, then deflate, then zstd. Uneven spaces around
  // the commas must not matter.
  const std::vector<Case> cases = {
      {"gzip", gzip(text)},
      {"x-gzip", gzip(text)},
      {"deflate", zlib(text)},
      {"br", brotli(text)},
      {"zstd", zstd(text)},
      {"zst", zstd(text)},
      {"gzip, br", brotli(gzip(text))},
      {"gzip, identity", gzip(text)},
      {"zstd,deflate , gzip", gzip(zlib(zstd(text)))},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(decode_body(c.codings, c.body, kNoLimit)), text) << c.codings;
  // Several gzip members in one body are one stream.
  EXPECT_EQ(decoded(decode_body("gzip", gzip("ab") + gzip("cd"), kNoLimit)), "abcd");
}

TEST(ContentEncoding, UnknownOrMissingCodingsLeaveTheBody) {
  EXPECT_EQ(decoded(decode_body("", "x", kNoLimit)), "untouched");
  EXPECT_EQ(decoded(decode_body("identity", "x", kNoLimit)), "untouched");
  EXPECT_EQ(decoded(decode_body("compress", "x", kNoLimit)), "untouched");
  // One unknown coding leaves the whole body alone, even though gzip by itself could be decoded.
  EXPECT_EQ(decoded(decode_body("gzip, compress", gzip("x"), kNoLimit)), "untouched");
  // Names are matched in lower case only, so the caller has to pass the list that header_encodings
  // has already lowered.
  EXPECT_EQ(decoded(decode_body("GZIP", gzip("x"), kNoLimit)), "untouched");
}

TEST(ContentEncoding, LimitAtEveryStep) {
  const std::string ten(10, 'z');
  // The limit is inclusive: 10 bytes pass a limit of 10, and the 11 bytes below do not.
  EXPECT_EQ(decoded(decode_body("gzip", gzip(ten), 10)), ten);
  EXPECT_EQ(decoded(decode_body("gzip", gzip(ten + "z"), 10)), "error: 解压输出超过上限 10 字节");
  // A bomb: 16 MiB of zeros in a few KiB stop at the limit at each coding.
  const std::string zeros(16 << 20, '\0');
  for (const auto& [codings, body] : std::vector<std::pair<std::string, std::string>>{
           {"zstd", zstd(zeros)}, {"gzip", gzip(zeros)}, {"br", brotli(zeros)}, {"deflate", zlib(zeros)}}) {
    // Shows that the input itself is far below the limit of 1048576 bytes, so the error can only
    // come from counting the output.
    ASSERT_LT(body.size(), 200'000u) << codings;
    EXPECT_EQ(decoded(decode_body(codings, body, 1 << 20)), "error: 解压输出超过上限 1048576 字节")
        << codings;
  }
  // The inner step may pass while the outer one is over: each output is capped.
  const std::string nested = gzip(zstd(std::string(4096, 'q')));
  // Gzip comes off first and leaves a small zstd frame, well under 4000 bytes; the zstd step then
  // yields 4096 bytes and fails.
  EXPECT_EQ(decoded(decode_body("zstd, gzip", nested, 4000)), "error: 解压输出超过上限 4000 字节");
}

TEST(ContentEncoding, DeflateFallsBackToRaw) {
  EXPECT_EQ(decoded(decode_body("deflate", raw_deflate("raw body"), kNoLimit)), "raw body");
  // This text is neither zlib nor raw deflate, so the fallback fails too and the result is an
  // error, not an untouched body.
  const auto broken = decoded(decode_body("deflate", "not deflate at all", kNoLimit));
  EXPECT_TRUE(broken.starts_with("error: ")) << broken;
  EXPECT_TRUE(decoded(decode_body("zstd", "nope", kNoLimit)).starts_with("error: "));
  EXPECT_TRUE(decoded(decode_body("br", "nope", kNoLimit)).starts_with("error: "));
  const auto truncated = gzip("hello world hello world");
  // Half a gzip member must give an error; the part that could be decoded is not handed out as if
  // it were whole.
  EXPECT_TRUE(decoded(decode_body("gzip", truncated.substr(0, truncated.size() / 2), kNoLimit))
                  .starts_with("error: "));
}

}  // namespace
}  // namespace larkspan::proxy::content_encoding
