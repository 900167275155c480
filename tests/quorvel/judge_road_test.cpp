// The judge end to end: the real proxy on loopback with its main road, a real
// database, one loopback fake serving both the managed gateway and the judge,
// the judge's commands, its MCP route and task routing of "quorvel-auto".
#include "quorvel/judge_road.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <thread>

#include "base/config/paths.hpp"
#include "capability_scan/checks.hpp"
#include "capability_scan/commands.hpp"
#include "capability_scan/driver.hpp"
#include "capability_scan/snapshot.hpp"
#include "database/dao/proxy.hpp"
#include "proxy/model_routing/judge_calibration.hpp"
#include "proxy/model_routing/judge_scan_link.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/feature.hpp"
#include "quorvel/judge_loop.hpp"
#include "quorvel/judge_settings.hpp"
#include "settings/accessors.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/temp_home.hpp"

namespace larkspan::quorvel {
namespace {

using namespace testing;

TEST_F(JudgeRoadTest, AutoModelOnAConnectionThatIsNotManagedIsRefused) {
  road.take_over();
  auto answer =
      post(road.route_url() + "/responses", R"({"model":"quorvel-auto","stream":true,"input":"rename x"})",
           {{"x-codex-thread-id", "t1"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find(
                "Quorvel routing is unavailable. Please select an execution model or enable Quorvel in "
                "Larkspan."),
            std::string::npos)
      << answer.body;
  EXPECT_TRUE(model_requests().empty());
  EXPECT_TRUE(judge_requests().empty());
}

TEST_F(JudgeRoadTest, OwnKeyStatusEntryAndRoutedTurn) {
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}, {"quorvel-latest", false}});
  road.take_over();
  json::object own{{"apiKey", kJudgeKey}, {"baseUrl", gateway.base_url() + "/v1/"}};
  auto saved = invoke("quorvel_official_save", json::object{{"settings", own}});
  ASSERT_TRUE(saved.ok) << saved.error_text();
  const auto& status = saved.value.as_object();
  EXPECT_EQ(status.at("available"), true);
  EXPECT_EQ(status.at("backend"), "official");
  EXPECT_EQ(status.at("detectedModel"), "quorvel-latest");
  EXPECT_EQ(std::string_view(status.at("official").at("baseUrl").as_string()), gateway.base_url());
  EXPECT_EQ(status.at("official").at("keyHint"), "\u20264321");
  EXPECT_EQ(json_text::compact(status.at("candidates")), R"(["gpt-5.6-luna","gpt-5.6-sol"])");
  EXPECT_EQ(json_text::compact(saved.value).find(kJudgeKey), std::string::npos);
  // The key is protected at rest.
  EXPECT_EQ(
      larkspan::testing::read_file(road.takeover.codex_home().parent_path() / ".lk-dev" / "settings.json")
          .find(kJudgeKey),
      std::string::npos);
  // The judge's MCP entry is in Codex's configuration.
  auto doc = codex_config::parse_document(road.takeover.config());
  ASSERT_TRUE(doc);
  auto url = doc->get_string({"mcp_servers", "larkspan-quorvel", "url"});
  ASSERT_TRUE(url) << road.takeover.config();
  EXPECT_TRUE(url->ends_with("/quorvel/mcp"));
  EXPECT_EQ(doc->get_integer({"mcp_servers", "larkspan-quorvel", "startup_timeout_sec"}), 20);
  EXPECT_EQ(doc->get_integer({"mcp_servers", "larkspan-quorvel", "tool_timeout_sec"}), 15);

