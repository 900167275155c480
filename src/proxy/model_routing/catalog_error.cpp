#include "proxy/model_routing/catalog_error.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/support/text.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::model_routing {

namespace {

using Texts = std::array<std::string_view, 4>;

constexpr Texts kMirrorLabel = {"mirror catalog", "镜像目录", "鏡像目錄", "ミラーのモデル一覧"};
constexpr Texts kOfficialLabel = {"official catalog", "官方目录", "官方目錄", "公式のモデル一覧"};

constexpr Texts kUnreachable = {"Could not reach the {source}: {detail}", "未能请求{source}：{detail}",
                                "未能請求{source}：{detail}", "{source}にアクセスできませんでした：{detail}"};
constexpr Texts kHttpStatus = {
    "The {source} returned HTTP {status}: {detail}", "{source}返回了 HTTP {status}：{detail}",
    "{source}回傳了 HTTP {status}：{detail}", "{source}が HTTP {status} を返しました：{detail}"};
constexpr Texts kUnparsable = {"Could not parse the {source} response: {detail}",
                               "未能解析{source}的响应：{detail}", "未能解析{source}的回應：{detail}",
                               "{source}のレスポンスを解析できませんでした：{detail}"};
constexpr Texts kNoModelsField = {"The {source} response has no models field",
                                  "{source}的响应中缺少 models 字段", "{source}的回應中缺少 models 欄位",
                                  "{source}のレスポンスに models フィールドがありません"};
constexpr Texts kNoListedModels = {"The mirror catalog has no listed models, so it was not used",
                                   "镜像目录中无可显示的模型，因此未使用该目录",
                                   "鏡像目錄中無可顯示的模型，因此未使用該目錄",
                                   "ミラーのモデル一覧に表示できるモデルがないため、使用しませんでした"};
constexpr Texts kNotModified = {"The mirror answered 304 but there is no local cache",
                                "镜像返回了 304，但本机无缓存", "鏡像回傳了 304，但本機無快取",
                                "ミラーは 304 を返しましたが、ローカルにキャッシュがありません"};
constexpr Texts kMirrorUnavailable = {"The mirror catalog is unavailable: {detail}",
                                      "镜像目录无法使用：{detail}", "鏡像目錄無法使用：{detail}",
                                      "ミラーのモデル一覧を利用できません：{detail}"};
constexpr Texts kTooLarge = {"The response is too large (over {cap} bytes)", "响应过大（超过 {cap} 字节）",
                             "回應過大（超過 {cap} 位元組）", "レスポンスが大きすぎます（{cap} バイト超）"};
constexpr Texts kReadFailed = {"Could not read the response: {detail}", "未能完整读取响应：{detail}",
                               "未能完整讀取回應：{detail}", "レスポンスを読み取れませんでした：{detail}"};
constexpr Texts kClientBuild = {"Could not create the HTTP client: {detail}",
                                "未能创建 HTTP 客户端：{detail}", "未能建立 HTTP 用戶端：{detail}",
                                "HTTP クライアントを作成できませんでした：{detail}"};

const Texts& template_of(CatalogError::Kind kind) {
  using K = CatalogError::Kind;
  switch (kind) {
    case K::Unreachable:
      return kUnreachable;
    case K::HttpStatus:
      return kHttpStatus;
    case K::Unparsable:
      return kUnparsable;
    case K::NoModelsField:
      return kNoModelsField;
    case K::NoListedModels:
      return kNoListedModels;
    case K::NotModifiedWithoutCache:
      return kNotModified;
    case K::MirrorUnavailable:
      return kMirrorUnavailable;
    case K::TooLarge:
      return kTooLarge;
    case K::ReadFailed:
      return kReadFailed;
    case K::ClientBuild:
      return kClientBuild;
  }
  return kReadFailed;
}

/// Fills the named placeholders; a detail is inserted as it is (never re-read as a template).
std::string fill(std::string_view pattern, std::string_view source, std::string_view detail,
                 std::uint16_t status, std::uint64_t cap) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      const auto close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        const auto name = pattern.substr(i + 1, close - i - 1);
        if (name == "source")
          out += source;
        else if (name == "detail")
          out += detail;
        else if (name == "status")
          out += std::to_string(status);
        else if (name == "cap")
          out += std::to_string(cap);
        else
          out += pattern.substr(i, close - i + 1);
        i = close + 1;
        continue;
      }
    }
    out += pattern[i++];
  }
  return out;
}

}  // namespace

CatalogError CatalogError::unreachable(CatalogSource source, std::string detail) {
  return {Kind::Unreachable, source, std::move(detail)};
}
CatalogError CatalogError::http_status(CatalogSource source, std::uint16_t status, std::string detail) {
  return {Kind::HttpStatus, source, std::move(detail), status};
}
CatalogError CatalogError::unparsable(CatalogSource source, std::string detail) {
  return {Kind::Unparsable, source, std::move(detail)};
}
CatalogError CatalogError::no_models_field(CatalogSource source) { return {Kind::NoModelsField, source, {}}; }
CatalogError CatalogError::no_listed_models() { return {Kind::NoListedModels, CatalogSource::Mirror, {}}; }
CatalogError CatalogError::not_modified_without_cache() {
  return {Kind::NotModifiedWithoutCache, CatalogSource::Mirror, {}};
}
CatalogError CatalogError::mirror_unavailable(std::string detail) {
  return {Kind::MirrorUnavailable, CatalogSource::Mirror, std::move(detail)};
}
CatalogError CatalogError::too_large(std::uint64_t cap) {
  return {Kind::TooLarge, CatalogSource::Mirror, {}, 0, cap};
}
CatalogError CatalogError::read_failed(std::string detail) {
  return {Kind::ReadFailed, CatalogSource::Mirror, std::move(detail)};
}

std::string catalog_error_text(const CatalogError& error, std::size_t language) {
  const std::size_t i = std::min<std::size_t>(language, 3);
  const auto& label = error.source == CatalogSource::Mirror ? kMirrorLabel : kOfficialLabel;
  return fill(template_of(error.kind)[i], label[i], error.detail, error.status, error.cap);
}

std::string catalog_error_text(const CatalogError& error) {
  return catalog_error_text(error, core::ui_language_index());
}

boost::asio::awaitable<std::expected<std::string, CatalogError>> read_body_capped(
    http_client::Response& response, std::uint64_t cap) {
  if (auto length = response.headers().get("content-length")) {
    const auto t = text::trim(*length);
    std::uint64_t announced = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), announced);
    if (ec == std::errc() && end == t.data() + t.size() && announced > cap) {
      response.cancel();
      co_return std::unexpected(CatalogError::too_large(cap));
    }
  }
  std::string body;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return std::unexpected(CatalogError::read_failed(piece.error().message));
    if (!*piece) break;
    if (body.size() + (*piece)->size() > cap) {
      response.cancel();
      co_return std::unexpected(CatalogError::too_large(cap));
    }
    body += **piece;
  }
  co_return body;
}

}  // namespace larkspan::proxy::model_routing
