#include "proxy/server/request_intake.hpp"

#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/core/content_encoding.hpp"

namespace larkspan::proxy::server {

ProxyError body_too_large() {
  return ProxyError::invalid_request(fmt::format("Request body is larger than {} bytes", kBodyLimit));
}

namespace {

/// Decoded bytes are taken from the share a MiB at a time, not per piece of output.
constexpr std::uint64_t kDecodedShareStep = 1 << 20;

}  // namespace

BodiesInFlight::Share* decoding_share(const core::Request& request) {
  return request.extensions.get<BodiesInFlight::Share>();
}

ProxyResult<std::string> decode_request_body(core::Headers& headers, std::string body,
                                             BodiesInFlight::Share* share) {
  namespace ce = content_encoding;
  const auto codings = ce::header_encodings(headers);
  if (!codings) return body;

  // Any unsupported coding refuses the request before anything is decoded.
  std::string_view rest = *codings;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto part = text::trim(rest.substr(0, comma));
    if (!part.empty() && part != "identity" && !ce::is_supported(part)) {
      return fail(
          ProxyError::invalid_request(fmt::format("Unsupported request content-encoding: {}", *codings)));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  spdlog::debug("[Codex] 解压请求体: content-encoding={}", *codings);
  ce::OutputCheck take_from_share;
  if (share != nullptr) {
    take_from_share = [share, taken = std::uint64_t{0},
                       produced = std::uint64_t{0}](std::size_t bytes) mutable {
      produced += bytes;
      if (produced <= taken) return true;
      const auto step = std::max(produced - taken, kDecodedShareStep);
      if (!share->grow(step)) return false;
      taken += step;
      return true;
    };
  }
  auto decoded = ce::decode_body(*codings, body, kBodyLimit, take_from_share);
  if (std::holds_alternative<std::monostate>(decoded)) {
    return fail(
        ProxyError::invalid_request(fmt::format("Unsupported request content-encoding: {}", *codings)));
  }
  if (auto* error = std::get_if<ce::DecodeError>(&decoded)) {
    if (error->kind == ce::DecodeError::Kind::Refused) {
      return fail(ProxyError::invalid_request(
          fmt::format("Request body refused: request bodies in flight would exceed {} bytes once decoded",
                      kRequestBodiesInFlightLimit)));
    }
    if (error->kind == ce::DecodeError::Kind::TooLarge) {
      spdlog::warn("[Codex] 请求体解压后超过 {} 字节，拒绝", kBodyLimit);
      return fail(ProxyError::invalid_request(fmt::format(
          "Request body is larger than {} bytes after decompression ({})", kBodyLimit, *codings)));
    }
    spdlog::warn("[Codex] 请求体解压失败 ({}): {}", *codings, error->display());
    return fail(ProxyError::invalid_request(
        fmt::format("Failed to decompress request body ({}): {}", *codings, error->display())));
  }
  headers.remove("content-encoding");
  headers.remove("content-length");
  headers.remove("transfer-encoding");
  return std::move(std::get<std::string>(decoded));
}

ProxyResult<boost::json::value> parse_request_body(std::string_view bytes) { return parse_body_tree(bytes); }

ProxyResult<boost::json::value> read_json_body(core::Request& request) {
  auto decoded = decode_request_body(request.headers, std::move(request.body), decoding_share(request));
  if (!decoded) return fail(std::move(decoded.error()));
  // The raw bytes are freed once parsed: from here on the parsed value is the body.
  auto parsed = parse_request_body(*decoded);
  if (parsed) access_log::capture_request(request.extensions, *parsed, *decoded);
  std::string().swap(*decoded);
  return parsed;
}

ProxyResult<ClientBodyPtr> read_client_body(core::Request& request) {
  auto decoded = decode_request_body(request.headers, std::move(request.body), decoding_share(request));
  if (!decoded) return fail(std::move(decoded.error()));
  auto body = ClientBody::read(std::move(*decoded));
  if (!body) return fail(std::move(body.error()));
  access_log::capture_request(request.extensions, **body);
  return body;
}

std::string path_with_query(const core::Request& request, std::string_view path) {
  if (!request.has_query) return std::string(path);
  return fmt::format("{}?{}", path, request.query);
}

}  // namespace larkspan::proxy::server
