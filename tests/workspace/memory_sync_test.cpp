// Memory sync items: the local collection, the documents to write, upload and deletion
// batches, the bookkeeping of uploaded chats, the answer reader, and one round that
// writes a document and uploads the member's items to a loopback fake.
#include "workspace/apply/memory_sync.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "base/config/paths.hpp"
#include "service_identity/workspace_state.hpp"
#include "support/run_on_runtime.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/sync_worker.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::read_file;
using larkspan::testing::SeenRequest;
using larkspan::testing::write_file;
using protocol::DocumentKind;
using protocol::MemoryItem;

MemoryItem item(std::string id, std::string body, DocumentKind kind = DocumentKind::Chat) {
  return MemoryItem{std::move(id), std::move(body), std::nullopt, std::nullopt, kind};
}

class WorkspaceMemorySync : public larkspan::testing::WorkspaceFixture {
 protected:
  std::filesystem::path session(int day, int n) {
    return codex_home / "sessions" / "2026" / "01" / fmt::format("{:02}", day) /
           fmt::format("rollout-{:03}.jsonl", n);
  }
};

TEST_F(WorkspaceMemorySync, CollectsTheNewestSessionsRedacted) {
  for (int n = 0; n < 100; ++n) write_file(session(1 + n / 50, n), "{\"n\":" + std::to_string(n) + "}\n");
  // The newest path holds a large file: skipped, not counted.
  write_file(session(31, 999), std::string(70000, 'x'));
  const std::string home = config::get_home_dir().string();
  write_file(session(31, 998), "{\"text\":\"key sk-abcdefgh12345 here\", \"n\": 1}\nnot json " + home +
                                   "/src  sk-abcdefgh12345 " + home + "2/notes\n{\"plain\": true}");
  write_file(codex_home / "memories" / "MEMORY.md", "\n  \n\n");
  write_file(apply::workspace_resources_dir(codex_home) / "notes.md", "my notes");
  write_file(apply::workspace_resources_dir(codex_home) / "shout.MD", "ignored");

  const auto items = apply::collect_local_memory_items(codex_home, config::get_home_dir());
  std::vector<std::string> chats;
  for (const auto& i : items)
    if (i.kind == DocumentKind::Chat) chats.push_back(i.client_id);
  ASSERT_EQ(chats.size(), 79u) << "80 newest paths, the large one skipped";
  EXPECT_EQ(chats.front(), "rollout-998");
  EXPECT_EQ(chats.back(), "rollout-022") << "the oldest paths are left out";
  const auto& redacted = items.front();
  EXPECT_EQ(redacted.body, "{\"text\":\"key <redacted> here\",\"n\":1}\nnot json ~/src  <redacted> " + home +
                               "2/notes\n{\"plain\": true}")
      << "another user's folder beside the home keeps its name";
  EXPECT_EQ(redacted.title, "rollout-998.jsonl");
  EXPECT_EQ(items.back().client_id, "notes");
  EXPECT_EQ(items.back().kind, DocumentKind::Asset);
  EXPECT_EQ(
      std::count_if(items.begin(), items.end(), [](const auto& i) { return i.kind != DocumentKind::Chat; }),
      1)
      << "a blank MEMORY.md and an .MD file add nothing";
}

TEST_F(WorkspaceMemorySync, UploadBatches) {
  protocol::MemorySyncAnswer answer;
  const std::string long_body(40000, 'a');
  answer.items.push_back(item("same", std::string(32768, 'a')));
  answer.acknowledged["changed"] = 7;
  std::vector<MemoryItem> local = {item(std::string(129, 'x'), "b"), item("with\ttab", "b"),
                                   item("same", long_body), item(" changed ", "new"),
                                   item("changed", "dup", DocumentKind::Asset)};
  auto batches = apply::build_upload_batches(local, answer);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(apply::encode_memory_batch(batches[0]),
            R"({"items":[{"clientId":"changed","kind":"chat","title":"","body":"new","revision":8}]})");

  local.clear();
  for (int n = 0; n < 250; ++n) local.push_back(item("c" + std::to_string(n), "body"));
  batches = apply::build_upload_batches(local, {});
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].size(), 50u);

  local.clear();
  for (int n = 0; n < 12; ++n) local.push_back(item("big" + std::to_string(n), long_body));
  batches = apply::build_upload_batches(local, {});
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 10u);
  EXPECT_EQ(batches[0][0].body.size(), 32768u);
}

