// Project launches: the store file and its states, the launch commands of a round, the
// member's actions, the launch run against a stand-in ChatGPT and link opener, and the
// report delivery of a sync round against a loopback fake of the service.
#include "workspace/launch/launch.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <stdexcept>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "codex/cli/run_command.hpp"
#include "commands/command_table.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/time_text.hpp"
#include "support/binary_child.hpp"
#include "support/log_capture.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "workspace/feature.hpp"
#include "workspace/launch_run.hpp"
#include "workspace/receive/app_server_child.hpp"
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
using namespace launch;
using namespace std::chrono_literals;

// Builds a command as a sync round would hand it over. The payload text must be valid JSON, since
// parse throws otherwise, and the text `null` leaves the payload unset instead of storing a JSON
// null.
protocol::WorkspaceCommand command(std::string id, std::string_view payload,
                                   std::string type = "project.launch") {
  protocol::WorkspaceCommand out{std::move(id), std::move(type), std::nullopt};
  auto value = boost::json::parse(payload);
  if (!value.is_null()) out.payload = std::move(value);
  return out;
}

// Writes the launch instructions as raw text, so a case can hold values a typed builder would
// refuse. Nothing is escaped. `extra` goes in just before the closing brace and must bring its own
// leading comma, as in `,"version":2`. Project `p` gets the name `Proj p`, which NewLaunchCommands
// looks for in the notice.
std::string payload(std::string_view project, std::string_view mode, Clock::time_point requested,
                    Clock::time_point expires, std::string_view extra = "") {
  return std::string(R"({"projectId":")") + std::string(project) + R"(","projectName":"Proj )" +
         std::string(project) + R"(","openMode":")" + std::string(mode) + R"(","requestedAt":")" +
         proxy::core::rfc3339_utc_z(requested) + R"(","expiresAt":")" + proxy::core::rfc3339_utc_z(expires) +
         "\"" + std::string(extra) + "}";
}

// Runs launches with ChatGPT and the link opener replaced by hooks that work on the fields below:
// `chatgpt_running` is what the hooks report and change, and `links` is what was shown. Tests set
// up the disk with store() and codex_lists(), act through run() or the launch functions, then read
// the file back with stored().
class WorkspaceLaunches : public larkspan::testing::WorkspaceFixture {
 protected:
  // The base set-up comes first, because the folder is made under the home it provides. Notices
  // live outside the fixture, so those of an earlier test would otherwise be counted by
  // NewLaunchCommands.
  void SetUp() override {
    WorkspaceFixture::SetUp();
    proxy::notices::clear();
    // The name holds a space and one backslash, which is an ordinary file name character here.
    // Both must be percent-encoded in a link, and RunShowsTheProject checks that.
    folder = (home.path() / "projects" / "my app\\one").string();
    std::filesystem::create_directories(folder);
    set_show_pauses(ShowPauses{1ms, 2, 1ms});
    // Records each link and reports success, so showing a project never fails at this step.
    set_link_opener([this](const std::string& link) -> std::expected<void, std::string> {
      links.push_back(link);
      return {};
    });
    set_running(false);
  }
  // Both hooks capture `this`, so they are replaced with empty ones before the fixture goes away.
  // A hook left in place would point at a destroyed object in the next test.
  void TearDown() override {
    set_link_opener({});
    receive::set_chatgpt_control({});
    WorkspaceFixture::TearDown();
  }
  // Replaces the whole control, including any quit hook from an earlier call. With the default
  // hooks a restart runs full circle: quit clears the flag and launch sets it again. A quit hook
  // passed in has to change `chatgpt_running` itself if the test needs that.
  void set_running(bool running, std::function<AppResult<bool>()> quit = {}) {
    chatgpt_running = running;
    receive::ChatGptControl control;
    control.is_running = [this] { return chatgpt_running; };
    // The default quit answers whether ChatGPT was running, so the old value is copied before the
    // flag is cleared.
    control.quit = quit ? quit : [this]() -> AppResult<bool> {
      const bool was = chatgpt_running;
      chatgpt_running = false;
      return was;
    };
    control.launch = [this]() -> AppResult<void> {
      chatgpt_running = true;
      return {};
    };
    receive::set_chatgpt_control(std::move(control));
  }
  /// Codex lists the project at the folder (known) or names the folder without times.
  void codex_lists(const std::string& project, bool known) {
    boost::json::object entry{{"name", "Proj"},
                              {"rootPaths", boost::json::array{boost::json::value(folder)}}};
    // The creation time is the one difference between a project Codex knows and one it merely
    // names. In both cases the folder can be resolved, but without the time a running ChatGPT
    // needs a restart to show the project.
    if (known) entry["createdAt"] = 1700000000000;
    // The state file is replaced as a whole, so a second call drops the project listed by the
    // first.
    boost::json::object state{{"local-projects", boost::json::object{{project, entry}}}};
    write_file(codex_home / ".codex-global-state.json", boost::json::serialize(state));
  }
  // A launch requested a minute ago that expires in an hour, with no report, thread or template.
  // The past `updated_at` lets a test tell a rewritten time from an untouched one.
  LaunchRecord waiting(std::string id, std::string project, LaunchOpenMode mode = LaunchOpenMode::Focus) {
    LaunchRecord record;
    record.request.id = id;
    record.request.project_id = std::move(project);
    record.request.project_name = "Proj";
    record.request.open_mode = mode;
    record.request.requested_at = Time{Clock::now() - 60s};
    record.request.expires_at = Time{Clock::now() + 3600s};
    record.state = LaunchState::Waiting;
    record.received_at = Time{Clock::now() - 60s};
    record.updated_at = Time{Clock::now() - 60s};
    return record;
  }
  // Replaces the whole store file: launches and folder choices not passed here are gone
  // afterwards. With the same id twice, the later record wins. A failed save ends this helper but
  // not the test that called it.
  void store(std::vector<LaunchRecord> records, std::map<std::string, std::string> folders = {}) {
    LaunchStore s;
    // The key is read before the assignment moves the record, since std::move alone moves nothing,
    // so the id is still intact here.
    for (auto& r : records) s.launches[r.request.id] = std::move(r);
    s.folders = std::move(folders);
    ASSERT_TRUE(save_launches(data_dir, s));
  }
  // Reads from disk on every call, so it shows what a restart would find. An absent launch makes
  // `at` throw, which fails the test.
  LaunchRecord stored(const std::string& id) { return load_launches(data_dir).launches.at(id); }
  // Blocks until the run has ended. Tests that must act while a run is under way spawn run_launch
  // themselves and keep its future.
  LaunchResult<LaunchView> run(const std::string& id, bool restart) {
    return larkspan::testing::run_on_runtime(run_launch(data_dir, codex_home, id, restart));
  }

