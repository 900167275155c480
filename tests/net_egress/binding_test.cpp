// The egress binding: validation of the service's binding, the marker tied to
// the credential in use, the exit check through the shim against a fake service
// and the status record it produces.
#include "net/egress/binding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/support/event_bus.hpp"
#include "net/egress/status.hpp"
#include "support/loopback_peers.hpp"
#include "support/loopback_proxies.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::net::egress {
namespace {

using testing::HeadRecorder;
using testing::LoopbackProxy;

EgressWire device(std::string url) {
  EgressWire wire;
  wire.mode = "device";
  wire.url = std::move(url);
  return wire;
}

TEST(EgressBindingParse, DeviceUrls) {
  struct Case {
    std::string url;
    const char* stored;  // nullptr: refused with `error`
    const char* error;
  };
  const std::vector<Case> cases = {
      {"http://exit.example:3128", "http://exit.example:3128/", nullptr},
      {"  https://u:p@exit.example/ ", "https://u:p@exit.example/", nullptr},
      {"http://exit.example/path", nullptr, "lk-dev 出口绑定的代理地址无效"},
      {"http://exit.example/?q=1", nullptr, "lk-dev 出口绑定的代理地址无效"},
      {"http://exit.example/#f", nullptr, "lk-dev 出口绑定的代理地址无效"},
      {"http://exit example/", nullptr, "lk-dev 出口绑定的代理地址无效"},
      {"socks5://exit.example:1080", nullptr, "lk-dev 出口绑定的代理只能是 http 或 https"},
      {"http://127.0.0.2:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://LOCALHOST:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://[::1]:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://0.0.0.0:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      // Every other form of this machine's address the outbound proxy save refuses.
      {"http://[::ffff:127.0.0.1]:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://[::ffff:0:0]:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://localhost.:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://app.localhost:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://127.1:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http://2130706433:8080", nullptr, "lk-dev 出口绑定的代理地址指向本机"},
      {"http:/no-host", nullptr, "lk-dev 出口绑定的代理地址缺少主机"},
      // Ports as a browser reads them: up to 65535, nothing after the ":" for none.
      {"http://exit.example:0", "http://exit.example:0/", nullptr},
      {"http://exit.example:65535", "http://exit.example:65535/", nullptr},
      {"http://exit.example:", "http://exit.example/", nullptr},
      {"http://exit.example:65536", nullptr, "lk-dev 出口绑定的代理地址无效"},
      {"http://exit.example:80800", nullptr, "lk-dev 出口绑定的代理地址无效"},
      {"http://exit.example:149076", nullptr, "lk-dev 出口绑定的代理地址无效"},
      {"http://e.example/" + std::string(2049 - 17, 'a'), nullptr, "lk-dev 出口绑定的代理地址无效"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_service_binding(device(c.url));
    if (c.stored) {
      ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().display();
      ASSERT_TRUE(*parsed);
      EXPECT_EQ((*parsed)->url, std::optional<std::string>(c.stored)) << c.url;
    } else {
      ASSERT_FALSE(parsed) << c.url;
      EXPECT_EQ(parsed.error().display(), c.error) << c.url;
    }
  }
  EgressWire missing;
  missing.mode = "device";
  EXPECT_EQ(parse_service_binding(missing).error().display(), "lk-dev 出口绑定缺少代理地址");
}

TEST(EgressBindingParse, ConsoleModeAndOptionalFields) {
  EgressWire wire;
  wire.mode = "console";
  wire.url = "http://ignored.example";
  wire.server_exit_ip = "  2001:0DB8:0000::0001 ";
  wire.display = std::string(300, 'd');
  wire.updated_at = " 2026-01-01T00:00:00Z ";
  auto parsed = parse_service_binding(wire);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->mode, EgressMode::Console);
  EXPECT_FALSE((*parsed)->url);
  EXPECT_EQ((*parsed)->server_exit_ip, "2001:db8::1");
  EXPECT_EQ((*parsed)->updated_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(record::to_compact(**parsed).substr(0, 17), R"({"mode":"console")");

  struct Refusal {
    void (*change)(EgressWire&);
    const char* error;
  };
  const Refusal refusals[] = {
      {[](EgressWire& w) { w.mode = "tunnel"; }, "lk-dev 出口绑定模式无效: tunnel"},
      {[](EgressWire& w) { w.display = "   "; }, "lk-dev 出口绑定的显示地址无效"},
      {[](EgressWire& w) { w.display = std::string(301, 'd'); }, "lk-dev 出口绑定的显示地址无效"},
      {[](EgressWire& w) { w.display = "a\x7f"; }, "lk-dev 出口绑定的显示地址无效"},
      {[](EgressWire& w) { w.server_exit_ip = "256.1.1.1"; }, "lk-dev 出口绑定的服务端出口 IP 无效"},
      {[](EgressWire& w) { w.updated_at = std::string(65, '1'); }, "lk-dev 出口绑定的更新时间无效"},
  };
  for (const auto& r : refusals) {
    EgressWire w;
    w.mode = "console";
    r.change(w);
    auto refused = parse_service_binding(w);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), r.error);
  }
  EXPECT_FALSE(*parse_service_binding(std::nullopt));
}

TEST(EgressMarkerRecord, RequiredKeysAndRepeats) {
  auto ok = record::from_text<EgressMarker>(
      R"({"credentialId":"k1","binding":{"mode":"device","url":"https://e.example/"},"x":1})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->claim_id);
  EXPECT_EQ(ok->credential_id, "k1");
  EXPECT_EQ(ok->binding.mode, EgressMode::Device);
  EXPECT_FALSE(record::from_text<EgressMarker>(R"({"claimId":"c1","binding":{"mode":"console"}})"));
  EXPECT_FALSE(record::from_text<EgressMarker>(R"({"credentialId":"k1","binding":{"mode":"tunnel"}})"));
  EXPECT_FALSE(record::from_text<EgressMarker>(
      R"({"credentialId":"k1","credentialId":"k2","binding":{"mode":"console"}})"));
  EgressMarker marker{
      std::string("c1"), "k1",
      EgressBinding{EgressMode::Console, std::nullopt, std::string("A"), std::nullopt, std::nullopt}};
  EXPECT_EQ(record::to_compact(marker),
            R"({"claimId":"c1","credentialId":"k1","binding":{"mode":"console","display":"A"}})");
}

// A managed connection whose identity and service address the test controls.
struct FakeConnection {
  std::string credential_id = "cred-1";
  std::optional<std::string> claim_id = std::string("claim-1");
  std::string service_url;
  FakeConnection() {
    set_managed_connection_source([this]() -> std::optional<ManagedConnection> {
      ManagedConnection c;
      c.claim_id = claim_id;
      c.credential_id = credential_id;
      c.service_url = service_url;
      c.credential = "service-token";
      c.is_service_url = [](std::string_view) { return true; };
      return c;
    });
  }
  ~FakeConnection() { set_managed_connection_source({}); }
};

TEST(EgressBindingMarker, InForceOnlyForTheCredentialInUse) {
  testing::TempHome home;
  FakeConnection connection;
  EgressBinding binding;
  binding.mode = EgressMode::Device;
  binding.url = "http://user:pw@exit.example/";
  save_marker(std::string("claim-1"), "cred-1", binding);
  struct stat st {};
  ASSERT_EQ(::stat(marker_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string stored = testing::read_file(marker_path());
  EXPECT_EQ(stored.find("user:pw"), std::string::npos) << stored;
  EXPECT_EQ(current_binding(), binding);

  connection.credential_id = "cred-2";
  EXPECT_FALSE(current_binding());
  connection.credential_id = "cred-1";
  connection.claim_id.reset();
  EXPECT_FALSE(current_binding());
  connection.claim_id = "claim-1";
  EXPECT_EQ(current_binding(), binding);

  save_marker(std::string("claim-1"), "cred-1", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_FALSE(current_binding());
}

TEST(EgressStatusRecord, WithoutBindingOnlyViaUserProxy) {
  testing::TempHome home;
  set_managed_connection_source({});
  EXPECT_EQ(record::to_compact(official_egress_status()), R"({"viaUserProxy":false})");
}

TEST(EgressStatusRecord, SameTunnelOutcomeTwiceEmitsOnce) {
  testing::TempHome home;
  EventRecorder events;
  record_tunnel_outcome(std::string("unreachable"));
  record_tunnel_outcome(std::string("unreachable"));
  record_tunnel_outcome(std::nullopt);
  std::size_t count = 0;
  for (const auto& e : events.events()) count += e.name == "official-egress-status";
  EXPECT_EQ(count, 2u);
}

TEST(EgressCheck, DeviceBindingIsCheckedThroughTheShimAndTheExitProxy) {
  testing::TempHome home;
  FakeConnection connection;
  LoopbackProxy exit_proxy(LoopbackProxy::Kind::HttpConnect, LoopbackProxy::Credentials{"exit", "key"});
  HeadRecorder service(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n{\"ip\":\" "
      "192.0.2.7\"}");
  connection.service_url = fmt::format("http://127.0.0.1:{}", service.port());
  EgressBinding binding;
  binding.mode = EgressMode::Device;
  binding.url = exit_proxy.url() + "/";
  binding.server_exit_ip = "192.0.2.7";
  binding.display = "Exit A";
  save_marker(std::string("claim-1"), "cred-1", binding);

  auto status = testing::run_on_runtime(check_binding());
  EXPECT_EQ(record::to_value(status).as_object().at("deviceExitIp"), "192.0.2.7");
  EXPECT_EQ(status.matches, std::optional<bool>(true));
  EXPECT_EQ(status.mode, EgressMode::Device);
  EXPECT_EQ(status.display, "Exit A");
  EXPECT_TRUE(status.checked_at && status.checked_at->ends_with("Z"));
  EXPECT_EQ(exit_proxy.targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", service.port())});
  const std::string head = service.head();
  EXPECT_TRUE(head.starts_with("GET /desktop/v1/egress/whoami HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Bearer service-token"), std::string::npos);

  // A failed check keeps the address seen before and shows its own error.
  HeadRecorder too_long(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n{}", std::string(4097, ' ')));
  connection.service_url = fmt::format("http://127.0.0.1:{}", too_long.port());
  auto failed = testing::run_on_runtime(check_binding());
  EXPECT_EQ(failed.device_exit_ip, "192.0.2.7");
  EXPECT_EQ(failed.error, "failed");

  HeadRecorder rejecting("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  connection.service_url = fmt::format("http://127.0.0.1:{}", rejecting.port());
  EXPECT_EQ(testing::run_on_runtime(check_binding()).error, "rejected");
  save_marker(std::string("claim-1"), "cred-1", std::nullopt);
}

TEST(EgressCheck, FailureCodes) {
  EXPECT_EQ(failure_code(true, false, "407 somewhere"), "timeout");
  EXPECT_EQ(failure_code(false, false, "Received HTTP code 407 from proxy"), "auth");
  EXPECT_EQ(failure_code(false, false, "SSL certificate problem"), "tls");
  EXPECT_EQ(failure_code(false, true, "Connection refused"), "unreachable");
  EXPECT_EQ(failure_code(false, false, "CONNECT tunnel failed"), "unreachable");
  EXPECT_EQ(failure_code(false, false, "something else"), "failed");
}

}  // namespace
}  // namespace larkspan::net::egress