  auto answer = post(road.route_url() + "/responses",
                     R"({"model":"quorvel-auto","stream":true,"input":"rename x to y"})",
                     {{"x-codex-thread-id", "thread-1"}, {"x-codex-turn-id", "turn-1"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto judged = judge_requests();
  ASSERT_EQ(judged.size(), 1U);
  EXPECT_EQ(judged[0].target, "/v1/orvane");
  EXPECT_EQ(judged[0].header("authorization"), "Bearer " + std::string(kJudgeKey));
  auto body = json::parse(judged[0].body);
  EXPECT_EQ(body.at("state"), "rename x to y");
  EXPECT_EQ(body.at("model"), "quorvel-latest");
  EXPECT_EQ(std::string_view(body.at("questions").at("answer").at("instructions").as_string()),
            kSimpleTaskCriterion);
  auto forwarded = model_requests();
  ASSERT_EQ(forwarded.size(), 1U);
  EXPECT_EQ(json::parse(forwarded[0].body).at("model"), "gpt-5.6-luna");

  auto stored = database::dao::settings::get_setting(*road.takeover.db(), "quorvel_execution_pins");
  ASSERT_TRUE(stored && *stored);
  app_config::Provider current;
  current.id = "custom-managed";
  auto managed = database::dao::providers::get_provider_by_id(*road.takeover.db(), "custom-managed", "codex");
  ASSERT_TRUE(managed && *managed);
  const auto base = proxy::upstream::provider_base_url(**managed).value_or("");
  const auto key = crypto::sha256_hex("custom-managed|" + base + "|thread-1|/root|quorvel-auto");
  auto pins = json::parse(**stored);
  ASSERT_TRUE(pins.as_object().contains(key)) << **stored;
  const auto& pin = pins.at(key).as_array();
  EXPECT_TRUE(pin[0].is_int64());
  EXPECT_EQ(pin[1], "turn-1");
  EXPECT_EQ(json_text::compact(pin[2]),
            R"({"model":"gpt-5.6-luna","probability":0.9,"reason":"task_complexity","effort":null})");

  // A tool-call follow-up of the same task keeps the pinned model without asking the judge.
  judge_p = 0.1;
  auto follow =
      post(road.route_url() + "/responses",
           R"({"model":"quorvel-auto","stream":true,"input":[{"role":"user","content":"rename x to y"},)"
           R"({"type":"function_call_output","call_id":"c1","output":"done"}]})",
           {{"x-codex-thread-id", "thread-1"}, {"x-codex-turn-id", "turn-1"}});
  ASSERT_EQ(follow.status, 200) << follow.body;
  EXPECT_EQ(judge_requests().size(), 1U);
  EXPECT_EQ(json::parse(model_requests().back().body).at("model"), "gpt-5.6-luna");
  // A new user turn asks again; another family than the pinned model keeps the pin.
  auto next = post(road.route_url() + "/responses",
                   R"({"model":"quorvel-auto","stream":true,"input":"redesign the storage layer"})",
                   {{"x-codex-thread-id", "thread-1"}, {"x-codex-turn-id", "turn-2"}});
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(judge_requests().size(), 2U);
  EXPECT_EQ(json::parse(model_requests().back().body).at("model"), "gpt-5.6-sol");  // same family: moves

  // Without a thread id the judge is not asked.
  auto anonymous =
      post(road.route_url() + "/responses", R"({"model":"quorvel-auto","stream":true,"input":"hi"})");
  ASSERT_EQ(anonymous.status, 200) << anonymous.body;
  EXPECT_EQ(judge_requests().size(), 2U);
  EXPECT_EQ(json::parse(model_requests().back().body).at("model"), "gpt-5.6-sol");
  // An opaque continuation of a judge-model request without a pin is refused.
  auto opaque =
      post(road.route_url() + "/responses",
           R"({"model":"quorvel-auto","stream":true,"previous_response_id":"resp_9","input":"go on"})",
           {{"x-codex-thread-id", "thread-2"}});
  EXPECT_EQ(opaque.status, 400);
  EXPECT_NE(opaque.body.find("Quorvel cannot recover the execution model"), std::string::npos) << opaque.body;

  // The preview asks the judge and changes nothing.
  judge_p = 0.9;
  auto preview = invoke("quorvel_preview", json::object{{"task", "  list files  "}});
  ASSERT_TRUE(preview.ok) << preview.error_text();
  EXPECT_EQ(preview.value.at("selection").at("model"), "gpt-5.6-luna");
  auto blank = invoke("quorvel_preview", json::object{{"task", "   "}});
  EXPECT_EQ(blank.error_text(), "Provide a task of 1–32000 bytes");
  auto log = invoke("quorvel_task_routing_log");
  ASSERT_TRUE(log.ok);
  EXPECT_EQ(json_text::compact(log.value), "[]");
}

// Codex's sub-agents carry the role marker of the managed role files; with auto delegation on and
// the judge available, each such turn goes through sub-agent task routing (default "shadow").
TEST_F(JudgeRoadTest, SubAgentTurnsWithTheRoleMarkerAreAnsweredUnderShadowRouting) {
  manage({{"gpt-5.1-codex-mini", true}, {"gpt-5.1-codex-max", true}, {"quorvel-latest", false}});
  road.take_over();
  json::object own{{"apiKey", kJudgeKey}, {"baseUrl", gateway.base_url() + "/v1/"}};
  ASSERT_TRUE(invoke("quorvel_official_save", json::object{{"settings", own}}).ok);
  settings::AutoDelegationSettings delegation;
  delegation.enabled = true;
  ASSERT_TRUE(settings::set_auto_delegation_value(delegation));
  ASSERT_EQ(current_settings().delegation_routing, settings::QuorvelMode::Shadow);

  const std::string body =
      R"({"model":"gpt-5.1-codex-max","stream":true,"reasoning":{"effort":"medium"},"input":[)"
      R"({"role":"developer","content":"You are a sub-agent of the main session. [Larkspan role: worker]"},)"
      R"({"role":"user","content":"rename the storage module's helpers and update every caller of them"}]})";
  const std::vector<std::vector<std::pair<std::string, std::string>>> heads = {
      {{"x-codex-thread-id", "sub-thread-1"}, {"x-codex-turn-id", "turn-1"}},
      {},
      {{"x-codex-thread-id", "sub-thread-1"}, {"x-codex-turn-id", "turn-2"}},
  };
  for (std::size_t i = 0; i < heads.size(); ++i) {
    auto answer = post(road.route_url() + "/responses", body, heads[i]);
    ASSERT_EQ(answer.status, 200) << i << ": " << answer.body;
    // Shadow routing decides but sends the turn on with the model Codex asked for.
    EXPECT_EQ(json::parse(model_requests().back().body).at("model"), "gpt-5.1-codex-max") << i;
  }
  auto plain = post(road.route_url() + "/responses",
                    R"({"model":"gpt-5.1-codex-mini","stream":true,"input":"and now?"})");
  EXPECT_EQ(plain.status, 200) << plain.body;
}

TEST_F(JudgeRoadTest, McpEndpoint) {
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}, {"quorvel-latest", false}});
  road.take_over();
  const auto url = mcp_url();
  auto big = post(url, std::string(131'073, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_NE(big.body.find("Quorvel MCP request is too large"), std::string::npos) << big.body;
  EXPECT_EQ(post(url, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  EXPECT_EQ(post(url, "not json").json().at("error").at("code"), -32700);
  EXPECT_EQ(post(url, R"({"jsonrpc":"1.0","id":4,"method":"ping"})").json().at("error").at("code"), -32600);
  EXPECT_EQ(post(url, R"({"jsonrpc":"2.0","id":4,"method":"nope"})").json().at("error").at("message"),
            "Method not found");
  auto init =
      post(url, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})")
          .json();
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2024-11-05");
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "larkspan-quorvel");
  EXPECT_EQ(std::string_view(init.at("result").at("instructions").as_string()), kMcpInstructions);
  auto other =
      post(url, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})")
          .json();
  EXPECT_EQ(other.at("result").at("protocolVersion"), "2025-06-18");
  auto tools = post(url, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").json();
  ASSERT_EQ(tools.at("result").at("tools").as_array().size(), 2U);
  EXPECT_EQ(tools.at("result").at("tools").at(0).at("name"), "quorvel_score");
  EXPECT_EQ(tools.at("result").at("tools").at(1).at("name"), "quorvel_select_model");

  // Relay: the judge is the connection itself (no own key).
  judge_p = 0.25;
  auto score = post(url, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quorvel_score",)"
                         R"("arguments":{"text":"some text","criterion":"Is it English?"}}})")
                   .json();
  EXPECT_EQ(json_text::compact(score.at("result").at("structuredContent")), R"({"probabilityYes":0.25})")
      << json_text::compact(score);
  // The judge call's usage row carries the turn as Codex's turn metadata names it.
  auto in_turn = post(url,
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quorvel_score",)"
                      R"("arguments":{"text":"other text","criterion":"Is it English?"}}})",
                      {{"x-codex-turn-metadata", R"({"thread_id":"thread-meta","turn_id":"turn-meta"})"}});
  ASSERT_EQ(in_turn.status, 200) << in_turn.body;
  ASSERT_TRUE(larkspan::testing::eventually([&] {
    return road.count("SELECT COUNT(*) FROM proxy_request_logs WHERE thread_id = 'thread-meta'") == 1;
  })) << road.count("SELECT COUNT(*) FROM proxy_request_logs");
  EXPECT_EQ(road.text("SELECT turn_id FROM proxy_request_logs WHERE thread_id = 'thread-meta'"), "turn-meta");
  auto spaces = post(url, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quorvel_score",)"
                          R"("arguments":{"text":"   ","criterion":"x"}}})")
                    .json();
  EXPECT_EQ(spaces.at("result").at("isError"), true);
  EXPECT_EQ(spaces.at("result").at("content").at(0).at("text"),
            "Please provide a nonempty text of at most 32000 bytes");
  auto repeated =
      post(url, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"quorvel_select_model",)"
                R"("arguments":{"task":"t","candidates":["gpt-5.6-luna","gpt-5.6-luna"]}}})")
          .json();
  EXPECT_EQ(repeated.at("result").at("content").at(0).at("text"),
            "Candidates must be unique available execution models");
  auto nine =
      post(url, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"quorvel_select_model",)"
                R"("arguments":{"task":"t","candidates":["a","b","c","d","e","f","g","h","i"]}}})")
          .json();
  EXPECT_EQ(nine.at("result").at("content").at(0).at("text"), "Please provide 1–8 candidate models");
  auto selected =
      post(url, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"quorvel_select_model",)"
                R"("arguments":{"task":"t"}}})")
          .json();
  EXPECT_EQ(selected.at("result").at("structuredContent").at("model"), "gpt-5.6-sol")
      << json_text::compact(selected);

