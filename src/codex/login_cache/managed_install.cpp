#include "codex/login_cache/managed_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/config/private_file.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "codex/login_cache/no_clobber.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;

constexpr std::uint64_t kAuthSnapshotLimit = 1'048'576;
constexpr std::uint64_t kReceiptSnapshotLimit = 32'768;
constexpr std::string_view kUnsafeUpdate = "无法安全更新 Codex 登录缓存";
constexpr std::string_view kCannotClaim = "无法原子认领 Codex 登录缓存";
constexpr std::string_view kCannotInstall = "无法安装 Codex 官方登录";

/// Six random letters and digits for a new file name.
std::string random_suffix() { return crypto::random_hex(3).value_or("000000"); }

/// A file created new beside `auth.json`, deleted when it goes out of scope unless
/// released (moved into place, or kept because it holds a login).
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(fs::path path) : path_(std::move(path)) {}
  OwnedFile(OwnedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFile& operator=(OwnedFile&&) = delete;
  ~OwnedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  /// Stops deleting the file at the end of the scope.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

/// Creates a new file (never an existing name) with `prefix` and a random part, mode 0600.
AppResult<std::pair<OwnedFile, int>> create_new_file(const fs::path& folder, std::string_view prefix,
                                                     std::string_view failure) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path path = folder / fmt::format("{}{}", prefix, random_suffix());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair<OwnedFile, int>(OwnedFile(std::move(path)), fd);
    if (errno != EEXIST) break;
  }
  return refuse(failure);
}

AppResult<OwnedFile> write_auth_temp_file(const fs::path& folder, std::string_view content) {
  auto created = create_new_file(folder, ".tmp", "无法创建 Codex 登录缓存临时文件");
  if (!created) return fail(std::move(created.error()));
  auto& [file, fd] = *created;
  std::size_t written = 0;
  bool ok = true;
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok) return refuse("无法写入 Codex 登录缓存临时文件");
  return std::move(file);
}

AppResult<OwnedFile> create_claim_file(const fs::path& folder) {
  auto created = create_new_file(folder, kClaimFilePrefix, "无法创建 Codex 登录缓存比较文件");
  if (!created) return fail(std::move(created.error()));
  ::close(created->second);
  return std::move(created->first);
}

AppResult<void> remove_claim_file(OwnedFile& claim) {
  if (::unlink(claim.path().c_str()) != 0 && errno != ENOENT) {
    claim.release();
    return refuse("无法清理 Codex 登录缓存比较文件");
  }
  claim.release();
  return {};
}

/// The claim now holds a login: it stays on disk as the recovery file.
void keep_recovery_file(OwnedFile& claim) { claim.release(); }

AppResult<void> check_update_paths(const fs::path& auth_path) {
  if (auto ancestors = config::check_no_linked_ancestors(auth_path, kUnsafeUpdate); !ancestors)
    return ancestors;
  return check_auth_path_kind(auth_path);
}

/// Checks and creates the folder of `auth.json`.
AppResult<fs::path> prepare_folder(const fs::path& auth_path) {
  if (auto checked = check_update_paths(auth_path); !checked) return fail(std::move(checked.error()));
  const fs::path folder = auth_path.parent_path();
  if (folder.empty()) return refuse("Codex 登录缓存路径无效");
  if (!config::ensure_dir(folder)) return refuse("无法保护 Codex 登录缓存目录");
  return folder;
}

