/*
 * Turns a skill into one compressed package and back, and holds the digests and naming rules both
 * directions share. Encoding rereads each listed file and compares it with its recorded size and
 * hash before the header and contents are joined and compressed. Decoding undoes this under size
 * limits and ends in verify_package. Contents carry no separators, so the order of the header's
 * file list is what assigns bytes to files; the header and the folder source given to the encoder
 * must therefore list the same files in the same order.
 */
#include "skills/package.hpp"

#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

#include "base/config/files.hpp"
#include "base/support/crypto.hpp"
#include "base/support/record.hpp"

namespace larkspan::skills::package {
namespace package_detail {
namespace {

/// The code point at `at` and its length; invalid UTF-8 gives none.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  // The lead byte fixes the length. A continuation byte in lead position (0x80 to 0xBF) gives 0
  // and is refused, as is a sequence that would run past the end of the text.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  char32_t value = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{value, length};
}

/// Every character is valid UTF-8, not a control character, and not one of `refused`.
bool plain_characters(std::string_view text, std::string_view refused) {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = code_point_at(text, at);
    if (!cp) return false;
    const char32_t c = cp->first;
    // The range 0x80 to 0x9F holds control characters that take two bytes in UTF-8, so this test
    // needs decoded code points, not raw bytes.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // The guard must come before the narrowing cast: without it U+013A would be cut to 0x3A and
    // mistaken for a colon.
    if (c < 0x80 && refused.find(static_cast<char>(c)) != std::string_view::npos) return false;
    at += cp->second;
  }
  return true;
}

// Folds A to Z alone and leaves other bytes as they are, so multi-byte characters stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Owns the decoder context, so every return path of decompress frees it. Creation can fail and
// leave null, which has to be checked before use.
struct ZstdDecompressor {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ~ZstdDecompressor() { ZSTD_freeDCtx(context); }
};
struct ZstdCompressor {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ~ZstdCompressor() { ZSTD_freeCCtx(context); }
};

/// Decompresses one stream, stopping once `limit` bytes came out.
std::expected<std::string, std::string> decompress(std::string_view input, std::size_t limit) {
  ZstdDecompressor zstd;
  if (zstd.context == nullptr) return std::unexpected(std::string("zstd decompressor could not be created"));
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t last = 1;
  while (out.size() < limit) {
    // The output window shrinks to what is left below the limit, so the result never grows past
    // it.
    ZSTD_outBuffer buffer{chunk.data(), std::min(chunk.size(), limit - out.size()), 0};
    last = ZSTD_decompressStream(zstd.context, &buffer, &in);
    if (ZSTD_isError(last))
      return std::unexpected("package does not decompress: " + std::string(ZSTD_getErrorName(last)));
    out.append(chunk.data(), buffer.pos);
    // Zero means a frame is complete and flushed. With input left over the loop carries on and
    // appends what the next frame yields.
    if (last == 0 && in.pos == in.size) break;
    // The input is used up, the frame is still open and nothing came out: more calls could make no
    // progress, so the package was cut short.
    if (buffer.pos == 0 && in.pos == in.size) {
      return std::unexpected(std::string("package does not decompress: truncated stream"));
    }
  }
  return out;
}

}  // namespace
}  // namespace package_detail

using namespace package_detail;

bool is_valid_root(std::string_view root) { return root == "codex" || root == "agents"; }

// The limit is 128 bytes, not characters. Refusing a leading dot also rules out "." and "..", and
// refusing both slashes keeps a name to a single path part.
bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  return plain_characters(name, "\"*/:<>?\\|");
}

bool is_valid_file_path(std::string_view path) {
  if (path.empty() || path.size() > 1024) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty part covers a leading, trailing or doubled slash: "a//b" splits into "a", "" and
    // "b". Refusing ".." keeps a path from climbing out of the skill folder.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return plain_characters(path, ":\\");
}

// Sorts its own copy, so the digest does not depend on the caller's order and that order, which
// assigns the contents, is left alone. The size is not hashed, as the file's sha256 stands for its
// bytes; a changed exec flag alone gives a new digest.
std::string folder_digest(std::vector<PackageFile> files) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::string input;
  for (const auto& file : files) {
    input.append(file.path);
    input.push_back('\0');
    input.push_back(file.exec ? '1' : '0');
    input.push_back('\0');
    input.append(file.sha256);
    input.push_back('\n');
  }
  return crypto::sha256_hex(input);
}

// Covers where the link points, not what is there, so the digest stays the same when the linked
// skill's files change.
std::string link_digest(const SkillRef& link) {
  std::string input = "link";
  input.push_back('\0');
  input.append(link.root);
  input.push_back('\0');
  input.append(link.name);
  return crypto::sha256_hex(input);
}

