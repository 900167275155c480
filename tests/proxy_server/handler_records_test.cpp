// Branch bindings, counted usage, list predicates and the failed-request row.
#include "proxy/server/handler_records.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "proxy/server/failed_request.hpp"

namespace larkspan::proxy::server {
namespace {

TEST(BranchBinding, Forms) {
  struct Case {
    std::string json;
    std::optional<BranchBinding> binding;
    // Compared only when binding is empty; the successful forms leave it blank.
    std::string error;
  };
  // A bare string is taken as it is, even when empty. In an object the thread id is trimmed and
  // must not end up empty, while the share id keeps its spaces, and a share id of the wrong type
  // reads as empty. A threadId that is present but not a string is not replaced by thread_id, so 7
  // beside "t4" is an error.
  const std::vector<Case> cases = {
      {R"("thread-1")", BranchBinding{"thread-1", ""}, ""},
      {R"("")", BranchBinding{"", ""}, ""},
      {R"({"thread_id":"  t2  ","share_id":" s2 "})", BranchBinding{"t2", " s2 "}, ""},
      {R"({"threadId":"t3","shareId":5})", BranchBinding{"t3", ""}, ""},
      {R"({"threadId":"   "})", std::nullopt, "missing threadId"},
      {R"({"threadId":7,"thread_id":"t4"})", std::nullopt, "missing threadId"},
      {R"({})", std::nullopt, "missing threadId"},
      {"42", std::nullopt, "branch binding must be a string or object"},
      {"null", std::nullopt, "branch binding must be a string or object"},
  };
  for (const auto& c : cases) {
    auto r = read_branch_binding(boost::json::parse(c.json));
    if (c.binding) {
      ASSERT_TRUE(r.has_value()) << c.json;
      EXPECT_EQ(*r, *c.binding) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().display(), c.error) << c.json;
    }
  }
}

TEST(SmallRecords, CountedUsageAndPredicates) {
  // Usage with every count at zero is treated like absent usage, so neither is counted.
  usage::UsageTokens zero;
  EXPECT_FALSE(counted_usage(zero));
  usage::UsageTokens some;
  // A single token of one kind is enough, even when it only went into creating a cache entry.
  some.cache_creation_tokens = 1;
  EXPECT_TRUE(counted_usage(some));
  EXPECT_FALSE(counted_usage(std::nullopt));

  // The list mixes shapes on purpose: the bare 1 has no fields to look up and must be passed over,
  // not end the search.
  const auto items =
      boost::json::parse(R"([1,{"id":"a"},{"id":2},{"type":" function ","function":{"name":" shell "}},
                                            {"type":"function","name":"apply_patch","visibility":"list"}])")
          .as_array();
  EXPECT_TRUE(any_id_in_set(items, {"a", "b"}));
  // The id 2 is a number in the list and does not match the text "2".
  EXPECT_FALSE(any_id_in_set(items, {"2"}));
  EXPECT_TRUE(any_listed_model(items));
  // This name is nested under function and padded with spaces, as is its type; the next one stands
  // directly on the item. Both places are searched, and the padding is ignored.
  EXPECT_TRUE(has_function_tool(items, "shell"));
  EXPECT_TRUE(has_function_tool(items, "apply_patch"));
  EXPECT_FALSE(has_function_tool(items, "web_search"));
  EXPECT_TRUE(contains_text({"x", "y"}, "y"));
  EXPECT_FALSE(contains_text({}, "y"));
}

TEST(FailedRequestRow, UpstreamErrorsKeepTheirStatusWithoutTheBody) {
  handler_context::HandlerContext context;
  app_config::Provider provider;
  provider.id = "p1";
  context.provider = upstream::prepare_provider(std::move(provider));
  context.model = "gpt-5";
  context.start_time = std::chrono::steady_clock::now();
  // The upstream body is given to the error but stays out of the row; only the status reaches the
  // message.
  auto row =
      failed_request_row(context, true, ProxyError::upstream_error(429, std::string("{\"secret\":1}")));
  EXPECT_EQ(row.status_code, 429);
  EXPECT_EQ(row.error_message, "Upstream error (HTTP 429)");
  EXPECT_EQ(row.provider_id, "p1");
  EXPECT_EQ(row.app_type, "codex");
  EXPECT_TRUE(row.is_streaming);
  EXPECT_EQ(row.request_id.size(), 36u);
  // The same context serves a second row, so the different status and message come from the error
  // alone.
  auto timeout = failed_request_row(context, false, ProxyError::timeout("slow"));
  EXPECT_EQ(timeout.status_code, 504);
  EXPECT_EQ(timeout.error_message, "Request timed out: slow");
}

}  // namespace
}  // namespace larkspan::proxy::server
