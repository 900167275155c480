// The built `larkspan` binary under a temporary home: a fresh start, commands
// and events from second processes through the command bridge, a second
// launch (also while the previous instance still exits), and the data-folder
// failure dialog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_bridge.hpp"
#include "base/config/atomic_write.hpp"
#include "base/support/unique_fd.hpp"
#include "base/support/version.hpp"
#include "platform/shell_dirs.hpp"
#include "support/binary_child.hpp"
#include "support/killed_child.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

using namespace std::chrono_literals;

/// One child process of the binary with its output in files.
class Child : public testing::BinaryChild {
 public:
  Child(const std::filesystem::path& home, std::vector<std::string> args, const std::string& tag,
        testing::ProcessGroup group = testing::ProcessGroup::Shared)
      : BinaryChild(LK_BINARY, home, std::move(args), tag, {}, "/dev/null", group) {}
};

testing::BinaryRun run(const std::filesystem::path& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home, std::move(args));
}

using testing::wait_until;

class RunningShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // A group of its own: one case stops the instance (see ProcessGroup).
    server_.emplace(home_.path(), std::vector<std::string>{"run"}, "server", testing::ProcessGroup::Own);
    ASSERT_TRUE(wait_until([&] {
      return run(home_.path(), {"invoke", "log_config_get", "{}"}).code == 0;
    })) << server_->err();
  }
  void TearDown() override {
    if (server_) {
      server_->terminate();
      EXPECT_EQ(server_->wait(), 0);
    }
  }
  testing::TempHome home_;
  std::optional<Child> server_;
};

TEST_F(RunningShell, FreshStartPreparesTheDataFolderAndTheLog) {
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir() / "logs"));
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir() / "backups"));
  // Lines below error level reach the file within a second.
  EXPECT_TRUE(wait_until([&] {
    return testing::read_file(home_.data_dir() / "logs" / "lk-dev.log")
               .find(fmt::format("=== Larkspan v{} started ===", version::current())) != std::string::npos;
  }));
}

// The running instance is stopped (SIGSTOP) and answers nothing: a launch beside it waits the
// 30 s it promises, not for ever, and says why it gave up. Once the instance goes on, it runs.
TEST_F(RunningShell, ALaunchBesideAStoppedInstanceGivesUpWithinItsWait) {
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  struct GoesOn {
    pid_t pid;
    ~GoesOn() { ::kill(pid, SIGCONT); }
  } goes_on{server_->pid()};
  Child launch(home_.path(), {"run"}, "launch");
  const auto code = launch.wait(120s);
  ::kill(server_->pid(), SIGCONT);
  ASSERT_TRUE(code) << "the launch waits for ever beside an instance that does not answer";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(launch.err().find("the running instance neither answered nor ended within 30 s"),
            std::string::npos)
      << launch.err();
  EXPECT_EQ(run(home_.path(), {"invoke", "log_config_get", "{}"}).code, 0);
}

/// The resident memory of a process, in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

/// One invocation through the command bridge's socket; the reply line.
std::string invoke_through_bridge(std::string_view command, std::string_view payload) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(boost::asio::local::stream_protocol::endpoint(app::bridge_socket_path().string()));
  boost::json::object request{{"type", "invoke"}, {"command", command}, {"payload", payload}};
  boost::asio::write(socket, boost::asio::buffer(boost::json::serialize(request) + "\n"));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read_until(socket, boost::asio::dynamic_buffer(reply), '\n', ec);
  return reply;
}