std::expected<std::string, std::string> encode_package(const PackageHeader& header,
                                                       const std::optional<FolderSource>& folder) {
  std::string content;
  // Without a folder the content stays empty, which is the form verify_package demands of link and
  // deleted packages.
  if (folder) {
    for (const auto& file : folder->files) {
      std::filesystem::path location = folder->dir;
      std::size_t start = 0;
      while (true) {
        const std::size_t slash = file.path.find('/', start);
        location /= file.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      // At most the scanned size: a file that grew (or became a pipe) since the scan is refused.
      auto bytes = files::read_file(location, file.size, files::Links::RefuseLast);
      if (!bytes) {
        if (bytes.error().fault == files::ReadFault::TooLarge)
          return std::unexpected(file.path + " changed while syncing");
        return std::unexpected(file.path + ": " + bytes.error().message());
      }
      const std::size_t offset = content.size();
      content.append(*bytes);
      // The read limit above catches a file that grew; the size test catches one that shrank, and
      // the hash one edited at equal length. Only the bytes just appended are hashed.
      if (bytes->size() != file.size ||
          crypto::sha256_hex(std::string_view(content).substr(offset)) != file.sha256) {
        return std::unexpected(file.path + " changed while syncing");
      }
    }
  }
  const std::string json = record::to_compact(header);
  std::string plain = "LKSP";
  // The length is written high byte first, as decode_package reads it: a header of 300 bytes gives
  // 00 00 01 2C.
  const auto length = static_cast<std::uint32_t>(json.size());
  plain.push_back(static_cast<char>((length >> 24) & 0xFF));
  plain.push_back(static_cast<char>((length >> 16) & 0xFF));
  plain.push_back(static_cast<char>((length >> 8) & 0xFF));
  plain.push_back(static_cast<char>(length & 0xFF));
  plain.append(json);
  plain.append(content);
  // The contents are already copied into the plain buffer; freeing them here avoids holding them
  // twice while the output buffer is allocated.
  content.clear();
  content.shrink_to_fit();

  ZstdCompressor zstd;
  if (zstd.context == nullptr) return std::unexpected(std::string("zstd compressor could not be created"));
  ZSTD_CCtx_setParameter(zstd.context, ZSTD_c_compressionLevel, 3);
  // The bound is zstd's worst case for this input size, so a single call has enough room; the
  // string is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t written =
      ZSTD_compress2(zstd.context, out.data(), out.size(), plain.data(), plain.size());
  if (ZSTD_isError(written)) return std::unexpected(std::string(ZSTD_getErrorName(written)));
  out.resize(written);
  return out;
}

std::expected<DecodedPackage, std::string> decode_package(std::string_view bytes) {
  // One byte above the limit tells an oversized package from a full one, as decompress stops at
  // its limit without an error: 29,360,128 bytes pass, 29,360,129 are refused below.
  auto plain = decompress(bytes, kMaxDecompressed + 1);
  if (!plain) return std::unexpected(plain.error());
  if (plain->size() > kMaxDecompressed) return std::unexpected(std::string("package is too large"));
  if (plain->size() < 8 || plain->compare(0, 4, "LKSP") != 0)
    return std::unexpected(std::string("package is malformed"));
  const auto* raw = reinterpret_cast<const unsigned char*>(plain->data());
  const std::uint64_t length = (std::uint64_t{raw[4]} << 24) | (std::uint64_t{raw[5]} << 16) |
                               (std::uint64_t{raw[6]} << 8) | std::uint64_t{raw[7]};
  // The length is held in 64 bits, so adding the 8 bytes of magic and length field cannot wrap,
  // even for 0xFFFFFFFF.
  if (length > kMaxHeader || plain->size() < length + 8)
    return std::unexpected(std::string("package header is malformed"));
  auto header = record::from_text<PackageHeader>(std::string_view(*plain).substr(8, length));
  if (!header) return std::unexpected("package header is malformed: " + header.error().text());
  DecodedPackage decoded;
  decoded.header = std::move(*header);
  // The content moves out of the one buffer; the header part is cut off.
  decoded.content = plain->substr(8 + length);
  plain->clear();
  if (auto verified = verify_package(decoded.header, decoded.content); !verified) {
    return std::unexpected(verified.error());
  }
  return decoded;
}

std::expected<void, std::string> verify_package(const PackageHeader& header, std::string_view content) {
  auto fail = [](std::string text) {
    return std::expected<void, std::string>(std::unexpect, std::move(text));
  };
  if (header.v != 1) return fail("package version is not supported");
  if (!is_valid_root(header.root) || !is_valid_skill_name(header.name))
    return fail("package names an invalid skill");
  // A package has one of three forms: deleted, link or folder. Deleted is tested first, so a
  // deleted package that also names a link is refused.
  if (header.deleted) {
    if (!header.files.empty() || !content.empty() || header.link)
      return fail("deleted package carries content");
    return {};
  }
  if (header.link) {
    const auto& link = *header.link;
    // A link may only lead to the same name under the other root: agents/foo can point to
    // codex/foo, but not to codex/bar or to itself.
    if (!is_valid_root(link.root) || link.root == header.root || link.name != header.name ||
        !header.files.empty() || !content.empty() || header.digest != link_digest(link)) {
      return fail("link package is invalid");
    }
    return {};
  }
  if (header.files.size() > kMaxFiles) return fail("package has too many files");
  std::set<std::string> seen;
  std::uint64_t offset = 0;
  bool has_skill_md = false;
  for (const auto& file : header.files) {
    // Paths are compared in lower case, so "README.md" and "readme.md" count as duplicates; on a
    // case-insensitive file system they would be one file.
    if (!is_valid_file_path(file.path) || !seen.insert(lower_ascii(file.path)).second) {
      return fail("package has an invalid path: " + file.path);
    }
    // The first test keeps the subtraction from wrapping, and the sum is never formed. With 100
    // content bytes, offset 60 and size 50, 60 > 50 fails.
    if (file.size > content.size() || offset > content.size() - file.size)
      return fail("package sizes do not add up");
    if (crypto::sha256_hex(content.substr(offset, file.size)) != file.sha256) {
      return fail("package content does not match: " + file.path);
    }
    if (file.path == "SKILL.md") has_skill_md = true;
    offset += file.size;
  }
  // Bytes left over after the last file are refused too, so a package cannot carry content its
  // header does not list. SKILL.md must sit at the top level in exactly this spelling.
  if (!has_skill_md || offset != content.size()) return fail("package is incomplete");
  if (header.digest != folder_digest(header.files)) return fail("package digest does not match");
  return {};
}

}  // namespace larkspan::skills::package
