#include "capability_scan/model_check.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <span>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "base/support/url_read.hpp"
#include "capability_scan/body_limit.hpp"
#include "net/egress/proxy_address.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/model_mapper.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "service_identity/device_key.hpp"

namespace larkspan::capability_scan::model_check {
namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;

/// Most bytes of a probe's reply read; a longer reply counts as unreadable.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

constexpr std::string_view kModelPhrases[] = {
    "model_not_found", "does not exist", "not found",     "no available channel", "no available channels",
    "无可用渠道",      "模型不存在",     "unknown model", "invalid model",        "unsupported model"};
constexpr std::string_view kQuotaPhrases[] = {"insufficient_quota", "quota",     "额度", "余额",
                                              "rate limit",         "rate_limit"};

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [text](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
}

http_client::Request probe_request(const ScanTarget& target, const Candidate& model) {
  namespace upstream = proxy::upstream;
  http_client::Request request;
  request.method = "POST";
  request.url = target.endpoint;
  const auto body = probe_body(target.dialect, model.model);
  request.body = boost::json::serialize(body);
  request.headers.append("content-type", "application/json");
  request.headers.append("accept", "application/json");
  if (target.provider) {
    if (auto key = upstream::provider_api_key(*target.provider)) {
      if (auto headers = upstream::auth_headers(*key)) {
        for (auto& [name, value] : *headers) request.headers.append(name, value);
      }
    }
    if (target.provider->meta && target.provider->meta->custom_user_agent) {
      const auto agent = text::trim(*target.provider->meta->custom_user_agent);
      if (!agent.empty() && proxy::upstream::is_valid_header_value(agent)) {
        request.headers.append("user-agent", std::string(agent));
      }
    }
  }
  if (target.dialect == ScanDialect::Anthropic) request.headers.append("anthropic-version", "2023-06-01");
  // The maker's own service wants the device signature; other origins get nothing.
  if (url_read::absolute_uri(request.url))
    service_identity::device_key::sign_request_builder(request, target.api_key);
  request.total_timeout = kProbeLimit;
  return request;
}

asio::awaitable<void> probe_into(http_client::Client client, std::shared_ptr<const ScanTarget> target,
                                 std::shared_ptr<std::vector<ModelCheck>> results, std::size_t index);

}  // namespace

boost::json::value probe_body(ScanDialect dialect, std::string_view model) {
  const auto name = proxy::upstream::model_mapper::strip_1m_marker(model);
  boost::json::object body;
  body["model"] = boost::json::string(name);
  if (dialect == ScanDialect::Responses) {
    boost::json::object part{{"type", "input_text"}, {"text", kProbePrompt}};
    boost::json::object message{{"role", "user"}, {"content", boost::json::array{std::move(part)}}};
    body["input"] = boost::json::array{std::move(message)};
    body["max_output_tokens"] = 16;
    body["store"] = false;
    body["stream"] = false;
    return body;
  }
  boost::json::object message{{"role", "user"}, {"content", kProbePrompt}};
  body["messages"] = boost::json::array{std::move(message)};
  body["max_tokens"] = 16;
  if (dialect == ScanDialect::Chat) body["stream"] = false;
  return body;
}

ModelOutcome classify_response(std::uint16_t status, std::string_view text) {
  if (status >= 200 && status <= 299) return ModelOutcome::Ok;
  if (status == 401) return ModelOutcome::Auth;
  if (status == 402 || status == 429) return ModelOutcome::RateLimited;
  if (status == 404) return ModelOutcome::ModelUnavailable;
  const auto lowered = text::ascii_lower(text);
  if (contains_any(lowered, kModelPhrases)) return ModelOutcome::ModelUnavailable;
  if (contains_any(lowered, kQuotaPhrases)) return ModelOutcome::RateLimited;
  return status == 403 ? ModelOutcome::Auth : ModelOutcome::UpstreamError;
}

