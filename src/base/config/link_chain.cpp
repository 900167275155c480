#include "base/config/link_chain.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace larkspan::config {

namespace fs = std::filesystem;

namespace {

// The walk; on failure `failed_at` is the link that could not be read (empty: too long a chain).
std::expected<LinkChainEnd, std::error_code> walk(const fs::path& path, fs::path& failed_at) {
  LinkChainEnd end{path, 0};
  for (;; ++end.links) {
    if (end.links == kMaxLinkSteps) return std::unexpected(std::error_code(ELOOP, std::generic_category()));
    struct stat st {};
    if (::lstat(end.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return end;
      failed_at = end.path;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (!S_ISLNK(st.st_mode)) return end;
    std::error_code ec;
    const fs::path target = fs::read_symlink(end.path, ec);
    if (ec) {
      failed_at = end.path;
      return std::unexpected(ec);
    }
    if (target.is_absolute()) {
      end.path = target;
    } else {
      const fs::path parent = end.path.parent_path();
      end.path = parent.empty() ? target : parent / target;
    }
  }
}

}  // namespace

AppResult<LinkChainEnd> follow_link_chain(const fs::path& path) {
  fs::path failed_at;
  auto end = walk(path, failed_at);
  if (end) return std::move(*end);
  if (failed_at.empty()) {
    return fail(AppError::config(
        fmt::format("符号链接嵌套过深（超过 {} 层）: {}", kMaxLinkSteps, error::path_text(path))));
  }
  return fail(error::io_at(failed_at, end.error()));
}

std::expected<LinkChainEnd, std::error_code> follow_link_chain_code(const fs::path& path) {
  fs::path failed_at;
  return walk(path, failed_at);
}

}  // namespace larkspan::config