  std::string folder;
  bool chatgpt_running = false;
  // Links in the order they were opened, across all runs of a test. A test with several runs
  // clears the list or looks at the last entry.
  std::vector<std::string> links;
};

TEST_F(WorkspaceLaunches, StoreFileReading) {
  const std::string good_request =
      R"({"id":"l1","projectId":"p","projectName":"P","openMode":"focus","requestedAt":"2026-01-01T00:00:00Z","expiresAt":"2026-01-02T00:00:00+02:00"})";
  struct Case {
    std::string text;
    std::size_t launches;
  };
  // Each rejected record differs from a good one in one point: a state in the wrong case, an
  // unknown report status, no `updatedAt`, a repeated `state` key. One such fault loses the
  // launch. The last case shows that an enum may also be written as an object with a null value,
  // `{"waiting":null}`.
  const std::vector<Case> cases = {
      {"not json", 0},
      {R"({"launches":{"l1":{"request":)" + good_request +
           R"(,"state":"Waiting","updatedAt":"2026-01-01T00:00:00Z"}}})",
       0},
      {R"({"launches":{"l1":{"request":)" + good_request +
           R"(,"state":"waiting","report":{"status":"queued","detail":"x"},"updatedAt":"2026-01-01T00:00:00Z"}}})",
       0},
      {R"({"launches":{"l1":{"request":)" + good_request + R"(,"state":"waiting"}}})", 0},
      {R"({"launches":{"l1":{"request":)" + good_request +
           R"(,"state":"waiting","state":"waiting","updatedAt":"2026-01-01T00:00:00Z"}}})",
       0},
      {R"({"launches":{"l1":{"request":)" + good_request +
           R"(,"state":{"waiting":null},"updatedAt":"2026-01-01T00:00:00Z"}}})",
       1},
  };
  for (const auto& c : cases) {
    write_file(data_dir / "workspace-launches.json", c.text);
    EXPECT_EQ(load_launches(data_dir).launches.size(), c.launches) << c.text;
  }
  // The record below has no `receivedAt`. Reading fills it with the time of the read, which
  // therefore cannot lie before this moment.
  const auto before = Clock::now();
  write_file(
      data_dir / "workspace-launches.json",
      R"({"launches":{"l1":{"request":)" +
          std::string(
              R"({"id":"l1","projectId":"p","projectName":"P","openMode":{"new_thread":null},"requestedAt":"2026-01-01T00:00:00Z","expiresAt":"2026-01-02T00:00:00.5+02:00"})") +
          R"(,"state":"waiting","updatedAt":"2026-01-01T00:00:00Z"}}})");
  const auto read = load_launches(data_dir);
  const auto& record = read.launches.at("l1");
  EXPECT_EQ(record.request.open_mode, LaunchOpenMode::NewThread);
  ASSERT_TRUE(record.received_at);
  EXPECT_GE(record.received_at->at, before);
  // Saving what was read brings it to one form: the object form of the mode becomes a plain
  // string, times become UTC, an absent template or report is written as null, and an absent
  // thread id is left out.
  ASSERT_TRUE(save_launches(data_dir, read));
  const auto written = boost::json::parse(read_file(data_dir / "workspace-launches.json"));
  const auto& request = written.at("launches").at("l1").at("request");
  EXPECT_EQ(request.at("openMode"), "new_thread");
  // 00:00:00.5 on 2 January at +02:00 is two hours earlier in UTC, so 22:00:00.5 on 1 January,
  // written with three decimals.
  EXPECT_EQ(request.at("expiresAt"), "2026-01-01T22:00:00.500Z");
  EXPECT_TRUE(request.at("template").is_null());
  EXPECT_TRUE(written.at("launches").at("l1").at("report").is_null());
  EXPECT_FALSE(written.at("launches").at("l1").as_object().contains("threadId"));
}

