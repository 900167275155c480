// The application protocol over the embedded files: resolves a requested path
// with its fallbacks, decompresses the file anew, types the response and
// completes an HTML page's security policy with fresh nonces. Called by the
// bridge's asset stand-in command; never reads a file from disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/context/asset_table.hpp"
#include "base/support/app_error.hpp"

namespace larkspan::context {

/// The placeholders a page carries where the shell puts its nonces.
inline constexpr std::string_view kScriptNoncePlaceholder = "__LARKSPAN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__LARKSPAN_STYLE_NONCE__";

struct AssetResponse {
  std::string key;  // the table key that served it
  std::string content_type;
  std::optional<std::string> csp;  // the completed policy of an HTML page
  std::string body;
};

/// The look-up key of a requested URL path (its query is dropped): "/" plus the
/// path's components; the empty path is "/index.html".
std::string asset_key(std::string_view requested);

/// The content type of a requested path and its bytes.
std::string asset_content_type(std::string_view path, std::string_view bytes);

/// Serves `requested` (a path, optionally with a query) with `csp` as the base
/// policy. Fails with "Asset not found: {requested}" when nothing matches.
AppResult<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view requested,
                                     std::string_view csp);

}  // namespace larkspan::context
