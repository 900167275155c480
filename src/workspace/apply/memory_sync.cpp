// Memory sync items: collection, documents to write, batches and their bookkeeping.
#include "workspace/apply/memory_sync.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "codex/cli/secret_redaction.hpp"
#include "codex/collect/codex_collect.hpp"
#include "codex/config/codex_config.hpp"
#include "service_identity/workspace_state.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::apply {
namespace {

namespace fs = std::filesystem;
using protocol::DocumentKind;
using protocol::MemoryItem;

constexpr std::size_t kRolloutFiles = 80;
constexpr std::uintmax_t kRolloutFileBytes = 65536;
constexpr std::uintmax_t kRolloutTotalBytes = 1500000;
constexpr std::size_t kBodyChars = 262144;
constexpr std::size_t kClientIdBytes = 128;
constexpr std::size_t kUploadBodyBytes = 32768;
constexpr std::size_t kUploadTitleBytes = 200;
constexpr std::size_t kBatchObjects = 100;
constexpr std::size_t kBatchBytes = 360000;

std::optional<std::string> read_text(const fs::path& path, std::uint64_t cap) {
  auto bytes = codex_config::read_file_bytes(path, cap);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

/// The home folder written as "~" where it ends a name ("/home/u2" stays itself under "/home/u").
std::string display_home(std::string_view text, const fs::path& home_dir) {
  const std::string home = home_dir.string();
  if (home == "/") return std::string(text);
  return codex_collect::display_path(text, home);
}

bool redact_strings(boost::json::value& value) {
  bool changed = false;
  if (value.is_string()) {
    auto redacted = codex_cli::redact_secrets(std::string_view(value.get_string()));
    if (redacted != std::string_view(value.get_string())) {
      value = boost::json::string(redacted);
      changed = true;
    }
  } else if (value.is_array()) {
    for (auto& element : value.get_array()) changed = redact_strings(element) || changed;
  } else if (value.is_object()) {
    for (auto& member : value.get_object()) changed = redact_strings(member.value()) || changed;
  }
  return changed;
}

std::string redacted_session(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const bool has_feed = end != std::string_view::npos;
    const std::string_view line = text.substr(at, has_feed ? end - at : std::string_view::npos);
    boost::system::error_code ec;
    auto value = json_read::parse(line, ec);
    if (!ec && redact_strings(value))
      out += boost::json::serialize(value);
    else
      out += line;
    if (has_feed) out += '\n';
    at = has_feed ? end + 1 : text.size();
  }
  return codex_cli::redact_secrets(out);
}

std::string stem_or(const fs::path& path, std::string_view fallback) {
  auto stem = path.stem().string();
  return text::is_valid_utf8(stem) ? stem : std::string(fallback);
}

std::string cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool is_control_at(std::string_view text, std::size_t i, std::size_t& width) {
  const auto byte = static_cast<unsigned char>(text[i]);
  width = 1;
  if (byte < 0x20 || byte == 0x7F) return true;
  if (byte == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) {
      width = 2;
      return true;
    }
  }
  return false;
}

bool has_control(std::string_view text) {
  std::size_t width = 1;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_control_at(text, i, width)) return true;
  return false;
}

std::string without_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    if (!is_control_at(text, i, width)) out += text[i];
    i += width;
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(service::trim_unicode(text)); }

std::uint64_t next_revision(const protocol::MemorySyncAnswer& answer, const std::string& id) {
  auto found = answer.acknowledged.find(id);
  return found == answer.acknowledged.end() ? 1 : found->second + 1;
}

}  // namespace

void find_rollout_files(const fs::path& folder, std::vector<fs::path>& list) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const auto name = it->path().filename().string();
    std::error_code file_ec;
    if (name.starts_with("rollout-") && name.ends_with(".jsonl") && it->is_regular_file(file_ec))
      list.push_back(it->path());
  }
}

