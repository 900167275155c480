// Token usage of one model reply (Responses or Chat Completions form), given
// as a whole JSON body or as the JSON payloads of the kept stream events, and
// the turn-end and stream-end tests of a Responses reply. Pure functions.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace larkspan::proxy::usage {

/// The usage read from one reply.
struct UsageTokens {
  /// The body's top-level "model" when it is a string (empty counts as present).
  std::optional<std::string> model;
  /// The body's top-level "id" when it is a non-empty string.
  std::optional<std::string> response_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;

  bool all_zero() const {
    return input_tokens == 0 && output_tokens == 0 && cache_read_tokens == 0 && cache_creation_tokens == 0;
  }
  friend bool operator==(const UsageTokens&, const UsageTokens&) = default;
};

enum class TurnEnd { No, Yes, Unknown };

using Events = std::span<const boost::json::value>;

/// Whole body: Chat form when the usage has "prompt_tokens", else Responses form.
std::optional<UsageTokens> parse_usage_body(const boost::json::value& body);
/// Responses-form usage ("input_tokens", "output_tokens").
std::optional<UsageTokens> parse_codex_usage(const boost::json::value& body);
/// Chat-form usage ("prompt_tokens", "completion_tokens").
std::optional<UsageTokens> parse_openai_usage(const boost::json::value& body);
/// Usage of a Responses stream: its first terminal event decides; else the Chat form.
std::optional<UsageTokens> parse_stream_usage(Events events);
/// Usage of a Chat Completions stream: the latest non-null "usage" decides.
std::optional<UsageTokens> parse_openai_stream_usage(Events events);
/// Cache-read and cache-creation counts of a usage object (0 when absent).
std::uint32_t cache_read_tokens(const boost::json::value& usage);
std::uint32_t cache_creation_tokens(const boost::json::value& usage);
/// The body's "id" when it is a non-empty string.
std::optional<std::string> reply_id(const boost::json::value& body);

/// Whether a Responses reply object ends the user's turn.
TurnEnd reply_ends_turn(const boost::json::value& reply);
/// The same for a stream: the first terminal event with a decided answer.
TurnEnd stream_ends_turn(Events events);
/// Why a Responses stream that brought no usage ended badly; none when it completed.
std::optional<std::string> stream_end_reason(Events events);
/// The end reason of a stream that stopped before its response completed.
inline constexpr std::string_view kUnfinishedStreamText = "The stream ended before the response completed";
/// The failure of an upstream reply, or one of its events, that nests past the limit every
/// JSON parse keeps (a converter cannot read it).
inline constexpr std::string_view kTooDeepReplyText = "The upstream reply nests deeper than 256 levels";
/// The request-log text of a converted stream the proxy ended at the most content a converted
/// reply may hold (32 MiB).
inline constexpr std::string_view kConvertedTooLargeText =
    "The converted reply reached Larkspan's limit of 32 MiB of content and was ended there";
/// The request-log text of a reply relayed as it came whose usage could not be read for its depth.
inline constexpr std::string_view kUnreadUsageText =
    "The upstream reply nests deeper than 256 levels: its usage could not be read";
/// The row text of a stream whose client went away before the response completed.
inline constexpr std::string_view kClientLeftStreamText =
    "The client went away while the response was being sent";

/// A JSON count: a non-negative integer without fraction or exponent, within 32 bits.
std::optional<std::uint32_t> as_count(const boost::json::value& value);

}  // namespace larkspan::proxy::usage
