// Making one image: through the ChatGPT back end with this computer's Codex
// login (the "personal" channel) or through an AI gateway (the "relay"
// channel, OpenAI-style images API or Gemini generateContent), downloading an
// image the upstream only links to, and the reply readers. Called by the image
// commands and the proxy's image jobs. Runs on the shared runtime; file reads
// go to the blocking pool; never puts a key or a signed URL in a text.
//
// The ChatGPT back end is the `catalogHosts.chatgptOrigin` setting; the image
// paths on it are "/backend-api/codex/images/generations" and
// "/backend-api/codex/images/edits" (bearer login, "chatgpt-account-id").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "image_gen/gateway.hpp"
#include "image_gen/records.hpp"

namespace larkspan::image_gen {

/// The generated image of `image_gen_generate`.
struct ImageGenResult {
  std::string image_base64;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::string channel;
  std::string effective_prompt;
  std::optional<std::string> reported_size;
  std::optional<std::string> revised_prompt;
  std::uint64_t elapsed_ms = 0;
  std::optional<double> used_percent;
};
boost::json::value to_json(const ImageGenResult& result);

/// Kind, width and height of image bytes (PNG, JPEG, WebP, GIF); none for other bytes.
struct ImageInfo {
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<ImageInfo> image_info(std::string_view bytes);

/// This computer's ChatGPT login.
struct ChatGptLogin {
  std::string access_token;
  std::optional<std::string> account_id;
};
/// The login from Codex's sign-in cache (read on the blocking pool), or "auth_missing".
boost::asio::awaitable<ImageResult<ChatGptLogin>> official_login();

/// An image as one upstream gave it.
struct MadeImage {
  std::string bytes;
  std::optional<std::string> revised_prompt;
  std::optional<std::string> reported_size;
};

/// One input image of an edit.
struct InputImage {
  std::string bytes;
  std::string mime;
};

/// What a relay request asks for.
struct RelayAsk {
  std::string prompt;
  std::string model;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> api_format;
  std::vector<InputImage> images;
};

/// The gateway's OpenAI-style images URL: "{base}/images/{what}" when the base ends
/// in a version segment ("/v1"), else "{base}/v1/images/{what}"; the base's query follows
/// the path and its fragment is dropped.
std::string images_url(std::string_view base_url, std::string_view what);

/// True when the relay request goes to Gemini generateContent.
bool uses_gemini(const std::optional<std::string>& api_format, std::string_view model);

/// The image of one gateway request.
boost::asio::awaitable<ImageResult<MadeImage>> relay_image(GatewayConnection connection, RelayAsk ask);

/// Downloads a generated image (https only, redirects to local addresses refused).
boost::asio::awaitable<ImageResult<std::string>> download_image(std::string url);

/// The image of a gateway's 2xx OpenAI-style reply (a `url` is downloaded).
boost::asio::awaitable<ImageResult<MadeImage>> read_relay_images_reply(std::string body);

/// The base64 image of a Gemini reply, or why there is none.
ImageResult<std::string> read_gemini_reply(std::string_view body);

/// The answer of the ChatGPT back end to an image request, as the proxy passes it on.
struct ImageReply {
  std::uint16_t status = 200;
  std::string content_type;
  std::optional<std::string> request_id;
  /// The diagnostic headers of a failed answer (empty for a 2xx one), sent on to the client.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  /// The back end's "x-codex-primary-used-percent", as it gave it (read here, not sent on).
  std::optional<std::string> used_percent;
  std::string body;
};

/// Sends an images request to the ChatGPT back end with the login and keeps its answer.
boost::asio::awaitable<ImageResult<ImageReply>> run_chatgpt_images(ChatGptLogin login, bool edit,
                                                                   std::string body,
                                                                   std::string content_type);

/// `image_gen_generate`'s generation: "personal" or "relay" (with a connection).
boost::asio::awaitable<ImageResult<ImageGenResult>> generate(GenerateRequest request,
                                                             std::optional<GatewayConnection> connection);

/// Most characters a prompt may have.
inline constexpr std::size_t kPromptLimit = 32'768;

}  // namespace larkspan::image_gen
