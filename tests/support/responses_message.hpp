// A Responses stream the real Codex CLI reads as one finished assistant message: the
// message arrives as a done output item, then the response completes with small usage.
#pragma once

#include <fmt/format.h>

#include <boost/json.hpp>
#include <string_view>

#include "support/mock_upstream.hpp"

namespace larkspan::testing {

inline MockReply responses_message_stream(std::string_view text) {
  namespace json = boost::json;
  json::object item{{"type", "message"},
                    {"role", "assistant"},
                    {"id", "msg_1"},
                    {"content", json::array{json::object{{"type", "output_text"}, {"text", text}}}}};
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, json::serialize(data));
  };
  return MockReply::sse({
      frame("response.created", json::object{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}),
      frame("response.output_item.done",
            json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
      frame("response.completed",
            json::object{{"type", "response.completed"},
                         {"response",
                          {{"id", "resp_1"},
                           {"usage", {{"input_tokens", 3}, {"output_tokens", 1}, {"total_tokens", 4}}}}}}),
  });
}

}  // namespace larkspan::testing