  // The switch turns the tools off, not the protocol.
  auto off = invoke("quorvel_save_settings", json::object{{"settings", json::object{{"mcpEnabled", false}}}});
  ASSERT_TRUE(off.ok) << off.error_text();
  auto disabled =
      post(url, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quorvel_score",)"
                R"("arguments":{"text":"a","criterion":"b"}}})")
          .json();
  EXPECT_EQ(disabled.at("result").at("content").at(0).at("text"), "Quorvel MCP is disabled in Larkspan");
  EXPECT_EQ(post(url, R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})").status, 200);
  // And the entry leaves Codex's configuration.
  EXPECT_EQ(road.takeover.config().find("larkspan-quorvel"), std::string::npos) << road.takeover.config();
}

// A body over the judge's limit is refused as soon as that is known, as the other tool servers
// refuse theirs: a declared length over it before any body byte is read, a chunked body once
// its chunks pass it.
TEST_F(JudgeRoadTest, AMcpBodyOverTheLimitIsRefusedWhileItArrives) {
  manage({{"gpt-5.6-luna", true}, {"quorvel-latest", false}});
  road.take_over();
  const std::string url = mcp_url();  // http://127.0.0.1:PORT/u/TOKEN/quorvel/mcp
  const auto path_start = url.find('/', std::string_view("http://").size());
  const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':', path_start) + 1)));
  const std::string head =
      "POST " + url.substr(path_start) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const struct {
    const char* label;
    std::string request;
  } cases[] = {
      {"declared 150,000,000 bytes, none sent", head + "Content-Length: 150000000\r\n\r\n"},
      {"declared one byte over, none sent",
       head + fmt::format("Content-Length: {}\r\n\r\n", kMcpBodyLimit + 1)},
      {"chunked past the limit, never ended", head + "Transfer-Encoding: chunked\r\n\r\n" +
                                                  fmt::format("{:x}\r\n", kMcpBodyLimit + 1) +
                                                  std::string(kMcpBodyLimit + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = larkspan::testing::raw_exchange(port, c.request);
    EXPECT_EQ(reply.status, 400) << reply.head;
    EXPECT_NE(reply.body.find("Quorvel MCP request is too large"), std::string::npos) << reply.body;
  }
}

// Each judge call reads the workspace's decision services afresh: after the file changes the
// next call goes to the new service, and once the file is gone no call (nor its key, nor the
// user's text) reaches the removed one.
TEST_F(JudgeRoadTest, EachCallReadsTheWorkspaceDecisionServicesAfresh) {
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}});  // no judge model: no relay to fall back on
  road.take_over();
  larkspan::testing::MockUpstream first;
  larkspan::testing::MockUpstream second;
  for (auto [service, p] : {std::pair{&first, 0.25}, std::pair{&second, 0.75}}) {
    service->set_handler([p](const SeenRequest&) {
      return MockReply::json(200,
                             fmt::format(R"({{"answers":{{"answer":{{"type":"noul","noul":{}}}}}}})", p));
    });
  }
  const auto file = config::get_app_config_dir() / kWorkspaceChannelsFile;
  auto publish = [&](const larkspan::testing::MockUpstream& service, std::string_view key) {
    json::object entry{{"id", "d"},      {"name", "Decisions"}, {"baseUrl", service.base_url()},
                       {"apiKey", key},  {"model", ""},         {"apiFormat", "velltrix_orvane"},
                       {"active", true}, {"primary", false}};
    larkspan::testing::write_file(
        file,
        json::serialize(json::object{{"channels", json::array{}}, {"decisionServices", json::array{entry}}}));
  };
  auto score = [&](std::string_view text) {
    return post(mcp_url(), json::serialize(json::object{
                               {"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "tools/call"},
                               {"params",
                                {{"name", "quorvel_score"},
                                 {"arguments", {{"text", text}, {"criterion", "Is it English?"}}}}}}))
        .json()
        .at("result");
  };
  publish(first, "sk-ws-1");
  refresh_workspace_services();  // as at start-up
  EXPECT_EQ(json_text::compact(score("first text").at("structuredContent")), R"({"probabilityYes":0.25})");
  ASSERT_EQ(first.requests().size(), 1U);
  EXPECT_EQ(first.requests()[0].header("authorization"), "Bearer sk-ws-1");

  publish(second, "sk-ws-2");
  EXPECT_EQ(json_text::compact(score("second text").at("structuredContent")), R"({"probabilityYes":0.75})");
  EXPECT_EQ(first.requests().size(), 1U);
  ASSERT_EQ(second.requests().size(), 1U);
  EXPECT_EQ(second.requests()[0].header("authorization"), "Bearer sk-ws-2");

  std::filesystem::remove(file);
  auto after_removal = score("private text");
  EXPECT_EQ(after_removal.at("isError"), true) << json_text::compact(after_removal);
  EXPECT_EQ(first.requests().size(), 1U);
  EXPECT_EQ(second.requests().size(), 1U);
  EXPECT_TRUE(judge_requests().empty());
}