std::optional<std::string> upstream_error_message(std::string_view text) {
  std::string_view found = text;
  std::error_code ec;
  const auto parsed = json_read::parse(text, ec);
  if (!ec) {
    const boost::json::value* value = nullptr;
    boost::system::error_code pointer_error;
    value = parsed.find_pointer("/error/message", pointer_error);
    if (value == nullptr && parsed.is_object()) {
      const auto& object = parsed.as_object();
      value = object.if_contains("message");
      if (value == nullptr) value = object.if_contains("error");
    }
    if (value != nullptr && value->is_string()) found = value->as_string();
  }
  const auto cut = text::first_chars(found, 240);
  if (text::trim(cut).empty()) return std::nullopt;
  return std::string(cut);
}

CheckStatus model_checks_status(const ModelCheckFacts& facts) {
  if (facts.skipped || facts.checks.empty()) return CheckStatus::Skipped;
  const auto ok = std::count_if(facts.checks.begin(), facts.checks.end(),
                                [](const ModelCheck& check) { return check.outcome == ModelOutcome::Ok; });
  if (ok == static_cast<std::ptrdiff_t>(facts.checks.size())) return CheckStatus::Ok;
  if (ok == 0) return CheckStatus::Fail;
  return CheckStatus::Warn;
}

asio::awaitable<ModelCheck> probe_model(const http_client::Client& client, const ScanTarget& target,
                                        Candidate model) {
  ModelCheck check;
  check.model = model.model;
  check.exposed = model.exposed;
  auto request = probe_request(target, model);
  const auto started = std::chrono::steady_clock::now();
  auto sending = client.send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) {
    check.latency_ms = elapsed_ms(started);
    if (reply.error().is_timeout()) {
      check.outcome = ModelOutcome::Timeout;
    } else {
      check.outcome = ModelOutcome::Network;
      check.message = body_limit::error_chain_text(reply.error());
    }
    co_return check;
  }
  auto reading = reply->read_all(kMaxReplyBytes);
  auto text = co_await std::move(reading);
  check.latency_ms = elapsed_ms(started);
  if (!text) {
    // A reply that cannot be read in full is a transport failure of its own.
    check.outcome = text.error().is_timeout() ? ModelOutcome::Timeout : ModelOutcome::Network;
    if (check.outcome == ModelOutcome::Network) check.message = body_limit::error_chain_text(text.error());
    co_return check;
  }
  check.status = reply->status();
  check.outcome = classify_response(reply->status(), *text);
  if (check.outcome != ModelOutcome::Ok) check.message = upstream_error_message(*text);
  co_return check;
}

namespace {

/// One probe whose result lands at `index`; every argument by value (it runs on its own).
asio::awaitable<void> probe_into(http_client::Client client, std::shared_ptr<const ScanTarget> target,
                                 std::shared_ptr<std::vector<ModelCheck>> results, std::size_t index) {
  auto probing = probe_model(client, *target, target->candidates[index]);
  (*results)[index] = co_await std::move(probing);
}

}  // namespace

asio::awaitable<std::pair<CheckStatus, ModelCheckFacts>> check_models(ScanTarget target) {
  ModelCheckFacts facts;
  facts.provider_id = target.provider_id;
  facts.provider_name = target.provider_name;
  facts.current = target.current;
  facts.dialect = target.dialect;
  if (target.api_key.empty()) {
    facts.skipped = "no_credentials";
  } else if (target.candidates.empty()) {
    facts.skipped = "no_models";
  }
  if (facts.skipped) co_return std::pair{CheckStatus::Skipped, std::move(facts)};
  proxy::upstream::OutboundClientOptions options;
  options.connect_timeout = 10s;
  options.timeout = kProbeLimit;
  auto client = proxy::upstream::build_http_client(net::egress::route_for(target.endpoint), options);
  if (!client) {
    facts.skipped = client.error().display();
    co_return std::pair{CheckStatus::Skipped, std::move(facts)};
  }
  const auto count = std::min(kMaxProbedModels, target.candidates.size());
  auto shared = std::make_shared<const ScanTarget>(std::move(target));
  auto results = std::make_shared<std::vector<ModelCheck>>(count);
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < count; ++i) {
    ops.push_back(asio::co_spawn(executor, probe_into(*client, shared, results, i), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_await std::move(waiting);
  facts.checks = std::move(*results);
  const auto status = model_checks_status(facts);
  co_return std::pair{status, std::move(facts)};
}

}  // namespace larkspan::capability_scan::model_check
