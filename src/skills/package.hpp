// The skill package: name and path rules, the folder and link digests, and the
// encoder, decoder and verifier of the compressed package bytes ("LKSP", header
// length, JSON header, file contents, one zstd stream). Pure functions apart from
// the encoder's file reads; callers run both directions on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/sync_records.hpp"

namespace larkspan::skills::package {

inline constexpr std::size_t kMaxDecompressed = 29'360'128;  // 28 MiB
inline constexpr std::size_t kMaxHeader = 2'097'152;         // 2 MiB
inline constexpr std::size_t kMaxFiles = 2000;

bool is_valid_root(std::string_view root);
bool is_valid_skill_name(std::string_view name);
bool is_valid_file_path(std::string_view path);

/// SHA-256 over the files sorted by path (path, 0, exec flag, 0, sha256, line feed).
std::string folder_digest(std::vector<PackageFile> files);
/// SHA-256 over "link", 0, root, 0, name.
std::string link_digest(const SkillRef& link);

/// The folder of a folder package: the skill folder and the files of the header.
struct FolderSource {
  std::filesystem::path dir;
  std::vector<PackageFile> files;
};

/// The compressed package bytes; or the text of the first failure.
std::expected<std::string, std::string> encode_package(const PackageHeader& header,
                                                       const std::optional<FolderSource>& folder);

struct DecodedPackage {
  PackageHeader header;
  std::string content;
};

/// Decompresses (at most 28 MiB), parses and verifies a package.
std::expected<DecodedPackage, std::string> decode_package(std::string_view bytes);
/// The checks decoding ends with.
std::expected<void, std::string> verify_package(const PackageHeader& header, std::string_view content);

}  // namespace larkspan::skills::package
