// The built `larkspan` binary with Codex taken over, answering a request through its proxy
// (a loopback fake provider behind it), then ended the ways a user ends it: SIGTERM, SIGINT and
// SIGHUP (a closed terminal, a dropped SSH connection) each run the exit clean-up, which puts
// Codex's own configuration back. A quit whose restore fails still ends, and keeps the backup
// for the next start, which puts Codex's configuration back. The sanitizer builds run these on
// the program itself: nothing a sanitizer reports may reach its standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex/config/codex_config.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/loopback_peers.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_client.hpp"
#include "support/restart_port.hpp"
#include "support/temp_home.hpp"

namespace larkspan::app_exit {
namespace {

using namespace std::chrono_literals;

/// Generous: a sanitizer build on a loaded two-core machine starts and ends slowly. A program
/// that hangs at its exit never ends at all.
constexpr auto kEndLimit = 120s;

constexpr std::string_view kUserConfig =
    "# my own settings\n"
    "approval_policy = \"on-request\"  # keep me\n"
    "\n"
    "[projects.\"/work/a\"]\n"
    "trust_level = \"trusted\"\n";

std::filesystem::path codex_dir(const testing::TempHome& home) { return home.path() / "codex-home"; }
std::filesystem::path config_path(const testing::TempHome& home) { return codex_dir(home) / "config.toml"; }

testing::EnvOverrides program_env(const testing::TempHome& home) {
  return {{"CODEX_HOME", codex_dir(home).string()}};
}

testing::BinaryRun run(const testing::TempHome& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home.path(), std::move(args), program_env(home));
}

std::shared_ptr<database::Database> open_db(const testing::TempHome& home) {
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  return db ? *db : nullptr;
}

bool has_backup_row(const testing::TempHome& home) {
  auto db = open_db(home);
  if (!db) return false;
  auto row = database::dao::proxy::get_live_backup(*db, "codex");
  return row && *row;
}

std::string log_text(const testing::TempHome& home) {
  return testing::read_file(home.data_dir() / "logs" / "lk-dev.log");
}

/// The start of what a sanitizer (address, undefined behaviour, leaks, threads) wrote, or nothing.
std::optional<std::string> sanitizer_report(const std::string& err) {
  for (const std::string_view mark : {"Sanitizer", "runtime error:"}) {
    if (const auto at = err.find(mark); at != std::string::npos) {
      const auto from = at > 200 ? at - 200 : 0;
      return err.substr(from, 3000);
    }
  }
  return std::nullopt;
}

/// The user's own Codex configuration, a proxy on an ephemeral port and the maker's data mirror
/// on loopback (nothing answers there), before the first start.
void prepare_home(const testing::TempHome& home, std::uint16_t port,
                  std::string_view user_config = kUserConfig) {
  testing::write_file(config_path(home), user_config);
  testing::write_file(home.data_dir() / "settings.json",
                      R"({"modelCatalogSource":{"mirrorUrl":"http://127.0.0.1:9/v1/codex/models.json"}})");
  auto db = open_db(home);
  ASSERT_TRUE(db);
  auto global = database::dao::proxy::get_global_proxy_config(*db);
  ASSERT_TRUE(global);
  global->listen_port = port;  // each start binds it
  ASSERT_TRUE(database::dao::proxy::update_global_proxy_config(*db, *global));
}

/// Starts the program and waits until it answers commands.
void start(std::optional<testing::BinaryChild>& program, const testing::TempHome& home, const char* tag) {
  program.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"}, tag, program_env(home));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return run(home, {"invoke", "log_config_get", "{}"}).code == 0;
      },
      kEndLimit))
      << program->err();
}

/// Codex's configuration while taken over: its provider is the local proxy's route.
std::optional<std::string> proxy_route(const testing::TempHome& home) {
  auto url = codex_config::get_model_provider_base_url(testing::read_file(config_path(home)));
  if (!url || url->find("127.0.0.1") == std::string::npos || url->find("/u/") == std::string::npos) {
    return std::nullopt;
  }
  return *url;
}