// The picker's main thread stays on its planner when a role model's tools differ from it; the
// log line names that planner, the model the picker resolved to, not the request's picker id.
TEST_F(JudgeRoadTest, ThePickerNamesItsPlannerWhenARoleModelsToolsDiffer) {
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}, {"glm-4.5", true}, {"quorvel-latest", false}});
  // The worker model is usable on the connection (listed, with reasoning efforts).
  ASSERT_TRUE(settings::update_app_settings([](settings::AppSettings& s) {
    for (auto& entry : s.model_routing->connections["custom-managed"].models) {
      if (entry.id != "glm-4.5") continue;
      entry.capabilities.reasoning = true;
      entry.capabilities.reasoning_efforts = {"low", "medium", "high"};
    }
  }));
  road.take_over();
  json::object own{{"apiKey", kJudgeKey}, {"baseUrl", gateway.base_url() + "/v1/"}};
  ASSERT_TRUE(invoke("quorvel_official_save", json::object{{"settings", own}}).ok);
  settings::AutoDelegationSettings delegation;
  delegation.enabled = true;
  delegation.planner = "gpt-5.6-sol";
  delegation.worker = "glm-4.5";
  delegation.picker = settings::DelegationPicker{"gpt-5.6-sol", ""};
  ASSERT_TRUE(settings::set_auto_delegation_value(delegation));
  larkspan::testing::LogCapture log;
  auto answer = post(road.route_url() + "/responses",
                     R"({"model":"auto-delegation","stream":true,"input":"rename x to y"})",
                     {{"x-codex-thread-id", "thread-picker"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(log.contains(
      "[Quorvel] auto-delegation main thread will not move to glm-4.5: its tools differ from the planner "
      "gpt-5.6-sol"))
      << log.text();
  EXPECT_FALSE(log.contains("from the planner auto-delegation")) << log.text();
}

TEST_F(JudgeRoadTest, RelayFallsBackToChatAndTheLogSkipsBadEntries) {
  gateway.set_handler([](const SeenRequest& seen) {
    if (seen.target.ends_with("/orvane")) return MockReply::json(404, "{}");
    if (seen.target.ends_with("/chat/completions")) {
      json::object message{{"role", "assistant"}, {"content", R"({"answer":{"type":"noul","noul":0.7}})"}};
      return MockReply::json(
          200, json::serialize(json::object{{"choices", json::array{json::object{{"message", message}}}}}));
    }
    return larkspan::testing::main_road_answer_stream();
  });
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}, {"quorvel-latest", false}});
  auto probed = invoke("quorvel_probe");
  ASSERT_TRUE(probed.ok) << probed.error_text();
  EXPECT_EQ(probed.value.at("backend"), "relay");
  EXPECT_EQ(probed.value.at("health").at("transport"), "chat") << json_text::compact(probed.value);

  const std::string good =
      R"({"at":1,"role":"worker","brief":"b","fromModel":"a","toModel":"b","applied":false,"reason":"r"})";
  ASSERT_TRUE(database::dao::settings::set_setting(
      *road.takeover.db(), "quorvel_task_routing_log",
      "[" + good + R"(,{"at":2,"role":"worker","brief":"b","fromModel":"a","toModel":"b","reason":"r"}])"));
  auto log = invoke("quorvel_task_routing_log");
  ASSERT_TRUE(log.ok);
  ASSERT_EQ(log.value.as_array().size(), 1U);
  EXPECT_EQ(log.value.at(0).at("at"), 1);
}

