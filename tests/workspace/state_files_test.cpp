// The workspace's state files in the data folder linked from a dotfiles folder: read through
// their links, and a save replaces the file they lead to with the links left in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "support/linked_state_file.hpp"
#include "support/temp_home.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/receive/receive.hpp"

namespace larkspan::workspace {
namespace {

namespace fs = std::filesystem;

// Runs one save-and-load check over a table of state files, each described by its name and a pair
// of callbacks that write and read a single string. The test saves once into a plain file, puts
// that content behind a chain of links, then expects loads to follow the chain and a second save
// to change the file at its end. The callbacks hide how a store keeps the value, so the test body
// needs nothing specific to one store.
struct StateFile {
  std::string name;
  std::function<void(const fs::path& data_dir, const std::string& value)> save;
  std::function<std::string(const fs::path& data_dir)> load;  // the value saved last, or empty
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<StateFile>& state_files() {
  static const std::vector<StateFile> files = {
      {std::string(launch::kLaunchesFileName),
       [](const fs::path& d, const std::string& value) {
         launch::LaunchStore store;
         // The value is the key, because the load callback returns the first key; the new store
         // holds nothing else.
         store.folders[value] = "/work/" + value;
         // ASSERT_TRUE needs a function returning void, and a failure leaves only this callback,
         // not the test that called it.
         ASSERT_TRUE(launch::save_launches(d, store));
       },
       [](const fs::path& d) {
         const auto store = launch::load_launches(d);
         return store.folders.empty() ? std::string() : store.folders.begin()->first;
       }},
      {std::string(receive::kInboxFileName),
       [](const fs::path& d, const std::string& value) {
         receive::Inbox inbox;
         inbox.projects[value] = receive::InboxProject{value, "Project", {}};
         ASSERT_TRUE(receive::save_inbox(d, inbox));
       },
       [](const fs::path& d) {
         const auto inbox = receive::load_inbox(d);
         return inbox.projects.empty() ? std::string() : inbox.projects.begin()->first;
       }},
      {std::string(codex_runtime_policy::kLedgerFileName),
       [](const fs::path& d, const std::string& value) {
         codex_runtime_policy::record_policy_ledger(d, {{value, nullptr, boost::json::value("on")}});
       },
       [](const fs::path& d) {
         // Entries add up: the one recorded last sorts last here.
         const auto ledger = codex_runtime_policy::load_policy_ledger(d);
         return ledger.empty() ? std::string() : ledger.rbegin()->first;
       }},
  };
  return files;
}

TEST(WorkspaceStateFiles, AreReadAndSavedThroughTheirLinks) {
  for (const auto& file : state_files()) {
    SCOPED_TRACE(file.name);
    larkspan::testing::TempHome home;
    const fs::path data_dir = home.data_dir();
    const fs::path elsewhere = home.path() / "dotfiles";
    fs::create_directories(data_dir);
    // Saved before there are links, so the target starts with content the loader accepts.
    file.save(data_dir, "first");
    const std::string saved = larkspan::testing::read_file(data_dir / file.name);
    const fs::path target = larkspan::testing::link_through_chain(
        data_dir / file.name, elsewhere, larkspan::testing::link_ends().front(), saved);
    const auto first_link = fs::read_symlink(data_dir / file.name);

    EXPECT_EQ(file.load(data_dir), "first");
    // This value must sort after "first": the ledger then holds both, and its loader returns the
    // greatest key.
    file.save(data_dir, "second");
    ASSERT_TRUE(fs::is_symlink(data_dir / file.name)) << "the save replaced the link";
    EXPECT_EQ(fs::read_symlink(data_dir / file.name), first_link);
    EXPECT_EQ(fs::read_symlink(elsewhere / file.name), target);
    EXPECT_NE(larkspan::testing::read_file(target).find("second"), std::string::npos)
        << larkspan::testing::read_file(target);
    // One name in the target's folder means the save left no temporary file beside it.
    EXPECT_EQ(larkspan::testing::names_in(elsewhere / "real"), std::vector<std::string>{file.name});
    EXPECT_EQ(file.load(data_dir), "second");
  }
}

}  // namespace
}  // namespace larkspan::workspace
