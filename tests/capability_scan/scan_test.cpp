/*
 * Runs the capability scan through its command table, with the outside world replaced by hooks in
 * the shared scan_checks(), a loopback gateway or shell scripts. Results are followed along their
 * whole path: from a check to an item, into the snapshot file, and back out as a view or as
 * learned body limits. The hooks and the scan's own state outlive a single test, so the fixture
 * resets both before and after each one. A test must therefore put its hooks in place itself
 * before it invokes a run. Some tests write the snapshot file by hand to stand for results left by
 * an earlier start.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "capability_scan/checks.hpp"
#include "capability_scan/commands.hpp"
#include "capability_scan/driver.hpp"
#include "capability_scan/gateway.hpp"
#include "capability_scan/snapshot.hpp"
#include "commands/command_table.hpp"
#include "fake_gateway.hpp"
#include "proxy/forward/payload_shrink.hpp"
#include "settings/feature_settings.hpp"
#include "support/exit_once_written.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::capability_scan {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so table and home are fresh every time; only the
// state behind scan_checks() and reset_for_tests() is shared between tests.
class ScanTest : public ::testing::Test {
 protected:
  // The resets come before the registration so that the commands start from a clean state. A
  // failed assertion here is fatal, and GoogleTest then skips the test body.
  void SetUp() override {
    reset_for_tests();
    scan_checks() = ScanChecks{};
    ASSERT_TRUE(register_commands(table, context));
  }
  // Hooks set by a test may hold copies of its targets or point at its coroutines; putting the
  // defaults back keeps them out of the next test.
  void TearDown() override {
    scan_checks() = ScanChecks{};
    reset_for_tests();
  }

  // Blocks until the command has finished. On failure the returned value is the error text as a
  // JSON string, not a view, so a caller that expects items should pass ok and check it first.
  boost::json::value invoke(std::string_view name, boost::json::value payload, bool* ok = nullptr) {
    auto outcome = commands::invoke_and_wait(table, name, commands::Payload{std::move(payload)});
    if (ok != nullptr) *ok = outcome.ok;
    return outcome.value;
  }

  // The order of these members matters: context holds a pointer to table, so table must be built
  // first and destroyed last of the two, and home outlives both.
  testing::TempHome home;
  commands::CommandTable table;
  commands::FeatureContext context{.table = &table};
};

TEST_F(ScanTest, NoFileGivesAnEmptyView) {
  bool ok = false;
  auto view = invoke("capability_scan_snapshot", boost::json::object{}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(json_text::compact(view), R"({"items":[],"running":[]})");
}

TEST_F(ScanTest, SelectedKindsFollowFreeLiveAndOnly) {
  struct Case {
    RunRequest request;
    std::vector<std::string> kinds;
  };
  // The request fields are free, live, only and remeasure, in that order. A default request
  // selects the free kinds. Naming a kind in only does not switch its group on: model_check with
  // live off gives nothing. Unknown names such as "nope" are dropped, and the result keeps the
  // scan's own order, so {"cli_quota", "gateway"} comes back as gateway, then cli_quota.
  const Case cases[] = {
      {{}, {"codex_version", "gateway", "local_clis", "official_quota", "quorvel"}},
      {{false, false, {}, false}, {}},
      {{true, true, {"cli_quota", "gateway"}, false}, {"gateway", "cli_quota"}},
      {{true, false, {"model_check"}, false}, {}},
      {{false, true, {"model_check", "nope"}, false}, {"model_check"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected_kinds(c.request), c.kinds);
}

// Waits far longer than the limit the test sets, so the scan has to give up on it. If the wait is
// cancelled, use_awaitable throws out of the co_await and the empty result is never returned.
boost::asio::awaitable<CheckResult> hang() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return CheckResult{};
}

TEST_F(ScanTest, ACheckOutOfTimeIsAWarnFailedItem) {
  // The limit also shows up in the stored text: 1s here becomes "timeout after 1s" below.
  scan_checks().limit = 1s;
  scan_checks().codex_version = &hang;
  bool ok = false;
  auto view =
      invoke("capability_scan_run", boost::json::parse(R"({"request":{"only":["codex_version"]}})"), &ok);
  // A check that runs out of time does not fail the command. The run still succeeds and reports
  // the timeout inside the item.
  ASSERT_TRUE(ok) << json_text::compact(view);
  const auto& items = view.at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  // compact() serializes the value, so a JSON string keeps its quotes; hence the quoted text on
  // the right.
  EXPECT_EQ(json_text::compact(items[0].at("status")), R"("warn")");
  EXPECT_EQ(json_text::compact(items[0].at("detail")),
            R"({"kind":"failed","facts":{"error":"timeout after 1s"}})");
  // The abandoned check must also leave the running list, or the view would show it as busy after
  // the run has ended.
  EXPECT_TRUE(view.at("running").as_array().empty());
}

TEST_F(ScanTest, GatewayLadderAgainstAGatewayRefusingAboveTenMiB) {
  // 10 << 20 is 10,485,760 bytes, which lies between two rungs of the ladder (8,404,992 and
  // 12,599,296), so the probes see both accepted and refused sizes.
  testing::FakeGateway fake(10u << 20);
  ScanTarget target;
  target.provider_id = "relay-a";
  target.provider_name = "Relay A";
  target.base_url = fake.base_url();
  target.endpoint = fake.base_url() + "/responses";
  target.api_key = "sk-secret";
  target.current = true;
  target.candidates = {{"gpt-5", true}};
  // The lambda holds its own copy of the target, so the hook does not depend on this local
  // variable while the scan runs on other threads.
  scan_checks().targets = [target] { return std::vector<ScanTarget>{target}; };
  install_checks(nullptr);

  auto payload = boost::json::parse(R"({"request":{"free":true,"only":["gateway"],"remeasure":true}})");
  // The payload is captured by copy because both calls need one and invoke() consumes its
  // argument. The first call needs a thread of its own since invoke() blocks until the scan is
  // done.
  auto first =
      std::async(std::launch::async, [payload, this] { return invoke("capability_scan_run", payload); });
  // Gives the first run time to start; the refusal below is only seen while that run is still
  // going on.
  std::this_thread::sleep_for(500ms);
  bool second_ok = true;
  // A second run is refused at once rather than queued or joined to the first, and the error text
  // is the whole value.
  auto second = invoke("capability_scan_run", payload, &second_ok);
  EXPECT_FALSE(second_ok);
  EXPECT_EQ(json_text::compact(second), R"("能力扫描正在进行，请等待当前扫描完成。")");

  // Waits for the first run. Everything below reads its results, including the file and the
  // requests the gateway has seen.
  auto view = first.get();
  const auto& items = view.at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << json_text::compact(view);
  const auto& item = items[0].as_object();
  // boost::json::object iterates in insertion order, so this pins the order of the keys in the
  // view as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : item) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "checkedAt", "status", "live", "detail"}));
  EXPECT_EQ(item.at("id").as_string(), "gateway:relay-a");
  // Each rung is a size and the refusing status, 0 for accepted. After 8404992 passes and 25182208
  // gets 413, the search halves the gap: (8404992 + 25182208) / 2 = 16793600, refused, then
  // (8404992 + 16793600) / 2 = 12599296, refused. The last accepted and the lowest refused size
  // become acceptedBytes and rejectedBytes.
  const std::string expected_limit =
      R"({"acceptedBytes":8404992,"rejectedBytes":12599296,"rungs":[[1064960,0],[8404992,0],[25182208,413],[16793600,413],[12599296,413]],"ladderTop":25182208})";
  EXPECT_EQ(json_text::compact(item.at("detail").at("facts").at("bodyLimit")), expected_limit);
  EXPECT_EQ(json_text::compact(item.at("status")), R"("ok")");

  // The file must hold the same measurement as the view, since a later start has only the file to
  // go by.
  const auto file = testing::read_file(snapshot_path());
  auto stored = parse_stored(file);
  ASSERT_TRUE(stored) << file;
  ASSERT_EQ(stored->items.size(), 1u);
  // std::get throws if the stored detail was read back as another kind of facts, so this line also
  // checks that the kind survives the round trip.
  EXPECT_EQ(record::to_compact(std::get<gateway::Facts>(stored->items[0].detail.facts).body_limit),
            expected_limit);

  // Content-Length of each POST in order of arrival. Requests with other methods are not size
  // probes and are left out.
  std::vector<std::string> posts;
  for (const auto& seen : fake.seen()) {
    if (seen.method != "POST") continue;
    posts.push_back(seen.headers.count("content-length") ? seen.headers.at("content-length") : "");
    // The target has an API key, yet the probes must not carry it in either header.
    EXPECT_EQ(seen.headers.count("authorization"), 0u);
    EXPECT_EQ(seen.headers.count("x-api-key"), 0u);
    EXPECT_EQ(seen.headers.at("user-agent"), "larkspan-capability-scan");
  }
  // The first POST is a probe with empty input, sent ahead of the rungs and not listed among them.
  // Its length is computed from the expected body text, so a change to that body shows up here.
  const std::string baseline_length =
      std::to_string(std::string_view(R"({"model":"larkspan-body-size-probe","input":""})").size());
  EXPECT_EQ(posts, (std::vector<std::string>{baseline_length, "1064960", "8404992", "25182208", "16793600",
                                             "12599296"}));
}

// The image gateway the user saved with a query (and a user name): the body-size probes go
// to its images path and the model list to its models path, the query kept on both.
TEST_F(ScanTest, AnImageRelayWithAQueryIsProbedAndListedAtItsPaths) {
  testing::FakeGateway fake(1u << 20);
  const std::string base = fake.base_url();  // "http://127.0.0.1:{port}/v1"
  settings::ImageGenSettings relay;
  relay.use_custom_relay = true;
  relay.relay_base_url = base.substr(0, 7) + "u:p@" + base.substr(7) + "/?q=1";
  relay.relay_api_key = "sk-img";
  const auto target = gateway::image_relay_target(relay);
  ASSERT_TRUE(target);
  // The optional was checked just above, so the hook can copy the target out of it.
  scan_checks().targets = [target] { return std::vector<ScanTarget>{*target}; };
  install_checks(nullptr);

  const auto view =
      invoke("capability_scan_run",
             boost::json::parse(R"({"request":{"free":true,"only":["gateway"],"remeasure":true}})"));
  ASSERT_EQ(view.at("items").as_array().size(), 1u) << json_text::compact(view);
  std::vector<std::string> posts, gets;
  // The conditional yields a reference to one of the two vectors, so each path is appended to the
  // right list. Anything that is not a POST counts as a get.
  for (const auto& seen : fake.seen()) (seen.method == "POST" ? posts : gets).push_back(seen.path);
  // The loop below would pass on an empty list, so an absent probe has to be caught here.
  ASSERT_FALSE(posts.empty());
  for (const auto& path : posts) EXPECT_EQ(path, "/v1/images/generations?q=1");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.front(), "/v1/models?q=1");
  // The view and the stored scan name the relay without its credentials.
  const auto& facts = view.at("items").as_array()[0].at("detail").at("facts");
  // The shown name keeps the address with its trailing slash and loses both the user part and the
  // query.
  EXPECT_EQ(facts.at("providerName").as_string(), base + "/") << json_text::compact(facts);
  for (const std::string& text : {json_text::compact(view), testing::read_file(snapshot_path())}) {
    EXPECT_EQ(text.find("u:p@"), std::string::npos) << text;
  }
}

TEST_F(ScanTest, StoredMeasurementIsReusedWhileRecentAndUsable) {
  // Builds a stored gateway item in which only the age, the endpoint and the measurement vary, the
  // three things that decide reuse.
  auto item = [](std::int64_t checked_at, std::string endpoint, BodyLimit limit) {
    gateway::Facts facts;
    facts.provider_id = "p";
    facts.endpoint = std::move(endpoint);
    facts.body_limit = std::move(limit);
    return ScanItem{"gateway:p", checked_at, CheckStatus::Ok, false, Detail{facts}};
  };
  // An accepted size without an error is enough to count as usable; a measurement that holds only
  // an error is not.
  BodyLimit good;
  good.accepted_bytes = 1;
  BodyLimit broken;
  broken.error = "HTTP 502";
  // The lookup takes the current time as an argument, so the cases use a fixed clock and the
  // boundary can be hit exactly.
  const std::int64_t now = 1'000'000;
  struct Case {
    ScanItem stored;
    bool reused;
  };
  // Six days old is reused, and so is a time 100 seconds in the future, as after a clock change.
  // 604,800 seconds is exactly seven days and is already too old. A different endpoint or a stored
  // error rules out reuse even when the item is brand new.
  const Case cases[] = {
      {item(now - 6 * 86'400, "https://g/r", good), true}, {item(now + 100, "https://g/r", good), true},
      {item(now - 604'800, "https://g/r", good), false},   {item(now, "https://other/r", good), false},
      {item(now, "https://g/r", broken), false},
  };
  for (const auto& c : cases) {
    Stored snapshot{{c.stored}};
    EXPECT_EQ(cached_body_limit(snapshot, "gateway:p", "https://g/r", now).has_value(), c.reused);
  }
}

TEST_F(ScanTest, LearnedBodyLimitSurvivesARestartWithItsRemainingLifetime) {
  gateway::Facts facts;
  // A provider id that no other test here uses, so a limit learned elsewhere in the process cannot
  // satisfy the checks.
  facts.provider_id = "two-days";
  facts.body_limit.rejected_bytes = 8'404'992;
  Stored snapshot{
      {ScanItem{"gateway:two-days", now_unix_secs() - 2 * 86'400, CheckStatus::Warn, false, Detail{facts}}}};
  // Writing the file directly stands for the earlier run; loading and applying it is then what a
  // new start would do.
  testing::write_file(snapshot_path(), record::to_pretty(snapshot));
  apply_learned_facts(load_snapshot());
  EXPECT_EQ(proxy::payload_shrink::learned_limit("two-days"), 8'404'992u);
  const auto left = proxy::payload_shrink::learned_limit_remaining("two-days");
  ASSERT_TRUE(left);
  // Seven days of lifetime less the two already used leave five. The 60 seconds of slack cover the
  // time that passes between building the item and reading the remainder.
  EXPECT_NEAR(std::chrono::duration<double>(*left).count(), 5 * 86'400.0, 60.0);
}

TEST_F(ScanTest, MergeKeepsIdOrderAndDropsGoneTargets) {
  auto gateway_item = [](std::string provider) {
    gateway::Facts facts;
    facts.provider_id = provider;
    return ScanItem{"gateway:" + provider, 1, CheckStatus::Ok, false, Detail{facts}};
  };
  // The first argument names the group being replaced, here every id that starts with "gateway:".
  // The items are passed as b, a to show that the stored order comes from the ids.
  record_items("gateway:", {gateway_item("b"), gateway_item("a")});
  record_items("codex_version", {make_item("codex_version", false, std::unexpected(std::string("x")))});
  auto stored = parse_stored(testing::read_file(snapshot_path()));
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (const auto& item : stored->items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex_version", "gateway:a", "gateway:b"}));
  // Recording the group again without "a" removes it, while codex_version lies outside the group
  // and stays.
  record_items("gateway:", {gateway_item("b")});
  ids.clear();
  for (const auto& item : snapshot_with_state().items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex_version", "gateway:b"}));
}

TEST_F(ScanTest, FirstRunScansTheFreeChecksOnce) {
  std::vector<std::string> events;
  // The handler may be called on a runtime thread while this thread holds the vector, so both
  // sides take the mutex.
  std::mutex mutex;
  const auto id = EventBus::instance().subscribe([&](const Event& event) {
    std::lock_guard lock(mutex);
    if (event.name == "capability-scan-updated")
      events.push_back(json_text::compact(event.payload.at("running")));
  });
  testing::run_on_runtime(first_run_task({}, 50ms));
  // The handler refers to local variables, so it must be gone before they are.
  EventBus::instance().unsubscribe(id);
  std::vector<std::string> ids;
  for (const auto& item : snapshot_with_state().items) ids.push_back(item.id);
  // Checks this build lacks still leave an item, so the first run is not repeated.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex_version", "local_clis", "official_quota", "quorvel"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(snapshot_path()));
  // Only the owner may read what the scan found.
  const auto perms = std::filesystem::status(snapshot_path()).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  std::lock_guard lock(mutex);
  // At least two updates are needed, one at the start and one at the end; the number in between is
  // left open. The first lists gateway as running although it leaves no item, as no gateway target
  // is set up here.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), R"(["codex_version","gateway","local_clis","official_quota","quorvel"])");
  EXPECT_EQ(events.back(), "[]");
}

// The program's exit while the quota check waits on an agent: the agents after it are never
// started, and the check saves nothing, so the results of the scan before stay as they were.
TEST_F(ScanTest, AQuotaCheckTheExitCutsSavesNothing) {
  // The scripts and the test talk through files: runs.log lists the agent runs, hold makes kimi
  // block, and kimi.waiting appears once it does.
  const auto bin = home.path() / "bin";
  const auto runs = home.path() / "runs.log";
  const auto hold = home.path() / "hold";
  const auto waiting = home.path() / "kimi.waiting";
  for (const std::string name : {"kimi", "claude"}) {
    // The version question is answered before anything is logged, so runs.log counts real prompts
    // only.
    std::string script = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'v1.0.0'; exit 0; fi\n";
    script += "echo " + name + " >> '" + runs.string() + "'\n";
    // exec replaces the shell by sleep under the same process id, so the id written to the waiting
    // file remains that of the blocked process.
    if (name == "kimi")
      script += "if [ -e '" + hold.string() + "' ]; then echo $$ > '" + waiting.string() +
                "'; exec sleep 600; fi\n";
    script += "echo OK\n";
    testing::write_file(bin / name, script);
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  // The directory with the scripts comes first so that they win over installed agents; the system
  // directories stay because the scripts need sh and sleep.
  testing::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  install_checks(nullptr);
  const auto request = boost::json::parse(R"({"request":{"free":false,"live":true,"only":["cli_quota"]}})");
  bool ok = false;
  auto first = invoke("capability_scan_run", request, &ok);
  ASSERT_TRUE(ok) << json_text::compact(first);
  const auto saved = testing::read_file(snapshot_path());
  // Without a real result in the first snapshot, the later comparison would prove nothing.
  ASSERT_NE(saved.find("\"available\""), std::string::npos) << saved;

  testing::write_file(hold, "1");
  {
    // Has to exist before the run starts, because invoke() blocks until the scan is over and
    // cannot trigger the exit itself.
    testing::ExitOnceWritten exiting(waiting);
    auto cut = invoke("capability_scan_run", request, &ok);
    exiting.join();
    EXPECT_TRUE(ok) << json_text::compact(cut);
  }
  EXPECT_EQ(testing::read_file(snapshot_path()), saved) << "the stored results stay";
  // The first run logged kimi and claude, the second only kimi: claude would have been next when
  // the exit came.
  EXPECT_EQ(testing::read_file(runs), "kimi\nclaude\nkimi\n") << "no agent starts once the exit has begun";
}

// A check naming a path whose bytes are not UTF-8 stores (and answers) a text the program
// reads back; a snapshot with one unreadable item keeps every other item and its learned limit.
TEST_F(ScanTest, BadBytesNeverCostTheSnapshot) {
  auto failed_item = [](std::string id, std::string error) {
    return ScanItem{std::move(id), 1, CheckStatus::Fail, false, Detail{FailedFacts{std::move(error)}}};
  };
  // The byte E9 followed by a slash is not valid UTF-8. The slash also ends the hex escape, as it
  // is not a hex digit.
  record_items("local_cli:", {failed_item("local_cli:agent", "cannot run /home/u/caf\xE9/agent")});
  bool ok = false;
  const auto view = invoke("capability_scan_snapshot", boost::json::object{}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(text::is_valid_utf8(boost::json::serialize(view)));
  const auto text = testing::read_file(snapshot_path());
  EXPECT_TRUE(text::is_valid_utf8(text));
  ASSERT_TRUE(parse_stored(text)) << text;
  // EF BF BD is U+FFFD, the replacement character: the bad byte is replaced and the rest of the
  // path stays readable.
  EXPECT_NE(text.find("caf\xEF\xBF\xBD"), std::string::npos) << text;

  gateway::Facts facts;
  facts.provider_id = "kept";
  facts.body_limit.rejected_bytes = 8'404'992;
  auto good =
      record::to_value(ScanItem{"gateway:kept", now_unix_secs(), CheckStatus::Warn, false, Detail{facts}});
  // Made from a valid item and then given an unknown status, so that the status is the one thing
  // that cannot be read.
  auto bad = record::to_value(failed_item("local_cli:broken", "x"));
  bad.as_object()["status"] = "no such status";
  boost::json::object stored;
  // The bad item comes first, so the good one is only found if reading goes on after the failure.
  stored["items"] = boost::json::array{bad, good};
  testing::write_file(snapshot_path(), boost::json::serialize(stored));
  // Drops the scan's state from the first half of the test, so that the load starts from the file
  // just written.
  reset_for_tests();
  const auto loaded = load_snapshot();
  ASSERT_EQ(loaded.items.size(), 1U);
  EXPECT_EQ(loaded.items[0].id, "gateway:kept");
  apply_learned_facts(loaded);
  EXPECT_EQ(proxy::payload_shrink::learned_limit("kept"), 8'404'992u);
}

}  // namespace
}  // namespace larkspan::capability_scan
