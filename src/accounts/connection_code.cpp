#include "accounts/connection_code.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <boost/asio/ip/address.hpp>

#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "codex/login_cache/managed_install.hpp"
#include "proxy/upstream/client_selection.hpp"

namespace larkspan::accounts {

using codex_login_cache::base64url_decode;
using codex_login_cache::build_managed_auth_json;
using codex_login_cache::check_access_token_expiry;
using codex_login_cache::check_sync_credential_text;
using codex_login_cache::CodexAuthEnvelope;
using codex_login_cache::CodexAuthJson;
using codex_login_cache::decode_base64url_field;
using codex_login_cache::format_utc_time;
using codex_login_cache::parse_canonical_utc_time;
using codex_login_cache::refuse;
using codex_login_cache::UtcTime;
using codex_login_cache::validate_credential_id;
using codex_login_cache::validate_managed_login;
using codex_login_cache::wipe;

namespace {

namespace chr = std::chrono;

constexpr std::string_view kKeyFormatInvalid = "配置与登录 Key 格式无效";
constexpr std::string_view kEnvelopeInvalid = "官方登录加密信封无效";
constexpr std::string_view kContextInvalid = "官方登录加密上下文无效";

struct CodeText {
  std::string_view code;
  std::string_view zh;
  std::string_view en;
};
constexpr CodeText kCodeTexts[] = {
    {"lk_dev_response_invalid", "服务返回的配置无效", "The service's answer is invalid"},
    {"lk_dev_config_version_unsupported", "当前版本不支持这份配置，请更新应用",
     "This configuration version is not supported; update the app"},
    {"lk_dev_issuer_invalid", "配置的签发方无效", "The configuration's issuer is invalid"},
    {"lk_dev_expiry_invalid", "配置的过期时间格式无效", "The configuration's expiry time is invalid"},
    {"lk_dev_config_expired", "配置已过期，请重新获取 Key", "The configuration has expired; fetch a new Key"},
    {"lk_dev_official_login_required", "配置没有保留官方登录",
     "The configuration does not keep the official login"},
    {"url_private_address", "服务地址不能指向本机、私网或保留地址",
     "The service address cannot point to this computer, a private network or a reserved address"},
    {"lk_dev_console_untrusted", "后台 Console 地址不受信任", "The service console address is not trusted"},
    {"lk_dev_claim_refused", "服务拒绝了这条连接码", "The service refused this connection code"},
    {"lk_dev_claim_failed", "无法连接服务领取配置", "Could not reach the service to claim the configuration"},
};

void append_text(std::string& out, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(text);
}

void append_u64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

ClientIdentity this_client() {
  ClientIdentity client;
  client.version = std::string(version::current());
  return client;
}

AppError provision_error(std::string_view code) {
  for (const auto& entry : kCodeTexts) {
    if (entry.code == code) return AppError::msg(fmt::format("{}: {} ({})", code, entry.zh, entry.en));
  }
  return AppError::msg(std::string(code));
}

AppError provision_error(std::string_view code, std::string_view detail) {
  return AppError::msg(fmt::format("{}: {}", code, detail));
}

AppResult<ConnectionCode> parse_connection_code(std::string_view pasted) {
  if (pasted.size() > 4'096) return refuse(kKeyFormatInvalid);
  const std::string_view code = text::trim(pasted);
  if (code.size() > 128) return refuse(kKeyFormatInvalid);
  if (code.size() < 5 || !code.starts_with("VYQ3.")) return refuse("当前版本仅支持 VYQ3 设备连接码");
  std::array<std::string_view, 4> parts;
  std::size_t count = 0, start = 0;
  for (;;) {
    const auto dot = code.find('.', start);
    if (count == parts.size()) return refuse(kKeyFormatInvalid);
    parts[count++] = code.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4 || parts[0] != "VYQ3") return refuse(kKeyFormatInvalid);
  auto claim = decode_base64url_field(parts[1], 16);
  if (!claim) return fail(std::move(claim.error()));
  wipe(*claim);
  auto secret = decode_base64url_field(parts[2], 32);
  if (!secret) return fail(std::move(secret.error()));
  wipe(*secret);
  auto key = decode_base64url_field(parts[3], 32);
  if (!key) return fail(std::move(key.error()));
  ConnectionCode out;
  out.claim_id = std::string(parts[1]);
  out.redeem_secret = std::string(parts[2]);
  out.payload_key = std::move(*key);
  return out;
}

AppResult<UtcTime> parse_expiry_time(std::string_view text) {
  auto time = parse_canonical_utc_time(text);
  if (!time || format_utc_time(*time) != text) return fail(provision_error("lk_dev_expiry_invalid"));
  return *time;
}

AppResult<UtcTime> check_payload_time(std::string_view text, UtcTime now, bool is_expiry) {
  auto time = parse_canonical_utc_time(text);
  if (!time || format_utc_time(*time) != text) return refuse("官方登录时间格式无效");
  if (is_expiry ? *time <= now : *time > now + chr::seconds(86'400)) return refuse("官方登录时间格式无效");
  return *time;
}

AppResult<std::string> build_login_context(std::string_view claim_id, const ClientIdentity& client,
                                           const ClaimResponseV3& answer, const CodexAuthEnvelope& envelope) {
  std::string context;
  context.reserve(256);
  context.append("lk-dev/codex-auth/v3");
  for (std::string_view text :
       {std::string_view(answer.issuer), claim_id, std::string_view(answer.expires_at),
        std::string_view(client.name), std::string_view(client.version), std::string_view(client.platform),
        std::string_view(envelope.credential_id), std::string_view(envelope.issued_at)}) {
    if (text.size() >= (std::uint64_t{1} << 32)) {
      wipe(context);
      return refuse(kContextInvalid);
    }
    append_text(context, text);
  }
  append_u64(context, envelope.vault_revision);
  append_u64(context, envelope.issuance_sequence);
  context.push_back(envelope.replace_existing ? '\1' : '\0');
  return context;
}

AppResult<OpenedConnection> decrypt_official_login(std::string_view body, const ConnectionCode& code,
                                                   const ClientIdentity& client, UtcTime now) {
  auto version = probe_claim_version(body);
  if (!version) return fail(provision_error("lk_dev_response_invalid"));
  if (*version != 3) return fail(provision_error("lk_dev_config_version_unsupported"));
  auto answer = parse_claim_response(body);
  if (!answer) return fail(provision_error("lk_dev_response_invalid"));
  struct WipeAnswer {
    ClaimResponseV3& a;
    ~WipeAnswer() {
      wipe(a.provider.api_key);
      wipe(a.credential_sync.api_key);
    }
  } wipe_answer{*answer};
  if (answer->version != 3) return fail(provision_error("lk_dev_config_version_unsupported"));
  if (answer->issuer != "lk-dev") return fail(provision_error("lk_dev_issuer_invalid"));
  auto expires = parse_expiry_time(answer->expires_at);
  if (!expires) return fail(std::move(expires.error()));
  if (answer->seat_expires_at) {
    if (auto seat = parse_expiry_time(*answer->seat_expires_at); !seat) return fail(std::move(seat.error()));
  }
  if (*expires <= now) return fail(provision_error("lk_dev_config_expired"));
  if (!answer->routing.preserve_official_login)
    return fail(provision_error("lk_dev_official_login_required"));
  if (auto key = check_sync_credential_text(answer->credential_sync.api_key); !key)
    return fail(std::move(key.error()));
  const auto& envelope = answer->codex_auth;
  if (envelope.version != 2 || envelope.alg != "XC20P" || envelope.vault_revision == 0 ||
      envelope.issuance_sequence == 0) {
    return refuse("官方登录加密格式不受支持");
  }
  if (auto claim = decode_base64url_field(code.claim_id, 16); !claim) {
    return refuse(kContextInvalid);
  } else {
    wipe(*claim);
  }
  if (auto id = validate_credential_id(envelope.credential_id); !id) return fail(std::move(id.error()));
  if (auto issued = check_payload_time(envelope.issued_at, now, false); !issued)
    return fail(std::move(issued.error()));
  if (auto expiry = check_payload_time(answer->expires_at, now, true); !expiry)
    return fail(std::move(expiry.error()));
  auto nonce = decode_base64url_field(envelope.nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  if (!nonce) return refuse(kEnvelopeInvalid);
  if (envelope.ciphertext.empty() || envelope.ciphertext.size() > 65'558 ||
      envelope.ciphertext.find('=') != std::string::npos) {
    return refuse(kEnvelopeInvalid);
  }
  auto ciphertext = base64url_decode(envelope.ciphertext);
  if (!ciphertext || ciphertext->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES ||
      ciphertext->size() > 49'168) {
    return refuse(kEnvelopeInvalid);
  }
  auto context = build_login_context(code.claim_id, client, *answer, envelope);
  if (!context) return refuse(kContextInvalid);
  if (code.payload_key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sodium_init() < 0) {
    return refuse("官方登录解密失败，请重新获取 Key");
  }
  std::string plaintext(ciphertext->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  struct WipePlain {
    std::string& s;
    ~WipePlain() { wipe(s); }
  } wipe_plain{plaintext};
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plaintext.data()), &opened, nullptr,
          reinterpret_cast<const unsigned char*>(ciphertext->data()), ciphertext->size(),
          reinterpret_cast<const unsigned char*>(context->data()), context->size(),
          reinterpret_cast<const unsigned char*>(nonce->data()),
          reinterpret_cast<const unsigned char*>(code.payload_key.data())) != 0) {
    return refuse("官方登录解密失败，请重新获取 Key");
  }
  plaintext.resize(opened);
  auto login = validate_managed_login(plaintext, now, "chatgptAuthTokens");
  if (!login) return fail(std::move(login.error()));
  struct WipeLogin {
    CodexAuthJson& l;
    ~WipeLogin() {
      wipe(l.tokens.access_token);
      wipe(l.tokens.id_token);
    }
  } wipe_login{*login};
  auto expiry = check_access_token_expiry(login->tokens.access_token, now);
  if (!expiry) return fail(std::move(expiry.error()));
  if (*expiry <= now + chr::seconds(900)) return refuse("官方登录 access token 有效期不足");
  auto content =
      build_managed_auth_json(login->tokens.access_token, login->tokens.account_id, login->last_refresh, now);
  if (!content) return fail(std::move(content.error()));
  OpenedConnection out;
  out.managed_content = std::move(*content);
  if (answer->egress) {
    auto binding = net::egress::parse_service_binding(answer->egress);
    if (!binding) return fail(std::move(binding.error()));
    out.egress = std::move(*binding);
  }
  out.provider = answer->provider;
  out.routing_enabled = answer->routing.enabled;
  out.device_binding = answer->has_device_binding();
  out.sync_key = answer->credential_sync.api_key;
  out.credential_id = envelope.credential_id;
  out.vault_revision = envelope.vault_revision;
  out.issuance_sequence = envelope.issuance_sequence;
  out.replace_existing = envelope.replace_existing;
  out.seat_expires_at = answer->seat_expires_at;
  return out;
}

AppResult<void> is_private_address_url(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(provision_error("url_private_address"));
  proxy::upstream::IpAddress ip;
  if (parsed.is_v4()) {
    ip = parsed.to_v4().to_bytes();
  } else {
    ip = parsed.to_v6().to_bytes();
  }
  if (!proxy::upstream::is_public_address(ip)) return fail(provision_error("url_private_address"));
  return {};
}

}  // namespace larkspan::accounts