/// Saves a connection to the fake provider (its model `model`) and takes Codex over; returns Codex's
/// configuration as it was just before the takeover (what every exit must put back), nothing when
/// a step failed.
std::optional<std::string> take_over(const testing::TempHome& home, const testing::MockUpstream& upstream,
                                     std::string_view model = "gpt-test") {
  auto saved = run(home, {"invoke", "save_custom_codex_connection",
                          fmt::format(R"({{"name":"Relay","baseUrl":"{}/v1","apiKey":"sk-exit",)"
                                      R"("model":"{}","apiFormat":"openai_responses",)"
                                      R"("routingEnabled":true}})",
                                      upstream.base_url(), model)});
  EXPECT_EQ(saved.code, 0) << saved.err;
  const std::string before = testing::read_file(config_path(home));
  auto on = run(home, {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":true})"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_TRUE(proxy_route(home)) << testing::read_file(config_path(home));
  EXPECT_TRUE(has_backup_row(home));
  if (saved.code != 0 || on.code != 0 || !proxy_route(home)) return std::nullopt;
  return before;
}

/// A home whose proxy port stays held for it from one start to the next.
struct ProgramHome : testing::TempHome {
  testing::ReservedPort port;
};

/// The program with Codex taken over: its home, the fake provider behind its connection, the
/// running program, and Codex's configuration just before the takeover (what every exit must put
/// back). A test binds the parts by name: `auto& [home, upstream, program, before] = t;`.
struct TakenOver {
  ProgramHome home;
  testing::MockUpstream upstream;
  std::optional<testing::BinaryChild> program;
  std::optional<std::string> before;
};

/// Prepares the home with the user's `user_config`, starts the program (`tag`) and takes Codex over
/// with a connection whose model is `model`.
void take_over_at_start(TakenOver& t, std::string_view user_config = kUserConfig, const char* tag = "first",
                        std::string_view model = "gpt-test") {
  ASSERT_NO_FATAL_FAILURE(prepare_home(t.home, t.home.port.number(), user_config));
  ASSERT_NO_FATAL_FAILURE(start(t.program, t.home, tag));
  t.before = take_over(t.home, t.upstream, model);
  ASSERT_TRUE(t.before);
}

/// One streamed Responses request the way Codex sends it, answered through the proxy.
void request_through_proxy(const testing::TempHome& home) {
  const auto route = proxy_route(home);
  ASSERT_TRUE(route);
  const auto reply =
      testing::raw_post(*route + "/responses",
                        R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(reply.head.find(" 200 "), std::string::npos) << reply.head;
  EXPECT_NE(reply.tail.find("response.completed"), std::string::npos) << reply.tail;
}

/// The quota view refreshed, as the user interface asks when it opens: the quota policy's download
/// runs (to the loopback mirror, which refuses it).
void refresh_the_quota_view(const testing::TempHome& home) {
  const auto refreshed = run(home, {"invoke", "official_quota_refresh", "{}"});
  EXPECT_NE(refreshed.code, -1) << "the refresh never answered";
}

/// Ends the program with `signal` and returns its exit status (nothing: it never ended).
std::optional<int> end_with(testing::BinaryChild& program, int signal) {
  ::kill(program.pid(), signal);
  return program.wait(kEndLimit);
}

TEST(ExitE2e, EverySignalThatEndsTheProgramPutsCodexsOwnConfigurationBack) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakenOver t;
    ASSERT_NO_FATAL_FAILURE(take_over_at_start(t, kUserConfig, "program"));
    auto& [home, upstream, program, before] = t;
    ASSERT_NO_FATAL_FAILURE(request_through_proxy(home));
    refresh_the_quota_view(home);

    EXPECT_EQ(end_with(*program, c.signal), 0) << program->err();
    EXPECT_EQ(testing::read_file(config_path(home)), *before);
    EXPECT_FALSE(has_backup_row(home));
    EXPECT_NE(log_text(home).find("已恢复 Live 配置（代理状态已保留，下次启动将自动恢复）"),
              std::string::npos);
    EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
  }
}

// The user quits while a download the start began still waits for its reply: the pricing
// sync's catalogue from a server that took the connection and never answers. The exit does not
// wait for it: the download ends with the program, which ends with 0 and leaves nothing of it
// behind (under the sanitizers: no leak of the download, its connection or its waiting task).
TEST(ExitE2e, AQuitWhileADownloadWaitsForItsReplyEndsTheDownloadWithTheProgram) {
  ProgramHome home;
  testing::SilentPeer catalogue;
  ASSERT_NO_FATAL_FAILURE(prepare_home(home, home.port.number()));
  auto env = program_env(home);
  env.emplace_back("LARKSPAN_MODELS_DEV_ORIGIN", fmt::format("https://127.0.0.1:{}", catalogue.port()));
  testing::BinaryChild program(LK_BINARY, home.path(), {"run"}, "waiting-download", env);
  ASSERT_TRUE(catalogue.take_connection(kEndLimit)) << program.err();
  EXPECT_EQ(end_with(program, SIGTERM), 0) << program.err();
  EXPECT_EQ(sanitizer_report(program.err()), std::nullopt);
}

// Codex's folder refuses the restore at quit. A side file's place taken by a folder is what
// makes it fail here: the guarded writer writes nothing but regular files, and no one, root
// included, can write a file where a folder stands (a read-only folder would not stop root).
TEST(ExitE2e, AQuitWhoseRestoreFailsStillEndsAndTheNextStartPutsTheConfigurationBack) {
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(take_over_at_start(t));
  auto& [home, upstream, program, before] = t;
  ASSERT_NO_FATAL_FAILURE(request_through_proxy(home));

  const auto obstacle = codex_dir(home) / "larkspan-config-pending.json";
  ASSERT_TRUE(std::filesystem::create_directory(obstacle));
  EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
  EXPECT_NE(log_text(home).find("退出时恢复 Live 配置失败"), std::string::npos) << log_text(home);
  EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
  // Nothing is lost: the backup stays for the next start.
  EXPECT_TRUE(proxy_route(home));
  EXPECT_TRUE(has_backup_row(home));

  // Once the folder is gone, the next start restores from the backup (and takes Codex over
  // again), and its own quit puts Codex's configuration back.
  std::filesystem::remove(obstacle);
  ASSERT_NO_FATAL_FAILURE(start(program, home, "second"));
  EXPECT_TRUE(testing::wait_until(
      [&] { return log_text(home).find("已恢复 codex 的代理接管状态") != std::string::npos; }, kEndLimit))
      << program->err();
  EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
  EXPECT_EQ(testing::read_file(config_path(home)), *before);
  EXPECT_FALSE(has_backup_row(home));
  EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
}

/// The same edit in any text that has its lines: a key deleted, a comment put before the
/// projects, a table added at the end.
std::string edited(std::string text) {
  if (const auto at = text.find("approval_policy = "); at != std::string::npos)
    text.erase(at, text.find('\n', at) + 1 - at);
  if (const auto at = text.find("[projects."); at != std::string::npos)
    text.insert(at, "# mine, added meanwhile\n");
  return text + "\n[profiles.added]\nmodel = \"o3\"\n";
}

// A kill while taken over, after the user edited the taken-over file: the next start puts the
// user's own file back with that edit made in place (and takes Codex over again), and its quit
// gives the same file.
TEST(ExitE2e, AnEditWhileTakenOverOutlivesAKillAndTheNextStart) {
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(take_over_at_start(t));
  auto& [home, upstream, program, before] = t;
  testing::write_file(config_path(home), edited(testing::read_file(config_path(home))));
  program->kill_hard();
  ASSERT_NO_FATAL_FAILURE(start(program, home, "second"));
  ASSERT_TRUE(testing::wait_until(
      [&] { return log_text(home).find("✓ 已恢复 codex 的代理接管状态") != std::string::npos; }, kEndLimit));
  EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
  EXPECT_EQ(testing::read_file(config_path(home)), edited(*before));
  EXPECT_FALSE(has_backup_row(home));
  EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
}

/// A user's config.toml with many projects: each switch of Codex's file takes longer, so a quit
/// lands inside the start's recovery or a switch in more of the rounds below.
std::string large_user_config() {
  std::string text(kUserConfig);
  for (int i = 0; i < 2000; ++i)
    text += fmt::format("\n[projects.\"/work/p{}\"]\ntrust_level = \"trusted\"\n", i);
  return text;
}

/// Codex's config.toml is the user's own, byte for byte (a large file is not printed).
::testing::AssertionResult codex_has_its_own_file(const testing::TempHome& home, const std::string& own) {
  if (testing::read_file(config_path(home)) == own) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (proxy_route(home) ? "Codex is left pointed at the proxy"
                                                             : "Codex's config.toml is not the user's own");
}

bool takeover_flag(const testing::TempHome& home) {
  auto db = open_db(home);
  if (!db) return false;
  auto row = database::dao::proxy::get_app_proxy_config(*db, "codex");
  return row && row->enabled;
}

/// The program's files and Codex's as they are now, kept aside (`save`) or put back (`load`)
/// while no program runs, so that every round starts from the same state.
void save_state(const testing::TempHome& home, const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& dir : {home.data_dir(), codex_dir(home)}) {
    const auto kept = home.path() / "kept" / name / dir.filename();
    fs::remove_all(kept);
    fs::create_directories(kept.parent_path());
    fs::copy(dir, kept, fs::copy_options::recursive);
  }
}
void load_state(const testing::TempHome& home, const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& dir : {home.data_dir(), codex_dir(home)}) {
    fs::remove_all(dir);
    fs::copy(home.path() / "kept" / name / dir.filename(), dir, fs::copy_options::recursive);
  }
}

