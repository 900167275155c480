// The lenient readers of the sync answers, the host name and endpoint rules, and the
// service client's pure helpers.
#include <gtest/gtest.h>

#include "service_identity/workspace_state.hpp"
#include "support/temp_home.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/protocol/protocol.hpp"
#include "workspace/service/service_client.hpp"
#include "workspace/sync_worker.hpp"

namespace larkspan::workspace {
namespace {

using protocol::parse_channels;

TEST(WorkspaceReaders, ChannelsAreFoundAtTopLevelInDataOrBare) {
  const std::string channel = R"({"id":"c1","baseUrl":"https://relay.example.com/v1","apiKey":"sk-1"})";
  for (const std::string& body : {R"({"channels":[)" + channel + "]}",
                                  R"({"data":{"channels":[)" + channel + "]}}", "[" + channel + "]"}) {
    auto read = parse_channels(body);
    ASSERT_TRUE(read) << body;
    ASSERT_EQ(read->size(), 1u) << body;
    EXPECT_EQ((*read)[0].id, "c1");
    EXPECT_EQ((*read)[0].name, "c1");
    EXPECT_EQ((*read)[0].model, "gpt-5");
    EXPECT_EQ((*read)[0].api_format, "openai_responses");
    EXPECT_TRUE((*read)[0].active);
    EXPECT_FALSE((*read)[0].primary);
  }
  // An empty `channels` array ends the search even with channels in `data`.
  auto empty = parse_channels(R"({"channels":[],"data":{"channels":[)" + channel + "]}}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(parse_channels("not json").error().display(), "workspace response is not valid JSON");
}

TEST(WorkspaceReaders, ChannelEntryRules) {
  struct Case {
    std::string json;
    bool kept;
    std::string key;
  };
  const std::vector<Case> cases{
      {R"({"id":"a","baseUrl":"https://r.example.com","apiKey":7,"key":"k2"})", true, "k2"},
      {R"({"id":"a","baseUrl":"https://r.example.com","apiKey":"   ","key":"k2"})", false, ""},
      {R"({"id":"a","baseUrl":"https://10.1.2.3/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://localhost/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://printer.local/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://r.example.com/v1?x=1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://r.example.com/v1#f","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://user@r.example.com/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"http://r.example.com/v1","apiKey":"k"})", false, ""},
      // A port past 65535 names no address (Boost.URL alone reads ":80800" as 15264).
      {R"({"id":"a","baseUrl":"https://r.example.com:80800/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://r.example.com:65536/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://r.example.com:65535/v1","apiKey":"k"})", true, "k"},
      {R"({"id":"a","baseUrl":"https://[fd00::1]/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://[fe80::1]/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://[::ffff:192.168.1.1]/v1","apiKey":"k"})", false, ""},
      // Numbers the resolver reads as loopback, link-local or private addresses.
      {R"({"id":"a","baseUrl":"https://2130706433/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://0x7f000001/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://127.1/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://0177.0.0.1/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://2852039166/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://167772161/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://[::1]/v1","apiKey":"k"})", false, ""},
      // All of 192.0.0.0/16, in each form the resolver reads.
      {R"({"id":"a","baseUrl":"https://192.0.1.1/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://192.0.255.254/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://3221225729/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://[::ffff:192.0.3.7]/v1","apiKey":"k"})", false, ""},
      {R"({"id":"a","baseUrl":"https://192.1.0.1/v1","apiKey":"k"})", true, "k"},
      {R"({"id":"a","baseUrl":"https://134744072/v1","apiKey":"k"})", true, "k"},
      {R"({"id":"a","baseUrl":"https://[2606:4700::1]/v1","apiKey":"k"})", true, "k"},
      {R"({"id":"a","baseUrl":"https://8.8.8.8/v1","apiKey":" k "})", true, "k"},
      {R"({"baseUrl":"https://r.example.com","apiKey":"k"})", false, ""},
  };
  for (const auto& c : cases) {
    auto channel = protocol::parse_channel(boost::json::parse(c.json));
    EXPECT_EQ(channel.has_value(), c.kept) << c.json;
    if (channel && c.kept) {
      EXPECT_EQ(channel->api_key, c.key) << c.json;
    }
  }
  auto off = protocol::parse_channel(
      boost::json::parse(R"({"id":"a","baseUrl":"https://r.example.com","apiKey":"k","active":"off"})"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->active);
  auto unknown_word = protocol::parse_channel(
      boost::json::parse(R"({"id":"a","baseUrl":"https://r.example.com","apiKey":"k","active":"maybe"})"));
  ASSERT_TRUE(unknown_word);
  EXPECT_TRUE(unknown_word->active);
}

TEST(WorkspaceReaders, DecisionServicesAreTheJudgeFormatOnly) {
  const std::string body = R"({"data":{"channels":[
      {"id":"r","baseUrl":"https://r.example.com","apiKey":"k"},
      {"id":"v","baseUrl":"https://v.example.com","apiKey":"k","apiFormat":"velltrix_orvane"}],
    "decisionServices":[{"id":"d","baseUrl":"https://d.example.com","apiKey":"k","apiFormat":"velltrix_orvane"},
                        {"id":"x","baseUrl":"https://x.example.com","apiKey":"k"}]}})";
  auto relays = parse_channels(body);
  ASSERT_TRUE(relays);
  ASSERT_EQ(relays->size(), 1u);
  EXPECT_EQ((*relays)[0].id, "r");
  auto services = protocol::parse_decision_services(body);
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].id, "d");
}

TEST(WorkspaceReaders, ConfigAnswer) {
  auto config = protocol::parse_config_response(R"({"data":{
      "policy":{"sandbox_mode":"read-only","bad key":1,"approval_policy":"never"},
      "runtimePolicy":{"model":"ignored"},
      "unified_config":{"codeFontSize":" +14 ","allowCopy":"no"},
      "features":{"voice":"off","image_generation":true,"other":"x","beta":false},
      "policy_revision":"7"}})");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->policy.size(), 2u);
  EXPECT_EQ(config->policy.at("sandbox_mode"), "read-only");
  EXPECT_EQ(config->code_font_size, 14u);
  EXPECT_EQ(config->copy, false);
  EXPECT_EQ(config->voice, false);
  EXPECT_EQ(config->image_generation, true);
  EXPECT_EQ(config->features.size(), 2u) << "only the boolean members";
  EXPECT_EQ(config->policy_revision, 7u);
  for (std::string_view size : {"14.0", "-1", "\"1x\""}) {
    auto read =
        protocol::parse_config_response(R"({"unifiedConfig":{"codeFontSize":)" + std::string(size) + "}}");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->code_font_size) << size;
  }
  auto fallback = protocol::parse_config_response(R"({"runtimePolicy":{"model":"m"}})");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->policy.at("model"), "m");
}

TEST(WorkspaceReaders, ProjectsAndCommands) {
  larkspan::testing::TempHome home;
  auto projects = protocol::parse_projects(R"({"projects":[
      {"id":"p1","canUse":"no"},
      {"id":"p2","title":"Two","roots":["/srv/code/two","relative/x","/srv/../etc","/",")" +
                                           home.path().string() + R"("]},
      {"name":"no id"}]})");
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].id, "p2");
  EXPECT_EQ((*projects)[0].name, "Two");
  EXPECT_EQ((*projects)[0].root_paths, std::vector<std::string>{"/srv/code/two"});

  auto commands = protocol::parse_commands(R"({"pendingCommands":[
      {"id":"c1","type":"Device_Reclaim","payload":{"a":1}},{"commandId":"c2","kind":"PROJECT.LAUNCH"},{"id":"c3"},
      {"id":"c4","type":"project.launch","payload":["p1"]},{"id":"c5","type":"project.launch","payload":"p1"}]})");
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 4u);
  EXPECT_TRUE(protocol::is_reclaim_command((*commands)[0]));
  EXPECT_TRUE((*commands)[0].payload);
  EXPECT_TRUE(protocol::is_launch_command((*commands)[1]));
  EXPECT_FALSE(protocol::is_reclaim_command((*commands)[1]));
  // A payload that is not an object is not kept: the launch is refused as one without instructions.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_FALSE((*commands)[i].payload) << (*commands)[i].id;
    EXPECT_EQ(launch::accept_launch_request((*commands)[i], std::chrono::system_clock::now()).error(),
              "launch has no instructions");
  }
}

TEST(WorkspaceReaders, HostNames) {
  for (std::string_view typed : {"  HTTPS://Team.Example.COM:8443/login ", "http://team.example.com",
                                 "team.example.com", "TEAM.example.com/x"})
    EXPECT_EQ(protocol::validate_hostname(typed).value_or("?"), "team.example.com") << typed;
  EXPECT_EQ(protocol::validate_hostname("10.0.0.1").value_or("?"), "10.0.0.1");
  for (std::string_view typed : {"localhost", "a.localhost", "intranet", "-a.example.com", "a-.example.com",
                                 "a..example.com", "example.com.", "exämple.com", "", "   "}) {
    auto refused = protocol::validate_hostname(typed);
    ASSERT_FALSE(refused) << typed;
    EXPECT_EQ(refused.error().display(), "error_hostname_invalid");
  }
}

TEST(WorkspaceReaders, HostWorkspaceAnswer) {
  auto found = protocol::parse_host_workspace(
      R"({"data":{"workspace":{"id":"w1","displayName":"Team"},"loginOrigin":"https://10.0.0.2"}})",
      "team.example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hostname, "team.example.com");
  EXPECT_EQ(found->workspace_id, "w1");
  EXPECT_EQ(found->workspace_name, "Team");
  EXPECT_FALSE(found->login_origin);
  auto with_origin = protocol::parse_host_workspace(
      R"({"hostname":"Team.example.com","loginOrigin":"https://login.example.com"})", "x");
  ASSERT_TRUE(with_origin);
  EXPECT_EQ(with_origin->hostname, "Team.example.com");
  EXPECT_EQ(with_origin->login_origin, "https://login.example.com");
  EXPECT_EQ(record::to_compact(*with_origin),
            R"({"hostname":"Team.example.com","loginOrigin":"https://login.example.com"})");
}

TEST(WorkspaceReaders, Deliveries) {
  auto read = protocol::parse_deliveries(R"({"deliveries":[
      {"id":"d1","snapshot":{"threads":[{"id":"t1"}]},"scope":"Thread","projectId":"p"},
      {"id":"d2","snapshot":{"threads":[]},"scope":"thread","projectId":"p"},
      {"id":"d3","snapshot":{},"projectId":"p3"},
      {"id":"d4","thread":{"id":"a/b"},"project":{"id":"p4"}},
      {"id":"d5","thread":{"id":"a/b"}},
      {"id":"d6","snapshot":{"memory":[{"title":"T","content":" body "},{"body":"plain"},7],
                             "threads":[{"id":"x","content":"{\"a\":1}\n\n{\"b\":2}"},{"id":"y","content":"prose","projectId":"q"}]},
       "projectId":"p6"},
      {"kind":"thread","id":"d7","content":"hello"}]})");
  ASSERT_TRUE(read);
  std::vector<std::string> ids;
  for (const auto& d : *read) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d3", "d4", "d6", "d7"}));
  EXPECT_EQ((*read)[0].project->name, "p3");
  EXPECT_TRUE((*read)[1].threads.empty());
  const auto& d6 = (*read)[2];
  EXPECT_EQ(d6.project->memory, "## T\n\nbody\n\nplain");
  ASSERT_EQ(d6.threads.size(), 2u);
  EXPECT_TRUE(d6.threads[0].rollout);
  EXPECT_FALSE(d6.threads[0].memory);
  EXPECT_EQ(d6.threads[0].project_id, "p6");
  EXPECT_EQ(d6.threads[1].memory, "prose");
  EXPECT_EQ(d6.threads[1].project_id, "q");
  EXPECT_EQ((*read)[3].threads[0].memory, "hello");
  EXPECT_FALSE((*read)[3].project);
  EXPECT_EQ(d6.revision.size(), 64u);
  auto a = protocol::parse_deliveries(R"([{"id":"d","kind":"thread","x":1,"y":2}])");
  auto b = protocol::parse_deliveries(R"([{"id":"d","kind":"thread","y":2,"x":1}])");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_NE((*a)[0].revision, (*b)[0].revision);
}

TEST(WorkspaceReaders, DocumentsAndContentIds) {
  auto items = protocol::parse_project_documents(
      R"({"materials":["  ", "plain text", {"type":"memory","content":"m","id":"i1"}, {"kind":"odd","text":"t"}, 5]})",
      protocol::DocumentKind::Asset);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].client_id, protocol::content_id("plain text"));
  EXPECT_EQ((*items)[0].kind, protocol::DocumentKind::Asset);
  EXPECT_EQ((*items)[1].kind, protocol::DocumentKind::Memory);
  EXPECT_EQ((*items)[1].client_id, "i1");
  EXPECT_EQ((*items)[2].kind, protocol::DocumentKind::Asset);
  EXPECT_NE(protocol::content_id("a"), protocol::content_id("b"));
  EXPECT_EQ(protocol::content_id("a").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(apply::document_file_name("../../notes", protocol::DocumentKind::Asset), "asset-notes");
  EXPECT_EQ(apply::document_file_name("  Team  Plan ", protocol::DocumentKind::Chat), "chat-team--plan");
  EXPECT_EQ(apply::document_file_name("***", protocol::DocumentKind::Memory), "memory-item");
  EXPECT_EQ(apply::document_file_name(std::string(60, 'A'), protocol::DocumentKind::Asset),
            "asset-" + std::string(48, 'a'));
}

TEST(WorkspaceClient, PathSegmentsAndServiceMessages) {
  EXPECT_EQ(service::encode_path_segment("a b/\xC3\xBC~"), "a%20b%2F%C3%BC%7E");
  EXPECT_EQ(service::service_error_message(R"({"message":"  boom  "})"), "boom");
  EXPECT_EQ(service::service_error_message(R"({"error":"x"})"), std::nullopt);
  EXPECT_EQ(service::service_error_message(R"({"error":{"message":"inner"},"message":"outer"})"), "inner");
  EXPECT_EQ(service::service_error_message(R"({"message":")" + std::string(200, 'm') + "\"}")->size(), 160u);
  EXPECT_EQ(service::check_response_status({R"({"message":" boom "})", 500}).error().display(),
            "workspace request failed: HTTP 500 (boom)");
  EXPECT_EQ(service::check_response_status({"", 502}).error().display(),
            "workspace request failed: HTTP 502");
  EXPECT_EQ(service::check_response_status({R"({"error":"x"})", 401}).error().display(),
            "workspace request was not authorized");
  auto offered = service::check_response_status({"", 501});
  ASSERT_TRUE(offered);
  EXPECT_FALSE(*offered);
}

