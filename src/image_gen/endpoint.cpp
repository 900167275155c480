#include "image_gen/endpoint.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto_primitives.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "image_gen/jobs.hpp"
#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/server/request_intake.hpp"
#include "service_identity/workspace_state.hpp"
#include "settings/accessors.hpp"

namespace larkspan::image_gen {
namespace {

namespace json = boost::json;
namespace core = proxy::core;
using Clock = std::chrono::steady_clock;

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
EndpointServices& installed_services() {
  static EndpointServices services;
  return services;
}
EndpointServices services() {
  std::lock_guard lock(services_mutex());
  return installed_services();
}

/// The gateway's image models, kept for 600 seconds per gateway.
struct ModelCache {
  std::mutex mutex;
  std::map<std::uint64_t, std::pair<Clock::time_point, std::vector<std::string>>> entries;
};
ModelCache& model_cache() {
  static ModelCache cache;
  return cache;
}

core::Reply message_reply(std::uint16_t status, std::string message) {
  return core::json_reply(status, json::object{{"error", json::object{{"message", std::move(message)}}}});
}

core::Reply error_reply(const ImageGenError& error) {
  spdlog::warn("[codex-images] 请求被拒: {}", describe_error(error));
  auto reply = message_reply(http_status_of(error.kind), error.message);
  reply.extensions.insert(core::ResponseErrorSummary{fmt::format("生成图片失败：{}", kind_name(error.kind))});
  return reply;
}

/// Logs when the client leaves before its reply was built; the job is not affected.
struct DisconnectGuard {
  bool armed = false;
  ~DisconnectGuard() {
    if (armed) spdlog::info("[codex-images] 客户端在响应完成前断开连接（生成任务不受影响，继续后台执行）");
  }
};

/// The input images of an edit: inline data URLs only.
ImageResult<std::vector<InputImage>> decode_inputs(const std::vector<CliImageUrl>& images) {
  std::vector<InputImage> out;
  for (const auto& image : images) {
    const std::string_view url = image.image_url;
    const auto comma = url.find(',');
    const auto head = url.substr(0, comma == std::string_view::npos ? 0 : comma);
    if (!url.starts_with("data:") || comma == std::string_view::npos || !head.ends_with(";base64")) {
      return std::unexpected(
          make_error(ImageGenErrorKind::BadConfig,
                     localized_message(ImageGenMessage::DataUrlBase64, "not an inline data URL")));
    }
    auto bytes = base64::decode(url.substr(comma + 1));
    if (!bytes) {
      return std::unexpected(
          make_error(ImageGenErrorKind::BadConfig,
                     localized_message(ImageGenMessage::DataUrlBase64, "invalid base64 text")));
    }
    std::string mime(head.substr(5, head.size() - 5 - 7));
    out.push_back(InputImage{std::move(*bytes), mime.empty() ? "image/png" : std::move(mime)});
  }
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// One gateway job: the client's JSON request made on the gateway, answered as an
/// OpenAI-style images reply; an edit sent as a form (not JSON) is passed through.
JobWork relay_work(GatewayConnection connection, settings::ImageGenSettings image_settings,
                   std::string chosen_model, bool edit, std::string body, std::string content_type,
                   bool is_json) {
  return [connection = std::move(connection), image_settings = std::move(image_settings),
          chosen_model = std::move(chosen_model), edit, body = std::move(body),
          content_type = std::move(content_type), is_json]() -> boost::asio::awaitable<JobOutcome> {
    if (!is_json && edit) {
      auto client = co_await image_client(connection.base_url, std::chrono::seconds(300));
      if (!client) co_return std::unexpected(std::move(client.error()));
      http_client::Request request;
      request.method = "POST";
      request.url = images_url(connection.base_url, "edits");
      request.headers.append("authorization", "Bearer " + connection.api_key);
      request.headers.append("content-type", content_type);
      request.body = body;
      auto sent = co_await client->send(std::move(request));
      if (!sent) co_return std::unexpected(send_error(sent.error()));
      auto read = co_await read_body(*sent, 64 << 20);
      if (!read) co_return std::unexpected(std::move(read.error()));
      ImageReply reply;
      reply.status = sent->status();
      reply.content_type = std::string(sent->headers().get("content-type").value_or("application/json"));
      reply.body = std::move(*read);
      co_return reply;
    }
    auto asked = record::from_text<CliImagesRequest>(body);
    if (!asked) {
      co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig,
                                           localized_message(edit ? ImageGenMessage::EditRequestParse
                                                                  : ImageGenMessage::GenerationRequestParse,
                                                             asked.error().text())));
    }
    RelayAsk ask;
    ask.prompt = asked->prompt;
    ask.model = std::string(text::trim(image_settings.relay_model));
    if (ask.model.empty()) ask.model = chosen_model;
    if (ask.model.empty() && asked->model) ask.model = std::string(text::trim(*asked->model));
    if (ask.model.empty())
      co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kNoModel)));
    ask.size = asked->size ? asked->size : std::optional<std::string>(image_settings.relay_size);
    ask.quality = asked->quality ? asked->quality : std::optional<std::string>(image_settings.relay_quality);
    ask.api_format = image_settings.relay_api_format;
    if (edit) {
      auto inputs = decode_inputs(asked->images);
      if (!inputs) co_return std::unexpected(std::move(inputs.error()));
      ask.images = std::move(*inputs);
    }
    auto making = relay_image(connection, std::move(ask));
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    json::object datum{{"b64_json", base64::encode(made->bytes)}};
    if (made->revised_prompt) datum["revised_prompt"] = *made->revised_prompt;
    json::object out{{"created", unix_now()}, {"data", json::array{datum}}};
    if (made->reported_size) out["size"] = *made->reported_size;
    ImageReply reply;
    reply.status = 200;
    reply.content_type = "application/json";
    reply.body = json_text::compact(out);
    co_return reply;
  };
}