bool is_blank(std::string_view content) {
  return content.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

/// A non-blank login that is no managed login of any mode: the user's own, worth a backup.
bool needs_backup(std::string_view content, UtcTime now) {
  return !is_blank(content) && !is_managed_login(content) &&
         !validate_managed_login(content, now, "chatgpt") &&
         !validate_managed_login(content, now, "chatgptAuthTokens");
}

AppResult<void> write_backup(const fs::path& auth_path, std::string_view content, UtcTime now) {
  const auto name = auth_path.filename().string();
  if (!text::is_valid_utf8(name)) return refuse("无法备份 Codex 登录缓存");
  const fs::path path = backup_path(auth_path, now);
  if (!config::check_no_linked_ancestors(path, "无法备份 Codex 登录缓存"))
    return refuse("无法备份 Codex 登录缓存");
  if (!config::write_file_atomic(path, content, config::FileAccess::OwnerOnly))
    return refuse("无法备份 Codex 登录缓存");
  return {};
}

/// Claims `auth.json` by renaming it onto a new claim file and compares its bytes
/// with `expected`; when they match, the temporary file goes into place. True:
/// installed; false: the file had changed or vanished (the newer state kept).
AppResult<bool> replace_compared(const fs::path& folder, const fs::path& auth_path, std::string_view expected,
                                 std::uint64_t limit, OwnedFile& temporary) {
  auto claim = create_claim_file(folder);
  if (!claim) return fail(std::move(claim.error()));
  if (::rename(auth_path.c_str(), claim->path().c_str()) != 0) {
    if (errno == ENOENT) return false;  // the empty claim file goes with `claim`
    return refuse(kCannotClaim);
  }
  // From here on the claim file holds a login: it is never deleted unchecked.
  if (auto checked = check_update_paths(auth_path); !checked) {
    keep_recovery_file(*claim);
    return fail(std::move(checked.error()));
  }
  const fs::path claim_path = claim->path();
  auto put_back = [&]() -> AppResult<void> {
    claim->release();
    return codex_login_cache::restore_claim_no_clobber(claim_path, auth_path);
  };
  auto claimed = config::read_private_file(claim_path, limit, kUnsafeUpdate);
  if (!claimed) {
    if (auto back = put_back(); !back) return fail(std::move(back.error()));
    return fail(std::move(claimed.error()));
  }
  const bool same = *claimed && **claimed == expected;
  if (*claimed) wipe(**claimed);
  if (!same) {
    if (auto back = put_back(); !back) return fail(std::move(back.error()));
    return false;
  }
  auto installed = codex_login_cache::install_no_clobber(temporary.path(), auth_path);
  if (!installed) {
    if (auto back = put_back(); !back) return fail(std::move(back.error()));
    return fail(std::move(installed.error()));
  }
  temporary.release();  // moved into place, or already deleted by the move
  if (auto removed = remove_claim_file(*claim); !removed) return fail(std::move(removed.error()));
  return *installed;
}

AppResult<FileSnapshot> read_snapshot(const fs::path& path, std::uint64_t limit, std::string_view failure) {
  if (auto ancestors = config::check_no_linked_ancestors(path, failure); !ancestors) {
    return fail(std::move(ancestors.error()));
  }
  auto content = config::read_private_file(path, limit, failure);
  if (!content) return fail(std::move(content.error()));
  return FileSnapshot{path, std::move(*content), limit};
}

}  // namespace

std::string_view disposition_text(OfficialAuthDisposition disposition) {
  switch (disposition) {
    case OfficialAuthDisposition::Installed:
      return "installed";
    case OfficialAuthDisposition::PreservedExisting:
      return "preserved_existing";
    default:
      return "not_provided";
  }
}