std::set<std::string> session_stems(const fs::path& codex_home) {
  std::vector<fs::path> files;
  find_rollout_files(codex_home / "sessions", files);
  find_rollout_files(codex_home / "archived_sessions", files);
  std::set<std::string> stems;
  for (const auto& file : files) {
    auto stem = file.stem().string();
    if (text::is_valid_utf8(stem)) stems.insert(std::move(stem));
  }
  return stems;
}

std::vector<MemoryItem> collect_local_memory_items(const fs::path& codex_home, const fs::path& home_dir) {
  std::vector<MemoryItem> items;
  if (auto memory = read_text(codex_home / "memories" / "MEMORY.md", 64ull * 1024 * 1024)) {
    auto kept =
        service::cut_chars(codex_cli::redact_secrets(display_home(std::move(*memory), home_dir)), kBodyChars);
    if (!service::trim_unicode(kept).empty())
      items.push_back(
          MemoryItem{"local-memory", std::move(kept), "MEMORY.md", std::nullopt, DocumentKind::Memory});
  }
  std::error_code ec;
  if (fs::is_directory(codex_home / "sessions", ec)) {
    std::vector<fs::path> files;
    find_rollout_files(codex_home / "sessions", files);
    std::sort(files.begin(), files.end());
    std::reverse(files.begin(), files.end());
    std::uintmax_t total = 0;
    for (std::size_t i = 0; i < files.size() && i < kRolloutFiles; ++i) {
      std::error_code size_ec;
      const auto size = fs::file_size(files[i], size_ec);
      if (size_ec || size > kRolloutFileBytes) continue;
      if (total + size > kRolloutTotalBytes) break;
      auto text = read_text(files[i], kRolloutFileBytes);
      if (!text) continue;
      total += text->size();
      auto body = service::cut_chars(redacted_session(display_home(std::move(*text), home_dir)), kBodyChars);
      items.push_back(MemoryItem{stem_or(files[i], "chat"), std::move(body), files[i].filename().string(),
                                 std::nullopt, DocumentKind::Chat});
    }
  }
  fs::directory_iterator it(workspace_resources_dir(codex_home), ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& path = it->path();
      std::error_code file_ec;
      if (path.extension() != ".md" || !it->is_regular_file(file_ec)) continue;
      auto text = read_text(path, 64ull * 1024 * 1024);
      if (!text) continue;
      items.push_back(MemoryItem{stem_or(path, "asset"), service::cut_chars(*text, kBodyChars),
                                 path.filename().string(), std::nullopt, DocumentKind::Asset});
    }
  }
  return items;
}

std::vector<MemoryItem> documents_to_write(const std::vector<MemoryItem>& documents,
                                           const std::vector<MemoryItem>& local, const fs::path& codex_home) {
  const auto stems = session_stems(codex_home);
  std::set<std::pair<std::string, DocumentKind>> local_keys;
  for (const auto& item : local) local_keys.emplace(trimmed(item.client_id), item.kind);
  std::vector<MemoryItem> out;
  for (const auto& document : documents) {
    const auto id = trimmed(document.client_id);
    if (local_keys.contains({id, document.kind})) continue;
    if (document.kind == DocumentKind::Chat && stems.contains(id)) continue;
    out.push_back(document);
  }
  return out;
}

AppResult<std::size_t> write_sync_documents(const fs::path& codex_home,
                                            const std::vector<MemoryItem>& documents) {
  std::size_t written = 0;
  for (const auto& document : documents) {
    if (auto done = write_workspace_document(codex_home, document.client_id, document.kind, document.body);
        !done)
      return fail(std::move(done.error()));
    ++written;
  }
  return written;
}

