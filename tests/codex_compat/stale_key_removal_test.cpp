// Removing a stale key that the dataset marks as removable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "codex/config_write/codex_config_write.hpp"
#include "settings/accessors.hpp"
#include "support/log_capture.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::codex_compat {
namespace {

using testing::MockReply;
using testing::MockUpstream;
using testing::read_file;
using testing::run_on_runtime;
using testing::TempHome;
using testing::write_file;
namespace fs = std::filesystem;

// Each key reaches a different outcome for version 0.50.0. model_providers.custom is marked
// removable, so its refusal has to come from the own-key rule. old_flag may go, "later" has a
// threshold that is not reached yet, and "kept" has no action.
constexpr std::string_view kRemovalDataset =
    R"({"dataset":"codex-compat","schemaVersion":1,"codex":{"latestStable":"0.51.0","maxProbedStable":"0.50.0"},"keys":[)"
    R"({"key":"model_providers.custom","table":"top","status":"removed","action":"remove"},)"
    R"({"key":"features.old_flag","table":"top","status":"removed","action":"remove"},)"
    R"({"key":"later","table":"top","status":"removed","removedIn":"0.52.0","action":"remove"},)"
    R"({"key":"kept","table":"top","status":"removed"}],"advisories":[]})";

/// A `codex` on the search path that answers its version.
class FakeCodexOnPath {
 public:
  explicit FakeCodexOnPath(const fs::path& dir, std::string_view version = "0.50.0")
      : previous_(std::getenv("PATH")) {
    // The script answers only --version and fails on anything else, so another use of codex would
    // show up as an error.
    write_file(dir / "codex", "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"codex-cli " +
                                  std::string(version) + "\"; exit 0; fi\nexit 1\n");
    ::chmod((dir / "codex").c_str(), 0755);
    ::setenv("PATH", (dir.string() + ":" + previous_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~FakeCodexOnPath() {
    if (previous_) ::setenv("PATH", previous_->c_str(), 1);
  }

 private:
  // Held as a copy, because the pointer from getenv may stop being valid once setenv changes the
  // variable.
  std::optional<std::string> previous_;
};

// The member order matters: codex and config are built from home's path, so home must come first,
// and it is also destroyed after them.
class StaleKeyRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ModelCatalogSourceSettings source = settings::get_model_catalog_source();
    source.mirror_url = mock.base_url() + "/models.json";
    ASSERT_TRUE(settings::set_model_catalog_source(source));
    mock.set_reply(MockReply::json(200, std::string(kRemovalDataset)));
  }
  // True means the key was removed and false that there was nothing to remove. Refusals come back
  // as an error code.
  std::expected<bool, std::string> remove(std::string key) {
    return run_on_runtime(remove_key_command(feed, std::move(key)));
  }

  TempHome home;
  MockUpstream mock;
  FakeCodexOnPath codex{home.path() / "bin"};
  CompatFeed feed{[] { return cache_path(); }, [] { return feed_url(); },
                  [] { return std::chrono::system_clock::now(); }};
  fs::path config = home.path() / ".codex" / "config.toml";
};

TEST_F(StaleKeyRemoval, RemovesOnlyWhatTheDatasetAllows) {
  // These lines must survive unchanged. They include a comment, an own key, and a "features" entry
  // inside [x] that only shares its name with the table being edited.
  const std::string text =
      "model = \"m\" # mine\n[model_providers.custom]\nbase_url = \"x\"\n\n[x]\nfeatures = 1\n";
  write_file(config, "features = { old_flag = true, other = false } # inline\n" + text);
  testing::LogCapture log;
  auto own = remove("model_providers.custom");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "compat.keyNotRemovable");
  EXPECT_TRUE(log.contains("[compat] 拒绝清理 Larkspan 自有键: model_providers.custom"));
  EXPECT_EQ(mock.request_count(), 0u) << "an own key is refused before the dataset is consulted";

  EXPECT_EQ(remove("kept").error(), "compat.keyNotRemovable");
  EXPECT_EQ(remove("later").error(), "compat.keyNotRemovable") << "0.50.0 is below its threshold";
  ASSERT_EQ(remove("features.old_flag"), true);
  // Only the one member and its comma are gone. The other flag and the trailing comment stay where
  // they were.
  EXPECT_EQ(read_file(config), "features = { other = false } # inline\n" + text);
  EXPECT_TRUE(log.contains("[compat] 已按兼容情报清理失效配置键: features.old_flag"));

  const std::string now = read_file(config);
  // Repeating the removal is not an error, nor is a missing config file further down.
  EXPECT_EQ(remove("features.old_flag"), false);
  EXPECT_EQ(read_file(config), now) << "byte for byte";
  fs::remove(config);
  EXPECT_EQ(remove("features.old_flag"), false);
}

TEST_F(StaleKeyRemoval, WithoutDatasetNothingIsRemoved) {
  // With no cache either, nothing says which keys may go, so the command stops before touching the
  // file.
  mock.set_reply(MockReply::json(404, ""));
  write_file(config, "features = { old_flag = true }\n");
  EXPECT_EQ(remove("features.old_flag").error(), "compat.unavailable");
  EXPECT_EQ(read_file(config), "features = { old_flag = true }\n");
}

TEST_F(StaleKeyRemoval, RetriesWhenAnotherProgramChangesTheFile) {
  write_file(config, "gone = 1\n");
  // Three attempts are made in all. Two conflicts leave the third attempt free to succeed, while
  // three use up every attempt.
  for (int conflicts : {2, 3}) {
    write_file(config, "gone = 1\n");
    int hits = 0;
    // The hook plays the other program, changing the file while an edit is pending. The rising
    // number makes each version differ from the last, so each one counts as a conflict.
    codex_config_write::detail::set_write_step_hook([&](std::string_view step) {
      if (step == "pending" && hits < conflicts)
        write_file(config, "gone = 1\nother" + std::to_string(++hits) + " = 1\n");
    });
    testing::LogCapture log;
    // Called directly, because "gone" is not in the dataset and remove_key_command would refuse
    // it.
    auto removed = remove_stale_key(config.parent_path(), "gone");
    // Cleared before the assertions: the hook refers to locals of this loop, and a failed ASSERT
    // would leave the function with it still installed.
    codex_config_write::detail::set_write_step_hook({});
    EXPECT_TRUE(log.contains("config.toml changed while it was being edited; retrying (1/3)"));
    EXPECT_TRUE(log.contains("config.toml changed while it was being edited; retrying (2/3)"));
    if (conflicts == 2) {
      ASSERT_TRUE(removed) << removed.error().display();
      EXPECT_TRUE(*removed);
      // The other program's line survives, which shows that each retry edits the text as it is now
      // and not the first copy read.
      EXPECT_EQ(read_file(config), "other2 = 1\n");
    } else {
      ASSERT_FALSE(removed);
      EXPECT_TRUE(removed.error().display().starts_with("写入 config.toml 失败: "))
          << removed.error().display();
      // After giving up, the file holds the other program's last version, with the key still in
      // it.
      EXPECT_EQ(read_file(config), "gone = 1\nother3 = 1\n");
    }
  }
}

}  // namespace
}  // namespace larkspan::codex_compat
