// Sync passes against a loopback fake of the workspace service: not connected, all paths
// not offered, a failing content step, a device the service refuses, and channels with
// config applied end to end.
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>

#include "base/config/paths.hpp"
#include "base/support/clock_text.hpp"
#include "database/dao/providers.hpp"
#include "service_identity/workspace_state.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/sync_worker.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::read_file;
using larkspan::testing::SeenRequest;
using larkspan::testing::write_file;

// Drives whole sync passes against a mock service and checks them from both ends: the requests the
// service saw, and the state left in files and the database. A test seeds state and replies, sets
// or removes the connection, runs a pass to its outcome and reads the results back. Handlers
// choose a reply by method and target, so one mock plays several endpoints. Some tests run a
// second pass in the same home, where what the first one stored decides what the second does.
class WorkspaceSync : public larkspan::testing::WorkspaceFixture {
 protected:
  SyncOutcome pass() { return larkspan::testing::run_on_runtime(sync_pass(db)); }
  // Gives "METHOD target" in the order the service recorded the requests, so a comparison with a
  // full list also catches an extra, dropped or moved request.
  static std::vector<std::string> targets(const MockUpstream& service) {
    std::vector<std::string> out;
    for (const auto& seen : service.requests()) out.push_back(seen.method + " " + seen.target);
    return out;
  }
};

