// A real proxy server with the model endpoints, a real database file under a
// temporary home and a mock upstream provider; the forward is a single
// upstream attempt to the first candidate (the provider loop's stand-in), with the
// stream start check of stateless Responses requests.
#pragma once

#include <memory>
#include <string>

#include "database/database.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/server/proxy_server.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

inline constexpr const char* kRelayToken =
    "lkdev_rtk_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class RelayHarness {
 public:
  RelayHarness();
  /// The provider at `upstream_base_url` ("http://host:port") instead of the mock.
  explicit RelayHarness(const std::string& upstream_base_url);
  ~RelayHarness();

  /// POST to the proxy path (route token prefix added); the whole reply.
  struct Answer {
    int status = 0;
    http_client::Headers headers;
    std::string body;
  };
  Answer post(const std::string& path, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {});

  std::string query(const std::string& sql);
  std::int64_t rows(const std::string& where = "1=1");
  void exec(const std::string& sql);
  /// A stream's record is handed over once its closing chunk went out, which the client may see
  /// first: the server is done with the connection (the client closed it) before the recordings
  /// are waited for.
  bool wait_recorded();
  /// `query` once the answer's row is there: a stream's row is handed over at the stream's
  /// end, which can come after the client has read the last byte. "<none>" after 10 s.
  std::string query_row(const std::string& sql);
  std::string base_url() const;

  TempHome home;
  MockUpstream mock;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<proxy::relay::UsageRecorder> recorder;
  std::unique_ptr<proxy::server::ProxyServer> server;
  std::uint16_t port = 0;
};

}  // namespace larkspan::testing
