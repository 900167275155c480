// The item-level work of the memory sync: the member's local items (Codex's memory file,
// the newest sessions with personal paths and secrets removed, the resources folder's
// Markdown files), the workspace documents missing locally, upload and deletion batches,
// and the bookkeeping of the chats the service holds. Called by the sync round. Never
// uploads an asset that came from the workspace itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "workspace/protocol/protocol.hpp"

namespace larkspan::workspace::apply {

/// One object of an upload batch; `deleted` only on a chat deletion.
struct UploadObject {
  std::string client_id;
  std::string kind;
  std::string title;
  std::string body;
  std::uint64_t revision = 1;
  std::optional<bool> deleted;

  static constexpr auto schema() {
    using namespace record;
    using S = UploadObject;
    return define("UploadObject", field("clientId", &S::client_id), field("kind", &S::kind),
                  field("title", &S::title), field("body", &S::body), field("revision", &S::revision),
                  field("deleted", &S::deleted));
  }
};
using MemoryBatch = std::vector<UploadObject>;

/// Appends the files named "rollout-*.jsonl" at any depth below the folder.
void find_rollout_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list);
/// The stems of the rollout files below "sessions" and "archived_sessions".
std::set<std::string> session_stems(const std::filesystem::path& codex_home);

/// Codex's memory file, the newest chats, then the resources folder's Markdown files.
std::vector<protocol::MemoryItem> collect_local_memory_items(const std::filesystem::path& codex_home,
                                                             const std::filesystem::path& home_dir);
/// The answer's documents not present locally, in the answer's order.
std::vector<protocol::MemoryItem> documents_to_write(const std::vector<protocol::MemoryItem>& documents,
                                                     const std::vector<protocol::MemoryItem>& local,
                                                     const std::filesystem::path& codex_home);
/// Writes the documents in order; the first failure stops. How many were written.
AppResult<std::size_t> write_sync_documents(const std::filesystem::path& codex_home,
                                            const std::vector<protocol::MemoryItem>& documents);
/// Leaves out the assets that are documents of delivered threads and projects.
void drop_delivered_documents(const std::filesystem::path& data_dir,
                              std::vector<protocol::MemoryItem>& local);
std::vector<MemoryBatch> build_upload_batches(const std::vector<protocol::MemoryItem>& local,
                                              const protocol::MemorySyncAnswer& answer);
std::vector<MemoryBatch> build_chat_deletions(const std::filesystem::path& data_dir,
                                              const protocol::MemorySyncAnswer& answer,
                                              const std::filesystem::path& codex_home);
/// {"items":[...]}.
std::string encode_memory_batch(const MemoryBatch& batch);
/// After an accepted batch: chats added to or removed from `uploadedChatIds`.
void record_uploaded_chats(const std::filesystem::path& data_dir, const MemoryBatch& batch);

}  // namespace larkspan::workspace::apply
