#include "voice/backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <chrono>

#include "base/runtime/blocking.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_text.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "net/http_client/multipart_form.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "service_identity/workspace_state.hpp"
#include "settings/accessors.hpp"

namespace larkspan::voice {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPolicyOff = "Voice is disabled by workspace policy";
constexpr std::size_t kTranscribeReplyLimit = 1 << 20;
constexpr std::size_t kRealtimeReplyLimit = 256 * 1024;
constexpr std::size_t kExcerptBytes = 200;
constexpr std::array<std::string_view, 6> kRealtimePlans = {"plus",     "pro",        "team",
                                                            "business", "enterprise", "edu"};

struct TranscribeResponse {
  std::string text;
  static constexpr auto schema() {
    using namespace record;
    return define("TranscribeResponse", field("text", &TranscribeResponse::text).defaulted());
  }
};

struct RealtimeCallResponse {
  std::string sdp;
  std::optional<std::string> id;
  static constexpr auto schema() {
    using namespace record;
    return define("RealtimeCallResponse", field("sdp", &RealtimeCallResponse::sdp),
                  field("id", &RealtimeCallResponse::id));
  }
};

/// The login as the back end needs it, with the plan its token names.
struct Login {
  std::string access_token;
  std::optional<std::string> account_id;
  std::optional<std::string> plan_type;
  std::string origin;
};

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// At most the first 200 bytes, cut back to a whole UTF-8 character, invalid bytes replaced.
std::string excerpt(std::string_view body) {
  std::size_t end = std::min(body.size(), kExcerptBytes);
  while (end > 0 && end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return text::lossy_utf8(body.substr(0, end));
}

/// The login and the origin; blocking (files).
VoiceResult<Login> read_login() {
  auto hosts = settings::get_catalog_hosts();
  if (!hosts) return std::unexpected(failure(FailureKind::Internal, hosts.error().display()));
  auto cache = codex_login_cache::read_chatgpt_auth_cache();
  if (!cache) return std::unexpected(failure(FailureKind::AuthMissing, cache.error().display()));
  if (!*cache) {
    return std::unexpected(
        failure(FailureKind::AuthMissing, "No ChatGPT login found. Sign in to Codex with ChatGPT first."));
  }
  Login login;
  login.access_token = std::move((*cache)->access_token);
  login.account_id = std::move((*cache)->account_id);
  login.origin = hosts->chatgpt_origin;
  if (auto account = codex_login_cache::read_chatgpt_account(); account && *account) {
    login.plan_type = (*account)->plan_type;
  }
  return login;
}

/// The login after the policy check, read off the calling thread.
asio::awaitable<VoiceResult<Login>> allowed_login() {
  auto reading = runtime::on_blocking_pool([]() -> VoiceResult<Login> {
    if (auto refused = check_allowed()) return std::unexpected(std::move(*refused));
    return read_login();
  });
  co_return co_await std::move(reading);
}

bool looks_like_cloudflare(const http_client::Response& reply, std::string_view body) {
  if (reply.headers().contains("cf-mitigated")) return true;
  const auto server = reply.headers().get("server");
  const bool behind_cloudflare = server && text::ascii_lower(*server).find("cloudflare") != std::string::npos;
  return behind_cloudflare && (body.find("challenge") != std::string_view::npos ||
                               body.find("Just a moment") != std::string_view::npos || body.starts_with("<"));
}

struct BackendReply {
  std::uint16_t status = 0;
  std::string body;
};

/// Sends one request to the back end; transport failures and non-2xx statuses become
/// failures.
asio::awaitable<VoiceResult<BackendReply>> send(const Login& login, std::string path,
                                                std::string content_type, std::string body,
                                                std::size_t limit) {
  const std::string url = login.origin + path;
  proxy::upstream::OutboundClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(90);
  auto client = proxy::upstream::build_http_client(proxy::upstream::route_for(url), options);
  if (!client) co_return std::unexpected(failure(FailureKind::Network, client.error().display()));
  http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.append("authorization", "Bearer " + login.access_token);
  if (login.account_id) request.headers.append("chatgpt-account-id", *login.account_id);
  request.headers.append("content-type", std::move(content_type));
  request.headers.append("accept", "application/json");
  request.body = std::move(body);
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return std::unexpected(failure(
        FailureKind::Network, fmt::format("Could not reach the voice service: {}", sent.error().message)));
  }
  auto reading = sent->read_all(limit);
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(failure(
        FailureKind::Network, fmt::format("The voice service's answer broke off: {}", read.error().message)));
  }
  const auto status = sent->status();
  if (status >= 200 && status <= 299) co_return BackendReply{status, std::move(*read)};
  if (looks_like_cloudflare(*sent, *read)) {
    co_return std::unexpected(failure(FailureKind::Cloudflare,
                                      "The voice service's network protection blocked the request.", status));
  }
  if (status == 401 || status == 403) {
    co_return std::unexpected(failure(FailureKind::AuthRejected,
                                      "The ChatGPT login was refused. Sign in to Codex with ChatGPT again.",
                                      status));
  }
  co_return std::unexpected(
      failure(FailureKind::Http,
              fmt::format("The voice service answered HTTP {}: {}", status, excerpt(*read)), status));
}

