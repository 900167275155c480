// The share service's owner API client: the service context of a connection, the
// sharing HTTP clients, and `service_request`, through which every owner API call goes
// (headers, time limit, stop signal, reply caps, failure texts). Used by the host, jobs,
// shares and moderation; it retries nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client/http_client.hpp"
#include "sharing/connection.hpp"
#include "sharing/errors.hpp"
#include "sharing/stop_signal.hpp"

namespace larkspan::sharing {

/// What every request of one connection shares; copies share the client.
struct ServiceContext {
  std::string origin;
  std::string owner_token;
  std::optional<std::string> proxy;
  std::optional<std::string> host_id;
  http_client::Client client;
};

enum class ServiceMethod { Get, Post, Patch, Delete };

struct ServiceRequestOptions {
  ServiceMethod method = ServiceMethod::Get;
  std::optional<boost::json::value> body;
  std::chrono::milliseconds time_limit{20'000};
  std::optional<StopSignal> stop;
};

inline constexpr std::size_t kSuccessReplyLimit = 8'388'608;
inline constexpr std::size_t kErrorReplyLimit = 16'384;

/// The context of a connection (sends nothing).
SharingResult<ServiceContext> http_client(const SharingConfig& connection);
/// The share-host client pinned to resolved addresses (none: the system resolver), no proxy.
SharingResult<http_client::Client> share_host_client(
    const std::optional<std::vector<std::string>>& addresses);

}  // namespace larkspan::sharing

namespace larkspan::sharing {

/// The common client options: the relay route's effective proxy (redirects are never followed).
SharingResult<http_client::ClientOptions> sharing_client_options();
/// A plain sharing client (also the model gateway's).
SharingResult<http_client::Client> build_http_client();
/// One owner API request; the reply's JSON value or the failure.
boost::asio::awaitable<SharingResult<boost::json::value>> service_request(const ServiceContext& context,
                                                                          std::string path,
                                                                          ServiceRequestOptions options);

}  // namespace larkspan::sharing