/// The moments after the program's setup (its signals caught, the recovery begun) at which the
/// rounds end it: spread over the recovery and the takeover it takes again, whatever their length.
constexpr int kQuitDelaysMs[] = {0, 15, 30, 50, 80, 120, 180, 270, 400, 600, 900, 1300};

// Codex was taken over and the program killed, or quit with the takeover on: the next start's
// recovery puts Codex's file back and takes it over again. A quit that lands anywhere in that
// start waits for the recovery step under way and lets none begin after it: the exit ends with 0,
// Codex's own file back, no backup row, and the takeover flag the user chose kept for the next start.
TEST(ExitE2e, AQuitWhileTheStartRecoversLeavesCodexsOwnFileAndKeepsTheTakeover) {
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(take_over_at_start(t, large_user_config()));
  auto& [home, upstream, program, before] = t;
  program->kill_hard();
  save_state(home, "killed");
  ASSERT_NO_FATAL_FAILURE(start(program, home, "second"));
  ASSERT_TRUE(testing::wait_until(
      [&] { return log_text(home).find("✓ 已恢复 codex 的代理接管状态") != std::string::npos; }, kEndLimit));
  EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
  save_state(home, "quit");

  for (const char* state : {"killed", "quit"}) {
    for (const int delay : kQuitDelaysMs) {
      SCOPED_TRACE(fmt::format("{} before, quit {} ms into the start", state, delay));
      load_state(home, state);
      const std::string tag = fmt::format("{}-{}", state, delay);
      program.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"}, tag, program_env(home));
      ASSERT_TRUE(testing::wait_until(
          [&] { return program->err().find("running headless") != std::string::npos; }, kEndLimit))
          << program->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
      EXPECT_TRUE(codex_has_its_own_file(home, *before));
      EXPECT_FALSE(has_backup_row(home));
      EXPECT_TRUE(takeover_flag(home));
      EXPECT_FALSE(log_text(home).contains("恢复 codex 的代理接管状态失败"));
      EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
    }
  }
}

