/*
 * Reduces the app-server's stream of notifications to one outcome for one turn. follow_turn
 * subscribes, starts the turn and loops over the events of its thread, keeping the latest answer
 * text and the latest error that will not be retried. A completed turn, a closed stream or the
 * deadline returns from inside the loop; a sign of tool use leaves it and leads to the interrupt
 * at the end. The JSON helpers pass null through, so a notification with absent fields mostly just
 * fails to match.
 */
#include "skills/scan_turn_follower.hpp"

#include <boost/json.hpp>
#include <variant>

#include "skills/scan_runtime.hpp"

namespace larkspan::skills::scan {
namespace follower_detail {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const json::value* member(const json::value* value, std::string_view key) {
  const auto* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string> text_of(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

bool text_is(const json::value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

/// What is left of the deadline, at most the app-server client's own request limit.
std::chrono::milliseconds request_limit(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline that is past, or less than a millisecond away and so truncated to 0, still gives a
  // limit of 1 ms; a distant one is cut to the client's limit.
  return std::clamp(left, std::chrono::milliseconds(1),
                    std::chrono::milliseconds(codex_app_server::kBoxedRequestLimit));
}

std::string failure_text(const std::optional<std::string>& message) {
  return model_error(message ? std::optional<std::string_view>(*message) : std::nullopt);
}

}  // namespace
}  // namespace follower_detail

std::optional<TurnOutcome> follow_turn(codex_app_server::NativeRuntime& runtime, std::string_view thread_id,
                                       std::string_view prompt,
                                       const std::optional<boost::json::value>& output_schema,
                                       std::chrono::steady_clock::time_point deadline) {
  namespace json = boost::json;
  using namespace follower_detail;
  // Subscribed before the turn starts, so none of its notifications is missed.
  auto receiver = runtime.subscribe();
  json::object params;
  params["threadId"] = thread_id;
  params["input"] =
      json::array{json::object{{"type", "text"}, {"text", prompt}, {"text_elements", json::array{}}}};
  params["outputSchema"] = output_schema.value_or(json::value(nullptr));
  auto started = runtime.request("turn/start", std::move(params), request_limit(deadline));
  // Checked before the reply, so a request that failed because time ran out counts as a timeout
  // and not as a model error.
  if (Clock::now() >= deadline) return std::nullopt;
  if (!started) return TurnOutcome(std::unexpect, model_error(started.error().display()));
  const auto turn_id = text_of(member(member(&*started, "turn"), "id"));
  if (!turn_id) return TurnOutcome(std::unexpect, std::string(kProtocolError));

  std::optional<std::string> answer;
  std::optional<std::string> last_error;
  int usage_updates = 0;
  bool tool_use = false;
  while (!tool_use) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // The cast rounds down, so without the extra millisecond the last wait would be 0 ms and the
    // loop would spin until the deadline. A wait that ends empty goes back to the check above.
    auto event = receiver.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                   std::chrono::milliseconds(1));
    if (!event) continue;
    // No completion can follow a closed stream, so the last error kept is the best explanation
    // left.
    if (std::holds_alternative<codex_app_server::NotificationClosed>(*event)) {
      return TurnOutcome(std::unexpect, failure_text(last_error));
    }
    const auto* object = std::get_if<json::object>(&*event);
    if (object == nullptr) continue;  // missed notifications: go on with the next one
    const json::value message(*object);
    const auto* notification_params = member(&message, "params");
    if (!text_is(member(notification_params, "threadId"), thread_id)) continue;
    // Tested in each branch and not once for all, because turn/completed is matched by the id
    // inside its turn object.
    const bool same_turn = text_is(member(notification_params, "turnId"), *turn_id);
    const auto method = text_of(member(&message, "method")).value_or("");
    if (method == "item/started" && same_turn) {
      const auto* type = member(member(notification_params, "item"), "type");
      // Whatever is not on this list counts as tool use, including an item without a type.
      tool_use =
          !(text_is(type, "reasoning") || text_is(type, "agentMessage") || text_is(type, "userMessage"));
    } else if (method == "thread/tokenUsage/updated" && same_turn) {
      // The first update leaves the count at 1 and the loop goes on; the second is taken as
      // another model call and ends the turn even if no tool item was seen.
      tool_use = ++usage_updates >= 2;
    } else if (method == "error" && same_turn) {
      const auto* retry = member(notification_params, "willRetry");
      // An error that will be retried does not decide the turn, so it is not kept. A missing
      // willRetry counts as no retry.
      if (retry && retry->is_bool() && retry->get_bool()) continue;
      last_error = text_of(member(member(notification_params, "error"), "message"));
    } else if (method == "item/completed" && same_turn) {
      const auto* item = member(notification_params, "item");
      if (!text_is(member(item, "type"), "agentMessage") || text_is(member(item, "phase"), "commentary"))
        continue;
      // The last message that is not commentary wins; one without text clears an earlier answer.
      answer = text_of(member(item, "text"));
    } else if (method == "turn/completed") {
      const auto* turn = member(notification_params, "turn");
      if (!text_is(member(turn, "id"), *turn_id)) continue;
      if (text_is(member(turn, "status"), "completed")) return TurnOutcome(answer.value_or(std::string()));
      // A status other than "completed" is a failure. The turn's own message is preferred over an
      // error notified earlier.
      auto own = text_of(member(member(turn, "error"), "message"));
      return TurnOutcome(std::unexpect, failure_text(own ? own : last_error));
    }
  }
  json::object interrupt;
  interrupt["threadId"] = thread_id;
  interrupt["turnId"] = *turn_id;
  // Its reply, whatever it is, only tells that the turn was asked to stop.
  (void)runtime.request("turn/interrupt", std::move(interrupt), request_limit(deadline));
  // If the interrupt used up the remaining time, the caller gets a timeout and not the tool-use
  // failure.
  if (Clock::now() >= deadline) return std::nullopt;
  return TurnOutcome(std::unexpect, std::string(kToolUse));
}

}  // namespace larkspan::skills::scan