// A store file that no longer reads (one wrongly typed field) lists no launch, as any unreadable
// store; the first write that changes the store moves it aside with its launches, and says so.
TEST_F(WorkspaceLaunches, ADamagedStoreIsSetAsideBeforeAWriteReplacesIt) {
  store({waiting("l1", "p"), waiting("l2", "p")});
  const auto file = data_dir / "workspace-launches.json";
  std::string damaged = read_file(file);
  // Relies on the writer putting a space after the colon. The first match belongs to one launch
  // and the other record stays well formed, yet the whole file no longer reads.
  const auto field = damaged.find("\"dismissed\": false");
  ASSERT_NE(field, std::string::npos) << damaged;
  damaged.replace(field, std::string("\"dismissed\": false").size(), "\"dismissed\": \"yes\"");
  write_file(file, damaged);
  // Scans the directory anew on each call, so the same lambda serves before and after the write.
  const auto set_aside = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
      if (entry.path().filename().string().starts_with("workspace-launches.json.corrupt-"))
        found.push_back(entry.path());
    }
    return found;
  };

  EXPECT_TRUE(list_launches(data_dir).empty());
  // The damaged store reads as empty, so `l1` is not found and there is nothing to change. The
  // call still succeeds, and it must not write, because a write would replace the file.
  ASSERT_TRUE(record_thread_id(data_dir, "l1", "thread-1"));
  EXPECT_TRUE(set_aside().empty()) << "nothing was written, nothing moved";
  EXPECT_EQ(read_file(file), damaged);

  // The capture has to exist before the write that logs the move.
  larkspan::testing::LogCapture log;
  codex_lists("p", false);
  const auto now = Clock::now();
  ASSERT_TRUE(record_launch_commands(
      data_dir, codex_home, {command("n", payload("p", "focus", now - 60s, now + 3600s))}, true, now, false));
  const auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged) << "the launches of the damaged file are kept whole";
  EXPECT_TRUE(log.contains("Workspace launch file could not be read")) << log.text();
  EXPECT_TRUE(log.contains(aside[0].filename().string())) << log.text();
  // The new store holds the new launch alone. The launches of the damaged file are not merged in;
  // they remain in the file set aside.
  const auto now_stored = load_launches(data_dir);
  ASSERT_EQ(now_stored.launches.size(), 1u);
  EXPECT_TRUE(now_stored.launches.contains("n"));
}

TEST_F(WorkspaceLaunches, StateRule) {
  const auto now = Clock::now();
  auto record = waiting("l1", "p");
  // The first wait may still fill in fields that waiting() leaves unset. The record is copied
  // after it, so the second wait, ten seconds later, has nothing left to change.
  apply_transition(record, Transition::Wait, now);
  const auto settled = record;
  apply_transition(record, Transition::Wait, now + 10s);
  EXPECT_EQ(record, settled) << "the same wait again leaves updatedAt alone";

  TransitionContext context{folder, now, true, true};
  auto focus = waiting("l2", "p");
  focus.needs_restart = true;
  // A focus launch that was held for a restart counts as shown once the restart has happened, so
  // it ends as opened without the member acting.
  EXPECT_EQ(next_transition(focus, context), Transition::ShownAfterRestart);
  apply_transition(focus, Transition::ShownAfterRestart, now);
  EXPECT_EQ(focus.state, LaunchState::Opened);
  EXPECT_EQ(focus.report->detail, "shown after ChatGPT restarted");

  auto thread = waiting("l3", "p", LaunchOpenMode::NewThread);
  thread.needs_restart = true;
  // In the same context a new-thread launch does not open by itself. It loses its need for a
  // restart and goes on waiting for the member, with a report that says so.
  apply_transition(thread, next_transition(thread, context), now);
  EXPECT_EQ(thread.state, LaunchState::Waiting);
  EXPECT_FALSE(thread.needs_restart);
  EXPECT_EQ(thread.report->detail, "waiting for the member to open it");

  auto expiring = waiting("l4", "p");
  // The expiry time itself already counts as expired: a launch that expires at `now` is not open
  // for one last moment.
  expiring.request.expires_at = Time{now};
  EXPECT_EQ(next_transition(expiring, context), Transition::Expire);
}

TEST_F(WorkspaceLaunches, FolderRule) {
  codex_lists("p", true);
  LaunchStore s;
  // This folder is never created, so the member's stored choice points nowhere and the root Codex
  // lists is used.
  s.folders["p"] = (home.path() / "gone").string();
  EXPECT_EQ(resolve_launch_folder(s, codex_home, "p"), folder)
      << "a vanished choice falls back to Codex's root";
  // Now neither the choice nor Codex's root exists, and the result is no folder rather than a path
  // that cannot be opened.
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(resolve_launch_folder(s, codex_home, "p"));
}

TEST_F(WorkspaceLaunches, RequestRules) {
  const auto now = Clock::now();
  const auto later = now + 3600s;
  struct Case {
    std::string payload;
    std::optional<std::string> refusal;
  };
  // The longest project id that is accepted. One more character, 129 in all, is refused.
  const std::string long_id(128, 'a');
  // A whole number above the supported version 1 is refused, while -3, 2.5 and the string "2" pass
  // as if no version were given. A blank project is reported as missing, one with a slash as
  // invalid. Open modes are matched by exact case. A null thread template counts as none, but one
  // that is present needs both a title and a prompt.
  const std::vector<Case> cases = {
      {payload("p", "focus", now, later, R"(,"version":2)"), "launch needs a newer Larkspan"},
      {payload("p", "focus", now, later, R"(,"version":1)"), std::nullopt},
      {payload("p", "focus", now, later, R"(,"version":-3)"), std::nullopt},
      {payload("p", "focus", now, later, R"(,"version":2.5)"), std::nullopt},
      {payload("p", "focus", now, later, R"(,"version":"2")"), std::nullopt},
      {payload(long_id, "focus", now, later), std::nullopt},
      {payload(long_id + "a", "focus", now, later), "launch has an invalid project"},
      {payload("a/b", "focus", now, later), "launch has an invalid project"},
      {payload("  ", "focus", now, later), "launch has no project"},
      {payload("p", "Focus", now, later), "launch has an unknown open mode"},
      {payload("p", "focus", now, later, R"(,"threadTemplate":{"title":"T"})"),
       "launch has an invalid thread template"},
      {payload("p", "new_thread", now, later, R"(,"threadTemplate":{"prompt":"x"})"),
       "thread template has no title"},
      {payload("p", "new_thread", now, later, R"(,"threadTemplate":null)"), std::nullopt},
      {R"({"projectId":"p","openMode":"focus"})", "launch is missing expiresAt"},
      {R"({"projectId":"p","openMode":"focus","expiresAt":"tomorrow"})", "launch has an invalid expiresAt"},
  };
  for (const auto& c : cases) {
    auto read = accept_launch_request(command("c", c.payload), now);
    if (c.refusal) {
      ASSERT_FALSE(read) << c.payload;
      EXPECT_EQ(read.error(), *c.refusal) << c.payload;
    } else {
      // The message is built when the check fails and not before, so error() is not called on an
      // accepted request.
      EXPECT_TRUE(read) << c.payload << ": " << read.error();
    }
  }
  EXPECT_EQ(
      accept_launch_request(protocol::WorkspaceCommand{"c", "project.launch", std::nullopt}, now).error(),
      "launch has no instructions");
  // A payload that is valid JSON but no object is treated as one without fields, so the first
  // missing field, the project, is what gets reported.
  EXPECT_EQ(accept_launch_request(command("c", "[1]"), now).error(), "launch has no project");
  auto without_time = accept_launch_request(
      command("c", R"({"projectId":"p","openMode":"focus","expiresAt":"2026-03-02T10:00:00Z"})"), now);
  ASSERT_TRUE(without_time);
  // Without `requestedAt` the request is dated one day before it expires: 2 March 10:00 gives 1
  // March 10:00, whatever `now` is. The project name likewise falls back to the project id.
  EXPECT_EQ(proxy::core::rfc3339_utc_z(without_time->requested_at.at), "2026-03-01T10:00:00Z");
  EXPECT_EQ(without_time->project_name, "p");
}