// Commands whose arguments are large leave their memory behind only for a moment: after 250
// calls carrying 1 MiB each the process gives it back, as the proxy does after its bursts.
TEST_F(RunningShell, MemoryOfLargeCommandPayloadsIsGivenBack) {
  const std::string payload = R"({"padding":")" + std::string(1 << 20, 'a') + R"("})";
  for (int i = 0; i < 5; ++i)
    ASSERT_NE(invoke_through_bridge("log_config_get", payload).find("\"ok\":true"), std::string::npos);
  std::this_thread::sleep_for(2s);
  const auto before = resident_bytes(server_->pid());
  std::vector<std::thread> callers;
  for (int t = 0; t < 5; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        EXPECT_NE(invoke_through_bridge("log_config_get", payload).find("\"ok\":true"), std::string::npos);
    });
  }
  for (auto& caller : callers) caller.join();
  const auto peak = resident_bytes(server_->pid());
  EXPECT_TRUE(wait_until([&] { return resident_bytes(server_->pid()) < before + (48u << 20); }))
      << "resident " << before << " before, " << peak << " after the calls, "
      << resident_bytes(server_->pid()) << " now";
}

TEST_F(RunningShell, CommandsFromASecondProcess) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"invoke", "log_config_get", "{}"}, 0, "{\"enabled\":true,\"level\":\"info\"}\n", ""},
      {{"invoke", "log_config_get"}, 0, "{\"enabled\":true,\"level\":\"info\"}\n", ""},
      {{"invoke", "foo", "{}"}, 1, "", "Command foo not found\n"},
      {{"invoke", "sharing_create", "{}"},
       1,
       "",
       "invalid args `input` for command `sharing_create`: command sharing_create missing required key "
       "input\n"},
      {{"invoke", "log_config_save", "{\"config\":{\"level\":\"a\",\"level\":\"b\"}}"},
       1,
       "",
       "invalid payload for command `log_config_save`: duplicate field `level`\n"},
      {{"invoke", "log_config_save", "{\"config\":"},
       1,
       "",
       "invalid payload for command `log_config_save`: EOF while parsing a value at line 1 column 10\n"},
      {{"invoke", "log_config_save", "{\"config\":{\"enabled\":1}}"},
       1,
       "",
       "invalid args `config` for command `log_config_save`: invalid type: integer `1`, expected a "
       "boolean\n"},
      // A command without arguments takes any payload; one with arguments finds none of its
      // keys in a payload that is not an object.
      {{"invoke", "get_init_error", "[]"}, 0, "null\n", ""},
      {{"invoke", "get_init_error", "\"x\""}, 0, "null\n", ""},
      {{"invoke", "log_config_save", "[{\"enabled\":true}]"},
       1,
       "",
       "invalid args `config` for command `log_config_save`: command log_config_save missing required key "
       "config\n"},
      {{"invoke", "log_config_save", "{\"config\":{\"level\":\" DEBUG\"}}"},
       0,
       "{\"enabled\":true,\"level\":\"debug\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    const auto r = run(home_.path(), c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

TEST_F(RunningShell, EventsStreamEndsWithTheInstance) {
  Child events(home_.path(), {"events"}, "events");
  ASSERT_TRUE(wait_until([&] { return events.err().find("listening for events") != std::string::npos; }));
  server_->terminate();
  EXPECT_EQ(server_->wait(), 0);
  server_.reset();
  EXPECT_EQ(events.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config" / "lk-dev" / "bridge.sock"));
}

TEST_F(RunningShell, UpdaterRestartStartsTheProgramAgainWithoutTheExitCleanUp) {
  const auto log = home_.data_dir() / "logs" / "lk-dev.log";
  const auto restarted = run(home_.path(), {"invoke", "updater_restart", "{}"});
  EXPECT_NE(restarted.code, 0) << "the program is replaced before it answers";
  EXPECT_TRUE(wait_until([&] {
    return testing::read_file(log).find("重启流程触发的事件循环销毁，跳过退出清理") != std::string::npos;
  })) << testing::read_file(log);
  // The same process runs the program anew and answers again.
  EXPECT_TRUE(wait_until([&] {
    return run(home_.path(), {"invoke", "log_config_get", "{}"}).code == 0;
  })) << server_->err();
  const auto text = testing::read_file(log);
  EXPECT_NE(text.find("[Updater] restarting to finish the update"), std::string::npos);
  EXPECT_EQ(text.find("清理完成，退出应用"), std::string::npos) << "no exit clean-up ran";
}

/// Whether the process runs on one thread alone: a new image the program execed itself into,
/// before it starts its first thread.
bool runs_one_thread(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return line.substr(line.find_first_not_of(" \t", 8)) == "1";
  }
  return false;
}

// A SIGTERM that comes right after the update's restart replaced the program, while the new image
// still loads: it waits for the new image's handler and ends it through the exit (code 0), as one
// sent to a program started by hand waits for it.
TEST(ShellRestart, ASigtermWhileTheRestartedProgramLoadsRunsItsExit) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    testing::TempHome home;
    Child server(home.path(), {"run"}, fmt::format("server-{}", round));
    ASSERT_TRUE(wait_until([&] {
      return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
    })) << server.err();
    std::thread restart([&] { (void)run(home.path(), {"invoke", "updater_restart", "{}"}); });
    // The program runs many threads until it execs: the first moment it runs one again is the new
    // image loading. Watched without a pause, so the signal comes within that moment.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool execed = false;
    while (!execed && std::chrono::steady_clock::now() < give_up) execed = runs_one_thread(server.pid());
    ::kill(server.pid(), SIGTERM);
    restart.join();
    ASSERT_TRUE(execed) << server.err();
    EXPECT_EQ(server.wait(std::chrono::seconds(60)), 0) << server.err();
  }
}

