// Provider model list fetch: the base URL and key of a stored Codex provider,
// the candidate model-list URLs of a base URL, the fetch with the right
// authentication and a ranked failure, and the provider-type tests. Called by
// model routing, the capability scan and the connection test on the async
// runtime. Never logs; a key only ever travels in the request's headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "net/http_client/http_client.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::services::model_fetch {

struct CodexProviderCredentials {
  std::string base_url;
  std::string api_key;
};

struct ModelFetchRequest {
  std::chrono::milliseconds timeout{15'000};
  std::string base_url;
  std::string api_key;
  bool anthropic = false;
};

struct FetchedModel {
  std::string id;
  std::optional<std::string> owned_by;
  std::vector<std::string> supported_endpoint_types;
  std::optional<std::string> server_dialect;
  static constexpr auto schema() {
    using namespace record;
    return define("FetchedModel", field("id", &FetchedModel::id),
                  field("ownedBy", &FetchedModel::owned_by).write_null(),
                  field("supportedEndpointTypes", &FetchedModel::supported_endpoint_types),
                  field("serverDialect", &FetchedModel::server_dialect));
  }
};

enum class ModelFetchErrorKind { Unauthorized, NotFound, ServerError, Unreachable, Unknown };

/// "unauthorized", "not_found", "server_error", "unreachable", "unknown".
std::string_view kind_name(ModelFetchErrorKind kind);

struct ModelFetchError {
  std::string detail;
  std::string message;
  std::optional<std::uint16_t> status;
  ModelFetchErrorKind kind = ModelFetchErrorKind::Unknown;
  int rank = 0;
};

/// Adds the device-signature headers when it can; the default signs a request to the maker's
/// service with the device key of the API key and leaves any other unchanged.
using RequestSigner =
    std::function<http_client::Request(http_client::Request request, const std::string& api_key)>;
/// Builds the client of a fetch (connect 10 s, the request's overall limit); the default goes
/// through the outbound proxy set for relay traffic, never one from the environment.
using ClientFactory = std::function<AppResult<http_client::Client>(std::chrono::milliseconds overall)>;

CodexProviderCredentials codex_provider_credentials(const app_config::Provider& provider);
bool is_xai_oauth_provider(const app_config::Provider& provider);
bool is_codex_oauth_provider(const app_config::Provider& provider);
bool is_github_copilot_provider(const app_config::Provider& provider);

/// The candidate model-list URLs (the base URL's query after each path, its fragment
/// dropped), or why the base URL cannot give them.
AppResult<std::vector<std::string>> models_endpoint_url(std::string_view base_url);

/// The models of a reply body, or the parse error.
AppResult<std::vector<FetchedModel>> parse_models(std::string_view body);

/// Ranks and kinds of HTTP statuses outside 200 to 299.
std::pair<int, ModelFetchErrorKind> status_rank(std::uint16_t status);

/// The fetch over the candidates; the reported failure is the highest-ranked one.
boost::asio::awaitable<std::expected<std::vector<FetchedModel>, ModelFetchError>> fetch_models(
    ModelFetchRequest request, ClientFactory clients = {}, RequestSigner signer = {});

/// `fetch_models` without the Anthropic dialect; any failure gives nothing.
boost::asio::awaitable<std::optional<std::vector<FetchedModel>>> try_fetch_models(
    std::chrono::milliseconds timeout, std::string base_url, std::string api_key);

/// "HTTP <status>: <detail>", or the detail alone without a status.
std::string connection_test_message(const ModelFetchError& error);

}  // namespace larkspan::services::model_fetch