TEST_F(WorkspaceLaunches, NewLaunchCommands) {
  codex_lists("p", false);
  const auto now = Clock::now();
  // Not running, recent, no template, a folder: opened at once, no report, no notice.
  auto opened = record_launch_commands(
      data_dir, codex_home, {command("a", payload("p", "focus", now - 600s, now + 3600s))}, false, now, true);
  ASSERT_TRUE(opened);
  // The result lists the launches the caller should open now. The round itself records them and
  // opens nothing.
  EXPECT_EQ(*opened, std::vector<std::string>{"a"});
  EXPECT_FALSE(stored("a").report);
  EXPECT_TRUE(proxy::notices::snapshot().empty());

  // Running and Codex does not know the project: waits for a restart, reports it, a notice.
  auto held = record_launch_commands(
      data_dir, codex_home,
      {command("a", "{}"), command("b", payload("p", "focus", now - 600s, now + 3600s)),
       command("c", payload("p", "focus", now - 600s, now - 1s)),
       command("d", R"({"version":2})", "PROJECT.LAUNCH")},
      true, now, true);
  // `a` comes again with an empty payload. It is already stored, so its instructions are not read
  // again and it is not refused, which is why it is still listed at the end.
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  const auto b = stored("b");
  EXPECT_EQ(b.state, LaunchState::Waiting);
  EXPECT_TRUE(b.needs_restart);
  EXPECT_EQ(
      record::to_compact(*b.report),
      R"({"status":"queued_until_restart","detail":"waiting for the member; opening restarts ChatGPT"})");
  const auto c = stored("c");
  // `c` ran out one second before the round. It is stored as expired, with no report for the
  // service.
  EXPECT_EQ(c.state, LaunchState::Expired);
  EXPECT_FALSE(c.report);
  const auto d = stored("d");
  // The upper-case type is still taken as a launch. The refused launch is stored with its reason
  // as the report and already dismissed, so the service hears of it while the member does not see
  // it.
  EXPECT_EQ(d.state, LaunchState::Failed);
  EXPECT_TRUE(d.dismissed);
  EXPECT_EQ(d.report->detail, "launch needs a newer Larkspan");
  const auto notices = proxy::notices::snapshot();
  // Of the four commands only `b` is new and waits for the member, so the repeated, expired and
  // refused ones raise no notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "workspace_project_launch");
  EXPECT_EQ(notices[0].detail, "Proj p");

  const auto listed = list_launches(data_dir);
  ASSERT_EQ(listed.size(), 2u) << "the refused and expired launches are not listed";
  EXPECT_EQ(listed[0].id, "a");
  EXPECT_EQ(listed[1].id, "b");
}

TEST_F(WorkspaceLaunches, RecheckHandledElsewhereAndPrune) {
  codex_lists("p", true);
  const auto now = Clock::now();
  auto old_declined = waiting("old", "p");
  old_declined.state = LaunchState::Declined;
  // One second more than three days (3 × 86400 = 259200), which is old enough for a finished
  // launch to be dropped.
  old_declined.updated_at = Time{now - 259201s};
  // Copied after the state and age were set, so the two records differ in id and report. The
  // pending report is what keeps this one from being dropped.
  auto old_reported = old_declined;
  old_reported.request.id = "old-reported";
  old_reported.report = PendingReport{LaunchReportStatus::Declined, "the member chose not now"};
  auto opening = waiting("opening", "p");
  opening.state = LaunchState::Opening;
  store({waiting("gone", "p"), old_declined, old_reported, opening});
  // The token marks the launch as being opened for as long as it lives. Without it, an `opening`
  // state on disk counts as left over from a run that ended.
  auto token = enter_opening_set("opening");
  ASSERT_TRUE(token);

  // None of these commands is a launch, so `gone` is missing from what the service lists. The two
  // rounds that follow differ in the last argument alone, which says whether the list is complete.
  // A launch missing from a partial list may simply not have been sent.
  std::vector<protocol::WorkspaceCommand> full(499, command("x", "{}", "other"));
  ASSERT_TRUE(record_launch_commands(data_dir, codex_home, full, false, now, false));
  EXPECT_EQ(stored("gone").state, LaunchState::Waiting) << "an incomplete list declares nothing handled";
  ASSERT_TRUE(record_launch_commands(data_dir, codex_home, full, false, now, true));
  EXPECT_EQ(stored("gone").state, LaunchState::HandledElsewhere);
  EXPECT_EQ(stored("opening").state, LaunchState::Opening) << "a launch being opened is left alone";
  const auto after = load_launches(data_dir);
  EXPECT_FALSE(after.launches.contains("old"));
  EXPECT_TRUE(after.launches.contains("old-reported"));

  token.reset();
  // The command is still listed, so the launch is not taken as handled elsewhere. With the token
  // released, nothing is opening it any more, and the round puts it back to waiting.
  ASSERT_TRUE(record_launch_commands(data_dir, codex_home, {command("opening", "{}")}, false, now, true));
  EXPECT_EQ(stored("opening").state, LaunchState::Waiting)
      << "an opening without its run goes back to waiting";
}