TEST_F(WorkspaceSync, NotConnectedClearsTheConnectionStateAndSendsNothing) {
  MockUpstream service;
  disconnect();
  write_file(config_path(), "sandbox_mode = \"read-only\"\nmodel = \"gpt-5\"\n");
  // The ledger keeps what was written over a setting and what stood there before. The config still
  // holds the written "read-only", so the pass puts "workspace-write" back; the model line has no
  // entry here and stays as it is.
  write_file(ledger_path(), R"({"sandbox_mode":{"written":"read-only","original":"workspace-write"}})");
  workspace_state::PersistedState state;
  state.configured = true;
  state.channel_count = 2;
  state.applied_project_ids = {"p1"};
  ASSERT_TRUE(workspace_state::save_state(data_dir, state));

  EXPECT_EQ(pass(), SyncOutcome::NotConnected);
  auto after = workspace_state::load_state(data_dir);
  EXPECT_FALSE(after.configured);
  EXPECT_EQ(after.channel_count, 2u) << "the rest is kept";
  EXPECT_EQ(after.applied_project_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(read_file(config_path()), "sandbox_mode = \"workspace-write\"\nmodel = \"gpt-5\"\n");
  // With its only entry undone, the ledger file is removed and not left behind empty.
  EXPECT_FALSE(std::filesystem::exists(ledger_path()));
  EXPECT_EQ(service.request_count(), 0u);
  // The longest of the three pauses checked in these tests: 300 here, 45 after a synced pass and
  // 15 after a failed one.
  EXPECT_EQ(pause_after(SyncOutcome::NotConnected).count(), 300);
}

TEST_F(WorkspaceSync, EveryPathNotOfferedIsASuccess) {
  MockUpstream service;
  // This one reply answers each request. A 404 means the path is not offered, so the pass goes on
  // to the next step and still ends as Synced.
  service.set_reply(MockReply::json(404, "{}"));
  connect_to(service);
  workspace_state::PersistedState state;
  // Seeded so that the checks below show a good pass clearing old values, not just leaving
  // defaults alone.
  state.pending_reclaim = true;
  state.last_error = "old failure";
  ASSERT_TRUE(workspace_state::save_state(data_dir, state));

  EXPECT_EQ(pass(), SyncOutcome::Synced);
  EXPECT_EQ(targets(service),
            (std::vector<std::string>{"GET /desktop/v1/channels", "GET /desktop/v1/config",
                                      "GET /desktop/v1/projects", "GET /desktop/v1/deliveries",
                                      "GET /desktop/v1/memory/sync", "GET /desktop/v1/commands"}));
  const auto first = service.requests().front();
  // The token is the one connect_to puts into the managed connection.
  EXPECT_EQ(first.header("authorization"), "Bearer lk-conn-token");
  EXPECT_EQ(first.header("accept"), "application/json");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  auto status = apply::workspace_status(data_dir);
  EXPECT_TRUE(status.configured);
  EXPECT_FALSE(status.pending_reclaim);
  EXPECT_FALSE(status.last_error);
  // The time is stored even though the service offered nothing to apply.
  EXPECT_TRUE(status.last_sync_at);
  EXPECT_EQ(pause_after(SyncOutcome::Synced).count(), 45);
}

TEST_F(WorkspaceSync, FailingChannelsStillRunMemoryAndCommands) {
  MockUpstream service;
  service.set_handler([](const SeenRequest& seen) {
    // Unlike a 404, a 500 fails the step. The config, projects and deliveries requests are then
    // left out, while memory and commands still go ahead.
    if (seen.target == "/desktop/v1/channels") return MockReply::json(500, "{}");
    if (seen.target == "/desktop/v1/commands") return MockReply::json(200, R"({"commands":[]})");
    return MockReply::json(404, "");
  });
  connect_to(service);
  EXPECT_EQ(pass(), SyncOutcome::Failed);
  EXPECT_EQ(targets(service),
            (std::vector<std::string>{"GET /desktop/v1/channels", "GET /desktop/v1/memory/sync",
                                      "GET /desktop/v1/commands"}));
  auto status = apply::workspace_status(data_dir);
  // The channels error is kept although the steps after it went through.
  EXPECT_EQ(status.last_error, "workspace request failed: HTTP 500");
  EXPECT_FALSE(status.pending_reclaim);
  // Configured says that a connection exists, not that the last pass worked.
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(pause_after(SyncOutcome::Failed).count(), 15);
}

TEST_F(WorkspaceSync, RefusedDeviceStoresTheMarkerAndStopsRounds) {
  MockUpstream service;
  // The code in this body is what comes back below, both in the error text and as the reconnect
  // marker.
  service.set_reply(
      MockReply::json(401, R"({"error":{"code":"device_binding_required","message":"bound elsewhere"}})"));
  connect_to(service);
  EXPECT_EQ(pass(), SyncOutcome::ReconnectRequired);
  auto status = apply::workspace_status(data_dir);
  EXPECT_EQ(status.last_error,
            "lkdev refused this device; reconnect with a new code (device_binding_required)");
  EXPECT_EQ(status.reconnect_required, "device_binding_required");
  // The baseline for the second pass, which has to give the same outcome from the stored marker
  // alone, without asking the service again.
  const auto sent = service.request_count();
  EXPECT_EQ(pass(), SyncOutcome::ReconnectRequired);
  EXPECT_EQ(service.request_count(), sent) << "no round while the marker is stored";
}

TEST_F(WorkspaceSync, ChannelsAndConfigAreAppliedFromTheService) {
  // Must come before the pass: the overlay is in force only with the receipt in place, and the
  // policy and font size checked below reach config.toml through it.
  write_receipt();
  write_file(config_path(), "model = \"gpt-5\"\n");
  MockUpstream service;
  service.set_handler([](const SeenRequest& seen) {
    // The three paths handled here are the ones with content; deliveries, memory and commands get
    // the 404 at the end, which does not spoil the outcome.
    if (seen.target == "/desktop/v1/channels")
      return MockReply::json(
          200, R"({"channels":[{"id":"Relay #1","baseUrl":"https://relay.example.com","apiKey":"k"}]})");
    if (seen.target == "/desktop/v1/config")
      return MockReply::json(
          200, R"({"policy":{"sandbox_mode":"read-only"},"unifiedConfig":{"codeFontSize":15}})");
    if (seen.target == "/desktop/v1/projects")
      return MockReply::json(200, R"({"projects":[{"id":"p1","name":"One"},{"id":"p2"}]})");
    return MockReply::json(404, "");
  });
  connect_to(service);
  EXPECT_EQ(pass(), SyncOutcome::Synced);
  const auto config = read_file(config_path());
  EXPECT_NE(config.find("sandbox_mode = \"read-only\""), std::string::npos) << config;
  EXPECT_NE(config.find("codeFontSize = 15"), std::string::npos) << config;
  auto providers = database::dao::providers::get_all_providers(*db, "codex");
  ASSERT_TRUE(providers);
  // The provider id is derived from the channel id: "Relay #1" is put in lower case, the space and
  // the "#" each become a hyphen, and "lk-dev-ws-" goes in front, giving "lk-dev-ws-relay--1".
  EXPECT_NE(providers->find("lk-dev-ws-relay--1"), providers->end());
  auto status = apply::workspace_status(data_dir);
  EXPECT_EQ(status.channel_count, 1u);
  // The second project came without a name and is counted all the same.
  EXPECT_EQ(status.project_count, 2u);
  EXPECT_EQ(status.sandbox_mode, "read-only");
  EXPECT_EQ(workspace_state::load_state(data_dir).applied_project_ids,
            (std::vector<std::string>{"p1", "p2"}));
}

/// Seconds between a "YYYY-MM-DDTHH:MM:SS" text read as UTC (any trailing text ignored) and now.
long long seconds_from_now_as_utc(std::string_view text) {
  // Zeroed first, because strptime sets only the fields its format names.
  std::tm fields{};
  // The first 19 characters run up to the seconds, so a fraction or a "Z" is cut off. The copy
  // also gives strptime the terminated string that a string_view does not promise.
  const std::string copy(text.substr(0, 19));
  // A million seconds is more than eleven days, far beyond the 120 the callers allow, so text that
  // cannot be read fails their check.
  if (!::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &fields)) return 1'000'000;
  // timegm reads the fields as UTC. mktime would apply the local zone, which the test changes on
  // purpose, and so hide the very error looked for.
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&fields));
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - at).count();
}