/// The gateway lists its models, now with a judge model, and serves the public model
/// catalogue, which knows one of them; the judge answers.
void serve_gateway_with_judge_model(larkspan::testing::MockUpstream& gateway) {
  gateway.set_handler([](const SeenRequest& seen) {
    if (seen.target.ends_with("/orvane")) {
      return MockReply::json(200, R"({"answers":{"answer":{"type":"noul","noul":0.9}}})");
    }
    if (seen.method == "GET" && seen.target.ends_with("/api.json")) {
      return MockReply::json(200, R"({"openai":{"models":{"gpt-5.6-luna":{"id":"gpt-5.6-luna",)"
                                  R"("name":"GPT-5.6 Luna","limit":{"context":400000,"output":128000}}}}})");
    }
    if (seen.method == "GET" && seen.target.ends_with("/models")) {
      return MockReply::json(
          200, R"({"data":[{"id":"gpt-5.6-luna"},{"id":"gpt-5.6-sol"},{"id":"quorvel-latest"}]})");
    }
    if (seen.method == "GET") return MockReply::json(404, "{}");
    return larkspan::testing::main_road_answer_stream();
  });
  settings::CatalogHostsSettings hosts;
  hosts.models_dev_origin = gateway.base_url();
  ASSERT_TRUE(settings::set_catalog_hosts(hosts));
}

