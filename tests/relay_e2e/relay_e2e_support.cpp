/*
 * Runs a proxy on a loopback port over a database file in a temporary home and one provider, sends
 * it requests over HTTP and reads the request log back. The constructor wires the database,
 * recorder, endpoints and forwarder together before it starts the server. A row can come later
 * than the answer it belongs to, so a test waits with wait_recorded or query_row between posting
 * and reading.
 */
#include "relay_e2e/relay_e2e_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/upstream/attempt.hpp"

namespace larkspan::testing {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace larkspan::proxy;

RelayHarness::RelayHarness() : RelayHarness(std::string()) {}

RelayHarness::RelayHarness(const std::string& upstream_base_url) {
  auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
  EXPECT_TRUE(opened);
  db = *opened;
  // Prices are per million tokens: input, output, cache read, cache creation. 1200 input tokens,
  // 1000 of them cached, and 300 output tokens cost 0.00025 + 0.000125 + 0.003 = 0.003375.
  exec("INSERT OR REPLACE INTO model_pricing VALUES ('test-model-x','X','1.25','10','0.125','0')");
  app_config::Provider provider;
  provider.id = "p1";
  provider.name = "Mock gateway";
  provider.settings_config =
      json::parse(fmt::format(R"({{"base_url":"{}/v1","apiKey":"sk-test-key"}})",
                              upstream_base_url.empty() ? mock.base_url() : upstream_base_url));
  recorder = std::make_shared<relay::UsageRecorder>(db, [] { return true; });
  endpoints::EndpointServices services;
  services.sources.db = db;
  auto snapshots = std::make_shared<request_snapshot::RequestSnapshots>(db);
  // The callback hands out a raw pointer; the captured shared_ptr keeps the snapshots alive behind
  // it.
  services.sources.snapshots = [snapshots] { return snapshots.get(); };
  services.sources.providers_with_health = [prepared = upstream::prepare_provider(provider)](
                                               const request_snapshot::RequestSnapshot&, std::string_view) {
    return ProxyResult<std::vector<upstream::ProviderRef>>(std::vector<upstream::ProviderRef>{prepared});
  };
  services.recorder = recorder;
  auto routes = server::RouteTable::standard();
  endpoints::install_routes(routes);
  server::ProxyServerConfig config;
  // Port 0 lets the system pick a free port; the real one is known only after the start.
  config.listen_port = 0;
  server = server::ProxyServer::create(config, nullptr, kRelayToken, std::move(routes));
  // The real forwarder over the one provider the sources name, with the program's check of a
  // stateless request's stream start.
  forward::ForwardingServices forwarding;
  // This must come before the forwarding services are moved into the install below.
  endpoints::use_responses_preflight(forwarding.attempt);
  forward::install(*server->state(), db, std::move(forwarding));
  endpoints::install(*server->state(), std::move(services));
  auto started = server->start();
  EXPECT_TRUE(started) << (started ? "" : started.error().display());
  if (started) port = started->port;
}

// The server stops first so that no new recordings arrive while the pending ones finish; the
// database and the home are members and outlive this body.
RelayHarness::~RelayHarness() {
  if (server) (void)server->shutdown();
  if (recorder) recorder->wait_idle(std::chrono::seconds(10));
}

// Running out of the 5 s is no failure in itself: the result is the recorder's alone. A connection
// the test keeps open costs the full 5 s.
bool RelayHarness::wait_recorded() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server && server->open_connections() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return recorder->wait_idle(std::chrono::seconds(10));
}

std::string RelayHarness::base_url() const {
  return fmt::format("http://127.0.0.1:{}/u/{}", port, kRelayToken);
}

// Blocks the calling thread until the coroutine is done. Without a response the status stays 0; if
// reading the body fails, the status and headers are kept with an empty body. Extra headers are
// appended, not replaced.
RelayHarness::Answer RelayHarness::post(const std::string& path, const std::string& body,
                                        std::vector<std::pair<std::string, std::string>> headers) {
  auto client = http_client::Client::build({});
  EXPECT_TRUE(client);
  http_client::Request request;
  request.method = "POST";
  request.url = base_url() + path;
  request.headers.append("content-type", "application/json");
  for (auto& [n, v] : headers) request.headers.append(n, v);
  request.body = body;
  request.total_timeout = std::chrono::seconds(30);
  // The lambda itself is passed, not its result, so co_spawn keeps the captures alive while the
  // coroutine runs.
  auto future = asio::co_spawn(
      runtime::executor(),
      [client = *client, request = std::move(request)]() mutable -> asio::awaitable<Answer> {
        Answer answer;
        auto response = co_await client.send(std::move(request));
        if (!response) co_return answer;
        answer.status = response->status();
        answer.headers = response->headers();
        auto all = co_await response->read_all(1 << 26);
        if (all) answer.body = std::move(*all);
        co_return answer;
      },
      asio::use_future);
  return future.get();
}

std::string RelayHarness::query(const std::string& sql) {
  auto lock = db->lock();
  auto v = lock->query_text(sql);
  return v ? *v : "<none>";
}

std::string RelayHarness::query_row(const std::string& sql) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    wait_recorded();
    auto found = query(sql);
    if (found != "<none>" || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A count that cannot be read gives -1, which no expected count matches.
std::int64_t RelayHarness::rows(const std::string& where) {
  auto lock = db->lock();
  return lock->query_int("SELECT COUNT(*) FROM proxy_request_logs WHERE " + where).value_or(-1);
}

void RelayHarness::exec(const std::string& sql) {
  auto lock = db->lock();
  auto r = lock->exec(sql);
  EXPECT_TRUE(r) << sql;
}

}  // namespace larkspan::testing
