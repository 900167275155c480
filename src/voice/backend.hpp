// The voice services: dictation and the realtime handshake through the ChatGPT back end
// with the user's Codex login, the workspace voice switch and the readiness record.
// Called by the voice commands and the local voice API routes; never logs a token or
// the audio, and never reaches a host other than the `catalogHosts.chatgptOrigin` setting.
//
// The back end's voice paths on that origin:
//   POST {origin}/backend-api/transcribe       multipart/form-data: "file" (the audio, with
//        its media type) and "language" (when given); answers {"text": "..."}.
//   POST {origin}/backend-api/realtime/calls   JSON {"sdp", "voice"?, "instructions"?};
//        answers {"sdp": answer, "id": call id (optional)}.
// Both send "Authorization: Bearer {access token}" and "ChatGPT-Account-Id" when the login
// names an account.
//
// Plan facts (realtime only): the plan named in the login's access token must be one of
// plus, pro, team, business, enterprise or edu ("plan_unsupported" otherwise); a login
// whose token names no plan is "plan_unknown".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "voice/failure.hpp"

namespace larkspan::voice {

struct TranscribeRequest {
  std::string audio_base64;
  std::optional<std::string> language;
  std::optional<std::string> mime;
};

struct Transcription {
  std::string text;
  std::uint64_t elapsed_ms = 0;
};

struct RealtimeRequest {
  std::string sdp;
  std::optional<std::string> voice;
  std::optional<std::string> instructions;
};

struct RealtimeAnswer {
  std::string sdp;
  std::optional<std::string> rtc_id;
};

/// What the user interface shows before voice is used.
struct VoiceReadiness {
  /// A ChatGPT login can be read from Codex's login cache.
  bool auth = false;
  /// The plan the login's token names.
  std::optional<std::string> plan_type;
  /// The plan allows realtime calls (false without a known plan).
  bool realtime_plan = false;
  /// The workspace policy leaves voice on.
  bool policy_allowed = true;
};

/// "Voice is disabled by workspace policy" (kind "internal") when the stored workspace
/// policy turns voice off. Reads a file: off the network threads.
std::optional<VoiceApiFailure> check_allowed();

/// Reads the login cache and the workspace state: off the network threads.
VoiceReadiness voice_status();

boost::asio::awaitable<VoiceResult<Transcription>> transcribe(TranscribeRequest request);
boost::asio::awaitable<VoiceResult<RealtimeAnswer>> start_realtime_call(RealtimeRequest request);

/// {"text", "elapsedMs"}.
boost::json::value to_json(const Transcription& transcription);
/// {"sdp", "rtcId"} (null without a call id).
boost::json::value to_json(const RealtimeAnswer& answer);
/// {"auth", "planType", "realtimePlan", "policyAllowed"}.
boost::json::value to_json(const VoiceReadiness& readiness);

/// Empty when `text` is a valid media type ("type/subtype" and parameters), else why not.
std::optional<std::string> media_type_error(std::string_view text);

}  // namespace larkspan::voice
