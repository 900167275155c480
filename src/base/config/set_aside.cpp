#include "base/config/set_aside.hpp"

#include <date/date.h>

#include <chrono>

#include "base/config/paths.hpp"

namespace larkspan::config {

std::filesystem::path damaged_file_aside_path(const std::filesystem::path& path) {
  const auto stamp =
      date::format("%Y%m%dT%H%M%SZ", date::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return path_with_suffix(path, ".corrupt-" + stamp);
}

std::filesystem::path set_aside_damaged_file(const std::filesystem::path& path, std::error_code& error) {
  const auto aside = damaged_file_aside_path(path);
  std::filesystem::rename(path, aside, error);
  return aside;
}

}  // namespace larkspan::config