std::optional<std::string> judge_entry_url(const std::string& config) {
  auto doc = codex_config::parse_document(config);
  if (!doc) return std::nullopt;
  return doc->get_string({"mcp_servers", "larkspan-quorvel", "url"});
}

/// The pool entry of `id` as the routing view shows it.
json::value pool_entry(const json::value& view, std::string_view id) {
  for (const auto& m : view.at("models").as_array()) {
    if (m.at("id").as_string() == id) return m;
  }
  return nullptr;
}

// The user fetches the gateway's list while the public catalogue knows one of its models: the
// catalogue's facts are merged in, the settings stay usable afterwards, and the judge model the
// gateway now lists puts the judge's MCP entry into Codex's configuration.
TEST_F(JudgeRoadTest, FetchingTheModelListWithTheCatalogueKeepsTheSettingsAndRegistersTheJudge) {
  serve_gateway_with_judge_model(gateway);
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}});
  road.take_over();
  ASSERT_FALSE(judge_entry_url(road.takeover.config())) << road.takeover.config();

  larkspan::testing::LogCapture log;
  auto fetched = invoke("model_routing_fetch_models");
  ASSERT_TRUE(fetched.ok) << fetched.error_text();
  const auto luna = pool_entry(fetched.value, "gpt-5.6-luna");
  ASSERT_TRUE(luna.is_object()) << json_text::compact(fetched.value);
  EXPECT_EQ(luna.at("capabilitySource"), "modelsDev");
  EXPECT_EQ(luna.at("displayName"), "GPT-5.6 Luna");
  EXPECT_EQ(luna.at("capabilities").at("contextWindow"), 400000);
  EXPECT_TRUE(pool_entry(fetched.value, "quorvel-latest").is_object());

  auto url = judge_entry_url(road.takeover.config());
  ASSERT_TRUE(url) << road.takeover.config();
  EXPECT_TRUE(url->ends_with("/quorvel/mcp"));
  // Later changes and reads of the settings work as before.
  ASSERT_TRUE(settings::set_language("ja"));
  EXPECT_EQ(settings::get_app_settings().language, "ja");
  EXPECT_FALSE(log.contains("设置锁已毒化")) << log.text();
  EXPECT_FALSE(log.contains("设置更新失败")) << log.text();
}

