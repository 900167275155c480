// The real Codex CLI with the taken-over config.toml: it connects to the `larkspan-search` MCP
// server the takeover wrote, offers its web_search tool to the model (the pinned CLI nests it in
// a namespace tool named after the server), calls it when the (mock) model asks, and the
// bridge's answer reaches the model as the tool's output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "base/support/json_text.hpp"
#include "codex/cli/codex_cli.hpp"
#include "support/codex_cli.hpp"
#include "support/codex_run.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "tool_servers/alpha_search_bridge_request.hpp"
#include "tool_servers/routes.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Written as a header with its URL on the next line, the form the bridge reads as one result.
// Title and URL are both looked for in the tool output at the end.
constexpr std::string_view kBridgeFinding =
    "[turn0search0] Larkspan release notes\nURL: https://example.com/notes";
// The mock sends this only in reply to a request that carries a tool output, so seeing it in the
// CLI's output shows that the whole round trip took place.
constexpr std::string_view kFinal = "The search tool answered";

// The blank line at the end is what closes an event in an event stream.
std::string frame(const json::value& data) { return fmt::format("data: {}\n\n", json_text::compact(data)); }

// Gives each output item twice, first as a finished item and again in the completed response, so
// that a reader relying on either place finds it. Both the CLI and the bridge are answered through
// this.
MockReply completed_with(const json::array& output) {
  std::vector<std::string> frames;
  frames.push_back(frame(
      json::object{{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"model", "gpt-test"}}}}));
  for (const auto& item : output)
    frames.push_back(frame(json::object{{"type", "response.output_item.done"}, {"item", item}}));
  frames.push_back(
      frame(json::object{{"type", "response.completed"},
                         {"response",
                          {{"id", "resp_1"},
                           {"model", "gpt-test"},
                           {"status", "completed"},
                           {"output", output},
                           {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}}}}));
  return MockReply::sse(std::move(frames));
}

json::object message(std::string_view text) {
  return json::object{{"type", "message"},
                      {"role", "assistant"},
                      {"id", "msg_1"},
                      {"content", json::array{json::object{{"type", "output_text"}, {"text", text}}}}};
}

/// How Codex offers the MCP tool in a request's tools: a function of its own, or (as the
/// pinned CLI does) a function inside the namespace tool of the MCP server.
struct OfferedTool {
  std::string name_space;  // empty for a top-level function
  std::string name;
};

// Looks for the name as a part of the string, so a prefixed name would be found as well; the exact
// name is checked at the end of the test. The type is tested with contains first because at()
// throws on a missing member.
bool is_search_function(const json::object& tool) {
  const auto* name = tool.if_contains("name");
  return tool.contains("type") && tool.at("type") == "function" && name && name->is_string() &&
         std::string_view(name->get_string()).find("web_search") != std::string_view::npos;
}

// Returns the first match in the order of the list. A top-level function gives an empty namespace;
// one nested in another tool's own tools list gives that tool's name, which the mock must send
// back for the call to reach the right server.
std::optional<OfferedTool> offered_search_tool(const json::value& body) {
  const auto* tools = body.as_object().if_contains("tools");
  if (!tools || !tools->is_array()) return std::nullopt;
  for (const auto& t : tools->get_array()) {
    const auto* o = t.if_object();
    if (!o) continue;
    if (is_search_function(*o)) return OfferedTool{{}, std::string(o->at("name").get_string())};
    const auto* inner = o->if_contains("tools");
    const auto* space = o->if_contains("name");
    // An entry without a list of inner tools or without a string name cannot be a namespace, so
    // the search goes on to the next one.
    if (!inner || !inner->is_array() || !space || !space->is_string()) continue;
    for (const auto& i : inner->get_array()) {
      if (i.is_object() && is_search_function(i.get_object())) {
        return OfferedTool{std::string(space->get_string()), std::string(i.at("name").get_string())};
      }
    }
  }
  return std::nullopt;
}

/// The output of the tool call the request hands back, when there is one.
std::optional<std::string> tool_output(const json::value& body) {
  const auto* input = body.as_object().if_contains("input");
  if (!input || !input->is_array()) return std::nullopt;
  for (const auto& item : input->get_array()) {
    const auto* o = item.if_object();
    if (!o || !o->contains("type") || o->at("type") != "function_call_output") continue;
    // The output is kept as compact JSON, not as a plain string, so the later text searches work
    // whether it is a string or a list of parts.
    return json_text::compact(o->at("output"));
  }
  return std::nullopt;
}