TEST_F(WorkspaceLaunches, MemberActions) {
  auto failed = waiting("failed", "p");
  failed.state = LaunchState::Failed;
  auto missing = waiting("missing", "q");
  missing.state = LaunchState::FolderMissing;
  auto opening = waiting("opening", "p");
  opening.state = LaunchState::Opening;
  store({waiting("w", "p"), failed, missing, opening});

  auto views = list_launches(data_dir);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[2].state, LaunchState::Waiting) << "an opening launch without a run shows as waiting";

  {
    // While the token lives the launch cannot be dismissed: the call succeeds but names no
    // project, and the record stays as it was.
    auto token = enter_opening_set("opening");
    EXPECT_EQ(*dismiss_launch(data_dir, "opening"), std::nullopt);
    EXPECT_EQ(stored("opening").state, LaunchState::Opening);
  }
  // The project id comes back when the call changed something. The dismiss command uses it to take
  // the project out of the merge queue; an empty result means there is nothing to take out.
  EXPECT_EQ(*dismiss_launch(data_dir, "w"), std::optional<std::string>("p"));
  const auto declined = stored("w");
  EXPECT_EQ(declined.state, LaunchState::Declined);
  EXPECT_EQ(declined.report->detail, "the member chose not now");
  EXPECT_EQ(*dismiss_launch(data_dir, "w"), std::nullopt);
  EXPECT_EQ(stored("w"), declined) << "declining twice changes nothing";
  const auto failed_before = stored("failed");
  // Dismissing a failed launch sets its flag and leaves `updated_at` alone, unlike declining a
  // waiting one, which changes its state and adds a report.
  EXPECT_EQ(*dismiss_launch(data_dir, "failed"), std::optional<std::string>("p"));
  EXPECT_TRUE(stored("failed").dismissed);
  EXPECT_EQ(stored("failed").updated_at, failed_before.updated_at);

  auto chosen = choose_launch_folder(data_dir, "missing", folder, codex_home, false);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->state, LaunchState::Waiting);
  EXPECT_EQ(chosen->folder, folder);
  EXPECT_EQ(choose_launch_folder(data_dir, "w", folder, codex_home, false).error(),
            "This launch is no longer waiting.");

  // A report replaced while it was sent stays.
  const auto reports = pending_reports(data_dir);
  ASSERT_FALSE(reports.empty());
  // A report is cleared when the body that was sent equals the one stored. Choosing the folder has
  // replaced the report of `missing`, so the late confirmation of the old body must not remove the
  // new one.
  mark_report_delivered(data_dir, "missing", R"({"status":"folder_missing","detail":"old"})");
  EXPECT_TRUE(stored("missing").report);
  // These bodies were read after the last change, so they match what is stored and every report is
  // cleared.
  for (const auto& [id, body] : reports) mark_report_delivered(data_dir, id, body);
  EXPECT_TRUE(pending_reports(data_dir).empty());
}

TEST_F(WorkspaceLaunches, LaunchCommands) {
  commands::CommandTable table;
  commands::FeatureContext context;
  context.table = &table;
  context.database = db;
  ASSERT_TRUE(feature().register_commands(table, context));
  auto call = [&](std::string_view name, std::string_view args) {
    return commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(args)));
  };
  auto missing = waiting("m", "q");
  missing.state = LaunchState::FolderMissing;
  store({missing, waiting("w", "p")});

  // A relative path, a blank one and one that does not exist get the same answer. `m` keeps its
  // state after each refusal, so the loop can try it again and the valid choice below still works.
  for (std::string_view bad : {"relative/dir", "  ", "/no/such/folder"}) {
    auto refused = call("workspace_launch_choose_folder",
                        boost::json::serialize(boost::json::object{{"id", "m"}, {"folder", bad}}));
    ASSERT_FALSE(refused.ok) << bad;
    EXPECT_EQ(refused.error_text(), "Choose an existing folder.");
  }
  // Spaces around the path are cut off before it is checked, and the trimmed path is what the view
  // returns.
  auto chosen =
      call("workspace_launch_choose_folder",
           boost::json::serialize(boost::json::object{{"id", "m"}, {"folder", " " + folder + " "}}));
  ASSERT_TRUE(chosen.ok) << chosen.error_text();
  EXPECT_EQ(chosen.value.as_object().at("state"), "waiting");
  EXPECT_EQ(chosen.value.as_object().at("folder").as_string(), folder);

  auto listed = call("workspace_launches", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.as_array().size(), 2u);

  // The queue holds the project of launch `w`, so dismissing `w` through the command must also
  // remove it there.
  write_file(data_dir / receive::kInboxFileName, R"({"projects":{"p":{"id":"p","name":"P"}}})");
  auto dismissed = call("workspace_launch_dismiss", R"({"id":"w"})");
  ASSERT_TRUE(dismissed.ok);
  EXPECT_TRUE(dismissed.value.is_null());
  EXPECT_TRUE(receive::load_inbox(data_dir).projects.empty())
      << "the declined project leaves the merge queue";

  // This depends on the folder chosen above: without it `m` would still lack a folder. ChatGPT is
  // not running here, so the launch opens without a restart.
  auto opened = call("workspace_launch_open", R"({"id":"m"})");
  ASSERT_TRUE(opened.ok) << opened.error_text();
  EXPECT_EQ(opened.value.as_object().at("state"), "opened");
}

