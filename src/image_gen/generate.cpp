#include "image_gen/generate.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <regex>

#include "base/runtime/blocking.hpp"
#include "base/support/base64.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/url_join.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "image_gen/diagnostic_headers.hpp"
#include "image_gen/excerpt.hpp"
#include "net/http_client/multipart_form.hpp"
#include "net/http_client/public_address.hpp"
#include "proxy/core/ui_language.hpp"
#include "settings/accessors.hpp"

namespace larkspan::image_gen {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerationLimit = std::chrono::seconds(300);
constexpr auto kDownloadLimit = std::chrono::seconds(60);
constexpr std::size_t kReplyLimit = 64 << 20;
constexpr int kMaxRedirects = 3;

std::string trim_slashes(std::string_view base) {
  std::string out(text::trim(base));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string images_url(std::string_view base_url, std::string_view what) {
  const auto address = url_join::split(text::trim(base_url));
  const std::string base = trim_slashes(address.before_query);
  static const std::regex versioned(R"(.*/v\d+[a-z]*$)");
  const bool has_version = std::regex_match(base, versioned);
  return url_join::with_path({base, address.query},
                             fmt::format("{}/images/{}", has_version ? "" : "/v1", what));
}

namespace {

/// Gemini's generateContent URL below the gateway's root (a trailing version segment dropped).
std::string gemini_url(std::string_view base_url, std::string_view model) {
  const auto address = url_join::split(text::trim(base_url));
  std::string base = trim_slashes(address.before_query);
  static const std::regex versioned(R"((.*)/v\d+[a-z]*$)");
  std::smatch m;
  if (std::regex_match(base, m, versioned)) base = m[1];
  return url_join::with_path({base, address.query}, fmt::format("/v1beta/models/{}:generateContent", model));
}

bool is_automatic(const std::optional<std::string>& value) {
  if (!value) return true;
  const auto t = text::trim(*value);
  return t.empty() || t == "auto" || t == "Auto";
}

ImageGenError download_error(ImageGenErrorKind kind, std::string_view detail) {
  return make_error(kind, localized_message(ImageGenMessage::Download, detail));
}

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string origin;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = text::ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  parts.host = text::ascii_lower(host);
  parts.origin = parts.scheme + "://" + std::string(authority);
  return parts;
}

std::string join_location(const UrlParts& from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) return from.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return from.origin + std::string(location);
  return from.origin + "/" + std::string(location);
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint32_t(std::uint8_t(b[at + 1]));
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (std::uint32_t(std::uint8_t(b[at + 2])) << 16);
}

std::optional<ImageInfo> jpeg_info(std::string_view b) {
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (std::uint8_t(b[i]) != 0xFF) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(b[i + 1]);
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const std::uint32_t length = be16(b, i + 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return ImageInfo{"image/jpeg", be16(b, i + 7), be16(b, i + 5)};
    i += 2 + length;
  }
  return ImageInfo{"image/jpeg", 0, 0};
}

}  // namespace

