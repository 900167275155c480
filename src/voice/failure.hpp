// The failure of the voice services and its reply on the local voice API: the kind,
// the text, the upstream status and the account pair of a mismatch. Made by the voice
// back end and the API routes, shown by the voice commands. Never carries a token.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::voice {

enum class FailureKind : std::uint8_t {
  AuthMissing,
  AuthRejected,
  PlanUnsupported,
  PlanUnknown,
  AccountMismatch,
  Cloudflare,
  Http,
  Network,
  Internal,
};

struct VoiceApiFailure {
  FailureKind kind = FailureKind::Internal;
  std::string message;
  /// The upstream HTTP status; 0 when none.
  std::uint16_t status = 0;
  std::optional<std::string> file_account;
  std::optional<std::string> current_account;
};

template <typename T>
using VoiceResult = std::expected<T, VoiceApiFailure>;

/// "auth_missing", "auth_rejected", ... as the user interface and the API write them.
std::string_view kind_name(FailureKind kind);
/// The reply status of a kind on the local voice API.
unsigned http_status(FailureKind kind);

VoiceApiFailure failure(FailureKind kind, std::string message, std::uint16_t status = 0);

/// {"kind", "message", "status" (when not 0), "fileAccount", "currentAccount" (when present)}.
boost::json::value to_json(const VoiceApiFailure& failure);

}  // namespace larkspan::voice

namespace larkspan::voice::voice_api {

struct JsonReply {
  unsigned status = 200;
  std::string body;  // application/json
};

/// The HTTP reply of a failure: the status of its kind and its JSON object.
JsonReply failure_reply(const VoiceApiFailure& failure);

}  // namespace larkspan::voice::voice_api