TEST_F(WorkspaceLaunches, RunShowsTheProject) {
  set_running(true);
  store({waiting("f", "p"), waiting("t", "p", LaunchOpenMode::NewThread), waiting("busy", "p")},
        {{"p", folder}});

  auto focus = run("f", true);
  ASSERT_TRUE(focus) << focus.error();
  EXPECT_EQ(focus->state, LaunchState::Opened);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0], new_thread_link(folder));
  EXPECT_NE(links[0].find("my%20app%5Cone"), std::string::npos) << links[0];
  EXPECT_EQ(stored("f").report->detail, "project shown in ChatGPT");
  // Showing a project also puts it in the inbox with its folder as root, so that it can be merged
  // into Codex's own list.
  EXPECT_EQ(receive::load_inbox(data_dir).projects.at("p").root_paths, std::vector<std::string>{folder});

  // The record gets a template and the id of an existing thread. The run then opens that thread
  // and needs no Codex to start one. Storing it also drops `f`, which matters for the last check
  // of this test.
  auto with_thread = stored("t");
  with_thread.request.thread_template = ThreadTemplate{"Title", "Go", ""};
  with_thread.thread_id = "thread-9";
  store({with_thread, waiting("busy", "p")}, {{"p", folder}});
  links.clear();
  auto thread = run("t", true);
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_EQ(links.back(), "codex://threads/thread-9");
  EXPECT_EQ(stored("t").report->detail, "thread started from the template");
  const auto inbox = receive::load_inbox(data_dir);
  // The inbox entry is named `launch-` plus the launch id. It may already have been filed or still
  // be waiting to be, and either one will do.
  const bool filed = std::find(inbox.filed.begin(), inbox.filed.end(), "launch-t") != inbox.filed.end();
  EXPECT_TRUE(filed || inbox.threads.contains("launch-t")) << "the thread is filed under its project";

  // Stands for a second run of the same launch. run_launch must refuse instead of opening the
  // project twice.
  auto token = enter_opening_set("busy");
  EXPECT_EQ(run("busy", true).error(), "This launch is already opening.");
  token.reset();
  EXPECT_FALSE(launch_is_opening("f"));
  // `f` is no longer in the store, and an unknown id gets the same answer as a launch that has
  // ended.
  EXPECT_EQ(run("f", true).error(), "This launch is no longer waiting.");
}