std::optional<ImageInfo> image_info(std::string_view b) {
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n"))
    return ImageInfo{"image/png", be32(b, 16), be32(b, 20)};
  if (b.size() >= 4 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8) return jpeg_info(b);
  if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) {
    return ImageInfo{"image/gif", le16(b, 6), le16(b, 8)};
  }
  if (b.size() >= 30 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    const auto chunk = b.substr(12, 4);
    if (chunk == "VP8X") return ImageInfo{"image/webp", le24(b, 24) + 1, le24(b, 27) + 1};
    if (chunk == "VP8L") {
      const std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
      return ImageInfo{"image/webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8 ") return ImageInfo{"image/webp", le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    return ImageInfo{"image/webp", 0, 0};
  }
  return std::nullopt;
}

json::value to_json(const ImageGenResult& r) {
  json::object out;
  out["imageBase64"] = r.image_base64;
  out["mime"] = r.mime;
  out["width"] = r.width;
  out["height"] = r.height;
  out["bytes"] = r.bytes;
  out["channel"] = r.channel;
  out["effectivePrompt"] = r.effective_prompt;
  if (r.reported_size) out["reportedSize"] = *r.reported_size;
  if (r.revised_prompt) out["revisedPrompt"] = *r.revised_prompt;
  out["elapsedMs"] = r.elapsed_ms;
  if (r.used_percent) out["usedPercent"] = *r.used_percent;
  return out;
}

boost::asio::awaitable<ImageResult<ChatGptLogin>> official_login() {
  auto read = [] { return codex_login_cache::read_chatgpt_auth_cache(); };
  auto cache = co_await runtime::on_blocking_pool(std::move(read));
  if (!cache || !*cache)
    co_return std::unexpected(make_error(ImageGenErrorKind::AuthMissing, pick(kNoLogin)));
  co_return ChatGptLogin{std::move((*cache)->access_token), std::move((*cache)->account_id)};
}

bool uses_gemini(const std::optional<std::string>& api_format, std::string_view model) {
  const std::string format = api_format ? std::string(text::trim(*api_format)) : std::string();
  if (format == "openai") return false;
  if (format == "gemini") return true;
  const std::string lower = text::ascii_lower(model);
  return lower.find("gemini") != std::string::npos || lower.find("imagen") != std::string::npos ||
         lower.find("banana") != std::string::npos;
}

boost::asio::awaitable<ImageResult<std::string>> download_image(std::string url) {
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto parts = split_url(url);
    if (!parts)
      co_return std::unexpected(download_error(ImageGenErrorKind::Http, "the download address is invalid"));
    if (parts->scheme != "https") {
      co_return std::unexpected(
          download_error(ImageGenErrorKind::Http, "the download address must use https"));
    }
    // Every hop, the gateway's own address included, is decided on the address it
    // resolves to; the client refuses a non-public peer again when it connects.
    auto checking = http_client::check_public_host(parts->host, 443);
    auto checked = co_await std::move(checking);
    if (!checked) {
      co_return std::unexpected(
          download_error(ImageGenErrorKind::Http, hop > 0 ? "the download redirects to a local address"
                                                          : "the download address is a local address"));
    }
    auto client = co_await image_client(url, kDownloadLimit, true);
    if (!client) co_return std::unexpected(std::move(client.error()));
    http_client::Request request;
    request.url = url;
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return std::unexpected(download_error(ImageGenErrorKind::Network, sent.error().message));
    const auto status = sent->status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect without a target is an answer like any other outside 2xx.
    if (const auto location = sent->headers().get("location"); redirect && location) {
      url = join_location(*parts, *location);
      continue;
    }
    if (status < 200 || status > 299) {
      auto error = download_error(ImageGenErrorKind::Http, fmt::format("HTTP {}", status));
      error.status = status;
      co_return std::unexpected(std::move(error));
    }
    auto body = co_await sent->read_all(kReplyLimit);
    if (!body) co_return std::unexpected(download_error(ImageGenErrorKind::Network, body.error().message));
    const auto type = text::ascii_lower(sent->headers().get("content-type").value_or(""));
    const bool typed_image = type.starts_with("image/");
    const bool generic = type.empty() || type.starts_with("application/octet-stream");
    if (!(typed_image || (generic && image_info(*body)))) {
      co_return std::unexpected(download_error(ImageGenErrorKind::Http, "the response is not an image"));
    }
    co_return std::move(*body);
  }
  co_return std::unexpected(download_error(ImageGenErrorKind::Http, "the download redirects too often"));
}

