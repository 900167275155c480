#include "app/context/asset_protocol.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "base/support/text.hpp"

namespace larkspan::context {
namespace {

std::string percent_decode(std::string_view text) {
  return text::lossy_utf8(text::percent_decode_bytes(text));
}

/// The requested path: without the query and one trailing "/", percent-decoded.
std::string requested_path(std::string_view requested) {
  std::string_view path = requested.substr(0, requested.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  return percent_decode(path);
}

std::string key_of_path(std::string_view path) {
  if (path.empty())
    path = "index.html";
  else if (path.starts_with('/'))
    path.remove_prefix(1);
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const auto part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) {
      key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};

/// Binary file signatures that decide a file's type over its extension.
constexpr std::array kSignatures{
    Signature{0, std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    Signature{0, std::string_view("\xff\xd8\xff", 3), "image/jpeg"},
    Signature{0, "GIF87a", "image/gif"},
    Signature{0, "GIF89a", "image/gif"},
    Signature{8, "WEBP", "image/webp"},
    Signature{0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    Signature{0, "%PDF-", "application/pdf"},
    Signature{0,
              std::string_view("\x00"
                               "asm",
                               4),
              "application/wasm"},
    Signature{0, "wOFF", "font/woff"},
    Signature{0, "wOF2", "font/woff2"},
    Signature{0, std::string_view("PK\x03\x04", 4), "application/zip"},
    Signature{0, std::string_view("\x1f\x8b", 2), "application/gzip"},
    Signature{4, "ftyp", "video/mp4"},
    Signature{0, "OggS", "audio/ogg"},
    Signature{0, "fLaC", "audio/x-flac"},
    Signature{0, "ID3", "audio/mpeg"},
};

std::optional<std::string_view> signature_type(std::string_view bytes) {
  for (const auto& s : kSignatures) {
    if (bytes.size() >= s.offset + s.bytes.size() && bytes.substr(s.offset, s.bytes.size()) == s.bytes) {
      if (s.type == "image/webp" && !bytes.starts_with("RIFF")) continue;
      return s.type;
    }
  }
  return std::nullopt;
}

std::string_view extension_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"bin", "application/octet-stream"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "text/html";
}

std::optional<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

/// Replaces every `placeholder` in `page` by a fresh nonce; gives the nonces.
AppResult<std::vector<std::string>> replace_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    const auto value = random_u64();
    if (!value) return fail(AppError::msg("the system's random source failed"));
    nonces.push_back(std::to_string(*value));
    page.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

Directives parse_policy(std::string_view policy) {
  Directives out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const auto end = policy.find(';', start);
    const auto part = text::trim(
        policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!part.empty()) {
      std::vector<std::string> words;
      std::size_t w = 0;
      while (w < part.size()) {
        const auto space = part.find(' ', w);
        const auto word =
            part.substr(w, space == std::string_view::npos ? std::string_view::npos : space - w);
        if (!word.empty()) words.emplace_back(word);
        if (space == std::string_view::npos) break;
        w = space + 1;
      }
      std::string name = std::move(words.front());
      words.erase(words.begin());
      out.emplace_back(std::move(name), std::move(words));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string write_policy(const Directives& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

void complete_directive(Directives& directives, std::string_view name, const std::vector<std::string>& nonces,
                        const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it =
      std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    it = std::prev(directives.end());
  }
  auto& sources = it->second;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) sources.push_back(h);
}

}  // namespace

std::string asset_key(std::string_view requested) { return key_of_path(requested_path(requested)); }

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  if (!path.ends_with(".svg")) {
    if (const auto type = signature_type(bytes)) return std::string(*type);
  }
  return std::string(extension_type(path));
}

AppResult<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view requested,
                                     std::string_view csp) {
  const std::string path = requested_path(requested);
  const std::string key = key_of_path(path);
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = assets.get(candidate);
    if (!bytes) continue;
    AssetResponse response;
    response.key = candidate;
    response.content_type =
        asset_content_type(path.empty() ? std::string_view("index.html") : std::string_view(path), *bytes);
    if (candidate.ends_with(".html")) {
      auto script_nonces = replace_nonces(*bytes, kScriptNoncePlaceholder);
      if (!script_nonces) return std::unexpected(script_nonces.error());
      auto style_nonces = replace_nonces(*bytes, kStyleNoncePlaceholder);
      if (!style_nonces) return std::unexpected(style_nonces.error());
      std::vector<std::string> script_hashes, style_hashes;
      for (auto& hash : assets.page_hashes(candidate))
        (hash.script ? script_hashes : style_hashes).push_back(hash.source);
      auto directives = parse_policy(csp);
      complete_directive(directives, "script-src", *script_nonces, script_hashes);
      complete_directive(directives, "style-src", *style_nonces, style_hashes);
      response.csp = write_policy(directives);
    }
    response.body = std::move(*bytes);
    return response;
  }
  return fail(AppError::msg(fmt::format("Asset not found: {}", requested)));
}

}  // namespace larkspan::context