TEST_F(WorkspaceLaunches, AShowStepThatFailsItselfEndsTheOpening) {
  receive::ChatGptControl control;
  // The exception comes out of the hook itself, not as a returned error. The run has to catch it,
  // leave the opening state and give a general text; the exception's own text does not reach the
  // member.
  control.is_running = []() -> bool { throw std::runtime_error("the process list cannot be read"); };
  receive::set_chatgpt_control(std::move(control));
  store({waiting("f", "p")}, {{"p", folder}});
  auto failed = run("f", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Opening the project did not complete.");
  const auto record = stored("f");
  EXPECT_NE(record.state, LaunchState::Opening) << "the launch does not stay opening on disk";
  EXPECT_EQ(record.detail, "Opening the project did not complete.");
  EXPECT_FALSE(launch_is_opening("f"));
}

TEST_F(WorkspaceLaunches, QuitFailureWaitsForTheNextRestart) {
  // The quit fails and leaves `chatgpt_running` set, so ChatGPT goes on running without the
  // project.
  set_running(true, []() -> AppResult<bool> { return fail(AppError::msg("ChatGPT would not quit")); });
  write_file(data_dir / receive::kInboxFileName,
             R"({"threads":{"x":{"id":"x","codexThreadId":"c1","openingTurnDone":true}}})");
  store({waiting("f", "p")}, {{"p", folder}});
  auto refused = run("f", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ChatGPT would not quit");
  const auto record = stored("f");
  EXPECT_EQ(record.state, LaunchState::Waiting);
  // A failed quit does not fail the launch. It stays waiting, marked for the next restart, and
  // keeps the error text as its detail.
  EXPECT_TRUE(record.needs_restart);
  EXPECT_EQ(record.detail, "ChatGPT would not quit");
  EXPECT_FALSE(launch_is_opening("f"));

  // Without the restart flag a running ChatGPT is never asked to quit.
  store({waiting("g", "p")}, {{"p", folder}});
  auto opened = run("g", false);
  // The failing quit hook is still in place, so a run that asked ChatGPT to quit would have failed
  // here.
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(links.back(), new_thread_link(folder));
}

// The program's exit while a launch's opening turn waits (the model behind the app-server
// never answers): the run ends at once, and that is no outcome. Nothing is recorded or
// reported, the thread the run started stays the launch's, and after the restart the member
// opens the launch with that thread.
/// A stand-in Codex (its app-server the fake one) first on PATH while the object lives: the
/// requests it is sent go to `requests_log`, and `scenario` decides how it answers.
struct FakeCodexOnPath {
  // Members are set up in the order they are declared, so the paths are ready before the variables
  // that use them. The old PATH is read while building the argument, before path_env changes it,
  // and is kept behind `bin` so that `python3` can still be found.
  explicit FakeCodexOnPath(const std::filesystem::path& home)
      : bin(home / "bin"),
        requests_log(home / "requests.log"),
        scenario(home / "scenario.json"),
        path_env("PATH", bin.string() + ":" + inherited_path()),
        scenario_env("FAKE_APP_SCENARIO", scenario.string()),
        log_env("FAKE_APP_LOG", requests_log.string()) {
    // The script answers `--version` itself and hands anything else to the fake app-server. `exec`
    // puts that server in the shell's own process, so ending the child ends the server and not
    // just a shell around it.
    write_file(bin / "codex",
               "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 'codex-cli 0.40.0'; exit 0; fi\n"
               "exec python3 '" LK_FAKE_APP_SERVER "'\n");
    ::chmod((bin / "codex").c_str(), 0755);
  }
  // getenv returns null for an unset variable, and a std::string must not be built from null,
  // hence the fallback path.
  static std::string inherited_path() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
  }
  // Counts the quoted method name in the log, which gives the number of threads Codex was asked to
  // start. An empty log gives 0.
  std::size_t thread_starts() const {
    const auto log = read_file(requests_log);
    std::size_t count = 0;
    for (auto at = log.find("\"thread/start\""); at != std::string::npos;
         at = log.find("\"thread/start\"", at + 1))
      ++count;
    return count;
  }

  std::filesystem::path bin, requests_log, scenario;
  // Declared after the paths they are built from. They go first when the object is destroyed,
  // which puts the environment back.
  larkspan::testing::ScopedEnv path_env, scenario_env, log_env;
};

TEST_F(WorkspaceLaunches, AnExitDuringTheOpeningTurnLeavesTheLaunchForTheNextStart) {
  FakeCodexOnPath codex(home.path());
  const auto& requests_log = codex.requests_log;
  write_file(codex.scenario, R"({"turnNeverEnds":true})");
  set_running(true);
  auto record = waiting("L-hold", "p", LaunchOpenMode::NewThread);
  record.request.thread_template = ThreadTemplate{"Standup", "Summarize yesterday.", ""};
  // Set beforehand so that the check after the exit can show that the run left the report as it
  // was.
  record.report = PendingReport{LaunchReportStatus::QueuedUntilRestart, "waiting for the member to open it"};
  store({record}, {{"p", folder}});

  // Spawned on the runtime instead of going through run(), which would block: the exit has to
  // begin while the turn is still open.
  auto running = boost::asio::co_spawn(runtime::executor(), run_launch(data_dir, codex_home, "L-hold", true),
                                       boost::asio::use_future);
  // A logged `turn/start` shows that the thread exists and its turn has begun. An exit before this
  // point would test a different case.
  ASSERT_TRUE(larkspan::testing::wait_until(
      [&] { return read_file(requests_log).find("\"turn/start\"") != std::string::npos; },
      std::chrono::seconds(60)))
      << "the opening turn never started";
  runtime::begin_exit();
  const auto ended = running.wait_for(std::chrono::seconds(60));
  // The exit's signal belongs to this runtime: the next start (and test) gets a fresh one.
  runtime::shutdown();
  // Checked after the shutdown, so a failure here cannot leave the exit signal raised for the
  // tests that follow.
  ASSERT_EQ(ended, std::future_status::ready) << "the exit waited for the opening turn";
  const auto cut = running.get();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), receive::kExitCutText);
  EXPECT_FALSE(launch_is_opening("L-hold"));

  const auto left = stored("L-hold");
  // The file still says opening although no run holds the launch. list_launches shows such a
  // record as waiting, which is what lets the member open it again.
  EXPECT_EQ(left.state, LaunchState::Opening) << "pending, as a run the next start takes up";
  EXPECT_FALSE(left.detail);
  EXPECT_EQ(left.report, record.report) << "no failure is reported to the service";
  EXPECT_EQ(left.thread_id, "cx-1") << "the thread the run started stays the launch's";
  const auto listed = list_launches(data_dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, LaunchState::Waiting);
  EXPECT_TRUE(links.empty()) << "nothing was shown";

  // The next start: the launch opens with the thread kept, and no second thread is started.
  write_file(codex.scenario, "{}");
  auto opened = run("L-hold", true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->state, LaunchState::Opened);
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links.back(), "codex://threads/cx-1");
  const auto log = read_file(requests_log);
  // First and last match are the same place, so the second run asked for no new thread. The id
  // `cx-1` already showed that there was one request.
  EXPECT_EQ(log.find("\"thread/start\""), log.rfind("\"thread/start\"")) << log;
}

// kill -9 while the opening turn runs: the launches file holds the thread `thread/start` made
// by then, so the next start opens that thread and starts no second one.
TEST_F(WorkspaceLaunches, ARunKilledDuringTheOpeningTurnLeavesItsThreadForTheNextStart) {
  FakeCodexOnPath codex(home.path());
  write_file(codex.scenario, R"({"turnNeverEnds":true})");
  set_running(true);
  auto record = waiting("L-kill", "p", LaunchOpenMode::NewThread);
  record.request.thread_template = ThreadTemplate{"Standup", "Summarize yesterday.", ""};
  store({record}, {{"p", folder}});

  auto running = boost::asio::co_spawn(runtime::executor(), run_launch(data_dir, codex_home, "L-kill", true),
                                       boost::asio::use_future);
  ASSERT_TRUE(larkspan::testing::wait_until(
      [&] { return read_file(codex.requests_log).find("\"turn/start\"") != std::string::npos; },
      std::chrono::seconds(60)))
      << "the opening turn never started";
  // What a kill -9 at this moment leaves on disk.
  const auto launches_file = data_dir / kLaunchesFileName;
  // Copied while the run is still waiting in its turn. What the run writes when it ends must not
  // count, because a killed process would never write it.
  const std::string left_by_the_kill = read_file(launches_file);
  EXPECT_EQ(stored("L-kill").thread_id, "cx-1") << left_by_the_kill;

  // The run ends (here through the exit, which also leaves it pending), and the next start
  // begins from the file as the kill left it.
  runtime::begin_exit();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  runtime::shutdown();
  ASSERT_FALSE(running.get());
  // Overwrites whatever the ending run stored, so the second run starts from the copied state.
  write_file(launches_file, left_by_the_kill);
  write_file(codex.scenario, "{}");
  auto opened = run("L-kill", true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->state, LaunchState::Opened);
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links.back(), "codex://threads/cx-1");
  EXPECT_EQ(codex.thread_starts(), 1u) << read_file(codex.requests_log);
}

