// The AI gateway of image generation: which address and key a relay request
// uses (a separate image gateway or the current Codex connection), the
// gateway's model list, the image-model family of a model name, and the
// outbound client every image request goes through. Called by the image
// commands and the proxy's image endpoints; never puts a key in a text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "image_gen/messages.hpp"
#include "image_gen/records.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::image_gen {

template <typename T>
using ImageResult = std::expected<T, ImageGenError>;

/// Base URL and API key of an image gateway.
struct GatewayConnection {
  std::string base_url;
  std::string api_key;
};

/// The gateway connection: with `use_custom_relay` the trimmed given texts (both
/// required), otherwise the current Codex provider's address and key. Blocking
/// (database): run on the blocking pool.
ImageResult<GatewayConnection> current_settings(database::Database& db, bool use_custom_relay,
                                                const std::optional<std::string>& base_url,
                                                const std::optional<std::string>& api_key);

/// The current Codex provider (id and name) and its address and key; none when
/// there is no current provider. Blocking (database).
struct CurrentProvider {
  std::string name;
  GatewayConnection connection;
};
ImageResult<CurrentProvider> status(database::Database& db);

/// Image-model family of a model name, none for a model that makes no images.
enum class ChannelKind { Image, Imagen, Banana, Flux, Seedream, Gemini };
std::optional<ChannelKind> channel_kind(std::string_view model);

/// A model of a gateway as the listing answers it.
struct ListedModel {
  std::string id;
  std::optional<std::string> owned_by;
};
/// {"id", "ownedBy", "supportedEndpointTypes": []}.
boost::json::value to_json(const ListedModel& model);

/// The gateway's models in the order received.
boost::asio::awaitable<ImageResult<std::vector<ListedModel>>> fetch_models(GatewayConnection connection);

/// An outbound client for `url` with the whole-request limit: the egress of the
/// destination and the extra trust anchors of the catalogue hosts' settings. A client for
/// an address an answer handed out connects to public peers only.
boost::asio::awaitable<ImageResult<http_client::Client>> image_client(std::string url,
                                                                      std::chrono::milliseconds limit,
                                                                      bool public_peers_only = false);

/// Reads a reply's body up to `limit` bytes.
boost::asio::awaitable<ImageResult<std::string>> read_body(http_client::Response& response,
                                                           std::size_t limit);

/// The error of a reply outside 200-299: "auth_rejected" for 401 and 403, "cloudflare"
/// for a Cloudflare challenge page, else "http"; the message names the status and
/// carries a 200-byte excerpt of the body.
ImageGenError http_error(std::uint16_t status, std::string_view body);

/// The error of a failed send.
ImageGenError send_error(const http_client::TransportError& error);

}  // namespace larkspan::image_gen