/// Resolves the gateway over the database on the blocking pool.
boost::asio::awaitable<ImageResult<GatewayConnection>> resolve_gateway(
    const EndpointServices& services, const settings::ImageGenSettings& image) {
  auto task = [db = services.database, use_custom = image.use_custom_relay, base = image.relay_base_url,
               key = image.relay_api_key]() -> ImageResult<GatewayConnection> {
    if (!db) {
      return std::unexpected(
          make_error(ImageGenErrorKind::Internal,
                     localized_message(ImageGenMessage::ConnectionRead, "database not open")));
    }
    return current_settings(*db, use_custom, base, key);
  };
  co_return co_await runtime::on_blocking_pool(std::move(task));
}

/// The image model of the automatic route: the settings' model, else the gateway's first image model.
boost::asio::awaitable<std::string> choose_model(const settings::ImageGenSettings& image,
                                                 const GatewayConnection& connection) {
  const std::string configured(text::trim(image.relay_model));
  if (!configured.empty()) co_return configured;
  const std::uint64_t key = crypto::siphash13(connection.base_url + '\xFF' + connection.api_key);
  {
    auto& cache = model_cache();
    std::lock_guard lock(cache.mutex);
    const auto found = cache.entries.find(key);
    if (found != cache.entries.end() && Clock::now() - found->second.first < std::chrono::seconds(600)) {
      co_return found->second.second.empty() ? std::string() : found->second.second.front();
    }
  }
  auto fetching = fetch_models(connection);
  auto listed = co_await std::move(fetching);
  if (!listed) {
    spdlog::debug("[ImageGen] reading the AI gateway models failed: {}", describe_error(listed.error()));
    co_return std::string();
  }
  std::vector<std::string> image_models;
  for (const auto& model : *listed) {
    if (channel_kind(model.id)) image_models.push_back(model.id);
  }
  {
    auto& cache = model_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries[key] = {Clock::now(), image_models};
  }
  co_return image_models.empty() ? std::string() : image_models.front();
}

}  // namespace

void install_endpoint_services(EndpointServices installed) {
  std::lock_guard lock(services_mutex());
  installed_services() = std::move(installed);
}

core::Reply image_reply(const ImageReply& result) {
  core::Reply reply;
  reply.status = result.status;
  reply.headers.append("content-type", result.content_type);
  if (result.request_id) reply.headers.append("x-codex-imagegen-request-id", *result.request_id);
  for (const auto& [name, value] : result.extra_headers) {
    if (!is_header_text(value)) {
      return message_reply(502, proxy::core::build_response_failed_text(proxy::core::ui_language_index(),
                                                                        "invalid header value of " + name));
    }
    reply.headers.append(name, value);
  }
  reply.body = result.body;
  return reply;
}

