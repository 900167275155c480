// Recovery of an interrupted login cache update.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/config/private_file.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "codex/login_cache/managed_install.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecoveryInvalid = "Codex 登录缓存崩溃恢复文件无效";
constexpr std::string_view kCannotList = "无法检查 Codex 登录缓存崩溃恢复文件";
constexpr std::string_view kCannotClean = "无法清理 Codex 登录缓存崩溃恢复文件";
constexpr std::uint64_t kRecoveryLimit = 1'048'576;
constexpr std::size_t kMaxRecoveryFiles = 16;

AppResult<void> check_recovery_paths(const fs::path& auth_path) {
  if (auto ancestors = config::check_no_linked_ancestors(auth_path, kRecoveryInvalid); !ancestors)
    return ancestors;
  return check_auth_path_kind(auth_path);
}

bool is_recovery_name(std::string_view name) {
  // Any name that begins with the claim prefix is a claim file, the bare prefix included.
  return name.starts_with(kClaimFilePrefix) && text::is_valid_utf8(name);
}

}  // namespace

AppResult<void> recover_interrupted_update(const fs::path& auth_path) {
  const fs::path folder = auth_path.parent_path();
  if (folder.empty()) return refuse("Codex 登录缓存路径无效");
  if (auto checked = check_recovery_paths(auth_path); !checked) return checked;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return {};
    return refuse(kCannotList);
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  if (auto checked = check_recovery_paths(auth_path); !checked) return checked;
  std::vector<fs::path> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return refuse(kCannotList);
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_recovery_name(name)) continue;
    if (found.size() == kMaxRecoveryFiles) return refuse("Codex 登录缓存崩溃恢复文件数量异常");
    const fs::path path = folder / std::string(name);
    auto bytes = config::read_private_file(path, kRecoveryLimit, kRecoveryInvalid);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return refuse(kRecoveryInvalid);
    wipe(**bytes);
    found.push_back(path);
  }
  if (found.empty()) return {};
  struct stat st {};
  if (::lstat(auth_path.c_str(), &st) == 0) {
    // The update had finished: the claim files are stale.
    for (const auto& path : found) {
      if (auto checked = check_recovery_paths(auth_path); !checked) return checked;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return refuse(kCannotClean);
    }
    return {};
  }
  if (found.size() > 1) return refuse("存在多个 Codex 登录缓存崩溃恢复文件");
  if (auto checked = check_recovery_paths(auth_path); !checked) return checked;
  // A hard link never replaces a file that someone created meanwhile; that newer file wins.
  if (::link(found.front().c_str(), auth_path.c_str()) != 0 && errno != EEXIST) {
    return refuse("无法恢复中断的 Codex 登录缓存更新");
  }
  if (auto checked = check_recovery_paths(auth_path); !checked) return checked;
  if (::unlink(found.front().c_str()) != 0 && errno != ENOENT) return refuse(kCannotClean);
  return {};
}

}  // namespace larkspan::codex_login_cache
