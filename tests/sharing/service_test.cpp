// The owner API request function and the DNS-over-HTTPS cache against loopback fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "sharing/build_settings.hpp"
#include "sharing/dns.hpp"
#include "sharing/service_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::sharing {
namespace {

namespace json = boost::json;
using testing::MockReply;
using testing::MockUpstream;

// Drives the owner API request function and the DNS cache against in-process HTTP fakes, covering
// reply limits, error details, stop signals and resolver fallback. The fixture points a context at
// its mock service, runs one request coroutine to its end and hands the result back, so a test
// sets the mock's reply first and then asks. The DNS cache, its lookup hook and the build settings
// live outside the fixture; tests that touch them put their own values in first and reset the
// cache when done.
class ServiceRequestTest : public ::testing::Test {
 protected:
  ServiceContext context() {
    auto client = build_http_client();
    EXPECT_TRUE(client);
    return ServiceContext{service.base_url(), "owner-token-0123456789abcdef", std::nullopt, "host-id",
                          *client};
  }
  SharingResult<json::value> request(std::string path, ServiceRequestOptions options = {}) {
    auto ctx = context();
    auto task = [](ServiceContext c, std::string p,
                   ServiceRequestOptions o) -> boost::asio::awaitable<SharingResult<json::value>> {
      // The context c stays in this coroutine's frame until the awaited call ends, while path and
      // options are handed over. The lambda captures nothing and takes its data as parameters,
      // because captures would die with the closure and not with the frame.
      auto sending = service_request(c, std::move(p), std::move(o));
      co_return co_await std::move(sending);
    };
    return testing::run_on_runtime(task(std::move(ctx), std::move(path), std::move(options)));
  }
  MockUpstream service;
};

TEST_F(ServiceRequestTest, RepliesAndTheirLimits) {
  // A success status does not excuse an empty body: 204 with no text still fails as invalid JSON.
  service.set_reply(MockReply::json(204, ""));
  EXPECT_EQ(request("/x").error().message, "Sharing service returned invalid JSON");
  EXPECT_EQ(service.requests().back().header("content-type"), "application/json");
  EXPECT_EQ(service.requests().back().header("x-larkspan-host"), "host-id");

  // The two quotes take 2 bytes, so this body is exactly kSuccessReplyLimit bytes long and passes.
  // The trailing space added below keeps the JSON valid but makes it one byte longer, which shows
  // that the limit counts raw bytes.
  std::string exact = "\"" + std::string(kSuccessReplyLimit - 2, 'a') + "\"";
  service.set_reply(MockReply::json(200, exact));
  ASSERT_TRUE(request("/x"));
  service.set_reply(MockReply::json(200, exact + " "));
  EXPECT_EQ(request("/x").error().message, "Sharing service response is too large");

  service.set_reply(MockReply::json(404, R"({"code":"not_found","error":"gone"})"));
  auto missing = request("/x");
  EXPECT_EQ(missing.error().message, "Sharing service returned HTTP 404");
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().details->code, "not_found");
  // A code with capital letters is dropped, yet the parsed body is kept beside it.
  service.set_reply(MockReply::json(404, R"({"code":"Not_Found"})"));
  auto upper = request("/x");
  EXPECT_FALSE(upper.error().details->code);
  EXPECT_TRUE(upper.error().details->body);

