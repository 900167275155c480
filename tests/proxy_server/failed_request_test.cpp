// The failed-request row of the request log.
#include "proxy/server/failed_request.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace larkspan::proxy::server {
namespace {

// The request log keeps the upstream status but none of the upstream's reply text, and an error
// without an upstream status still gets one.
TEST(FailedRequestRow, UpstreamErrorsKeepTheirStatusWithoutTheBody) {
  handler_context::HandlerContext context;
  app_config::Provider provider;
  provider.id = "p1";
  context.provider = upstream::prepare_provider(std::move(provider));
  context.model = "gpt-5";
  context.start_time = std::chrono::steady_clock::now();
  // The JSON body given here must not show up in the row: the message is built from the status
  // alone, 429 giving "Upstream error (HTTP 429)".
  auto row =
      failed_request_row(context, true, ProxyError::upstream_error(429, std::string("{\"secret\":1}")));
  EXPECT_EQ(row.status_code, 429);
  EXPECT_EQ(row.error_message, "Upstream error (HTTP 429)");
  EXPECT_EQ(row.provider_id, "p1");
  EXPECT_EQ(row.app_type, "codex");
  EXPECT_TRUE(row.is_streaming);
  EXPECT_EQ(row.request_id.size(), 36u);
  // A timeout carries no status of its own, so the row's 504 follows from the kind of error, and
  // its own text is kept.
  auto timeout = failed_request_row(context, false, ProxyError::timeout("slow"));
  EXPECT_EQ(timeout.status_code, 504);
  EXPECT_EQ(timeout.error_message, "Request timed out: slow");
}

}  // namespace
}  // namespace larkspan::proxy::server
