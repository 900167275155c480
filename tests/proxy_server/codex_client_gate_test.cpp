// The Codex client gate: version rules, one recording per process, and the
// guarded edit with its retries.
#include "proxy/server/codex_client_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::codex_client_gate {
namespace {

TEST(CodexClientGate, ParseVersion) {
  // Exactly three numeric parts are required. A suffix after "-" or "+" is dropped, but a sign in
  // front of a number is refused. 18446744073709551616 does not fit in 64 bits and must give no
  // version, not a wrapped small one.
  const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
      {"0.155.0", Version{0, 155, 0}},
      {"0.155.0-alpha.2", Version{0, 155, 0}},
      {"0.155.0+build", Version{0, 155, 0}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(CodexClientGate, ForcesAccountHttps) {
  // 0.155.0 is the first version that counts, so 0.154.9 lies just below the line.
  EXPECT_FALSE(client_forces_account_https("codex_cli_rs", "0.154.9"));
  EXPECT_TRUE(client_forces_account_https("codex_cli_rs", "0.155.0"));
  EXPECT_TRUE(client_forces_account_https("anything", "0.200.0"));
  // A high version number is not enough by itself: "other" is refused at 1.0.0, while "Codex
  // Desktop" is accepted with the same version. At 0.200.0 even the name "anything" passes.
  EXPECT_FALSE(client_forces_account_https("other", "8.4.0"));
  EXPECT_FALSE(client_forces_account_https("other", "1.0.0"));
  EXPECT_TRUE(client_forces_account_https("Codex Desktop", "1.0.0"));
  EXPECT_TRUE(needs_dialect_conversion(std::string("anthropic")));
  EXPECT_TRUE(needs_dialect_conversion(std::string("openai_chat")));
  // The whole name has to match; a name that merely begins with "anthropic" needs no conversion.
  EXPECT_FALSE(needs_dialect_conversion(std::string("anthropic_v2")));
  EXPECT_FALSE(needs_dialect_conversion(std::nullopt));
}

/// An in-memory settings table.
struct MemoryStore : SettingsStore {
  // Guards the map, since a recording may use the store from another thread. Tests that read the
  // values directly do so only when no recording is running.
  std::mutex mutex;
  std::map<std::string, std::string> values;
  AppResult<std::optional<std::string>> get_setting(std::string_view key) override {
    std::lock_guard lock(mutex);
    auto it = values.find(std::string(key));
    // A missing key is a success without a value, not an error.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  AppResult<void> set_setting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex);
    values[std::string(key)] = std::string(value);
    return {};
  }
};

/// A config.toml in memory; the first `conflicts` writes are refused as conflicts.
struct FakeEditor : CodexConfigEditor {
  std::mutex mutex;
  // Signalled after a write that succeeded, so a test can wait for a recording that runs in the
  // background.
  std::condition_variable done;
  // No value stands for a config file that does not exist, which is different from an empty file.
  std::optional<std::string> file;
  int conflicts = 0;
  int reads = 0;
  int writes = 0;
  AppResult<Snapshot> read_snapshot(const std::filesystem::path&) override {
    std::lock_guard lock(mutex);
    ++reads;
    // The second member stays null because write_guarded here ignores the snapshot; conflicts come
    // from the counter alone.
    return Snapshot{file, nullptr};
  }
  AppResult<std::string> remove_account_route(const std::string& text) override {
    // Removes the exact line together with its line break. Any other address does not match, and
    // the text comes back as it was, which lets the caller see that nothing changed.
    const std::string route = "chatgpt_base_url = \"http://127.0.0.1:15721/backend-api\"\n";
    auto out = text;
    if (auto at = out.find(route); at != std::string::npos) out.erase(at, route.size());
    return out;
  }
  std::string apply_app_settings(std::string text) override { return text; }
  AppResult<void> write_guarded(const Snapshot&, const std::string& text) override {
    std::lock_guard lock(mutex);
    ++writes;
    if (conflicts > 0) {
      // Counting down lets a later attempt succeed. The refused write leaves the file alone, and
      // the error carries the code that marks it as a conflict.
      --conflicts;
      AppError conflict = AppError::msg("config.toml changed");
      conflict.code = "codex.config.write_conflict";
      return fail(conflict);
    }
    file = text;
    // Sent with the mutex held and the file already replaced, so a woken waiter sees the new text
    // and the write count together.
    done.notify_all();
    return {};
  }
};

TEST(CodexClientGate, RecordingRemovesTheRouteWithRetries) {
  MemoryStore store;
  FakeEditor editor;
  editor.file = "model = \"gpt-5\"\nchatgpt_base_url = \"http://127.0.0.1:15721/backend-api\"\n";
  // Two refusals followed by a success make the three writes expected below.
  editor.conflicts = 2;
  auto outcome = record_gate_and_remove_route("0.155.0", &store, editor, "/nonexistent");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, RouteOutcome::Changed);
  EXPECT_EQ(editor.writes, 3);
  EXPECT_EQ(editor.file, "model = \"gpt-5\"\n");
  EXPECT_EQ(store.values[std::string(kGateSettingKey)], "0.155.0");

  // With three refusals the third attempt fails as well and the error is returned. A fourth
  // attempt would have succeeded, so this pins the limit at three.
  editor.conflicts = 3;
  editor.file = "chatgpt_base_url = \"http://127.0.0.1:15721/backend-api\"\n";
  auto refused = record_gate_and_remove_route("0.155.0", &store, editor, "/nonexistent");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("写入 config.toml 失败: "));

  // An account address elsewhere is left alone, and a missing file below is no error either: both
  // are reported as unchanged.
  editor.file = "chatgpt_base_url = \"https://elsewhere.example/backend-api\"\n";
  EXPECT_EQ(record_gate_and_remove_route("0.155.0", &store, editor, "/x"), RouteOutcome::Unchanged);
  editor.file.reset();
  EXPECT_EQ(record_gate_and_remove_route("0.155.0", &store, editor, "/x"), RouteOutcome::Unchanged);
}

TEST(CodexClientGate, GuardedEditorRemovesOnlyTheLocalAccountRoute) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  const auto codex = home.path() / ".codex";
  // The comments and the double space are part of the check: the edit must keep the user's lines
  // exactly, which parsing the file and writing it out again might not do.
  const std::string kept = "# my settings\nmodel = \"gpt-5\"  # keep this comment\n";
  // A local address with a longer path in front of /backend-api must be recognised too, not just
  // the short form used with the fake editor.
  const std::string route = "http://127.0.0.1:15721/u/lkdev_rtk_" + std::string(64, 'd') + "/backend-api";
  testing::write_file(codex / "config.toml", kept + "chatgpt_base_url = \"" + route + "\"\n");
  MemoryStore store;
  // The real editor works on the file in the temporary home, so these checks cover reading,
  // editing and writing together.
  auto editor = config_editor();
  auto changed = record_gate_and_remove_route("0.155.0", &store, *editor, codex);
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(*changed, RouteOutcome::Changed);
  const auto edited = testing::read_file(codex / "config.toml");
  EXPECT_EQ(edited.find("chatgpt_base_url"), std::string::npos) << edited;
  EXPECT_NE(edited.find(kept), std::string::npos) << edited;