TEST_F(WorkspaceMemorySync, DeletionsAndBookkeeping) {
  write_file(codex_home / "archived_sessions" / "rollout-kept.jsonl", "{}\n");
  workspace_state::PersistedState state;
  state.uploaded_chat_ids = {"rollout-gone", "rollout-kept"};
  ASSERT_TRUE(workspace_state::save_state(data_dir, state));
  protocol::MemorySyncAnswer answer;
  answer.items = {item("rollout-kept", "x"), item("rollout-gone", "y"),
                  item("rollout-gone", "z", DocumentKind::Asset)};
  answer.acknowledged["rollout-gone"] = 3;
  auto deletions = apply::build_chat_deletions(data_dir, answer, codex_home);
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(
      apply::encode_memory_batch(deletions[0]),
      R"({"items":[{"clientId":"rollout-gone","kind":"chat","title":"","body":"","revision":4,"deleted":true}]})");

  auto batch = deletions[0];
  batch.push_back(apply::UploadObject{"rollout-new", "chat", "", "b", 1, std::nullopt});
  batch.push_back(apply::UploadObject{"notes", "asset", "", "b", 1, std::nullopt});
  apply::record_uploaded_chats(data_dir, batch);
  EXPECT_EQ(workspace_state::load_state(data_dir).uploaded_chat_ids,
            (std::vector<std::string>{"rollout-kept", "rollout-new"}));

  // Documents the member already has locally, as sessions or items, are not written back.
  const auto to_write =
      apply::documents_to_write({item("rollout-kept", "x"), item("notes", "n", DocumentKind::Asset),
                                 item("team", "t", DocumentKind::Memory)},
                                {item("notes", "mine", DocumentKind::Asset)}, codex_home);
  ASSERT_EQ(to_write.size(), 1u);
  EXPECT_EQ(to_write[0].client_id, "team");
}

TEST_F(WorkspaceMemorySync, AnswerReader) {
  std::string body = R"({"data":{"revision":"12","items":[)";
  body += R"({"clientId":"gone","revision":4,"deleted":true,"kind":"chat","content":"x"},)";
  body += R"({"clientId":"odd","revision":1,"kind":"video","content":"x"},)";
  for (int n = 0; n < 600; ++n)
    body += fmt::format(R"({{"clientId":"m{}","revision":{},"kind":"memory","content":"c"}},)", n, n);
  body.pop_back();
  body += "]}}";
  auto answer = protocol::parse_memory_sync(body);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->revision, 12u);
  EXPECT_EQ(answer->items.size(), 500u);
  EXPECT_EQ(answer->acknowledged.size(), 602u);
  EXPECT_EQ(answer->acknowledged.at("gone"), 4u);
  EXPECT_EQ(answer->items[0].client_id, "m0");
  EXPECT_FALSE(protocol::parse_memory_sync("not json"));
}

TEST_F(WorkspaceMemorySync, RoundWritesDocumentsAndUploads) {
  write_file(session(2, 1), "{\"hello\":1}\n");
  MockUpstream service;
  service.set_handler([](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/memory/sync" && seen.method == "GET")
      return MockReply::json(200,
                             R"({"items":[{"clientId":"team-notes","kind":"memory","content":"shared"}]})");
    if (seen.target == "/desktop/v1/memory/sync") return MockReply::json(200, "{}");
    return MockReply::json(404, "{}");
  });
  connect_to(service);
  EXPECT_EQ(larkspan::testing::run_on_runtime(sync_pass(db)), SyncOutcome::Synced);
  std::vector<SeenRequest> puts;
  for (const auto& seen : service.requests())
    if (seen.method == "PUT") puts.push_back(seen);
  ASSERT_EQ(puts.size(), 1u);
  const auto sent = boost::json::parse(puts[0].body);
  ASSERT_EQ(sent.at("items").as_array().size(), 1u);
  EXPECT_EQ(sent.at("items").at(0).at("clientId"), "rollout-001");
  EXPECT_EQ(workspace_state::load_state(data_dir).uploaded_chat_ids, std::vector<std::string>{"rollout-001"});
  EXPECT_TRUE(
      std::filesystem::exists(apply::workspace_resources_dir(codex_home) /
                              (apply::document_file_name("team-notes", DocumentKind::Memory) + ".md")))
      << "the team's document is written";
}

}  // namespace
}  // namespace larkspan::workspace
