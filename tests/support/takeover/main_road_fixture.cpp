#include "support/takeover/main_road_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "codex/config/codex_config.hpp"
#include "providers/main_road/main_road.hpp"

namespace larkspan::testing {

namespace json = boost::json;

MockReply main_road_answer_stream(std::string_view text) {
  json::object item{{"type", "message"},
                    {"role", "assistant"},
                    {"id", "msg_1"},
                    {"content", json::array{json::object{{"type", "output_text"}, {"text", text}}}}};
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, json::serialize(data));
  };
  return MockReply::sse({
      frame("response.created", json::object{{"type", "response.created"},
                                             {"response", {{"id", "resp_1"}, {"model", "gpt-test"}}}}),
      frame("response.output_text.delta",
            json::object{{"type", "response.output_text.delta"}, {"delta", text}}),
      frame("response.output_item.done",
            json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
      frame(
          "response.completed",
          json::object{
              {"type", "response.completed"},
              {"response",
               {{"id", "resp_1"},
                {"model", "gpt-test"},
                {"status", "completed"},
                {"output", json::array{item}},
                {"usage", {{"input_tokens", 100000}, {"output_tokens", 10000}, {"total_tokens", 110000}}}}}}),
  });
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

MainRoadFixture::MainRoadFixture() {
  providers::main_road::install(takeover.service_ptr());
  auto lock = takeover.db()->lock();
  EXPECT_TRUE(lock->exec(
      "INSERT OR REPLACE INTO model_pricing VALUES ('gpt-test','GPT test','1.25','10','0.125','0')"));
}

void MainRoadFixture::take_over() {
  json::object args{{"appType", "codex"}, {"enabled", true}};
  auto on = takeover.invoke("set_proxy_takeover_for_app", std::move(args));
  ASSERT_TRUE(on.ok) << on.error_text();
}

std::string MainRoadFixture::route_url() {
  auto url = codex_config::get_model_provider_base_url(takeover.config());
  EXPECT_TRUE(url) << takeover.config();
  return url.value_or("");
}

std::int64_t MainRoadFixture::count(const std::string& sql) {
  auto lock = takeover.db()->lock();
  return lock->query_int(sql).value_or(-1);
}

std::string MainRoadFixture::text(const std::string& sql) {
  auto lock = takeover.db()->lock();
  return lock->query_text(sql).value_or("<none>");
}

}  // namespace larkspan::testing
