// Codex's home folder and the readers of its files.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/config/path_compare.hpp"
#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_config {

namespace fs = std::filesystem;

fs::path get_codex_config_dir() {
  if (const char* env = std::getenv("CODEX_HOME")) {
    std::string_view v = text::trim(env);
    if (!v.empty()) return fs::path(std::string(v));
  }
  if (auto dir = settings::get_codex_config_dir_override()) return *dir;
  return config::get_home_dir() / ".codex";
}

fs::path get_codex_config_path() { return get_codex_config_dir() / "config.toml"; }
fs::path get_codex_auth_path() { return get_codex_config_dir() / "auth.json"; }

AppResult<fs::path> require_default_codex_dir() {
  fs::path dir = get_codex_config_dir();
  fs::path def = config::get_home_dir() / ".codex";
  if (config::path_is_same_or_inside(def, dir) && config::path_is_same_or_inside(dir, def)) return dir;
  return fail(AppError::msg(
      "ChatGPT desktop only uses the default ~/.codex directory; remove the custom Codex configuration "
      "directory before continuing."));
}

AppResult<std::string> read_codex_config_text() {
  fs::path path = get_codex_config_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error::io_at(path, std::error_code(errno, std::system_category())));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(error::io_at(path, std::error_code(e, std::system_category())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(out)) return fail(error::io_at(path, "stream did not contain valid UTF-8"));
  return out;
}

AppResult<std::string> read_file_bytes(const fs::path& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP)
      return fail(AppError::config(fmt::format("文件 {} 不是普通文件", error::path_text(path))));
    return fail(error::io_at(path, std::error_code(e, std::system_category())));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(error::io_at(path, std::error_code(errno, std::system_category())));
  if (!S_ISREG(st.st_mode))
    return fail(AppError::config(fmt::format("文件 {} 不是普通文件", error::path_text(path))));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return fail(AppError::config(fmt::format("文件 {} 超过大小上限 {} 字节", error::path_text(path), limit)));
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    std::size_t want = std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::io_at(path, std::error_code(errno, std::system_category())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit)
    return fail(AppError::config(
        fmt::format("文件 {} 超过大小上限 {} 字节（读取期间增长）", error::path_text(path), limit)));
  return out;
}

}  // namespace larkspan::codex_config
