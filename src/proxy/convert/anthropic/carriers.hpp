// The private formats that carry Anthropic-only history through the Responses
// items Codex stores and replays: signed thinking blocks inside a reasoning
// item's `encrypted_content`, enveloped tool-call ids, and the tool-use id rule
// the upstream enforces. Pure functions; they never log and never fail.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::anthropic {

inline constexpr std::string_view kThinkingCarrierPrefix = "larkspan-anthropic-thinking-v1:";
inline constexpr std::string_view kSiblingThinkingCarrierPrefix = "fennick-anthropic-thinking-v1:";
inline constexpr std::string_view kEnvelopeCallIdPrefix = "call_lk_ae1_";

/// The text after the carrier prefix (own prefix tried first); none without one.
std::optional<std::string_view> thinking_signature(std::string_view encrypted_content);
/// True for a thinking block with a non-empty `signature` or a
/// redacted_thinking block with a non-empty `data`.
bool is_carried_thinking_block(const boost::json::value& block);
/// The carrier text of a block that can be carried; none for any other value.
std::optional<std::string> encode_thinking_carrier(const boost::json::value& block);
/// The block a carrier text holds, when the text is a carrier of an accepted block.
std::optional<boost::json::value> decode_thinking_carrier(std::string_view encrypted_content);

/// "call_lk_ae1_" followed by the base64url of the upstream id.
std::string envelope_call_id(std::string_view upstream_id);
/// The upstream id of a canonical enveloped call id; none for any other text.
std::optional<std::string> decode_envelope_call_id(std::string_view call_id);

/// An id that satisfies the upstream rule (1 to 64 of A-Z a-z 0-9 _ -) stays;
/// any other becomes its first 55 characters made safe, "_" and 8 hex digits
/// of its SHA-256.
std::string sanitize_tool_use_id(std::string_view id);

}  // namespace larkspan::proxy::anthropic