TEST_F(RunningShell, SecondLaunchHandsOverAndEnds) {
  const auto r = run(home_.path(), {});
  EXPECT_EQ(r.code, 0) << r.err;
  // The first instance still answers.
  EXPECT_EQ(run(home_.path(), {"invoke", "log_config_get", "{}"}).code, 0);
}

TEST(ShellStart, LogsFolderAsAFileShowsTheDataFolderDialogAndExits) {
  testing::TempHome home;
  testing::write_file(home.data_dir() / "logs", "not a folder");
  const auto r = run(home.path(), {"run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Cannot Prepare the Data Directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The app data directory could not be prepared safely."), std::string::npos);
  EXPECT_NE(r.err.find("Data directory: " + home.data_dir().string()), std::string::npos);
}

TEST(ShellStart, DataFolderDialogFollowsTheStoredLanguage) {
  const std::pair<const char*, const char*> cases[] = {{"zh-TW", "無法準備資料目錄"},
                                                       {"ja", "データディレクトリを準備できません"},
                                                       {"zh", "无法准备数据目录"}};
  for (const auto& [language, title] : cases) {
    testing::TempHome home;
    testing::write_file(home.data_dir() / "settings.json",
                        std::string("{\"language\":\"") + language + "\"}");
    testing::write_file(home.data_dir() / "logs", "not a folder");
    const auto r = run(home.path(), {"run"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(title), std::string::npos) << language << ": " << r.err;
  }
}

// The window of an instance that is still exiting: its bridge refuses a hand-over (and then is
// gone) while its lock is still held, until its children are ended and its files written. The
// test plays that instance; a launch in the window waits for the lock and then starts.
TEST(ShellStart, ALaunchWhileThePreviousInstanceExitsWaitsForItsEndThenStarts) {
  testing::TempHome home;
  const auto lock_path = app::instance_lock_path();
  ASSERT_TRUE(platform::prepare_private_dir(lock_path.parent_path()));
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  // The exiting instance's bridge: it refuses the first hand-overs, then stops.
  boost::asio::io_context io;
  namespace local = boost::asio::local;
  local::stream_protocol::acceptor acceptor(io, local::stream_protocol::endpoint(app::bridge_socket_path()));
  std::thread exiting_bridge([&] {
    for (int refused = 0; refused < 3; ++refused) {
      // A launch that stops asking (one that took a refusal for a hand-over) ends the bridge.
      pollfd asking{acceptor.native_handle(), POLLIN, 0};
      if (::poll(&asking, 1, 20'000) != 1) break;
      local::stream_protocol::socket peer(io);
      boost::system::error_code ec;
      acceptor.accept(peer, ec);
      if (ec) break;
      std::string line;
      boost::asio::read_until(peer, boost::asio::dynamic_buffer(line), '\n', ec);
      EXPECT_NE(line.find("second-instance"), std::string::npos) << line;
      boost::asio::write(peer,
                         boost::asio::buffer(std::string(R"({"ok":false,"error":"Larkspan is exiting"})"
                                                         "\n")),
                         ec);
    }
    acceptor.close();
    std::filesystem::remove(app::bridge_socket_path());
  });

  Child launch(home.path(), {"run"}, "launch");
  exiting_bridge.join();
  ASSERT_TRUE(wait_until([&] {
    return launch.err().find("waiting for the running instance") != std::string::npos;
  })) << launch.err();
  EXPECT_FALSE(launch.wait(200ms)) << "the launch waits while the lock is held: " << launch.err();

  // The previous instance has ended: the launch starts as the first instance.
  lock.reset();
  ASSERT_TRUE(wait_until([&] {
    return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
  })) << launch.err();
  EXPECT_NE(launch.err().find("the previous instance has ended; starting"), std::string::npos)
      << launch.err();
  launch.terminate();
  EXPECT_EQ(launch.wait(), 0);
}

// kill -9 while the capability scan's quota check waits on an agent leaves the check's scratch
// folder in the temporary folder; the next start removes it, and nothing else there.
TEST(ShellStart, AScratchFolderLeftByAKilledQuotaCheckGoesAtTheNextStart) {
  testing::TempHome home;
  const auto temp = home.path() / "tmp";
  const auto bin = home.path() / "bin";
  const auto waiting = home.path() / "kimi.waiting";
  testing::write_file(bin / "kimi",
                      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'v1.0.0'; exit 0; fi\necho $$ > '" +
                          waiting.string() + "'\nexec sleep 600\n");
  std::filesystem::permissions(bin / "kimi", std::filesystem::perms::owner_all);
  testing::write_file(temp / "unrelated" / "keep.txt", "mine");
  const testing::EnvOverrides env{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"TMPDIR", temp.string()}};
  auto scratch_folders = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp))
      if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path());
    return found;
  };
  auto started = [&] { return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0; };

  std::optional<testing::BinaryChild> server;
  server.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"}, "server", env);
  ASSERT_TRUE(wait_until(started)) << server->err();
  testing::BinaryChild scan(
      LK_BINARY, home.path(),
      {"invoke", "capability_scan_run", R"({"request":{"free":false,"live":true,"only":["cli_quota"]}})"},
      "scan");
  ASSERT_TRUE(wait_until([&] { return !testing::read_file(waiting).empty(); }, 60s)) << server->err();
  server->kill_hard();
  (void)scan.wait();
  const auto left = scratch_folders();
  ASSERT_EQ(left.size(), 1u) << "the killed check's folder is left";

  server.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"}, "server2", env);
  ASSERT_TRUE(wait_until(started)) << server->err();
  EXPECT_TRUE(wait_until([&] { return scratch_folders().empty(); }, 60s)) << left[0];
  EXPECT_EQ(testing::read_file(temp / "unrelated" / "keep.txt"), "mine");
  server->terminate();
  EXPECT_EQ(server->wait(), 0);
}