std::string file_name_for(std::string_view mime) {
  const auto slash = mime.find('/');
  std::string_view sub = slash == std::string_view::npos ? std::string_view("wav") : mime.substr(slash + 1);
  sub = sub.substr(0, sub.find(';'));
  sub = trim_spaces(sub);
  if (sub.empty() || !is_token(sub) || sub.find('.') != std::string_view::npos) sub = "bin";
  return fmt::format("audio.{}", sub);
}

/// The transcription form: the audio as a file part, the language as its part's content.
std::expected<http_client::MultipartForm::Body, std::string> multipart_body(
    std::string_view audio, std::string_view mime, const std::optional<std::string>& language) {
  http_client::MultipartForm form;
  if (auto added = form.add_file("file", file_name_for(mime), mime, audio); !added)
    return std::unexpected(added.error());
  if (language) {
    if (auto added = form.add_field("language", *language); !added) return std::unexpected(added.error());
  }
  return form.finish();
}

}  // namespace

std::optional<std::string> media_type_error(std::string_view text) {
  const auto semicolon = text.find(';');
  const auto essence = trim_spaces(text.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1))) {
    return std::string("invalid media type: expected type/subtype");
  }
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const auto parameter = trim_spaces(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (parameter.empty()) continue;
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals))) {
      return std::string("invalid media type parameter");
    }
    const auto value = parameter.substr(equals + 1);
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_token(value)) return std::string("invalid media type parameter value");
  }
  return std::nullopt;
}

std::optional<VoiceApiFailure> check_allowed() {
  if (workspace_state::voice_allowed()) return std::nullopt;
  return failure(FailureKind::Internal, std::string(kPolicyOff));
}

VoiceReadiness voice_status() {
  VoiceReadiness readiness;
  auto cache = codex_login_cache::read_chatgpt_auth_cache();
  readiness.auth = cache && cache->has_value();
  if (readiness.auth) {
    if (auto account = codex_login_cache::read_chatgpt_account(); account && *account) {
      readiness.plan_type = (*account)->plan_type;
    }
  }
  if (readiness.plan_type) {
    const auto plan = text::ascii_lower(*readiness.plan_type);
    for (auto known : kRealtimePlans) readiness.realtime_plan = readiness.realtime_plan || plan == known;
  }
  readiness.policy_allowed = workspace_state::voice_allowed();
  return readiness;
}