// The user turns the takeover on and quits at once. The switch either ran before the exit's
// clean-up (answered, flag set) or never began (refused, or never dispatched): either way the
// exit ends with 0 and Codex's own file back without a backup row.
TEST(ExitE2e, AQuitRightAfterTheUsersSwitchWaitsForItOrRefusesIt) {
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(take_over_at_start(t, large_user_config()));
  auto& [home, upstream, program, before] = t;
  EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
  save_state(home, "quit");

  for (const int delay : kQuitDelaysMs) {
    SCOPED_TRACE(fmt::format("quit {} ms after the switch", delay));
    load_state(home, "quit");
    {
      // Off, as the user left it: the start takes nothing over.
      auto db = open_db(home);
      ASSERT_TRUE(db);
      auto row = database::dao::proxy::get_app_proxy_config(*db, "codex");
      ASSERT_TRUE(row);
      row->enabled = false;
      ASSERT_TRUE(database::dao::proxy::update_app_proxy_config(*db, *row));
    }
    ASSERT_NO_FATAL_FAILURE(start(program, home, fmt::format("switch-{}", delay).c_str()));
    testing::BinaryChild on(LK_BINARY, home.path(),
                            {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":true})"},
                            fmt::format("on-{}", delay), program_env(home));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
    const auto answered = on.wait(kEndLimit);
    EXPECT_TRUE(codex_has_its_own_file(home, *before));
    EXPECT_FALSE(has_backup_row(home));
    // A switch the user was told succeeded is the choice the next start takes over again.
    if (answered == 0) {
      EXPECT_TRUE(takeover_flag(home));
    }
    EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
  }
}

