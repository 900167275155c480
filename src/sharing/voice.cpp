#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/record.hpp"
#include "commands/voice_api_state.hpp"
#include "net/http_client/http_client.hpp"
#include "sharing/job_requests.hpp"
#include "sharing/jobs.hpp"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kVoiceNotEnabled = "Voice is not enabled for this share.";
constexpr std::size_t kAudioLimit = 8'388'608;

VoiceFailure voice_failure(std::string kind, std::optional<std::uint16_t> local = std::nullopt,
                           std::optional<std::uint16_t> upstream = std::nullopt) {
  return VoiceFailure{std::move(kind), local, upstream};
}

/// The body of a voice API reply that failed: every field optional, a field of the
/// wrong type or a key given twice makes the body unreadable.
struct VoiceApiFailure {
  std::optional<std::string> kind;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::uint16_t> status;  // what the voice service upstream of the API answered
  static constexpr auto schema() {
    using namespace record;
    return define("VoiceApiFailure", field("kind", &VoiceApiFailure::kind),
                  field("message", &VoiceApiFailure::message), field("error", &VoiceApiFailure::error),
                  field("status", &VoiceApiFailure::status));
  }
};

/// The failure body (the four-value array form too); none when unreadable.
std::optional<VoiceApiFailure> failure_body(std::string_view text) {
  auto body = record::from_text<VoiceApiFailure>(text);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

SharingResult<std::pair<std::string, boost::json::object>> voice_job(const boost::json::value& job,
                                                                     const boost::json::value& links) {
  const std::string share_id = member_text(job, "shareId");
  const auto* all = links.if_object();
  const auto* link = all ? all->if_contains(share_id) : nullptr;
  if (link == nullptr || !link->is_object()) return std::unexpected(error(std::string(kVoiceNotEnabled)));
  const auto* enabled = link->get_object().if_contains("voiceEnabled");
  if (enabled == nullptr || !enabled->is_bool() || !enabled->get_bool()) {
    return std::unexpected(error(std::string(kVoiceNotEnabled)));
  }
  const auto* object = job.if_object();
  const auto* audio = object ? object->if_contains("audioBase64") : nullptr;
  if (audio == nullptr || !audio->is_string() || audio->get_string().empty() ||
      audio->get_string().size() > kAudioLimit) {
    return std::unexpected(error("Invalid or oversized audio."));
  }
  boost::json::object body;
  body["audio_base64"] = *audio;
  const auto* mime = object->if_contains("mime");
  const auto* language = object->if_contains("language");
  body["mime"] = mime ? *mime : boost::json::value(nullptr);
  body["language"] = language ? *language : boost::json::value(nullptr);
  return std::make_pair(std::string("/v1/transcribe"), std::move(body));
}

std::string voice_failure_kind(std::uint16_t status, std::string_view text) {
  auto body = failure_body(text);
  if (!body) return status == 413 ? "voice_invalid_request" : "voice_invalid_response";
  const auto& kind = body->kind;
  if (kind == "http") return "voice_upstream_http";
  if (kind == "network") return "voice_network";
  if (kind == "internal") {
    const auto& message = body->message;
    if (message == "转写结果为空（可能没有采集到语音）") return "voice_no_speech";
    if (message && message->starts_with("响应不是 JSON:")) return "voice_invalid_response";
    return "voice_invalid_request";
  }
  if (kind == "cloudflare") return "voice_cloudflare";
  if (kind == "auth_missing") return "voice_auth_missing";
  if (kind == "auth_rejected") return "voice_auth_rejected";
  if (kind == "attestation_missing") return "voice_attestation_missing";
  if (kind == "attestation_expired") return "voice_attestation_expired";
  if (status == 401 && body->error == "unauthorized") return "voice_api_unauthorized";
  if (status == 413) return "voice_invalid_request";
  return "voice_failed";
}

asio::awaitable<VoiceOutcome> voice_task(boost::json::value job, boost::json::value links) {
  auto prepared = voice_job(job, links);
  if (!prepared) {
    co_return std::unexpected(voice_failure(
        prepared.error().message == kVoiceNotEnabled ? "voice_not_enabled" : "voice_invalid_request"));
  }
  const auto api = commands::voice_api::status();
  if (!api.running || !api.token) co_return std::unexpected(voice_failure("voice_api_stopped"));
  http_client::ClientOptions options;
  options.proxy_mode = http_client::ProxyMode::None;
  options.total_timeout = std::chrono::seconds(95);
  auto client = http_client::Client::build(std::move(options));
  if (!client) co_return std::unexpected(voice_failure("voice_failed"));
  http_client::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", api.port, prepared->first);
  request.headers.append("authorization", "Bearer " + *api.token);
  request.headers.append("content-type", "application/json");
  request.body = json_text::compact(prepared->second);
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent)
    co_return std::unexpected(voice_failure(sent.error().is_timeout() ? "voice_timeout" : "voice_network"));
  const auto status = sent->status();
  auto reading = sent->read_all(1 << 20);
  auto body = co_await std::move(reading);
  if (status < 200 || status > 299) {
    const std::string text = body ? *body : std::string();
    auto parsed = failure_body(text);
    co_return std::unexpected(
        voice_failure(voice_failure_kind(status, text), status, parsed ? parsed->status : std::nullopt));
  }
  if (!body) co_return std::unexpected(voice_failure("voice_invalid_response", status));
  boost::system::error_code ec;
  auto value = json_read::parse(*body, ec);
  const auto* object = ec ? nullptr : value.if_object();
  const auto* text = object ? object->if_contains("text") : nullptr;
  if (text == nullptr || !text->is_string())
    co_return std::unexpected(voice_failure("voice_invalid_response", status));
  std::uint64_t elapsed = 0;
  if (const auto* ms = object->if_contains("elapsedMs")) {
    if (const auto* u = ms->if_uint64()) elapsed = *u;
    if (const auto* i = ms->if_int64(); i != nullptr && *i >= 0) elapsed = static_cast<std::uint64_t>(*i);
  }
  co_return boost::json::value(boost::json::object{{"text", *text}, {"elapsedMs", elapsed}});
}

std::string voice_failure_text(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"voice_not_enabled", "Voice is not enabled for this share."},
      {"voice_api_stopped", "The host's local voice HTTP API is stopped."},
      {"voice_network", "The host could not reach the voice service. Check the network and retry."},
      {"voice_timeout", "The voice request timed out. Try again."},
      {"voice_no_speech", "No speech was detected. Check the microphone and try again."},
      {"voice_cancelled", "Voice request cancelled."},
      {"voice_cloudflare", "The voice service blocked this request. The host should check Voice settings."},
      {"voice_auth_missing", "The host needs to sign in before using voice."},
      {"voice_auth_rejected", "The host's voice login has expired. Sign in again."},
      {"voice_upstream_http", "The voice service rejected this request. Try again later."},
      {"voice_invalid_request", "The voice API could not process this audio or request."},
      {"voice_api_unauthorized", "The local voice API rejected authorization. Restart it and retry."},
      {"voice_invalid_response", "The local voice API returned an invalid response."},
      {"voice_attestation_missing", "The host needs to refresh realtime voice authorization."},
      {"voice_attestation_expired", "The host needs to refresh realtime voice authorization."},
  };
  for (const auto& [name, text] : kTexts) {
    if (name == kind) return std::string(text);
  }
  return "Voice request failed. Ask the host to check Voice settings.";
}

}  // namespace larkspan::sharing