fs::path backup_path(const fs::path& auth_path, UtcTime now) {
  const auto days = chr::floor<chr::days>(now);
  const chr::year_month_day date{days};
  const chr::hh_mm_ss clock{now - days};
  return config::path_with_suffix(
      auth_path,
      fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z", kBackupInfix, static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count()));
}

AppResult<LoginSnapshots> read_snapshots(const fs::path& auth_path, const fs::path& receipt_path) {
  if (auto recovered = recover_interrupted_update(auth_path); !recovered)
    return fail(std::move(recovered.error()));
  auto auth = read_snapshot(auth_path, kAuthSnapshotLimit, "无法读取 Codex 登录缓存快照");
  if (!auth) return fail(std::move(auth.error()));
  auto receipt = read_snapshot(receipt_path, kReceiptSnapshotLimit, "无法读取登录保险库记录快照");
  if (!receipt) return fail(std::move(receipt.error()));
  return LoginSnapshots{std::move(*auth), std::move(*receipt)};
}

SnapshotVerdict classify_auth_snapshot(const FileSnapshot& auth, std::string_view access_token,
                                       std::string_view account_id, UtcTime now) {
  if (!auth.content) return SnapshotVerdict::Replaceable;
  const std::string& content = *auth.content;
  if (auto managed = validate_managed_login(content, now, "chatgpt")) {
    const bool same_account = managed->tokens.account_id == account_id;
    const bool same_token = managed->tokens.access_token == access_token;
    wipe(managed->tokens.access_token);
    wipe(managed->tokens.id_token);
    if (!same_account) return SnapshotVerdict::LeaveAlone;
    return same_token ? SnapshotVerdict::SameLogin : SnapshotVerdict::SameAccountOtherToken;
  }
  if (auto delivered = validate_managed_login(content, now, "chatgptAuthTokens")) {
    const bool same_account = delivered->tokens.account_id == account_id;
    wipe(delivered->tokens.access_token);
    wipe(delivered->tokens.id_token);
    return same_account ? SnapshotVerdict::Replaceable : SnapshotVerdict::LeaveAlone;
  }
  if (auto keys = survey_auth_json_keys(content)) {
    for (const auto& [key, present] : *keys) {
      if (present && key != "auth_mode" && key != "OPENAI_API_KEY" && key != "tokens" &&
          key != "last_refresh") {
        return SnapshotVerdict::LeaveAlone;
      }
    }
  }
  if (auto local = parse_local_auth_json(content)) {
    const auto& mode = local->auth_mode;
    if (mode && *mode != "apikey" && *mode != "chatgpt" && *mode != "chatgptAuthTokens")
      return SnapshotVerdict::LeaveAlone;
    const bool own_login = (!mode || *mode == "chatgpt") && local->tokens && local->tokens->refresh_token &&
                           !local->tokens->refresh_token->empty() &&
                           check_token_text(*local->tokens->refresh_token);
    if (local->tokens) {
      for (auto* t :
           {&local->tokens->id_token, &local->tokens->access_token, &local->tokens->refresh_token}) {
        if (*t) wipe(**t);
      }
    }
    if (own_login) return SnapshotVerdict::LeaveAlone;
  }
  auto kind = validate_auth_cache_tokens(content, now);
  if (!kind || *kind == LoginKind::NoLogin) return SnapshotVerdict::Replaceable;
  return SnapshotVerdict::LeaveAlone;
}

AppResult<std::string> build_managed_auth_json(std::string_view access_token, std::string_view account_id,
                                               std::string_view last_refresh, UtcTime now) {
  CodexAuthJson auth;
  auth.auth_mode = "chatgpt";
  auth.tokens.id_token = std::string(access_token);
  auth.tokens.access_token = std::string(access_token);
  auth.tokens.account_id = std::string(account_id);
  auth.last_refresh = std::string(last_refresh);
  std::string content = write_codex_auth_json(auth);
  wipe(auth.tokens.id_token);
  wipe(auth.tokens.access_token);
  auto checked = validate_managed_login(content, now, "chatgpt");
  if (!checked) {
    wipe(content);
    return fail(std::move(checked.error()));
  }
  wipe(checked->tokens.id_token);
  wipe(checked->tokens.access_token);
  return content;
}

AppResult<bool> install_managed_login(const LoginSnapshots& snapshots, std::string_view access_token,
                                      std::string_view account_id, std::string_view last_refresh,
                                      UtcTime now) {
  const fs::path& auth_path = snapshots.auth.path;
  auto content = build_managed_auth_json(access_token, account_id, last_refresh, now);
  if (!content) return fail(std::move(content.error()));
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_content{*content};
  if (snapshots.auth.content && needs_backup(*snapshots.auth.content, now)) {
    if (auto backup = write_backup(auth_path, *snapshots.auth.content, now); !backup) {
      return fail(std::move(backup.error()));
    }
  }
  auto folder = prepare_folder(auth_path);
  if (!folder) return fail(std::move(folder.error()));
  auto temporary = write_auth_temp_file(*folder, *content);
  if (!temporary) return fail(std::move(temporary.error()));
  if (auto checked = check_update_paths(auth_path); !checked) return fail(std::move(checked.error()));
  if (!snapshots.auth.content) {
    struct stat st {};
    if (::lstat(auth_path.c_str(), &st) == 0) return false;  // someone created it meanwhile
    auto installed = codex_login_cache::install_no_clobber(temporary->path(), auth_path);
    temporary->release();
    return installed;
  }
  return replace_compared(*folder, auth_path, *snapshots.auth.content, snapshots.auth.limit, *temporary);
}

std::vector<std::string> restore_codex_auth(const LoginSnapshots& snapshots, std::string_view installed) {
  std::vector<std::string> failed;
  const fs::path& auth_path = snapshots.auth.path;
  auto auth_step = [&]() -> AppResult<void> {
    auto folder = prepare_folder(auth_path);
    if (!folder) return fail(std::move(folder.error()));
    std::optional<OwnedFile> temporary;
    if (snapshots.auth.content) {
      auto written = write_auth_temp_file(*folder, *snapshots.auth.content);
      if (!written) return fail(std::move(written.error()));
      temporary.emplace(std::move(*written));
    }
    if (auto checked = check_update_paths(auth_path); !checked) return checked;
    auto claim = create_claim_file(*folder);
    if (!claim) return fail(std::move(claim.error()));
    if (::rename(auth_path.c_str(), claim->path().c_str()) != 0) {
      if (errno == ENOENT) return {};  // nothing left to undo
      return refuse(kCannotClaim);
    }
    if (auto checked = check_update_paths(auth_path); !checked) {
      keep_recovery_file(*claim);
      return checked;
    }
    const fs::path claim_path = claim->path();
    auto put_back = [&]() -> AppResult<void> {
      claim->release();
      return codex_login_cache::restore_claim_no_clobber(claim_path, auth_path);
    };
    auto claimed = config::read_private_file(claim_path, snapshots.auth.limit, kUnsafeUpdate);
    if (!claimed) {
      if (auto back = put_back(); !back) return back;
      return fail(std::move(claimed.error()));
    }
    if (!*claimed) return put_back();
    const bool ours = **claimed == installed;
    wipe(**claimed);
    if (!ours) return put_back();  // the login changed after the install: it stays
    if (temporary) {
      auto moved = codex_login_cache::install_no_clobber(temporary->path(), auth_path);
      temporary->release();
      if (!moved) {
        if (auto back = put_back(); !back) return back;
        return fail(std::move(moved.error()));
      }
    }
    return remove_claim_file(*claim);
  };
  if (!auth_step()) failed.emplace_back("restore_codex_auth");
  if (!rollback_auth_cache(snapshots.receipt)) failed.emplace_back("restore_codex_auth_receipt");
  return failed;
}

std::vector<std::string> restore_codex_auth_step(const LoginSnapshots& snapshots,
                                                 std::string_view access_token, std::string_view account_id,
                                                 std::string_view last_refresh, UtcTime now) {
  auto installed = build_managed_auth_json(access_token, account_id, last_refresh, now);
  if (!installed) return {"restore_codex_auth"};
  auto failed = restore_codex_auth(snapshots, *installed);
  wipe(*installed);
  return failed;
}

std::vector<std::string> restore_snapshots(const LoginSnapshots& snapshots) {
  std::vector<std::string> failed;
  if (!rollback_auth_cache(snapshots.auth)) failed.emplace_back("restore_codex_auth");
  if (!rollback_auth_cache(snapshots.receipt)) failed.emplace_back("restore_codex_auth_receipt");
  return failed;
}

AppResult<void> rollback_auth_cache(const FileSnapshot& snapshot) {
  constexpr std::string_view kRollbackInvalid = "登录缓存回滚路径无效";
  auto checks = [&]() -> AppResult<void> {
    if (auto a = config::check_no_linked_ancestors(snapshot.path, kRollbackInvalid); !a) return a;
    return config::check_optional_private_file(snapshot.path, snapshot.limit, kRollbackInvalid);
  };
  if (auto checked = checks(); !checked) return checked;
  if (!snapshot.content) {
    if (::unlink(snapshot.path.c_str()) != 0 && errno != ENOENT) return refuse("无法移除本次创建的登录缓存");
    return {};
  }
  if (auto checked = checks(); !checked) return checked;
  if (!config::write_file_atomic(snapshot.path, *snapshot.content, config::FileAccess::OwnerOnly)) {
    return refuse("无法恢复登录缓存");
  }
  return {};
}

AppResult<bool> install_official_login(const OfficialLogin& login, const fs::path& auth_path) {
  if (auto kind = check_auth_path_kind(auth_path); !kind) return fail(std::move(kind.error()));
  const fs::path folder = auth_path.parent_path();
  if (folder.empty()) return refuse("Codex 登录缓存路径无效");
  if (!config::ensure_dir(folder)) return refuse("无法保护 Codex 登录缓存目录");
  if (auto kind = check_auth_path_kind(auth_path); !kind) return fail(std::move(kind.error()));
  // Into an empty place first; a file that vanishes between that move and its
  // reading gets one more try, then counts as a writer's that wins.
  AppResult<std::optional<std::string>> existing = std::optional<std::string>();
  for (int attempt = 0; attempt < 2 && !*existing; ++attempt) {
    auto temporary = write_auth_temp_file(folder, login.content);
    if (!temporary) return fail(std::move(temporary.error()));
    auto installed = codex_login_cache::install_no_clobber(temporary->path(), auth_path);
    temporary->release();  // moved into place, or already deleted by the move
    if (!installed) return fail(std::move(installed.error()));
    if (*installed) return false;
    // A login is there. An earlier managed login is replaced; the user's own only
    // when the service asks for it, after a backup. Either way through the claim,
    // so that a login written meanwhile wins.
    existing = config::read_private_file(auth_path, kAuthSnapshotLimit, kCannotInstall);
    if (!existing) return fail(std::move(existing.error()));
  }
  if (!*existing) return true;
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_existing{**existing};
  const UtcTime now = utc_now();
  const bool managed = codex_login_cache::check_auth_cache_file(auth_path) && is_managed_login(**existing);
  if (!managed && !login.replace_existing) return true;
  if (!managed && needs_backup(**existing, now)) {
    if (auto backup = write_backup(auth_path, **existing, now); !backup)
      return fail(std::move(backup.error()));
  }
  auto temp_again = write_auth_temp_file(folder, login.content);
  if (!temp_again) return fail(std::move(temp_again.error()));
  auto replaced = replace_compared(folder, auth_path, **existing, kAuthSnapshotLimit, *temp_again);
  if (!replaced) return fail(std::move(replaced.error()));
  return !*replaced;
}

}  // namespace larkspan::codex_login_cache