TEST_F(WorkspaceSync, StampsAreUtcFarFromUtc) {
  // The handler captures this by reference, so each reply carries the id of the current loop
  // round. It is declared before the service and therefore outlives it.
  std::string thread_id;
  MockUpstream service;
  service.set_handler([&](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/deliveries") {
      boost::json::object thread{{"id", thread_id}, {"rollout", "{\"type\":\"session_meta\"}\n"}};
      boost::json::object delivery{{"id", "d-" + thread_id}, {"kind", "thread"}, {"thread", thread}};
      return MockReply::json(
          200, boost::json::serialize(boost::json::object{{"deliveries", boost::json::array{delivery}}}));
    }
    // Covers the acknowledgement, whose target changes with the thread id.
    if (seen.method == "POST") return MockReply::json(200, "{}");
    return MockReply::json(404, "");
  });
  connect_to(service);
  // Tokyo is nine hours ahead of UTC and Honolulu ten behind. A local time stored as UTC would be
  // off by 32400 or 36000 seconds, in either direction, against a limit of 120.
  for (const char* zone : {"Asia/Tokyo", "Pacific/Honolulu"}) {
    larkspan::testing::ScopedTimeZone local(zone);
    // A new id for each zone makes the second round a new delivery; a repeated one would write no
    // session file.
    thread_id = std::string("thr-") + (zone[0] == 'A' ? "tokyo" : "honolulu");
    // The day is taken before and after the pass, so a pass that runs across midnight UTC still
    // matches one of the two.
    const auto before = clock_text::format_utc(std::chrono::system_clock::now(), "%Y/%m/%d");
    EXPECT_EQ(pass(), SyncOutcome::Synced) << zone;
    const auto after = clock_text::format_utc(std::chrono::system_clock::now(), "%Y/%m/%d");

    std::optional<std::filesystem::path> session;
    // The whole tree is searched because the day folder is itself under test. The id at the end of
    // the name tells this round's file from the one of the round before.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(codex_home / "sessions"))
      if (entry.is_regular_file() && entry.path().filename().string().ends_with(thread_id + ".jsonl"))
        session = entry.path();
    ASSERT_TRUE(session) << zone;
    const auto day =
        std::filesystem::relative(session->parent_path(), codex_home / "sessions").generic_string();
    EXPECT_TRUE(day == before || day == after) << zone << ": filed under " << day << ", UTC day " << before;
    // "rollout-YYYY-MM-DDTHH-MM-SS-{id}.jsonl"
    std::string stamp = session->filename().string().substr(8, 19);
    // File names carry hyphens in the time, so "2024-05-06T07-08-09" becomes
    // "2024-05-06T07:08:09", the form the helper parses. Positions 13 and 16 are the two
    // separators of the time.
    stamp[13] = ':';
    stamp[16] = ':';
    EXPECT_LT(std::llabs(seconds_from_now_as_utc(stamp)), 120) << zone << " " << stamp;

    const auto index = read_file(codex_home / "session_index.jsonl");
    // The newest entry is at the end of the index, and since entries are flat objects, the last
    // opening brace is where it starts.
    const auto last = index.substr(index.rfind('{'));
    const auto updated = boost::json::parse(last).at("updated_at").as_string();
    EXPECT_TRUE(std::string_view(updated).ends_with("Z")) << updated;
    EXPECT_LT(std::llabs(seconds_from_now_as_utc(updated)), 120) << zone << " " << updated;

    const auto status = apply::workspace_status(data_dir);
    ASSERT_TRUE(status.last_sync_at) << zone;
    EXPECT_LT(std::llabs(seconds_from_now_as_utc(*status.last_sync_at)), 120)
        << zone << " " << *status.last_sync_at;
  }
}

