#include "accounts/codex_auth_vault.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/config/paths.hpp"
#include "base/config/private_file.hpp"
#include "base/support/text.hpp"
#include "service_identity/auth_sync.hpp"

namespace larkspan::codex_auth_vault {
namespace {

constexpr std::string_view kPathInvalid = "登录保险库记录路径无效";
constexpr std::string_view kFormatInvalid = "登录保险库记录格式无效";
constexpr std::string_view kKeyFormatInvalid = "配置与登录 Key 格式无效";

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The value of one base64url character, or -1.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// True when a UTF-8 text holds a control character (U+0000-U+001F, U+007F-U+009F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path get_receipt_path() { return config::get_app_config_dir() / "codex-auth-receipt.json"; }

AppResult<void> validate_credential_id(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
  if (!ok) return fail(AppError::msg("官方登录凭据标识格式无效"));
  return {};
}

AppResult<void> check_sync_credential_text(std::string_view text) {
  if (text.empty() || text.size() > 8'192 || !text::is_valid_utf8(text) || has_control_character(text)) {
    return fail(AppError::msg("登录保险库记录中的后台同步凭据格式无效"));
  }
  return {};
}

AppResult<std::string> decode_base64url_field(std::string_view text, std::size_t bytes) {
  // Unpadded: 4 characters per 3 bytes, and 2 or 3 characters for a last 1 or 2 bytes.
  const std::size_t expected_chars = bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
  if (text.empty() || text.size() != expected_chars) {
    return fail(AppError::msg(std::string(kKeyFormatInvalid)));
  }
  std::string out;
  out.reserve(bytes);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64url_value(c);
    if (value < 0) {
      wipe(out);
      return fail(AppError::msg(std::string(kKeyFormatInvalid)));
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The canonical spelling leaves the unused low bits of the last character zero.
  const bool canonical = (buffer & ((1u << bits) - 1)) == 0;
  buffer = 0;
  if (!canonical || out.size() != bytes) {
    wipe(out);
    return fail(AppError::msg(std::string(kKeyFormatInvalid)));
  }
  return out;
}

AppResult<VaultReceipt> parse_vault_record(std::string_view bytes) {
  auto read = record::from_text<VaultReceipt>(bytes);
  const auto invalid = [] { return fail(AppError::msg(std::string(kFormatInvalid))); };
  if (!read) return invalid();
  const VaultReceipt& r = *read;
  if (r.vault_revision == 0) return invalid();
  if (r.issuance_sequence && *r.issuance_sequence == 0) return invalid();
  if (!validate_credential_id(r.credential_id)) return invalid();
  if (r.claim_id) {
    auto claim = decode_base64url_field(*r.claim_id, 16);
    if (!claim) return invalid();
    wipe(*claim);
  }
  if (const auto& snapshot = r.credential_snapshot) {
    if (snapshot->snapshot_revision != r.vault_revision) return invalid();
    if (!lk_dev_auth_sync::check_origin_text(snapshot->control_plane_origin)) return invalid();
    if (snapshot->api_key && !check_sync_credential_text(*snapshot->api_key)) return invalid();
  }
  return std::move(*read);
}

AppResult<std::optional<VaultReceipt>> read_vault_record(const std::filesystem::path& path) {
  auto bytes = config::read_private_file(path, kMaxRecordBytes, kPathInvalid);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<VaultReceipt>();
  auto parsed = parse_vault_record(**bytes);
  wipe(**bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::optional<VaultReceipt>(std::move(*parsed));
}

}  // namespace larkspan::codex_auth_vault