// The background round learns from the gateway's model list that the connection now lists a
// judge model, and registers the judge's MCP entry in Codex's configuration.
TEST_F(JudgeRoadTest, BackgroundRoundDiscoversTheJudgeModelAndRegistersTheEntry) {
  serve_gateway_with_judge_model(gateway);
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}});
  road.take_over();
  ASSERT_FALSE(judge_entry_url(road.takeover.config())) << road.takeover.config();

  larkspan::testing::LogCapture log;
  larkspan::testing::run_on_runtime(judge_round(road.takeover.db(), road.takeover.service_ptr()));
  auto url = judge_entry_url(road.takeover.config());
  ASSERT_TRUE(url) << road.takeover.config();
  EXPECT_TRUE(url->ends_with("/quorvel/mcp"));
  EXPECT_FALSE(judge_requests().empty()) << "the stale capability record was probed";
  EXPECT_EQ(pool_entry(invoke("model_routing_get").value, "gpt-5.6-luna").at("capabilitySource"),
            "modelsDev");
  EXPECT_FALSE(log.contains("设置锁已毒化")) << log.text();
}

// The rounds are the start-up recovery's last phase: a recovery that takes longer than a few
// seconds to take Codex over again still gets its first round at once when it ends.
TEST_F(JudgeRoadTest, BackgroundRoundsStartWhenTheStartUpRecoveryEnds) {
  serve_gateway_with_judge_model(gateway);
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}});
  auto judge = feature();
  const std::span<const commands::Feature> features(&judge, 1);
  commands::run_start_steps(features, commands::StartPoint::BackgroundTasks, context);
  // The recovery is still busy: Codex is not taken over yet.
  std::this_thread::sleep_for(6s);
  auto listed = [&] {
    const auto seen = gateway.requests();
    return std::count_if(seen.begin(), seen.end(), [](const SeenRequest& r) {
      return r.method == "GET" && r.target.ends_with("/models");
    });
  };
  EXPECT_EQ(listed(), 0) << "no round before the recovery ended";

  road.take_over();
  commands::run_start_steps(features, commands::StartPoint::TakeoverRecovered, context);
  commands::run_start_steps(features, commands::StartPoint::RecoveryFinished, context);
  EXPECT_TRUE(
      larkspan::testing::eventually([&] { return judge_entry_url(road.takeover.config()).has_value(); }, 60s))
      << road.takeover.config();
  EXPECT_EQ(listed(), 1);
}

