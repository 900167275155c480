#include "voice/failure.hpp"

#include <boost/json/object.hpp>

#include "base/support/json_text.hpp"

namespace larkspan::voice {

std::string_view kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::AuthMissing:
      return "auth_missing";
    case FailureKind::AuthRejected:
      return "auth_rejected";
    case FailureKind::PlanUnsupported:
      return "plan_unsupported";
    case FailureKind::PlanUnknown:
      return "plan_unknown";
    case FailureKind::AccountMismatch:
      return "account_mismatch";
    case FailureKind::Cloudflare:
      return "cloudflare";
    case FailureKind::Http:
      return "http";
    case FailureKind::Network:
      return "network";
    case FailureKind::Internal:
      return "internal";
  }
  return "internal";
}

unsigned http_status(FailureKind kind) {
  switch (kind) {
    case FailureKind::AuthMissing:
      return 503;
    case FailureKind::AuthRejected:
      return 401;
    case FailureKind::PlanUnsupported:
      return 403;
    case FailureKind::PlanUnknown:
      return 503;
    case FailureKind::AccountMismatch:
      return 400;
    case FailureKind::Cloudflare:
    case FailureKind::Http:
    case FailureKind::Network:
      return 502;
    case FailureKind::Internal:
      return 400;
  }
  return 400;
}

VoiceApiFailure failure(FailureKind kind, std::string message, std::uint16_t status) {
  VoiceApiFailure out;
  out.kind = kind;
  out.message = std::move(message);
  out.status = status;
  return out;
}

boost::json::value to_json(const VoiceApiFailure& failure) {
  boost::json::object object;
  object["kind"] = kind_name(failure.kind);
  object["message"] = failure.message;
  if (failure.status != 0) object["status"] = failure.status;
  if (failure.file_account) object["fileAccount"] = *failure.file_account;
  if (failure.current_account) object["currentAccount"] = *failure.current_account;
  return object;
}

}  // namespace larkspan::voice

namespace larkspan::voice::voice_api {

JsonReply failure_reply(const VoiceApiFailure& failure) {
  return JsonReply{http_status(failure.kind), json_text::compact(to_json(failure))};
}

}  // namespace larkspan::voice::voice_api