// A launch opened once the exit has begun shows nothing (ChatGPT is neither quit, started nor
// sent a link) and stays waiting, with no outcome recorded.
TEST_F(WorkspaceLaunches, ALaunchOpenedDuringTheExitShowsNothingAndStaysWaiting) {
  bool quit_asked = false;
  // The hook notes that it was asked. It refers to a local of this test, which is fine because the
  // run has ended before the test returns.
  set_running(true, [&]() -> AppResult<bool> {
    quit_asked = true;
    return true;
  });
  store({waiting("f", "p")}, {{"p", folder}});
  // Raised before the run starts, so the run meets the exit before any step that would touch
  // ChatGPT.
  runtime::begin_exit();
  auto opened = run("f", true);
  // Done before the checks, so that a failing one does not leave the exit under way for later
  // tests.
  runtime::shutdown();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), codex_cli::kExitingText);
  EXPECT_TRUE(links.empty());
  EXPECT_FALSE(quit_asked);
  const auto record = stored("f");
  EXPECT_TRUE(is_pending(record.state));
  EXPECT_FALSE(record.detail);
  EXPECT_FALSE(record.report);
  ASSERT_EQ(list_launches(data_dir).size(), 1u);
  EXPECT_EQ(list_launches(data_dir)[0].state, LaunchState::Waiting);
}

TEST_F(WorkspaceLaunches, SyncRoundRecordsLaunchesAndDeliversReports) {
  MockUpstream service;
  set_running(true);
  codex_lists("p", false);
  const auto now = Clock::now();
  // The id holds a space, which must appear as `%20` in the path of the completion request.
  const std::string commands_body = R"({"commands":[{"id":"L 1","type":"project.launch","payload":)" +
                                    payload("p", "focus", now - 600s, now + 3600s) + "}]}";
  // Counts completion requests: the first gets 200 and later ones 500, until the test sets it back
  // to 0. It is atomic because the handler and the test both use it.
  std::atomic<int> completions = 0;
  service.set_handler([&](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/commands") return MockReply::json(200, commands_body);
    if (seen.target.starts_with("/desktop/v1/commands/")) {
      return MockReply::json(completions++ == 0 ? 200 : 500, "{}");
    }
    return MockReply::json(404, "{}");
  });
  connect_to(service);
  EXPECT_EQ(larkspan::testing::run_on_runtime(sync_pass(db)), SyncOutcome::Synced);
  std::vector<SeenRequest> posts;
  for (const auto& seen : service.requests())
    if (seen.method == "POST") posts.push_back(seen);
  // One completion request was sent for the one launch, in the same round that received it.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/desktop/v1/commands/L%201/complete");
  EXPECT_EQ(
      posts[0].body,
      R"({"status":"queued_until_restart","detail":"waiting for the member; opening restarts ChatGPT"})");
  EXPECT_FALSE(stored("L 1").report) << "a delivered report is cleared";

  // The member declines: the next round's report fails and stays pending.
  ASSERT_TRUE(dismiss_launch(data_dir, "L 1"));
  // This is the second completion request, so it is answered with 500. The round still counts as
  // synced: a report that could not be delivered stays stored for a later round.
  EXPECT_EQ(larkspan::testing::run_on_runtime(sync_pass(db)), SyncOutcome::Synced);
  EXPECT_TRUE(stored("L 1").report);

  // A pass without a connection keeps it; once connected again it is delivered.
  disconnect();
  EXPECT_EQ(larkspan::testing::run_on_runtime(sync_pass(db)), SyncOutcome::NotConnected);
  ASSERT_TRUE(stored("L 1").report);
  // Makes the next completion request succeed again.
  completions = 0;
  connect_to(service);
  EXPECT_EQ(larkspan::testing::run_on_runtime(sync_pass(db)), SyncOutcome::Synced);
  EXPECT_FALSE(stored("L 1").report);
  // Keeps the body of the last POST. The earlier ones carry the first report and the declined
  // report that was answered with 500.
  std::string last_report;
  for (const auto& seen : service.requests())
    if (seen.method == "POST") last_report = seen.body;
  EXPECT_TRUE(last_report.starts_with(R"({"status":"declined")")) << last_report;
}

// Without the desktop application's script host (this platform), a failed start reports
// only its own failure text, never the host's error output.
TEST(WorkspaceChatGptControl, AFailedStartReportsOnlyItsOwnText) {
  // Uses the real desktop control instead of the fixture's hooks. PATH names just an empty
  // temporary directory, so a helper looked up by name is not found and the start has to fail.
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv path{"PATH", home.path().string()};
  auto launched = desktop_chatgpt_control().launch();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().display(), "Could not launch the official ChatGPT app.");
}

}  // namespace
}  // namespace larkspan::workspace