TEST(WorkspaceSignal, WorkspaceKeysAndPauses) {
  EXPECT_FALSE(has_workspace_keys("[]"));
  EXPECT_FALSE(has_workspace_keys("nope"));
  EXPECT_TRUE(has_workspace_keys(R"({"features":null})"));
  EXPECT_FALSE(has_workspace_keys(R"({"other":1})"));
  EXPECT_EQ(pause_after(SyncOutcome::NotConnected).count(), 300);
  EXPECT_EQ(pause_after(SyncOutcome::ReconnectRequired).count(), 300);
  EXPECT_EQ(pause_after(SyncOutcome::Synced).count(), 45);
  EXPECT_EQ(pause_after(SyncOutcome::Failed).count(), 15);
}

TEST(WorkspaceStatusText, ErrorTextsLoseSecrets) {
  EXPECT_EQ(apply::clean_error_text("bad key SK-abc"), "workspace sync failed");
  EXPECT_EQ(apply::clean_error_text("token lk-sync-123"), "workspace sync failed");
  EXPECT_EQ(apply::clean_error_text("header Bearer abc"), "workspace sync failed");
  EXPECT_EQ(apply::clean_error_text("BEARER abc"), "BEARER abc");
  EXPECT_EQ(apply::clean_error_text("two\nlines"), "two lines");
  EXPECT_EQ(apply::clean_error_text(std::string(300, 'x')), std::string(240, 'x'));
  EXPECT_EQ(apply::clean_error_text(std::string(240, 'x') + "sk-later"), std::string(240, 'x'));
}