boost::asio::awaitable<ImageResult<MadeImage>> read_relay_images_reply(std::string body) {
  auto reply = record::from_text<ImagesResponse>(body);
  if (!reply) {
    co_return std::unexpected(make_error(ImageGenErrorKind::Internal,
                                         fmt::format("{} ({})", reply.error().text(), excerpt(body, 200))));
  }
  if (reply->data.empty()) {
    co_return std::unexpected(make_error(ImageGenErrorKind::Internal,
                                         localized_message(ImageGenMessage::NoImage, excerpt(body, 200))));
  }
  auto& first = reply->data.front();
  MadeImage made;
  made.revised_prompt = first.revised_prompt;
  made.reported_size = reply->size;
  if (first.b64_json && !first.b64_json->empty()) {
    auto bytes = base64::decode(*first.b64_json);
    if (!bytes) {
      co_return std::unexpected(
          make_error(ImageGenErrorKind::Internal,
                     localized_message(ImageGenMessage::ImageBase64, "invalid base64 text")));
    }
    made.bytes = std::move(*bytes);
    co_return made;
  }
  if (first.url && !first.url->empty()) {
    auto downloaded = co_await download_image(*first.url);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    made.bytes = std::move(*downloaded);
    co_return made;
  }
  co_return std::unexpected(make_error(ImageGenErrorKind::Internal, pick(kNeitherB64NorUrl)));
}

ImageResult<std::string> read_gemini_reply(std::string_view body) {
  auto reply = record::from_text<GeminiResponse>(body);
  if (!reply) {
    return std::unexpected(make_error(ImageGenErrorKind::Internal,
                                      fmt::format("{} ({})", reply.error().text(), excerpt(body, 200))));
  }
  if (reply->prompt_feedback && reply->prompt_feedback->block_reason) {
    const Texts blocked{
        "Gemini's safety policy blocked the request (blockReason: {}). Please rephrase the prompt and try "
        "again.",
        "Gemini 的安全策略拦截了此请求（blockReason: {}）。请换一种描述后重试。",
        "Gemini 的安全政策攔截了此請求（blockReason: {}）。請換一種描述後再試一次。",
        "Gemini の安全ポリシーによりリクエストがブロックされました（blockReason: "
        "{}）。プロンプトを言い換えて再度お試しください。"};
    return std::unexpected(
        make_error(ImageGenErrorKind::BadConfig,
                   fmt::format(fmt::runtime(pick(blocked)), *reply->prompt_feedback->block_reason)));
  }
  std::optional<std::string> finish;
  std::vector<std::string> texts;
  for (auto& candidate : reply->candidates) {
    if (!finish && candidate.finish_reason) finish = candidate.finish_reason;
    if (!candidate.content) continue;
    for (auto& part : candidate.content->parts) {
      if (part.inline_data && !part.inline_data->data.empty()) return std::move(part.inline_data->data);
      if (part.text && !text::trim(*part.text).empty()) texts.emplace_back(text::trim(*part.text));
    }
  }
  const bool western = proxy::core::ui_language_index() == 0;
  std::string joined;
  for (const auto& t : texts) {
    if (!joined.empty()) joined += western ? "; " : "；";
    joined += t;
  }
  std::string detail = finish.value_or("");
  if (!joined.empty()) detail += (detail.empty() ? "" : (western ? "; " : "；")) + joined;
  const Texts none{"The Gemini response has no image ({}).", "Gemini 的响应中没有图片（{}）。",
                   "Gemini 的回應中沒有圖片（{}）。", "Gemini のレスポンスに画像がありません（{}）。"};
  return std::unexpected(
      make_error(ImageGenErrorKind::Internal, fmt::format(fmt::runtime(pick(none)), excerpt(detail, 300))));
}

namespace {

/// The edit request's form: the prompt as its part's content, the images as files.
std::expected<http_client::MultipartForm::Body, std::string> multipart_form(const RelayAsk& ask) {
  http_client::MultipartForm form;
  std::vector<std::pair<std::string_view, std::string_view>> fields{{"model", ask.model},
                                                                    {"prompt", ask.prompt}};
  if (!is_automatic(ask.size)) fields.emplace_back("size", *ask.size);
  if (!is_automatic(ask.quality)) fields.emplace_back("quality", *ask.quality);
  for (const auto& [name, value] : fields) {
    if (auto added = form.add_field(name, value); !added) return std::unexpected(added.error());
  }
  std::size_t n = 0;
  for (const auto& image : ask.images) {
    const std::string ext = image.mime == "image/jpeg" ? "jpg" : image.mime == "image/webp" ? "webp" : "png";
    if (auto added = form.add_file("image[]", fmt::format("image{}.{}", n++, ext), image.mime, image.bytes);
        !added)
      return std::unexpected(added.error());
  }
  return form.finish();
}

}  // namespace