// kill -9 in the middle of a team memory write leaves the writer's temporary file beside
// manifest.json or suppressed.json, a folder below the data folder: the next start removes it.
TEST(ShellStart, TemporariesOfWritesKilledInTheTeamMemoryFolderGoAtTheNextStart) {
  testing::TempHome home;
  const auto team = home.data_dir() / "team-memory";
  std::filesystem::create_directories(team);
  for (const char* name : {"manifest.json", "suppressed.json"}) {
    const auto target = team / name;
    ASSERT_GT(
        testing::run_killed_child([&target] {
          config::detail::set_content_written_hook([](const std::filesystem::path&) { ::raise(SIGKILL); });
          (void)config::write_file_atomic(target, "{}");
        }),
        0);
  }
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(team)) {
      if (config::is_temp_file_name(entry.path().filename().string()))
        names.push_back(entry.path().filename());
    }
    return names;
  };
  ASSERT_EQ(leftovers().size(), 2u);
  Child server(home.path(), {"run"}, "server");
  ASSERT_TRUE(wait_until([&] {
    return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
  })) << server.err();
  EXPECT_TRUE(leftovers().empty());
  server.terminate();
  EXPECT_EQ(server.wait(), 0);
}

TEST(ShellStart, InvokeWithoutARunningInstanceFails) {
  testing::TempHome home;
  const auto r = run(home.path(), {"invoke", "log_config_get", "{}"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Larkspan is not running"), std::string::npos) << r.err;
}

namespace {

// Runs one statement on the program's database file between two starts.
void exec_sql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The single integer a query answers (-1 while the file or the table is not
// there yet). Read-only, so polling never creates the file before the program
// does, and it waits for the program's locks like any second reader.
int query_int(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* stmt = nullptr;
  int value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

}  // namespace

TEST(ShellStart, SettingsKeptInTheDatabaseApplyAtTheNextStart) {
  testing::TempHome home;
  {
    Child server(home.path(), {"run"}, "server");
    ASSERT_TRUE(wait_until([&] { return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0; }));
    EXPECT_EQ(
        run(home.path(), {"invoke", "log_config_save", R"({"config":{"enabled":true,"level":"warn"}})"}).code,
        0);
    server.terminate();
    EXPECT_EQ(server.wait(), 0);
  }
  // An outbound proxy URL that cannot be used: cleared at start-up, direct connection instead.
  exec_sql(home.data_dir() / "lk-dev.db",
           "INSERT OR REPLACE INTO settings(key, value) VALUES ('global_proxy_url', 'gopher://bad host')");
  {
    Child server(home.path(), {"run"}, "server");
    ASSERT_TRUE(wait_until([&] { return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0; }));
    EXPECT_EQ(run(home.path(), {"invoke", "log_config_get", "{}"}).out,
              "{\"enabled\":true,\"level\":\"warn\"}\n");
    server.terminate();
    EXPECT_EQ(server.wait(), 0);
  }
  const auto log = testing::read_file(home.data_dir() / "logs" / "lk-dev.log");
  EXPECT_NE(log.find("[GlobalProxy] [GP-005] Failed to initialize with saved config"), std::string::npos);
  EXPECT_NE(log.find("[GlobalProxy] [GP-006] Clearing invalid proxy config from database"),
            std::string::npos);
  EXPECT_EQ(query_int(home.data_dir() / "lk-dev.db",
                      "SELECT count(*) FROM settings WHERE key = 'global_proxy_url'"),
            0)
      << "the unusable proxy URL is removed";
}

TEST(ShellStart, StartUpCopiesTheCataloguePricesIntoThePriceTable) {
  testing::TempHome home;
  testing::MockUpstream catalogue;
  catalogue.set_reply(testing::MockReply::json(200, R"({"openai": {"models": {
    "e2e-catalogue-model": {"name": "E2E Catalogue Model", "cost": {"input": 2, "output": 8}}}}})"));
  testing::BinaryChild server(LK_BINARY, home.path(), {"run"}, "server",
                              {{"LARKSPAN_MODELS_DEV_ORIGIN", catalogue.base_url()}});
  const auto db = home.data_dir() / "lk-dev.db";
  EXPECT_TRUE(wait_until([&] {
    return query_int(db,
                     "SELECT count(*) FROM model_pricing WHERE model_id = 'e2e-catalogue-model' AND "
                     "display_name = 'E2E Catalogue Model' AND input_cost_per_million = '2' AND "
                     "output_cost_per_million = '8'") == 1;
  })) << server.err();
  ASSERT_EQ(catalogue.request_count(), 1u);
  EXPECT_EQ(catalogue.requests()[0].target, "/api.json");
  server.terminate();
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace larkspan
