// Reading a skill file for the skills scan: regular files only, at most the first
// 512 KiB, invalid UTF-8 repaired. Blocking; never follows into anything but a file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace larkspan::skills::scan {

/// Most bytes read of one skill file.
inline constexpr std::size_t kMaxSkillFileBytes = 512 * 1024;

/// The first 512 KiB of a regular file as UTF-8 text (invalid sequences replaced), or
/// "not a readable file" / the system's error text.
std::expected<std::string, std::string> read_skill_file(const std::filesystem::path& path);

}  // namespace larkspan::skills::scan