/// The judge's entry in the takeover backup's text of Codex's configuration.
std::optional<std::string> backup_entry_url(database::Database& db) {
  auto backup = database::dao::proxy::get_live_backup(db, "codex");
  if (!backup || !*backup) return std::nullopt;
  const auto snapshot = json::parse((*backup)->original_config);
  return judge_entry_url(std::string(snapshot.at("config").as_string()));
}

// The capability scan's calibration finds the judge unreliable: at once the judge is not
// available and its MCP entry leaves Codex's configuration; a reliable calibration brings the
// entry back. Neither waits for the background round or a save of the judge's settings. The
// entry is the program's own: it never reaches the takeover backup, the user's file.
TEST_F(JudgeRoadTest, TheEntryFollowsTheCalibrationAtOnce) {
  std::atomic<bool> reliable{false};
  gateway.set_handler([&reliable](const SeenRequest& seen) {
    if (seen.target.ends_with("/orvane")) {
      // Yes to every question, unless reliable: then no to the Japanese one.
      const auto asked = json::parse(seen.body);
      json::object answers;
      for (const auto& question : asked.at("questions").as_object()) {
        const bool no = reliable && question.key() == "japanese";
        answers[question.key()] = json::object{{"type", "noul"}, {"noul", no ? 0.1 : 0.9}};
      }
      const json::object usage{{"input_tokens", 3}, {"output_tokens", 1}};
      return MockReply::json(200, json::serialize(json::object{{"answers", answers}, {"usage", usage}}));
    }
    if (seen.method == "GET") return MockReply::json(404, "{}");
    return larkspan::testing::main_road_answer_stream();
  });
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}, {"quorvel-latest", false}});
  road.take_over();
  ASSERT_TRUE(judge_entry_url(road.takeover.config())) << road.takeover.config();

  // The judge's start-up steps and the scan's commands, as the program runs them.
  struct Unplug {
    ~Unplug() {
      proxy::model_routing::set_judge_mark_listener({});
      proxy::model_routing::set_judge_scan_link({}, {});
      proxy::model_routing::set_judge_unavailable_mark(std::nullopt);
      capability_scan::scan_checks() = capability_scan::ScanChecks{};
      capability_scan::reset_for_tests();
    }
  } unplug;
  auto judge = feature();
  const std::span<const commands::Feature> features(&judge, 1);
  commands::run_start_steps(features, commands::StartPoint::ProxyService, context);
  commands::run_start_steps(features, commands::StartPoint::RecoveryFinished, context);
  capability_scan::install_checks(road.takeover.db());
  ASSERT_TRUE(capability_scan::register_commands(road.takeover.table(), context));
  auto calibrate = [this] {
    json::object request{{"free", false}, {"live", true}, {"only", json::array{"quorvel_calibration"}}};
    auto ran = invoke("capability_scan_run", json::object{{"request", request}});
    EXPECT_TRUE(ran.ok) << ran.error_text();
    for (const auto& item : ran.value.at("items").as_array()) {
      if (item.at("id") == "quorvel_calibration")
        return std::string(item.at("detail").at("facts").at("verdict").as_string());
    }
    return std::string();
  };
  auto available = [this] { return invoke("quorvel_status").value.at("available"); };
  auto entry_everywhere = [this](bool present) {
    return judge_entry_url(road.takeover.config()).has_value() == present &&
           !backup_entry_url(*road.takeover.db()).has_value();
  };

  ASSERT_EQ(calibrate(), "unreliable");
  EXPECT_EQ(available(), false);
  EXPECT_TRUE(larkspan::testing::eventually([&] { return entry_everywhere(false); }, 20s))
      << road.takeover.config();

  reliable = true;
  ASSERT_EQ(calibrate(), "reliable");
  EXPECT_EQ(available(), true);
  EXPECT_TRUE(larkspan::testing::eventually([&] { return entry_everywhere(true); }, 20s))
      << road.takeover.config();
  auto url = judge_entry_url(road.takeover.config());
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->ends_with("/quorvel/mcp"));
}

}  // namespace
}  // namespace larkspan::quorvel