namespace {

boost::asio::awaitable<ImageResult<MadeImage>> relay_request(GatewayConnection connection, RelayAsk ask) {
  const bool gemini = uses_gemini(ask.api_format, ask.model);
  http_client::Request request;
  request.method = "POST";
  if (gemini) {
    request.url = gemini_url(connection.base_url, ask.model);
    json::array parts;
    parts.push_back(json::object{{"text", ask.prompt}});
    for (const auto& image : ask.images) {
      parts.push_back(json::object{
          {"inlineData", json::object{{"mimeType", image.mime}, {"data", base64::encode(image.bytes)}}}});
    }
    json::object body{
        {"contents", json::array{json::object{{"role", "user"}, {"parts", std::move(parts)}}}},
        {"generationConfig", json::object{{"responseModalities", json::array{"TEXT", "IMAGE"}}}}};
    request.body = json_text::compact(body);
    request.headers.append("content-type", "application/json");
    request.headers.append("x-goog-api-key", connection.api_key);
  } else if (!ask.images.empty()) {
    request.url = images_url(connection.base_url, "edits");
    auto form = multipart_form(ask);
    if (!form) co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig, form.error()));
    request.body = std::move(form->bytes);
    request.headers.append("content-type", form->content_type);
  } else {
    request.url = images_url(connection.base_url, "generations");
    json::object body{{"model", ask.model}, {"prompt", ask.prompt}, {"n", 1}};
    if (!is_automatic(ask.size)) body["size"] = *ask.size;
    if (!is_automatic(ask.quality)) body["quality"] = *ask.quality;
    request.body = json_text::compact(body);
    request.headers.append("content-type", "application/json");
  }
  request.headers.append("authorization", "Bearer " + connection.api_key);
  auto client = co_await image_client(request.url, kGenerationLimit);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(send_error(sent.error()));
  auto body = co_await read_body(*sent, kReplyLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (sent->status() < 200 || sent->status() > 299)
    co_return std::unexpected(http_error(sent->status(), *body));
  if (!gemini) {
    auto made = co_await read_relay_images_reply(std::move(*body));
    co_return made;
  }
  auto encoded = read_gemini_reply(*body);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto bytes = base64::decode(*encoded);
  if (!bytes) {
    co_return std::unexpected(make_error(
        ImageGenErrorKind::Internal, localized_message(ImageGenMessage::ImageBase64, "invalid base64 text")));
  }
  MadeImage made;
  made.bytes = std::move(*bytes);
  co_return made;
}

}  // namespace

boost::asio::awaitable<ImageResult<MadeImage>> relay_image(GatewayConnection connection, RelayAsk ask) {
  const std::string key = connection.api_key;
  auto requesting = relay_request(std::move(connection), std::move(ask));
  auto made = co_await std::move(requesting);
  if (!made) made.error().message = without_secret(std::move(made.error().message), key);
  co_return made;
}

boost::asio::awaitable<ImageResult<ImageReply>> run_chatgpt_images(ChatGptLogin login, bool edit,
                                                                   std::string body,
                                                                   std::string content_type) {
  auto hosts = settings::get_catalog_hosts();
  const std::string origin = hosts ? hosts->chatgpt_origin : settings::default_chatgpt_origin();
  http_client::Request request;
  request.method = "POST";
  request.url =
      fmt::format("{}/backend-api/codex/images/{}", trim_slashes(origin), edit ? "edits" : "generations");
  request.headers.append("authorization", "Bearer " + login.access_token);
  if (login.account_id) request.headers.append("chatgpt-account-id", *login.account_id);
  request.headers.append("content-type", content_type);
  request.headers.append("originator", "codex_cli_rs");
  request.body = std::move(body);
  auto client = co_await image_client(request.url, kGenerationLimit);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(send_error(sent.error()));
  auto reply_body = co_await read_body(*sent, kReplyLimit);
  if (!reply_body) co_return std::unexpected(std::move(reply_body.error()));
  ImageReply reply;
  reply.status = sent->status();
  reply.content_type = std::string(sent->headers().get("content-type").value_or("application/json"));
  if (auto id = sent->headers().get("x-codex-imagegen-request-id")) reply.request_id = std::string(*id);
  reply.extra_headers = diagnostic_headers(reply.status, sent->headers());
  if (auto used = sent->headers().get("x-codex-primary-used-percent"))
    reply.used_percent = std::string(*used);
  reply.body = std::move(*reply_body);
  co_return reply;
}