TEST(WorkspaceChannels, ProviderIds) {
  EXPECT_EQ(apply::channel_provider_id("Relay #1"), "lk-dev-ws-relay--1");
  EXPECT_EQ(apply::channel_provider_id("#!?"), "lk-dev-ws-channel");
  EXPECT_EQ(apply::channel_provider_id(std::string(39, 'a') + "-" + std::string(10, 'b')),
            "lk-dev-ws-" + std::string(39, 'a'));
}

TEST(WorkspaceStateFile, RequiredMembersAndStatusOnlyMembers) {
  larkspan::testing::TempHome home;
  const auto dir = home.data_dir();
  larkspan::testing::write_file(
      dir / "workspace-state.json",
      R"({"configured":true,"workspace":true,"channelCount":1,"projectCount":0,"pendingDeliveries":0})");
  EXPECT_FALSE(workspace_state::load_state(dir).configured) << "a file without pendingReclaim is the default";
  larkspan::testing::write_file(
      dir / "workspace-state.json",
      R"({"configured":true,"workspace":false,"channelCount":0,"projectCount":0,)"
      R"("pendingDeliveries":0,"pendingReclaim":false,"sandboxMode":"read-only",)"
      R"("reconnectRequired":"x","receive":{"projects":[]},"appliedProjectIds":["b","a","b"]})");
  auto state = workspace_state::load_state(dir);
  EXPECT_TRUE(state.configured);
  EXPECT_EQ(state.sandbox_mode, "read-only");
  EXPECT_EQ(state.applied_project_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(workspace_state::save_state(dir, state));
  const auto text = larkspan::testing::read_file(dir / "workspace-state.json");
  EXPECT_EQ(text.find("reconnectRequired"), std::string::npos);
  EXPECT_NE(text.find("\"memoryRevision\": null"), std::string::npos);
  EXPECT_NE(text.find("\"sandboxMode\": \"read-only\""), std::string::npos);
  EXPECT_TRUE(workspace_state::voice_allowed());
}

}  // namespace
}  // namespace larkspan::workspace
