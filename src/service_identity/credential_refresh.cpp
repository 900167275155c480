#include "service_identity/credential_refresh.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::service_identity::credential_refresh {
namespace {

namespace json = boost::json;
namespace hc = http_client;

AppError failure(std::string text) { return AppError::msg(std::move(text)); }

const json::value* member(const json::object& object, std::string_view camel, std::string_view snake) {
  if (const auto* value = object.if_contains(camel)) return value;
  return object.if_contains(snake);
}

std::string text_member(const json::object& object, std::string_view camel, std::string_view snake) {
  const auto* value = member(object, camel, snake);
  if (!value || !value->is_string()) return {};
  return std::string(text::trim(std::string_view(value->get_string())));
}

/// The console link of a notice when it is an http(s) URL on a service origin; else
/// the console origin in force, so the user interface never opens a link the service
/// origins do not cover.
std::string console_link(std::string_view url) {
  const auto origin = origins::origin_of(url);
  if (origin && (origin->starts_with("https://") || origin->starts_with("http://")) &&
      origins::is_service_url(url))
    return std::string(url);
  return origins::origins_in_force().control_plane;
}

}  // namespace

AppResult<Found> find_target() {
  auto receipt = codex_login_cache::read_vault_record(codex_login_cache::get_receipt_path());
  if (!receipt) return fail(std::move(receipt.error()));
  auto connection = auth_sync::load_managed_connection();
  if (!connection) return fail(std::move(connection.error()));
  if (!*connection || !*receipt || !(*receipt)->credential_snapshot) return Found{};
  if (device_key::reconnect_required_state()) return Found{Standing::ReconnectRequired, std::nullopt};
  const auto& snapshot = *(*receipt)->credential_snapshot;
  auto url = auth_sync::parse_service_origin(snapshot.control_plane_origin, kRefreshPath);
  if (!url) return fail(std::move(url.error()));
  RefreshTarget target;
  target.url = std::move(*url);
  target.credential = std::move((*connection)->credential);
  target.bearer = snapshot.api_key && !snapshot.api_key->empty() ? *snapshot.api_key : target.credential;
  target.snapshot_revision = snapshot.snapshot_revision;
  return Found{Standing::Connected, std::move(target)};
}

std::string request_body(std::uint64_t snapshot_revision, bool credential_rejected) {
  json::object body;
  body["snapshotRevision"] = snapshot_revision;
  body["credentialRejected"] = credential_rejected;
  return json::serialize(body);
}

AppResult<Answer> read_answer(std::string_view body, bool workspace_data) {
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (ec || !value.is_object()) return fail(failure("the credential refresh answer is not a JSON object"));
  Answer answer;
  answer.workspace_data = workspace_data;
  const auto& object = value.get_object();
  const auto* notice = member(object, "chatgptLoginRequired", "chatgpt_login_required");
  if (notice && notice->is_object()) {
    const auto& fields = notice->get_object();
    auth_sync::LoginNotice login;
    const std::string by = text_member(fields, "signInBy", "sign_in_by");
    if (by == "administrator" || by == "member") login.sign_in_by = by;
    login.console_url = console_link(text_member(fields, "consoleUrl", "console_url"));
    answer.login_notice = std::move(login);
  }
  return answer;
}

boost::asio::awaitable<AppResult<std::string>> send_refresh(hc::Client client, RefreshTarget target,
                                                            bool credential_rejected) {
  const std::string body = request_body(target.snapshot_revision, credential_rejected);
  bool retried = false;
  for (;;) {
    hc::Request outgoing;
    outgoing.method = "POST";
    outgoing.url = target.url;
    outgoing.body = body;
    outgoing.headers.set("accept", "application/json");
    outgoing.headers.set("cache-control", "no-store");
    outgoing.headers.set("content-type", "application/json");
    outgoing.headers.set("authorization", "Bearer " + target.bearer);
    device_key::sign_request_builder(outgoing, target.credential);
    auto sending = client.send(std::move(outgoing));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(failure("credential refresh request failed: " + sent.error().message));
    auto& response = *sent;
    if (auto length = response.headers().get("content-length")) {
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && declared > kAnswerCap)
        co_return fail(failure("credential refresh answer is too large"));
    }
    auto reading = response.read_all(kAnswerCap);
    auto answer = co_await std::move(reading);
    if (!answer)
      co_return fail(failure("credential refresh answer could not be read: " + answer.error().message));
    const std::uint16_t status = response.status();
    if ((status == 401 || status == 403) && !retried &&
        device_key::observe_response(status, response.headers(), *answer)) {
      retried = true;
      continue;
    }
    if (status >= 200 && status <= 299) co_return std::move(*answer);
    if (auto code = device_key::service_error_code(*answer))
      co_return fail(failure(fmt::format("credential refresh failed: HTTP {} ({})", status, *code)));
    co_return fail(failure(fmt::format("credential refresh failed: HTTP {}", status)));
  }
}

}  // namespace larkspan::service_identity::credential_refresh
