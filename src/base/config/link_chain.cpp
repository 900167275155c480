#include "base/config/link_chain.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace larkspan::config {

namespace fs = std::filesystem;

AppResult<LinkChainEnd> follow_link_chain(const fs::path& path) {
  LinkChainEnd end{path, 0};
  for (;; ++end.links) {
    if (end.links == kMaxLinkSteps) {
      return fail(AppError::config(
          fmt::format("符号链接嵌套过深（超过 {} 层）: {}", kMaxLinkSteps, error::path_text(path))));
    }
    struct stat st {};
    if (::lstat(end.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return end;
      return fail(error::io_at(end.path, std::error_code(errno, std::generic_category())));
    }
    if (!S_ISLNK(st.st_mode)) return end;
    std::error_code ec;
    const fs::path target = fs::read_symlink(end.path, ec);
    if (ec) return fail(error::io_at(end.path, ec));
    if (target.is_absolute()) {
      end.path = target;
    } else {
      const fs::path parent = end.path.parent_path();
      end.path = parent.empty() ? target : parent / target;
    }
  }
}

}  // namespace larkspan::config