/// Whether the program holds its instance lock: its own code runs (its libraries are loaded).
bool holds_instance_lock(pid_t pid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).filename() == "instance.lock") return true;
  }
  return false;
}

/// The state a kill -9 of a taken-over instance leaves (kept aside as "killed").
void kill_while_taken_over(TakenOver& t, std::string_view user_config) {
  ASSERT_NO_FATAL_FAILURE(take_over_at_start(t, user_config));
  t.program->kill_hard();
  save_state(t.home, "killed");
}

// A start after a kill of a taken-over instance, ended by SIGTERM in its first moments: as soon as
// its own code runs (it has taken the instance lock) and a few milliseconds later, before its
// signal handler exists or just after. Every such SIGTERM runs the exit clean-up: the exit ends
// with 0, Codex has its own file back without a backup row, and the takeover stays for the next
// start.
TEST(ExitE2e, ASigtermInTheFirstMomentsOfAStartRunsTheExitCleanUp) {
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(kill_while_taken_over(t, kUserConfig));
  auto& [home, upstream, program, before] = t;

  for (const int delay_us : {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000}) {
    SCOPED_TRACE(fmt::format("SIGTERM {} us after the program's own code began", delay_us));
    load_state(home, "killed");
    program.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"},
                    fmt::format("early-{}", delay_us), program_env(home));
    const auto until = std::chrono::steady_clock::now() + kEndLimit;
    while (!holds_instance_lock(program->pid()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    ASSERT_TRUE(holds_instance_lock(program->pid())) << program->err();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
    EXPECT_TRUE(codex_has_its_own_file(home, *before));
    EXPECT_FALSE(has_backup_row(home));
    EXPECT_TRUE(takeover_flag(home));
    EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
  }
}

/// The custom connection's base URL as the database stores it (empty: none stored).
std::string stored_connection_url(const testing::TempHome& home) {
  auto db = open_db(home);
  if (!db) return "(no database)";
  auto provider = database::dao::providers::get_provider_by_id(*db, "custom-codex-connection", "codex");
  if (!provider || !*provider || !(*provider)->settings_config.is_object()) return "";
  const auto* config = (*provider)->settings_config.as_object().if_contains("config");
  if (!config || !config->is_string()) return "";
  auto doc = codex_config::parse_document(std::string_view(config->as_string()));
  if (!doc) return "(unparsable)";
  return codex_config::get_provider_base_url(*doc, "custom").value_or("");
}

/// The save of another connection ("model-B" behind `url`) as the connection page sends it.
std::vector<std::string> save_other_connection(const std::string& url) {
  return {"invoke", "save_custom_codex_connection",
          fmt::format(R"({{"name":"Other","baseUrl":"{}/v1","apiKey":"sk-other","model":"model-B",)"
                      R"("apiFormat":"openai_responses","routingEnabled":true}})",
                      url)};
}

/// Codex's file and the database tell one story: the new connection in both when the save
/// answered success, else the old one in both and Codex's own file as it was; never the proxy,
/// a backup row, or one connection's URL with the other's model.
void expect_one_connection(const testing::TempHome& home, bool saved, const std::string& new_url,
                           const std::string& own) {
  const std::string text = testing::read_file(config_path(home));
  EXPECT_FALSE(proxy_route(home)) << "Codex is left pointed at the proxy";
  EXPECT_FALSE(has_backup_row(home));
  if (saved) {
    EXPECT_EQ(stored_connection_url(home), new_url);
    EXPECT_EQ(codex_config::get_model_provider_base_url(text), new_url);
    EXPECT_NE(text.find("model-B"), std::string::npos);
    EXPECT_EQ(text.find("model-A"), std::string::npos) << "the new connection with the old model";
  } else {
    EXPECT_NE(stored_connection_url(home), new_url);
    EXPECT_TRUE(codex_has_its_own_file(home, own));
  }
}

/// Starts the program over the kept state and waits until its recovery has taken Codex over again.
void start_taken_over(std::optional<testing::BinaryChild>& program, const testing::TempHome& home,
                      const std::string& tag) {
  load_state(home, "quit");
  ASSERT_NO_FATAL_FAILURE(start(program, home, tag.c_str()));
  ASSERT_TRUE(testing::wait_until(
      [&] { return log_text(home).find("✓ 已恢复 codex 的代理接管状态") != std::string::npos; }, kEndLimit))
      << program->err();
}

/// The first start, over a large file of the user's, saves a connection whose model is "model-A"
/// behind the fake provider, takes Codex over and quits; that state is kept as "quit" for the rounds.
void take_over_model_a_and_quit(TakenOver& t) {
  ASSERT_NO_FATAL_FAILURE(take_over_at_start(t, large_user_config(), "first", "model-A"));
  EXPECT_EQ(end_with(*t.program, SIGTERM), 0) << t.program->err();
  save_state(t.home, "quit");
}

// A connection save while Codex is taken over (a large config.toml, so that each switch takes a
// while), raced by the user's quit at moments spread over the save, and by the takeover off sent
// just before or after it. The save is one step: whatever it answered, Codex's file and the stored
// connection name the same connection, the file is never left torn or pointed at the proxy, and
// no backup row is left for a later quit or start to write back.
TEST(ExitE2e, AConnectionSaveRacedByTheQuitOrTheTakeoverOffLandsWholeOrNotAtAll) {
  testing::MockUpstream other;
  const std::string new_url = other.base_url() + "/v1";
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(take_over_model_a_and_quit(t));
  auto& [home, upstream, program, before] = t;
  const std::string& own = *before;

  for (const int delay : {0, 20, 50, 100, 200, 400}) {
    SCOPED_TRACE(fmt::format("quit {} ms after the save was sent", delay));
    ASSERT_NO_FATAL_FAILURE(start_taken_over(program, home, fmt::format("quit-{}", delay)));
    testing::BinaryChild save(LK_BINARY, home.path(), save_other_connection(other.base_url()),
                              fmt::format("save-{}", delay), program_env(home));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
    const auto answered = save.wait(kEndLimit);
    ASSERT_TRUE(answered) << "the save never answered";
    expect_one_connection(home, *answered == 0, new_url, own);
    EXPECT_TRUE(takeover_flag(home));
    EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
  }

  for (const bool off_first : {true, false}) {
    for (const int delay : {0, 50, 150}) {
      SCOPED_TRACE(fmt::format("{} first, the other {} ms later", off_first ? "the off" : "the save", delay));
      ASSERT_NO_FATAL_FAILURE(start_taken_over(program, home, fmt::format("off-{}-{}", off_first, delay)));
      const std::vector<std::string> off_args{"invoke", "set_proxy_takeover_for_app",
                                              R"({"appType":"codex","enabled":false})"};
      std::optional<testing::BinaryChild> first;
      std::optional<testing::BinaryChild> second;
      first.emplace(LK_BINARY, home.path(), off_first ? off_args : save_other_connection(other.base_url()),
                    fmt::format("first-{}-{}", off_first, delay), program_env(home));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      second.emplace(LK_BINARY, home.path(), off_first ? save_other_connection(other.base_url()) : off_args,
                     fmt::format("second-{}-{}", off_first, delay), program_env(home));
      EXPECT_EQ(first->wait(kEndLimit), 0) << first->err();
      EXPECT_EQ(second->wait(kEndLimit), 0) << second->err();
      EXPECT_FALSE(takeover_flag(home));
      expect_one_connection(home, true, new_url, own);
      // The quit finds nothing of a takeover to put back: Codex keeps the file as it is.
      const std::string before_quit = testing::read_file(config_path(home));
      const auto logged_before_quit = log_text(home).size();
      EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();
      EXPECT_EQ(testing::read_file(config_path(home)), before_quit);
      EXPECT_FALSE(log_text(home).substr(logged_before_quit).contains("检测到接管残留"));
      EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
    }
  }
}

/// The log's text after its first `from` bytes.
std::string log_since(const testing::TempHome& home, std::size_t from) {
  const std::string text = log_text(home);
  return from < text.size() ? text.substr(from) : std::string();
}

// A connection save while Codex is taken over, after Codex trusted a new project in the taken-over
// file, cut by a kill -9 at moments spread over the save; then a start and its quit. The save is
// one step that the start finishes or undoes whole: Codex's file and the stored connection name
// the same connection with its own model, the project Codex added and the user's own lines stay,
// and nothing of the proxy is left behind.
TEST(ExitE2e, AConnectionSaveCutByAKillIsFinishedOrUndoneWholeByTheNextStart) {
  testing::MockUpstream other;
  const std::string new_url = other.base_url() + "/v1";
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(take_over_model_a_and_quit(t));
  auto& [home, upstream, program, before] = t;
  const std::string old_url = upstream.base_url() + "/v1";

  constexpr std::string_view kTrusted = "\n[projects.\"/home/u/new-proj\"]\ntrust_level = \"trusted\"\n";
  for (const int delay : {0, 40, 90, 160, 250, 400, 650}) {
    SCOPED_TRACE(fmt::format("kill -9 {} ms after the save was sent", delay));
    ASSERT_NO_FATAL_FAILURE(start_taken_over(program, home, fmt::format("taken-{}", delay)));
    testing::write_file(config_path(home), testing::read_file(config_path(home)) + std::string(kTrusted));
    testing::BinaryChild save(LK_BINARY, home.path(), save_other_connection(other.base_url()),
                              fmt::format("save-{}", delay), program_env(home));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    program->kill_hard();
    ASSERT_TRUE(save.wait(kEndLimit)) << "the save never answered";

    const auto logged = log_text(home).size();
    ASSERT_NO_FATAL_FAILURE(start(program, home, fmt::format("after-{}", delay).c_str()));
    ASSERT_TRUE(testing::wait_until(
        [&] { return log_since(home, logged).contains("✓ 已恢复 codex 的代理接管状态"); }, kEndLimit))
        << program->err();
    EXPECT_EQ(end_with(*program, SIGTERM), 0) << program->err();

    const std::string text = testing::read_file(config_path(home));
    EXPECT_FALSE(proxy_route(home)) << "Codex is left pointed at the proxy";
    EXPECT_FALSE(has_backup_row(home));
    const bool saved = stored_connection_url(home) == new_url;
    EXPECT_EQ(codex_config::get_model_provider_base_url(text), saved ? new_url : old_url);
    EXPECT_NE(text.find(saved ? "model-B" : "model-A"), std::string::npos);
    EXPECT_EQ(text.find(saved ? "model-A" : "model-B"), std::string::npos)
        << "one connection with the other's model";
    EXPECT_NE(text.find("[projects.\"/home/u/new-proj\"]"), std::string::npos)
        << "the project Codex trusted is gone";
    EXPECT_NE(text.find("approval_policy = \"on-request\"  # keep me"), std::string::npos);
    EXPECT_NE(text.find("[projects.\"/work/p1999\"]"), std::string::npos);
    EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
  }
}

/// A stream the provider began (its head and `response.created`) and then holds open: the exit's
/// stop of the proxy waits for it as long as it lets streams finish.
testing::MockReply a_stream_that_stalls() {
  auto reply = testing::MockReply::responses_stream();
  reply.chunks.resize(1);
  reply.stall_after_body = true;
  return reply;
}

// A quit while a stream drains: a command sent meanwhile is answered at once. A save of the
// connection, which would switch Codex's file, gets its own refusal; a command that reads gets
// its answer; and the exit still ends with 0 and Codex's own file back.
TEST(ExitE2e, ACommandDuringTheExitIsAnsweredWithItsOwnText) {
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(take_over_at_start(t, kUserConfig, "program"));
  auto& [home, upstream, program, before] = t;
  const auto route = proxy_route(home);
  ASSERT_TRUE(route);
  upstream.set_reply(a_stream_that_stalls());
  std::thread stream([url = *route + "/responses"] {
    (void)testing::raw_post(url,
                            R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})");
  });
  ASSERT_TRUE(testing::wait_until([&] { return !upstream.requests().empty(); }, kEndLimit));

  ::kill(program->pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  const auto saved = run(home, save_other_connection(upstream.base_url()));
  const auto read = run(home, {"invoke", "log_config_get", "{}"});
  EXPECT_EQ(saved.code, 1) << saved.out;
  EXPECT_NE(saved.err.find("应用正在退出"), std::string::npos) << saved.err;
  EXPECT_EQ(read.code, 0) << read.err;

  EXPECT_EQ(program->wait(kEndLimit), 0) << program->err();
  stream.join();
  EXPECT_TRUE(codex_has_its_own_file(home, *before));
  EXPECT_FALSE(has_backup_row(home));
  EXPECT_EQ(sanitizer_report(program->err()), std::nullopt);
}

// A start that recovers after a kill, ended by SIGTERM in its first moments, and a second launch
// of the program right after the SIGTERM: the launch never vanishes silently. It waits for the
// exiting instance to end and starts itself (and its own quit ends it), or ends with 1 and says why.
TEST(ExitE2e, ALaunchBesideAnExitingInstanceWaitsAndStarts) {
  TakenOver t;
  ASSERT_NO_FATAL_FAILURE(kill_while_taken_over(t, large_user_config()));
  auto& [home, upstream, program, before] = t;

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    load_state(home, "killed");
    program.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"}, fmt::format("exiting-{}", round),
                    program_env(home));
    ASSERT_TRUE(testing::wait_until([&] { return holds_instance_lock(program->pid()); }, kEndLimit))
        << program->err();
    ::kill(program->pid(), SIGTERM);
    testing::BinaryChild second(LK_BINARY, home.path(), {"run"}, fmt::format("second-{}", round),
                                program_env(home));
    EXPECT_EQ(program->wait(kEndLimit), 0) << program->err();
    ASSERT_TRUE(testing::wait_until(
        [&] { return second.err().contains("running headless") || second.wait(0ms).has_value(); }, kEndLimit))
        << second.err();
    if (const auto ended = second.wait(0ms)) {
      EXPECT_EQ(*ended, 1) << "the launch ended without starting: " << second.err();
      EXPECT_FALSE(second.err().empty()) << "the launch ended without a word";
      continue;
    }
    EXPECT_EQ(end_with(second, SIGTERM), 0) << second.err();
    EXPECT_TRUE(codex_has_its_own_file(home, *before));
    EXPECT_EQ(sanitizer_report(second.err()), std::nullopt);
  }
}

}  // namespace
}  // namespace larkspan::app_exit