  // At 20,004 bytes this error body is not kept, unlike the small 404 bodies above. The status
  // message and the details object are still there.
  service.set_reply(MockReply::json(500, "[\"" + std::string(20'000, 'x') + "\"]"));
  auto large = request("/x");
  EXPECT_EQ(large.error().message, "Sharing service returned HTTP 500");
  EXPECT_FALSE(large.error().details->code);
  EXPECT_FALSE(large.error().details->body);

  // Redirects are not followed: the last target the mock saw is still /x, and the 302 comes back
  // as an ordinary HTTP error.
  MockReply redirect = MockReply::json(302, "{}");
  redirect.headers.emplace_back("location", service.base_url() + "/elsewhere");
  service.set_reply(redirect);
  EXPECT_EQ(request("/x").error().message, "Sharing service returned HTTP 302");
  EXPECT_EQ(service.requests().back().target, "/x");
}

TEST_F(ServiceRequestTest, StopSignal) {
  service.set_reply(MockReply::json(200, "{}"));
  ServiceRequestOptions stopped;
  stopped.stop = new_stop_signal();
  stopped.stop->set();
  // The signal is already set before the call, so an unchanged count proves that nothing reached
  // the service.
  const auto before = service.request_count();
  EXPECT_EQ(request("/x", stopped).error().message, "Sharing service is unreachable");
  EXPECT_EQ(service.request_count(), before);

  // The head is held back 5 s and the stop comes at 300 ms. The 3 s bound lies between them, so
  // the test passes only if the stop cuts the wait short.
  MockReply slow = MockReply::json(200, "{}");
  slow.delay_before_head = std::chrono::seconds(5);
  service.set_reply(slow);
  ServiceRequestOptions waiting;
  waiting.stop = new_stop_signal();
  auto deadline = deadline_signal(*waiting.stop, std::chrono::milliseconds(300));
  waiting.stop = deadline;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(request("/x", waiting).error().message, "Sharing service is unreachable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A stop that comes while the share host is still being looked up ends the request at once,
// before anything is sent; the lookup itself goes on and stores its answer for later requests.
TEST_F(ServiceRequestTest, StopSignalEndsTheWaitForTheShareHostLookup) {
  BuildSettings settings;
  settings.default_origin = service.base_url();
  settings.resolvers = {};
  BuildSettingsOverride scope(settings);
  dns::reset_cache_for_tests();
  const StopSignal release = new_stop_signal();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The captures are passed on as parameters so that the coroutine frame owns them, since the
  // lookup outlives the request that started it. It sleeps up to 30 s, far beyond the request's
  // 300 ms deadline, unless release is set.
  dns::set_lookup_for_tests([release, finished] {
    return
        [](StopSignal until,
           std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<std::optional<dns::DohLookup>> {
          auto waiting = sleep_or_stop(std::chrono::seconds(30), until);
          co_await std::move(waiting);
          done->store(true);
          co_return std::nullopt;
        }(release, finished);
  });
  service.set_reply(MockReply::json(200, "{}"));
  ServiceRequestOptions waiting;
  waiting.stop = deadline_signal(new_stop_signal(), std::chrono::milliseconds(300));
  EXPECT_EQ(request("/x", waiting).error().message, "Sharing service is unreachable");
  EXPECT_FALSE(finished->load()) << "the request waited for the lookup to end";
  EXPECT_EQ(service.request_count(), 0U);
  release.set();
  // The lookup ends on another thread, so its entry is polled for up to 1000 x 10 ms, about 10 s.
  // An entry appears even though the lookup returned nullopt.
  for (int i = 0; i < 1000 && !dns::entry_snapshot(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dns::entry_snapshot());
  EXPECT_TRUE(finished->load());
  dns::set_lookup_for_tests({});
  dns::reset_cache_for_tests();
}

TEST(SharingDns, ResolversInOrderAndTheSystemFallback) {
  MockUpstream first;
  MockUpstream second;
  auto answer = [](std::string address) {
    return [address](const testing::SeenRequest& seen) {
      // Queries for another record type, such as 28 (AAAA), get a good status with no addresses.
      if (seen.target.find("type=1") == std::string::npos) return MockReply::json(200, R"({"Status":0})");
      json::object reply{
          {"Status", 0},
          {"Answer",
           json::array{json::object{{"name", "share.test."}, {"type", 1}, {"TTL", 10}, {"data", address}}}}};
      return MockReply::json(200, json::serialize(reply));
    };
  };
  // Status 0 without an Answer counts as no result, so the refresh moves on to the second
  // resolver.
  first.set_reply(MockReply::json(200, R"({"Status":0})"));
  second.set_handler(answer("10.1.2.3"));
  BuildSettings settings;
  settings.default_origin = "https://share.test";
  settings.resolvers = {
      {"cloudflare", "http://doh-a.test:" + std::to_string(first.port()) + "/dns-query", {"127.0.0.1"}},
      {"google", "http://doh-b.test:" + std::to_string(second.port()) + "/resolve", {"127.0.0.1"}}};
  BuildSettingsOverride scope(settings);
  dns::reset_cache_for_tests();
  dns::set_lookup_for_tests({});
  auto refresh = [] {
    auto task = []() -> boost::asio::awaitable<SharingResult<void>> {
      auto refreshing = dns::refresh();
      co_return co_await std::move(refreshing);
    };
    return testing::run_on_runtime(task());
  };
  ASSERT_TRUE(refresh());
  auto entry = dns::entry_snapshot();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "google");
  EXPECT_EQ(entry->second, std::vector<std::string>{"10.1.2.3"});
  const auto seen = first.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.front().target.find("name=share.test"), std::string::npos);
  EXPECT_EQ(seen.front().header("accept"), "application/dns-json");

  // Resolvers are tried in list order on each refresh, so the first wins again once it answers,
  // although the cached entry came from the second.
  first.set_handler(answer("10.9.9.9"));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(dns::entry_snapshot()->first, "cloudflare");

  // With both resolvers failing the refresh still succeeds, and the entry becomes "system" with no
  // addresses instead of keeping 10.9.9.9.
  first.set_reply(MockReply::json(500, "{}"));
  second.set_reply(MockReply::json(500, "{}"));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(dns::entry_snapshot()->first, "system");
  EXPECT_TRUE(dns::entry_snapshot()->second.empty());
  dns::reset_cache_for_tests();
}

}  // namespace
}  // namespace larkspan::sharing