  const std::string foreign = "chatgpt_base_url = \"https://chatgpt.example/backend-api\"\n";
  testing::write_file(codex / "config.toml", foreign);
  EXPECT_EQ(record_gate_and_remove_route("0.155.0", &store, *editor, codex), RouteOutcome::Unchanged);
  EXPECT_EQ(testing::read_file(codex / "config.toml"), foreign);

  // This is not valid TOML, so the call has to fail and leave the file as it is instead of
  // guessing what to remove.
  testing::write_file(codex / "config.toml", "chatgpt_base_url = [unclosed\n");
  auto broken = record_gate_and_remove_route("0.155.0", &store, *editor, codex);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(testing::read_file(codex / "config.toml"), "chatgpt_base_url = [unclosed\n");
  settings::testing::reset_settings_store();
}

TEST(CodexClientGate, OnlyOneRecordingPerFlag) {
  testing::TempHome home;
  // The flag belongs to this test, so a recording made elsewhere in the process cannot influence
  // the result.
  std::atomic<bool> gate{false};
  // Store and editor are shared pointers because the recording goes on after observe_user_agent
  // has returned.
  auto store = std::make_shared<MemoryStore>();
  auto editor = std::make_shared<FakeEditor>();
  editor->file = "chatgpt_base_url = \"http://127.0.0.1:15721/backend-api\"\n";
  // A missing user agent or a version that is too old must leave the flag down, so that a later
  // client can still set it off.
  EXPECT_FALSE(observe_user_agent(gate, store, editor, std::nullopt));
  EXPECT_FALSE(observe_user_agent(gate, store, editor, std::string_view("codex_cli_rs/0.154.9 (Linux)")));
  EXPECT_FALSE(gate.load());

  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Eight threads report the same new version at once. The flag has to be tested and set in one
  // step; with a separate read and write, two threads could both start a recording.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (observe_user_agent(gate, store, editor,
                             std::string_view("codex_cli_rs/0.155.0 (Linux 6.1; x86_64)"))) {
        ++started;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(gate.load());
  std::unique_lock lock(editor->mutex);
  // The predicate also covers a write that finished before the wait began, when the signal is
  // already gone. The time limit turns a recording that never writes into a failure instead of a
  // hang.
  ASSERT_TRUE(editor->done.wait_for(lock, std::chrono::seconds(30), [&] { return editor->writes > 0; }))
      << "reads " << editor->reads << ", writes " << editor->writes;
  EXPECT_EQ(editor->file, "");
  EXPECT_EQ(editor->writes, 1);
  // Unlock before the shutdown, which waits for the recording task: if that task called the editor
  // again, it would block on this mutex and the two would wait for each other.
  lock.unlock();
  // Waits for the recording task to end (it still logs after the write).
  runtime::shutdown();
}

TEST(CodexClientGate, SettingDecidesBeforeTheProbe) {
  MemoryStore store;
  // The key being present in the store is enough for the gate to open, before any version has been
  // probed.
  store.values[std::string(kGateSettingKey)] = "";
  ProbeCell cell;
  EXPECT_TRUE(account_route_https_gate(&store, cell));
  int probes = 0;
  // The function runs here, which shows that the gate check above did not fill the cell. The first
  // result is then kept: the second call returns it without running its own function, so the count
  // stays at 1.
  EXPECT_EQ(cell.get_or_fill([&] {
    ++probes;
    return std::optional<std::string>("0.156.0");
  }),
            "0.156.0");
  EXPECT_EQ(cell.get_or_fill([&] {
    ++probes;
    return std::optional<std::string>();
  }),
            "0.156.0");
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace larkspan::proxy::codex_client_gate
