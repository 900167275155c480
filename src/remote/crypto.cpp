#include "remote/crypto.hpp"

#include <fmt/format.h>

#include "base/support/base64.hpp"
#include "base/support/text.hpp"
#include "remote/build_settings.hpp"

namespace larkspan::remote::crypto {
namespace {

namespace prim = larkspan::crypto;

constexpr std::string_view kRoomInfo = "larkspan/remote/v1/room";
constexpr std::string_view kRelayAuthInfo = "larkspan/remote/v1/relay-auth";
constexpr std::string_view kPskInfo = "larkspan/remote/v1/psk";
constexpr std::string_view kSessionInfo = "larkspan/remote/v1/session";

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

/// The text without any Unicode white space, wherever it stands.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t cp = lead;
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    if (i + length > text.size()) length = 1;
    if (length == 2) cp = ((lead & 0x1F) << 6) | (text[i + 1] & 0x3F);
    if (length == 3) cp = ((lead & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    if (length == 4) cp = 0x10000;  // no white space above the BMP
    if (!is_white_space(cp)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

SecretBytes derive_32(const SecretBytes& secret, std::string_view info) {
  SecretBytes out;
  prim::hkdf_sha256(secret.view(), {}, info, out.bytes());
  return out;
}

}  // namespace

std::string prefix_detail() { return fmt::format("必须以 {} 开头", kTokenPrefix); }

std::string SecureChannelError::display() const {
  switch (kind) {
    case Kind::KeyFormat:
      return "密钥格式不正确：" + detail;
    case Kind::RandomUnavailable:
      return "随机数不可用：" + detail;
    case Kind::PeerKeyInvalid:
      return "对方提供的密钥无效，无法安全连接。";
    case Kind::Malformed:
      return "消息格式不正确：" + detail;
    case Kind::OutOfOrder:
      return fmt::format("消息顺序异常，可能重复发送或错乱。\n预期序号：{}\n实际收到：{}", expected,
                         received);
    case Kind::DecryptFailed:
      return "解密失败，内容或头部可能被改动。";
    case Kind::TooLarge:
      return "消息过大，超过分片上限";
    case Kind::ReassemblyOverflow:
      return "接收内容过多，暂时无法拼接。";
  }
  return {};
}

SecureResult<SecretBytes> new_pairing_secret() {
  SecretBytes secret;
  if (!prim::random_bytes(secret.bytes())) {
    return std::unexpected(
        SecureChannelError{SecureChannelError::Kind::RandomUnavailable, prim::random_failure_text()});
  }
  return secret;
}

std::string format_pairing_token(const SecretBytes& secret) {
  return std::string(kTokenPrefix) + base32_encode(secret.view());
}

SecureResult<SecretBytes> parse_pairing_token(std::string_view text) {
  std::string compact = without_white_space(text);
  if (compact.size() < kTokenPrefix.size() ||
      larkspan::text::ascii_lower(std::string_view(compact).substr(0, 5)) != kTokenPrefix) {
    prim::wipe(compact);
    return std::unexpected(SecureChannelError::key_format(prefix_detail()));
  }
  std::string body = compact.substr(kTokenPrefix.size());
  prim::wipe(compact);
  for (char& c : body) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto decoded = base32_decode(body);
  prim::wipe(body);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->size() != 32) {
    prim::wipe(*decoded);
    return std::unexpected(SecureChannelError::key_format(std::string(kWrongLength)));
  }
  SecretBytes secret;
  std::copy(decoded->begin(), decoded->end(), secret.bytes().begin());
  prim::wipe(*decoded);
  return secret;
}

std::string base32_encode(std::string_view bytes) { return prim::base32_encode(bytes); }

SecureResult<std::string> base32_decode(std::string_view text) {
  auto decoded = prim::base32_decode(text);
  if (!decoded) return std::unexpected(SecureChannelError::key_format(std::string(kIllegalCharacters)));
  return std::move(*decoded);
}

void hkdf_sha256(const SecretBytes& input_key, std::string_view salt, std::string_view info,
                 std::span<std::uint8_t> out) {
  prim::hkdf_sha256(input_key.view(), salt, info, out);
}

RoomKeys derive_room_keys(const SecretBytes& secret) {
  RoomKeys keys;
  SecretBytes room = derive_32(secret, kRoomInfo);
  keys.room_id = hex(room.view().substr(0, 16));
  SecretBytes auth = derive_32(secret, kRelayAuthInfo);
  keys.relay_authenticator = SecretText(base64url_encode(auth.view()));
  keys.pre_shared_key = derive_32(secret, kPskInfo);
  return keys;
}

SecureResult<SessionKeys> derive_session_keys(const SecretBytes& shared_secret,
                                              const SecretBytes& pre_shared_key,
                                              std::string_view transcript) {
  bool all_zero = true;
  for (auto b : shared_secret.bytes()) all_zero = all_zero && b == 0;
  if (all_zero) return std::unexpected(SecureChannelError::of(SecureChannelError::Kind::PeerKeyInvalid));
  std::string info(kSessionInfo);
  info.append(transcript);
  std::array<std::uint8_t, 72> material{};
  prim::hkdf_sha256(shared_secret.view(), pre_shared_key.view(), info, material);
  SessionKeys keys;
  std::copy_n(material.begin(), 32, keys.client_to_host.bytes().begin());
  std::copy_n(material.begin() + 32, 32, keys.host_to_client.bytes().begin());
  std::copy_n(material.begin() + 64, 4, keys.client_prefix.begin());
  std::copy_n(material.begin() + 68, 4, keys.host_prefix.begin());
  prim::wipe(material);
  return keys;
}

Bytes32 host_proof_mac(const SecretBytes& pre_shared_key, std::string_view transcript) {
  std::string message = "host";
  message.append(transcript);
  return prim::hmac_sha256(pre_shared_key.view(), message);
}

Bytes32 client_proof_mac(const SecretBytes& pre_shared_key, std::string_view transcript) {
  std::string message = "client";
  message.append(transcript);
  return prim::hmac_sha256(pre_shared_key.view(), message);
}

std::string AeadKey::seal(std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                          std::string_view plaintext) const {
  return prim::aes256gcm_seal(key_.bytes(), nonce, aad, plaintext);
}

std::optional<std::string> AeadKey::open(std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                                         std::string_view sealed) const {
  return prim::aes256gcm_open(key_.bytes(), nonce, aad, sealed);
}

AeadKey aead_key(const SecretBytes& key) { return AeadKey(key); }

std::string base64url_encode(std::string_view bytes) { return base64::url_encode(bytes); }

std::optional<std::string> base64url_decode(std::string_view text) {
  return base64::url_decode(text, base64::Trailing::Zero);
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace larkspan::remote::crypto