TEST_F(WorkspaceSync, DeliveredRolloutBecomesASessionOnce) {
  const std::string rollout =
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"thr-1\"}}\n{\"type\":\"event\"}\n";
  // The thread has both a rollout and a memory text: the rollout becomes the session file, and the
  // memory is expected as chat-thr-1.md among the resources.
  boost::json::object thread{
      {"id", "thr-1"}, {"title", "Kick-off"}, {"rollout", rollout}, {"memory", "Notes here"}};
  boost::json::object delivery{{"id", "d1"},
                               {"kind", "thread"},
                               {"thread", thread},
                               {"project", boost::json::object{{"id", "p1"}, {"name", "Team"}}}};
  const std::string body =
      boost::json::serialize(boost::json::object{{"deliveries", boost::json::array{delivery}}});
  MockUpstream service;
  service.set_handler([&](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/deliveries") return MockReply::json(200, body);
    if (seen.target == "/desktop/v1/deliveries/d1/ack") return MockReply::json(200, "{}");
    return MockReply::json(404, "");
  });
  connect_to(service);
  write_file(codex_home / "session_index.jsonl", "{\"id\":\"older\"}");  // no line feed at its end
  EXPECT_EQ(pass(), SyncOutcome::Synced);

  std::vector<std::filesystem::path> sessions;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(codex_home / "sessions"))
    if (entry.is_regular_file()) sessions.push_back(entry.path());
  ASSERT_EQ(sessions.size(), 1u);
  // The session file must hold the delivered text byte for byte.
  EXPECT_EQ(read_file(sessions[0]), rollout);
  EXPECT_TRUE(sessions[0].filename().string().starts_with("rollout-"));
  EXPECT_TRUE(sessions[0].filename().string().ends_with("-thr-1.jsonl"));
  const auto index = read_file(codex_home / "session_index.jsonl");
  // Only the start is compared, because the rest of the entry is the time of the pass.
  EXPECT_TRUE(index.starts_with(
      "{\"id\":\"older\"}\n{\"id\":\"thr-1\",\"thread_name\":\"Kick-off\",\"updated_at\":\""))
      << index;
  // One line feed closes the older entry and one ends the new entry. A missing separator would
  // give one, a blank line between them three.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 2);
  auto acks = service.requests();
  // Drops the GET requests of the pass, which leaves the acknowledgements.
  std::erase_if(acks, [](const SeenRequest& seen) { return seen.method != "POST"; });
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].target, "/desktop/v1/deliveries/d1/ack");
  EXPECT_EQ(acks[0].body, "{}");
  EXPECT_TRUE(std::filesystem::exists(apply::workspace_resources_dir(codex_home) / "chat-thr-1.md"));
  auto state = workspace_state::load_state(data_dir);
  EXPECT_EQ(state.pending_deliveries, 0u);
  EXPECT_EQ(state.applied_thread_ids, std::vector<std::string>{"thr-1"});
  // ChatGPT is closed: the round filed the thread under its project in Codex's state.
  auto inbox = receive::load_inbox(data_dir);
  EXPECT_EQ(inbox.filed, std::vector<std::string>{"thr-1"});
  // Once filed, the project leaves the inbox and only the thread id is remembered.
  EXPECT_TRUE(inbox.projects.empty());
  auto codex_state = boost::json::parse(read_file(codex_home / ".codex-global-state.json")).as_object();
  EXPECT_EQ(codex_state.at("local-projects").at("p1").at("name"), "Team");
  EXPECT_EQ(codex_state.at("thread-project-assignments").at("thr-1").at("projectId"), "p1");

  // The same revision again: acknowledged, nothing written.
  EXPECT_EQ(pass(), SyncOutcome::Synced);
  // The entry holds a time, so equal text shows that it was neither repeated nor written anew.
  EXPECT_EQ(read_file(codex_home / "session_index.jsonl"), index);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(codex_home / "sessions"))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  acks = service.requests();
  std::erase_if(acks, [](const SeenRequest& seen) { return seen.method != "POST"; });
  // The service keeps its requests from the start of the test: one acknowledgement from each pass.
  EXPECT_EQ(acks.size(), 2u);
}

