// The parts of the background sign-in sync that Codex's login cache needs below
// the service layer: the moves that never overwrite a login cache file, the test
// that a file holds a managed login, and the check of a stored service address.
// Called by the managed install and the vault receipt; never replaces a file that is there.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::codex_login_cache {

/// Moves `temporary` to `auth_path` without replacing anything: true when moved;
/// false when a file is already there (the temporary file is deleted).
AppResult<bool> install_no_clobber(const std::filesystem::path& temporary,
                                   const std::filesystem::path& auth_path);
/// Moves a claim file back to `auth_path` without replacing anything; a newer file
/// found there is kept and the claim file deleted.
AppResult<void> restore_claim_no_clobber(const std::filesystem::path& claim_file,
                                         const std::filesystem::path& auth_path);

/// True when the file at the path holds a managed login (a missing or unreadable
/// file gives false).
bool check_auth_cache_file(const std::filesystem::path& auth_path);

/// 1 to 2,048 bytes of UTF-8 without control characters, else "后台登录同步地址格式无效".
AppResult<void> check_origin_text(std::string_view text);

}  // namespace larkspan::codex_login_cache