asio::awaitable<VoiceResult<Transcription>> transcribe(TranscribeRequest request) {
  const auto started = Clock::now();
  // The policy, then the media type, then the login: a bad type is refused before the
  // login is read.
  auto checking_policy = runtime::on_blocking_pool([] { return check_allowed(); });
  auto refused = co_await std::move(checking_policy);
  if (refused) co_return std::unexpected(std::move(*refused));
  const std::string mime = request.mime.value_or("audio/wav");
  if (auto invalid = media_type_error(mime)) {
    co_return std::unexpected(
        failure(FailureKind::Internal, fmt::format("无效的 Content-Type '{}'。\n{}", mime, *invalid)));
  }
  auto reading = runtime::on_blocking_pool([] { return read_login(); });
  auto login = co_await std::move(reading);
  if (!login) co_return std::unexpected(std::move(login.error()));
  std::optional<std::string> language = request.language;
  if (language && trim_spaces(*language).empty()) language.reset();
  auto audio = base64::decode(request.audio_base64);
  if (!audio) co_return std::unexpected(failure(FailureKind::Internal, "音频不是有效的 Base64。"));
  auto form = multipart_body(*audio, mime, language);
  if (!form) {
    co_return std::unexpected(
        failure(FailureKind::Internal, fmt::format("无效的 Content-Type '{}'。\n{}", mime, form.error())));
  }
  auto sending = send(*login, "/backend-api/transcribe", std::move(form->content_type),
                      std::move(form->bytes), kTranscribeReplyLimit);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto parsed = record::from_text<TranscribeResponse>(reply->body);
  if (!parsed) {
    co_return std::unexpected(failure(
        FailureKind::Internal, fmt::format("响应不是 JSON: {}", parsed.error().text()), reply->status));
  }
  // An empty text is an answer too (nothing was said); the caller decides what it means.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  co_return Transcription{std::move(parsed->text), static_cast<std::uint64_t>(elapsed)};
}

asio::awaitable<VoiceResult<RealtimeAnswer>> start_realtime_call(RealtimeRequest request) {
  auto checking = allowed_login();
  auto login = co_await std::move(checking);
  if (!login) co_return std::unexpected(std::move(login.error()));
  if (!login->plan_type) {
    co_return std::unexpected(
        failure(FailureKind::PlanUnknown, "The ChatGPT plan of this login is not known yet."));
  }
  const auto plan = text::ascii_lower(*login->plan_type);
  bool supported = false;
  for (auto known : kRealtimePlans) supported = supported || plan == known;
  if (!supported) {
    co_return std::unexpected(
        failure(FailureKind::PlanUnsupported,
                fmt::format("Realtime voice is not available on the {} plan.", *login->plan_type)));
  }
  boost::json::object body{{"sdp", request.sdp}};
  if (request.voice) body["voice"] = *request.voice;
  if (request.instructions) body["instructions"] = *request.instructions;
  auto sending = send(*login, "/backend-api/realtime/calls", "application/json", json_text::compact(body),
                      kRealtimeReplyLimit);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto parsed = record::from_text<RealtimeCallResponse>(reply->body);
  if (!parsed) {
    co_return std::unexpected(failure(
        FailureKind::Internal, fmt::format("响应不是 JSON: {}", parsed.error().text()), reply->status));
  }
  co_return RealtimeAnswer{std::move(parsed->sdp), std::move(parsed->id)};
}

boost::json::value to_json(const Transcription& transcription) {
  return boost::json::object{{"text", transcription.text}, {"elapsedMs", transcription.elapsed_ms}};
}

boost::json::value to_json(const RealtimeAnswer& answer) {
  boost::json::object object{{"sdp", answer.sdp}};
  object["rtcId"] = answer.rtc_id ? boost::json::value(*answer.rtc_id) : boost::json::value(nullptr);
  return object;
}

boost::json::value to_json(const VoiceReadiness& readiness) {
  boost::json::object object;
  object["auth"] = readiness.auth;
  object["planType"] =
      readiness.plan_type ? boost::json::value(*readiness.plan_type) : boost::json::value(nullptr);
  object["realtimePlan"] = readiness.realtime_plan;
  object["policyAllowed"] = readiness.policy_allowed;
  return object;
}

}  // namespace larkspan::voice
