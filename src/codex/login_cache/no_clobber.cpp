#include "codex/login_cache/no_clobber.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/config/private_file.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/login_cache.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;

bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

/// rename without replacing: 0, or the errno of the failure.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

AppResult<bool> install_no_clobber(const fs::path& temporary, const fs::path& auth_path) {
  const int err = move_no_replace(temporary, auth_path);
  if (err == 0) return true;
  std::error_code ec;
  fs::remove(temporary, ec);
  if (err == EEXIST || something_at(auth_path)) {
    if (auto kind = codex_login_cache::check_auth_path_kind(auth_path); !kind) return fail(kind.error());
    return false;
  }
  return fail(AppError::msg("无法安装 Codex 官方登录"));
}

AppResult<void> restore_claim_no_clobber(const fs::path& claim_file, const fs::path& auth_path) {
  const int err = move_no_replace(claim_file, auth_path);
  if (err == 0) return {};
  if (err == EEXIST || something_at(auth_path)) {
    if (auto kind = codex_login_cache::check_auth_path_kind(auth_path); !kind) return fail(kind.error());
    std::error_code ec;
    if (!fs::remove(claim_file, ec) && ec) return fail(AppError::msg("无法清理 Codex 登录缓存比较文件"));
    return {};
  }
  return fail(AppError::msg("无法无覆盖地恢复 Codex 登录缓存"));
}

bool check_auth_cache_file(const fs::path& auth_path) {
  auto bytes = config::read_private_file(auth_path, codex_login_cache::kAuthCacheLimit,
                                         "Codex 登录缓存路径必须是有大小限制的普通文件");
  if (!bytes || !*bytes) return false;
  const bool managed = codex_login_cache::is_managed_login(**bytes);
  codex_login_cache::wipe(**bytes);
  return managed;
}

AppResult<void> check_origin_text(std::string_view text) {
  if (text.empty() || text.size() > 2048 || !text::is_valid_utf8(text) ||
      codex_login_cache::has_control_character(text)) {
    return fail(AppError::msg("后台登录同步地址格式无效"));
  }
  return {};
}

}  // namespace larkspan::codex_login_cache