void drop_delivered_documents(const fs::path& data_dir, std::vector<MemoryItem>& local) {
  const auto state = workspace_state::load_state(data_dir);
  std::set<std::string> names;
  for (const auto& id : state.applied_thread_ids) names.insert(document_file_name(id, DocumentKind::Chat));
  for (const auto& id : state.applied_project_ids) names.insert(document_file_name(id, DocumentKind::Memory));
  std::erase_if(local, [&](const MemoryItem& item) {
    return item.kind == DocumentKind::Asset && names.contains(trimmed(item.client_id));
  });
}

std::vector<MemoryBatch> build_upload_batches(const std::vector<MemoryItem>& local,
                                              const protocol::MemorySyncAnswer& answer) {
  std::set<std::string> document_names;
  for (const auto& document : answer.items)
    document_names.insert(document_file_name(document.client_id, document.kind));
  std::set<std::string> seen;
  std::vector<MemoryBatch> batches;
  std::size_t running = 0;
  for (const auto& item : local) {
    const auto id = trimmed(item.client_id);
    if (id.empty() || id.size() > kClientIdBytes || has_control(id)) continue;
    if (item.kind == DocumentKind::Asset && document_names.contains(id)) continue;
    if (!seen.insert(id).second) continue;
    auto body = cut_bytes(item.body, kUploadBodyBytes);
    const bool unchanged =
        std::any_of(answer.items.begin(), answer.items.end(), [&](const MemoryItem& document) {
          return document.client_id == id && document.kind == item.kind && document.body == body;
        });
    if (unchanged) continue;
    UploadObject object{id,
                        std::string(protocol::kind_name(item.kind)),
                        cut_bytes(without_controls(item.title.value_or("")), kUploadTitleBytes),
                        std::move(body),
                        next_revision(answer, id),
                        std::nullopt};
    const std::size_t size = record::to_compact(object).size() + 1;
    if (!batches.empty() && batches.back().size() < kBatchObjects && running + size <= kBatchBytes) {
      batches.back().push_back(std::move(object));
      running += size;
    } else {
      batches.push_back({std::move(object)});
      running = size;
    }
  }
  return batches;
}

std::vector<MemoryBatch> build_chat_deletions(const fs::path& data_dir,
                                              const protocol::MemorySyncAnswer& answer,
                                              const fs::path& codex_home) {
  const auto state = workspace_state::load_state(data_dir);
  if (state.uploaded_chat_ids.empty()) return {};
  const std::set<std::string> uploaded(state.uploaded_chat_ids.begin(), state.uploaded_chat_ids.end());
  const auto stems = session_stems(codex_home);
  std::vector<MemoryBatch> batches;
  for (const auto& document : answer.items) {
    if (document.kind != DocumentKind::Chat) continue;
    const auto id = trimmed(document.client_id);
    if (!uploaded.contains(id) || stems.contains(id)) continue;
    if (batches.empty() || batches.back().size() >= kBatchObjects) batches.emplace_back();
    batches.back().push_back(UploadObject{id, "chat", "", "", next_revision(answer, id), true});
  }
  return batches;
}

std::string encode_memory_batch(const MemoryBatch& batch) {
  boost::json::array items;
  for (const auto& object : batch) items.push_back(record::to_value(object));
  return boost::json::serialize(boost::json::object{{"items", std::move(items)}});
}

void record_uploaded_chats(const fs::path& data_dir, const MemoryBatch& batch) {
  auto state = workspace_state::load_state(data_dir);
  std::set<std::string> uploaded(state.uploaded_chat_ids.begin(), state.uploaded_chat_ids.end());
  for (const auto& object : batch) {
    if (object.kind != "chat") continue;
    if (object.deleted.value_or(false))
      uploaded.erase(object.client_id);
    else
      uploaded.insert(object.client_id);
  }
  state.uploaded_chat_ids.assign(uploaded.begin(), uploaded.end());
  if (auto saved = workspace_state::save_state(data_dir, state); !saved)
    spdlog::warn("workspace upload bookkeeping failed: {}", saved.error().display());
}

}  // namespace larkspan::workspace::apply
