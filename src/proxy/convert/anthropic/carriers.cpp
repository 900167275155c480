#include "proxy/convert/anthropic/carriers.hpp"

#include <array>
#include <boost/json.hpp>

#include "base/support/base64.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/core/json_canonical.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

bool is_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

using json_members::string_at;

}  // namespace

std::optional<std::string_view> thinking_signature(std::string_view encrypted_content) {
  if (encrypted_content.starts_with(kThinkingCarrierPrefix))
    return encrypted_content.substr(kThinkingCarrierPrefix.size());
  if (encrypted_content.starts_with(kSiblingThinkingCarrierPrefix))
    return encrypted_content.substr(kSiblingThinkingCarrierPrefix.size());
  return std::nullopt;
}

bool is_carried_thinking_block(const json::value& block) {
  const auto* o = block.if_object();
  if (!o) return false;
  const auto* type = string_at(*o, "type");
  if (!type) return false;
  const char* key = *type == "thinking" ? "signature" : *type == "redacted_thinking" ? "data" : nullptr;
  if (!key) return false;
  const auto* s = string_at(*o, key);
  return s && !s->empty();
}

std::optional<std::string> encode_thinking_carrier(const json::value& block) {
  if (!is_carried_thinking_block(block)) return std::nullopt;
  std::string out(kThinkingCarrierPrefix);
  out += base64::url_encode(json_text::compact(block));
  return out;
}

std::optional<json::value> decode_thinking_carrier(std::string_view encrypted_content) {
  auto payload = thinking_signature(encrypted_content);
  if (!payload) return std::nullopt;
  auto bytes = base64::url_decode(*payload, base64::Trailing::Zero);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  json::value block = json_read::parse(*bytes, ec);
  if (ec || !is_carried_thinking_block(block)) return std::nullopt;
  return block;
}

std::string envelope_call_id(std::string_view upstream_id) {
  std::string out(kEnvelopeCallIdPrefix);
  out += base64::url_encode(upstream_id);
  return out;
}

std::optional<std::string> decode_envelope_call_id(std::string_view call_id) {
  if (!call_id.starts_with(kEnvelopeCallIdPrefix)) return std::nullopt;
  const std::string_view rest = call_id.substr(kEnvelopeCallIdPrefix.size());
  auto decoded = base64::url_decode(rest, base64::Trailing::Zero);
  if (!decoded || decoded->empty() || !text::is_valid_utf8(*decoded)) return std::nullopt;
  if (base64::url_encode(*decoded) != rest) return std::nullopt;
  return decoded;
}

std::string sanitize_tool_use_id(std::string_view id) {
  bool valid = !id.empty() && id.size() <= 64;
  for (std::size_t i = 0; valid && i < id.size(); ++i) valid = is_id_char(static_cast<unsigned char>(id[i]));
  if (valid) return std::string(id);

  std::string prefix;
  if (id.empty()) {
    prefix = "call";
  } else {
    // The first 55 characters; each character outside the rule (a whole UTF-8
    // sequence for a non-ASCII one) becomes one "_".
    const std::string safe = text::lossy_utf8(id);
    std::size_t count = 0;
    for (std::size_t i = 0; i < safe.size() && count < 55; ++count) {
      const auto c = static_cast<unsigned char>(safe[i]);
      std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      prefix += is_id_char(c) ? safe[i] : '_';
      i += len;
    }
  }
  return prefix + "_" + json_canonical::sha256_hex(id).substr(0, 8);
}

}  // namespace larkspan::proxy::anthropic