// One request to the CLI sets off this chain: the mock model sees the tool and asks for a call,
// the CLI calls the MCP server, the bridge sends its own request to the same mock, and the finding
// returns to the model as the tool's output.
TEST(WebSearchCodex, CodexCallsTheWebSearchToolAndTheModelSeesTheAnswer) {
  auto codex = codex_cli_path();
  // The test needs the real program, so it is skipped, not failed, where none is installed.
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  // Adds the tool servers' routes before the takeover starts, so that the address written to
  // config.toml has something to answer it.
  f.takeover.service().add_route_registration(&tool_servers::install_routes);
  // Guards the three records below, which the mock's handler fills while the CLI runs.
  std::mutex mutex;
  std::vector<OfferedTool> offered;
  int bridge_requests = 0;
  std::vector<std::string> outputs;
  // Declared after everything its handler refers to, so it is destroyed before those objects are.
  MockUpstream mock;
  mock.set_handler([&](const SeenRequest& seen) {
    boost::system::error_code ec;
    auto body = json::parse(seen.body, ec);
    if (ec || !body.is_object()) return MockReply::json(400, R"({"error":{"message":"bad body"}})");
    const auto* instructions = body.as_object().if_contains("instructions");
    // The CLI's model and the bridge's search model share this mock. Only the bridge sends exactly
    // these instructions, and that is how its request is told apart.
    if (instructions && instructions->is_string() &&
        instructions->get_string() == tool_servers::alpha_search_bridge::kBridgeInstructions) {
      std::lock_guard lock(mutex);
      ++bridge_requests;
      // The bridge refuses an answer without a search call, so this item has to come along with
      // the message.
      json::object call{{"type", "web_search_call"}, {"id", "ws_1"}, {"status", "completed"}};
      return completed_with(json::array{call, message(kBridgeFinding)});
    }
    std::lock_guard lock(mutex);
    // Looked at before the offered tools: a request that hands back the output may list the tool
    // again, and the mock would then ask for a second call instead of finishing.
    if (auto output = tool_output(body)) {
      outputs.push_back(*output);
      return completed_with(json::array{message(kFinal)});
    }
    auto tool = offered_search_tool(body);
    // The CLI gets an ordinary answer here, so it ends normally and the test fails on the empty
    // list of offers, not on the time limit.
    if (!tool) return completed_with(json::array{message("no search tool was offered")});
    offered.push_back(*tool);
    json::object call{{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}};
    // The namespace goes back just as it was offered, and is left out for a top-level function.
    if (!tool->name_space.empty()) call["namespace"] = tool->name_space;
    call["name"] = tool->name;
    // The arguments of a function call are a string holding JSON, not an object.
    call["arguments"] = R"({"query":"larkspan release notes"})";
    return completed_with(json::array{call});
  });
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  // Checked before the CLI starts, so a takeover that wrote no server entry is not mistaken for a
  // fault in the CLI.
  ASSERT_NE(f.takeover.config().find("[mcp_servers.larkspan-search]"), std::string::npos)
      << f.takeover.config();

  // The time limit covers the whole run, including every request the CLI makes to the mock.
  auto output =
      run_codex(*codex, f.takeover.codex_home().parent_path(),
                {"exec", "--skip-git-repo-check", "search the web for larkspan release notes"}, 180s);
  ASSERT_TRUE(output) << output.error().message;
  std::lock_guard lock(mutex);
  ASSERT_FALSE(offered.empty()) << "Codex listed the tool\n" << output->stdout_bytes << output->stderr_bytes;
  EXPECT_EQ(offered[0].name, "web_search");
  // Exactly one: more would mean that the search was repeated, and none that the output came from
  // somewhere else.
  EXPECT_EQ(bridge_requests, 1);
  ASSERT_EQ(outputs.size(), 1u) << output->stdout_bytes << output->stderr_bytes;
  EXPECT_NE(outputs[0].find("Larkspan release notes"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[0].find("https://example.com/notes"), std::string::npos) << outputs[0];
  EXPECT_NE(output->stdout_bytes.find(kFinal), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
}

}  // namespace
}  // namespace larkspan::testing