// A large backlog is applied a bounded share per round (the rest is not acknowledged and
// comes again), and a rollout that is not JSON lines never becomes a Codex session file.
TEST_F(WorkspaceSync, ARoundAppliesABoundedShareAndNoRolloutThatIsNotJsonLines) {
  const std::string rollout = "{\"type\":\"session_meta\"}\n";
  boost::json::array deliveries;
  // One more than a round takes, so exactly one delivery is left over after the first pass.
  const std::size_t total = apply::kDeliveriesPerRound + 1;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string id = fmt::format("{:03}", i);
    // The bad rollout goes first, which puts it inside the first round's share.
    boost::json::object thread{{"id", "thr-" + id}, {"rollout", i == 0 ? "not json lines\n" : rollout}};
    deliveries.push_back(boost::json::object{{"id", "d" + id}, {"kind", "thread"}, {"thread", thread}});
  }
  const std::string body = boost::json::serialize(boost::json::object{{"deliveries", deliveries}});
  MockUpstream service;
  service.set_handler([&](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/deliveries") return MockReply::json(200, body);
    if (seen.method == "POST" && seen.target.ends_with("/ack")) return MockReply::json(200, "{}");
    return MockReply::json(404, "");
  });
  connect_to(service);
  // Counts over the whole test, so the figure after the second pass includes the first.
  const auto acks = [&] {
    std::size_t count = 0;
    for (const auto& seen : service.requests()) count += seen.target.ends_with("/ack") ? 1 : 0;
    return count;
  };
  const auto session_files = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(codex_home / "sessions"))
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  };

  pass();
  // A full share is acknowledged, the bad rollout included; otherwise it would come back in each
  // round.
  EXPECT_EQ(acks(), apply::kDeliveriesPerRound);
  EXPECT_EQ(workspace_state::load_state(data_dir).pending_deliveries, 1u);
  auto files = session_files();
  // With a share of N, the first pass acknowledges N deliveries, writes N - 1 files and leaves one
  // pending.
  EXPECT_EQ(files.size(), apply::kDeliveriesPerRound - 1);
  for (const auto& name : files) EXPECT_FALSE(name.ends_with("-thr-000.jsonl")) << name;

  pass();
  // The service offers the same N + 1 deliveries again and all are acknowledged in this pass.
  // Those already applied do not use up the share, so the one left over gets its turn.
  EXPECT_EQ(acks(), apply::kDeliveriesPerRound + total);
  EXPECT_EQ(workspace_state::load_state(data_dir).pending_deliveries, 0u);
  // N files in the end: one for each delivery but the bad one.
  EXPECT_EQ(session_files().size(), total - 1);
}

}  // namespace
}  // namespace larkspan::workspace
