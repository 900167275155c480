#include "codex/login_cache/receipt_file.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/config/private_file.hpp"
#include "codex/login_cache/login_checks.hpp"
#include "codex/login_cache/no_clobber.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPathInvalid = "登录保险库记录路径无效";
constexpr std::string_view kFormatInvalid = "登录保险库记录格式无效";

/// The path, when it exists, must be neither a folder nor a link.
AppResult<void> check_regular_file_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return refuse(kPathInvalid);
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return refuse(kPathInvalid);
  return {};
}

}  // namespace

fs::path get_receipt_path() { return config::get_app_config_dir() / "codex-auth-receipt.json"; }

AppResult<VaultReceipt> parse_vault_record(std::string_view bytes) {
  auto read = parse_vault_receipt(bytes);
  if (!read) return refuse(kFormatInvalid);
  const VaultReceipt& r = *read;
  if (r.vault_revision == 0) return refuse(kFormatInvalid);
  if (r.issuance_sequence && *r.issuance_sequence == 0) return refuse(kFormatInvalid);
  if (!validate_credential_id(r.credential_id)) return refuse(kFormatInvalid);
  if (r.claim_id) {
    auto claim = decode_base64url_field(*r.claim_id, 16);
    if (!claim) return refuse(kFormatInvalid);
    wipe(*claim);
  }
  if (const auto& snapshot = r.credential_snapshot) {
    if (snapshot->snapshot_revision != r.vault_revision) return refuse(kFormatInvalid);
    if (!codex_login_cache::check_origin_text(snapshot->control_plane_origin)) return refuse(kFormatInvalid);
    if (snapshot->api_key && !check_sync_credential_text(*snapshot->api_key)) return refuse(kFormatInvalid);
  }
  return std::move(*read);
}

AppResult<std::optional<VaultReceipt>> read_vault_record(const fs::path& path) {
  auto bytes = config::read_private_file(path, kMaxRecordBytes, kPathInvalid);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<VaultReceipt>();
  auto parsed = parse_vault_record(**bytes);
  wipe(**bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::optional<VaultReceipt>(std::move(*parsed));
}

AppResult<std::optional<VaultReceipt>> quarantine_corrupt_record(const fs::path& path) {
  auto bytes = config::read_private_file(path, kMaxRecordBytes, kPathInvalid);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<VaultReceipt>();
  auto parsed = parse_vault_record(**bytes);
  wipe(**bytes);
  if (parsed) return std::optional<VaultReceipt>(std::move(*parsed));
  fs::path quarantine = path;
  quarantine.replace_extension("json.corrupt");
  std::error_code ec;
  fs::rename(path, quarantine, ec);
  if (ec) return fail(std::move(parsed.error()));
  spdlog::warn("[lk_dev_lib::codex_auth_vault] 登录保险库记录已损坏，已隔离到 {} 以便继续配置",
               quarantine.string());
  return std::optional<VaultReceipt>();
}

AppResult<void> save_vault_record(const fs::path& path, const VaultReceipt& record) {
  std::string bytes = write_vault_receipt(record);
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wiped{bytes};
  if (bytes.size() > kMaxRecordBytes) return refuse("登录保险库记录超过大小限制");
  if (auto a = config::check_no_linked_ancestors(path, kPathInvalid); !a) return a;
  if (!config::ensure_dir(path.parent_path())) return refuse("无法保护登录保险库记录目录");
  if (auto a = config::check_no_linked_ancestors(path, kPathInvalid); !a) return a;
  if (auto regular = check_regular_file_path(path); !regular) return regular;
  if (!config::write_file_atomic(path, bytes, config::FileAccess::OwnerOnly))
    return refuse("无法保存登录保险库记录");
  return {};
}

AppResult<VaultReceipt> build_vault_receipt(const AppliedClaim& claim, std::string_view origin,
                                            const std::optional<std::string>& sync_key) {
  if (auto checked = codex_login_cache::check_origin_text(origin); !checked)
    return fail(std::move(checked.error()));
  if (sync_key) {
    if (auto checked = check_sync_credential_text(*sync_key); !checked)
      return fail(std::move(checked.error()));
  }
  VaultReceipt receipt;
  receipt.claim_id = claim.claim_id;
  receipt.credential_id = claim.credential_id;
  receipt.vault_revision = claim.vault_revision;
  receipt.issuance_sequence = claim.issuance_sequence;
  receipt.credential_snapshot =
      CredentialSnapshotReceipt{std::string(origin), claim.vault_revision, sync_key};
  return receipt;
}

AppResult<void> check_newer_than_receipt(const VaultReceipt& saved, const AppliedClaim& claim) {
  if (saved.claim_id && *saved.claim_id == claim.claim_id)
    return refuse("这条连接码已在本机应用，请重新获取 Key");
  if (saved.credential_id != claim.credential_id) return {};
  const bool newer = saved.issuance_sequence ? claim.issuance_sequence > *saved.issuance_sequence
                                             : claim.vault_revision > saved.vault_revision;
  if (claim.vault_revision >= saved.vault_revision && newer) return {};
  return refuse("这份官方登录配置不是更新版本，请重新获取 Key");
}

}  // namespace larkspan::codex_login_cache

namespace larkspan::codex_login_cache {

AppResult<void> advance_snapshot_revision(const codex_login_cache::VaultReceipt& record,
                                          std::uint64_t revision, const std::filesystem::path& path) {
  if (!record.credential_snapshot) return codex_login_cache::refuse("登录保险库记录缺少后台同步配置");
  if (revision <= record.credential_snapshot->snapshot_revision) {
    return codex_login_cache::refuse("后台登录凭据版本没有前进");
  }
  codex_login_cache::VaultReceipt next = record;
  next.credential_snapshot->snapshot_revision = revision;
  next.vault_revision = revision;
  auto saved = codex_login_cache::save_vault_record(path, next);
  if (next.credential_snapshot->api_key) codex_login_cache::wipe(*next.credential_snapshot->api_key);
  return saved;
}

}  // namespace larkspan::codex_login_cache