boost::asio::awaitable<ImageResult<ImageGenResult>> generate(GenerateRequest request,
                                                             std::optional<GatewayConnection> connection) {
  const auto started = Clock::now();
  const std::string prompt(text::trim(request.prompt));
  if (prompt.empty()) co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kEmptyPrompt)));
  if (char_count(prompt) > kPromptLimit) {
    const Texts too_long{"The prompt is longer than {} characters. Please shorten it.",
                         "提示词超过 {} 个字符。请缩短后再试。", "提示詞超過 {} 個字元。請縮短後再試。",
                         "プロンプトが {} 文字を超えています。短くしてください。"};
    co_return std::unexpected(
        make_error(ImageGenErrorKind::BadConfig, fmt::format(fmt::runtime(pick(too_long)), kPromptLimit)));
  }
  ImageGenResult result;
  result.channel = request.channel;
  result.effective_prompt = prompt;
  MadeImage made;
  if (request.channel == "personal") {
    auto login = co_await official_login();
    if (!login) co_return std::unexpected(std::move(login.error()));
    json::object body{{"prompt", prompt}, {"n", 1}};
    if (request.model && !text::trim(*request.model).empty())
      body["model"] = std::string(text::trim(*request.model));
    if (!is_automatic(request.size)) body["size"] = *request.size;
    if (!is_automatic(request.quality)) body["quality"] = *request.quality;
    std::string text = json_text::compact(body);
    std::string content_type = "application/json";
    auto reply =
        co_await run_chatgpt_images(std::move(*login), false, std::move(text), std::move(content_type));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299)
      co_return std::unexpected(http_error(reply->status, reply->body));
    if (reply->used_percent) {
      try {
        result.used_percent = std::stod(*reply->used_percent);
      } catch (...) {
      }
    }
    auto read = co_await read_relay_images_reply(std::move(reply->body));
    if (!read) co_return std::unexpected(std::move(read.error()));
    made = std::move(*read);
  } else if (request.channel == "relay") {
    const std::string model = request.model ? std::string(text::trim(*request.model)) : std::string();
    if (model.empty()) co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kNoModel)));
    if (!connection)
      co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kMissingCredentials)));
    RelayAsk ask{prompt, model, request.size, request.quality, request.api_format, {}};
    auto read = co_await relay_image(std::move(*connection), std::move(ask));
    if (!read) co_return std::unexpected(std::move(read.error()));
    made = std::move(*read);
  } else {
    const Texts unknown{"Unknown image generation channel: {}", "未知的生图通道：{}", "未知的生圖通道：{}",
                        "不明な画像生成チャネルです：{}"};
    co_return std::unexpected(
        make_error(ImageGenErrorKind::BadConfig, fmt::format(fmt::runtime(pick(unknown)), request.channel)));
  }
  const auto info = image_info(made.bytes);
  result.mime = info ? info->mime : "image/png";
  result.width = info ? info->width : 0;
  result.height = info ? info->height : 0;
  result.bytes = made.bytes.size();
  result.image_base64 = base64::encode(made.bytes);
  result.reported_size = std::move(made.reported_size);
  result.revised_prompt = std::move(made.revised_prompt);
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  co_return result;
}

}  // namespace larkspan::image_gen