boost::asio::awaitable<core::Reply> images_handler(core::Request& request, bool edit) {
  DisconnectGuard disconnect;
  auto decoded = proxy::server::decode_request_body(request.headers, std::move(request.body),
                                                    proxy::server::decoding_share(request));
  if (!decoded) {
    co_return message_reply(
        400, proxy::core::read_body_failed_text(proxy::core::ui_language_index(), decoded.error().display()));
  }
  std::string body = std::move(*decoded);
  const std::string content_type(request.headers.get("content-type").value_or("application/json"));
  bool is_json = false;
  if (auto parsed = proxy::server::parse_request_body(body)) {
    is_json = true;
    proxy::access_log::capture_request(request.extensions, *parsed, body);
  }
  disconnect.armed = true;
  const auto services_now = services();
  const auto image = settings::load_image_gen_settings();
  proxy::access_log::record_image_channel(request.extensions, image.channel);

  auto policy = [] { return workspace_state::image_generation_allowed(); };
  if (!co_await runtime::on_blocking_pool(std::move(policy))) {
    disconnect.armed = false;
    co_return error_reply(make_error(ImageGenErrorKind::BadConfig, pick(kPolicyDisabled)));
  }
  const std::string_view path = edit ? "images/edits" : "images/generations";
  const std::string relay_label = edit ? "edits/relay" : "generations/relay";

  // An image result is labelled in the access log with the route that made it.
  auto answer = [&](const JobOutcome& outcome, std::string_view served) {
    disconnect.armed = false;
    if (!outcome) return error_reply(outcome.error());
    if (served != image.channel) proxy::access_log::record_image_channel(request.extensions, served);
    return image_reply(*outcome);
  };

  if (image.channel == "relay") {
    auto resolving = resolve_gateway(services_now, image);
    auto gateway = co_await std::move(resolving);
    if (!gateway) {
      disconnect.armed = false;
      co_return error_reply(gateway.error());
    }
    const auto key = request_key({"relay", path}, body);
    auto work = relay_work(std::move(*gateway), image, std::string(), edit, body, content_type, is_json);
    auto running = run_deduplicated(key, relay_label, std::move(work));
    auto outcome = co_await std::move(running);
    co_return answer(outcome, "relay");
  }

  // The automatic choice: the official account while its quota allows, else a
  // gateway with an image model, with the official reserve behind it.
  const QuotaVerdict quota = services_now.quota_allows ? services_now.quota_allows() : QuotaVerdict{};
  if (!quota.allowed) {
    auto resolving = resolve_gateway(services_now, image);
    auto gateway = co_await std::move(resolving);
    if (gateway) {
      auto choosing = choose_model(image, *gateway);
      const std::string model = co_await std::move(choosing);
      if (!model.empty()) {
        spdlog::info("[ImageGen] {}; this Codex image request goes to the AI gateway ({})", quota.text,
                     model);
        const auto key = request_key({"relay", path}, body);
        auto work = relay_work(std::move(*gateway), image, model, edit, body, content_type, is_json);
        auto running = run_deduplicated(key, relay_label, std::move(work));
        auto outcome = co_await std::move(running);
        if (outcome && outcome->status >= 200 && outcome->status <= 299) co_return answer(outcome, "relay");
        if (outcome) {
          spdlog::warn("[ImageGen] AI gateway answered {}, using the official reserve", outcome->status);
        } else {
          spdlog::warn("[ImageGen] AI gateway failed, using the official reserve: {}",
                       describe_error(outcome.error()));
        }
      }
    }
  }

  // The official reserve: this computer's ChatGPT login.
  const QuotaVerdict reserve = services_now.reserve_allows ? services_now.reserve_allows() : QuotaVerdict{};
  if (!reserve.allowed) {
    spdlog::warn("[ImageGen] hard stop refused the official image request: {}", reserve.text);
    disconnect.armed = false;
    co_return error_reply(make_error(ImageGenErrorKind::BadConfig, pick(kHardReserve)));
  }
  auto logging_in = official_login();
  auto login = co_await std::move(logging_in);
  if (!login) {
    disconnect.armed = false;
    co_return error_reply(login.error());
  }
  const auto key = request_key({"personal", path}, body);
  JobWork work = [login = std::move(*login), edit, body,
                  content_type]() -> boost::asio::awaitable<JobOutcome> {
    auto sending = run_chatgpt_images(login, edit, body, content_type);
    co_return co_await std::move(sending);
  };
  auto running = run_deduplicated(key, edit ? "edits/personal" : "generations/personal", std::move(work));
  auto outcome = co_await std::move(running);
  co_return answer(outcome, "personal");
}

void install_routes(proxy::server::RouteTable& routes) {
  using proxy::server::RouteName;
  // A body over the limit is answered as every other unreadable body of these routes.
  auto too_large = [] {
    return message_reply(400, proxy::core::read_body_failed_text(proxy::core::ui_language_index(),
                                                                 proxy::server::body_too_large().display()));
  };
  routes.limit_body(RouteName::ImageGenerations, proxy::server::kBodyLimit, too_large);
  routes.limit_body(RouteName::ImageEdits, proxy::server::kBodyLimit, too_large);
  routes.set_handler(RouteName::ImageGenerations,
                     [](std::shared_ptr<proxy::server::ProxyState>, core::Request& request) {
                       return images_handler(request, false);
                     });
  routes.set_handler(RouteName::ImageEdits,
                     [](std::shared_ptr<proxy::server::ProxyState>, core::Request& request) {
                       return images_handler(request, true);
                     });
}

}  // namespace larkspan::image_gen
