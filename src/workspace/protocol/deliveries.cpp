// Readers of delivered threads, deliveries and workspace documents.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>
#include <cstring>

#include "base/support/crypto.hpp"
#include "base/support/crypto_primitives.hpp"
#include "base/support/text.hpp"
#include "workspace/protocol/json_access.hpp"
#include "workspace/protocol/protocol.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::protocol {
namespace {

using detail::has_control;
using detail::member;

bool plain_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::optional<WorkspaceProject> project_from_snapshot(const boost::json::value& element,
                                                      const boost::json::value& snapshot) {
  if (const auto* project = member(snapshot, "project"))
    if (auto read = parse_project(*project)) return read;
  auto id = first_plain_text(element, {"projectId"});
  if (!id) return std::nullopt;
  WorkspaceProject project;
  project.id = *id;
  project.name = first_plain_text(element, {"projectName"}).value_or(*id);
  return project;
}

}  // namespace

std::string_view kind_name(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Chat:
      return "chat";
    case DocumentKind::Memory:
      return "memory";
    case DocumentKind::Asset:
      return "asset";
  }
  return "asset";
}

std::optional<DocumentKind> parse_document_kind(std::string_view text) {
  const std::string word = text::ascii_lower(service::trim_unicode(text));
  if (word == "chat") return DocumentKind::Chat;
  if (word == "memory") return DocumentKind::Memory;
  if (word == "asset") return DocumentKind::Asset;
  return std::nullopt;
}

std::string content_id(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return fmt::format("{:x}", crypto::siphash13(bytes));
}

std::optional<MemoryItem> parse_memory_item(const boost::json::value& element, DocumentKind default_kind) {
  if (element.is_string()) {
    std::string body = service::cut_chars(element.get_string(), 524'288);
    if (service::trim_unicode(body).empty()) return std::nullopt;
    MemoryItem item;
    item.client_id = content_id(body);
    item.body = std::move(body);
    item.kind = default_kind;
    return item;
  }
  if (!element.is_object()) return std::nullopt;
  MemoryItem item;
  item.kind = default_kind;
  if (auto kind = first_plain_text(element, {"kind", "type"}))
    if (auto known = parse_document_kind(*kind)) item.kind = *known;
  auto body = first_text(element, {"content", "text", "body", "markdown"});
  if (!body || service::trim_unicode(*body).empty()) return std::nullopt;
  item.body = std::move(*body);
  item.client_id = first_plain_text(element, {"id"}).value_or(content_id(item.body));
  item.title = first_plain_text(element, {"title", "name"});
  item.updated_at = first_plain_text(element, {"updatedAt", "updated_at"});
  return item;
}

AppResult<std::vector<MemoryItem>> parse_project_documents(std::string_view body, DocumentKind default_kind) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  std::vector<MemoryItem> out;
  for (const auto* element :
       find_list(*parsed, {"materials", "distillations", "items", "documents", "assets", "data"})) {
    if (out.size() >= kListCap) break;
    if (auto item = parse_memory_item(*element, default_kind)) out.push_back(std::move(*item));
  }
  return out;
}

std::optional<DeliveredThread> parse_delivered_thread(const boost::json::value& value) {
  auto id = first_plain_text(value, {"id", "threadId", "thread_id"});
  if (!id) return std::nullopt;
  if (!plain_identifier(*id)) {
    spdlog::warn("[workspace] ignoring a delivered thread whose id is not a plain identifier");
    return std::nullopt;
  }
  DeliveredThread thread;
  thread.id = std::move(*id);
  const auto content = first_text(value, {"content"});
  thread.title = first_plain_text(value, {"title", "thread_name", "threadName", "name"});
  thread.project_id = first_plain_text(value, {"projectId", "project_id"});
  thread.rollout = first_text(value, {"rollout", "jsonl", "session"});
  if (thread.rollout && !is_json_object_lines(*thread.rollout)) {
    // Codex reads a session file line by line as JSON objects: anything else never becomes one.
    spdlog::warn("[workspace] ignoring the rollout of delivered thread {}: it is not JSON lines", thread.id);
    thread.rollout.reset();
  }
  const bool content_is_lines = content && is_json_object_lines(*content);
  if (!thread.rollout && content_is_lines) thread.rollout = content;
  thread.memory = first_text(value, {"memory"});
  if (!thread.memory && content && !content_is_lines) thread.memory = content;
  return thread;
}

AppResult<std::vector<WorkspaceDelivery>> parse_deliveries(std::string_view body) {
  auto parsed = parse_json_response(body);
  if (!parsed) return fail(std::move(parsed.error()));
  std::vector<WorkspaceDelivery> out;
  for (const auto* element : find_list(*parsed, {"deliveries", "pendingDeliveries", "data"})) {
    if (out.size() >= kListCap) break;
    const auto skipped = [&] {
      spdlog::warn("workspace delivery {} skipped: unrecognized shape",
                   first_plain_text(*element, {"id"}).value_or("<no id>"));
    };
    WorkspaceDelivery delivery;
    auto id = first_plain_text(*element, {"id", "deliveryId", "delivery_id"});
    if (!id) {
      skipped();
      continue;
    }
    delivery.id = std::move(*id);
    delivery.revision = crypto::sha256_hex(boost::json::serialize(*element));
    const auto* snapshot = member(*element, "snapshot");
    if (!snapshot || !snapshot->is_object()) {
      const std::string kind = first_plain_text(*element, {"kind", "type"}).value_or("");
      if (const auto* project = member(*element, "project")) delivery.project = parse_project(*project);
      if (!delivery.project && text::ascii_iequals(kind, "project"))
        delivery.project = parse_project(*element);
      std::optional<DeliveredThread> thread;
      if (const auto* t = member(*element, "thread")) thread = parse_delivered_thread(*t);
      if (!thread && text::ascii_iequals(kind, "thread")) thread = parse_delivered_thread(*element);
      if (!delivery.project && !thread) {
        skipped();
        continue;
      }
      if (thread) delivery.threads.push_back(std::move(*thread));
      out.push_back(std::move(delivery));
      continue;
    }
    const auto scope = first_plain_text(*element, {"scope"});
    if (scope && *scope != "project" && *scope != "thread") {
      skipped();
      continue;
    }
    auto project = project_from_snapshot(*element, *snapshot);
    if (!project) {
      skipped();
      continue;
    }
    if (const auto* memory = member(*snapshot, "memory"); memory && memory->is_array()) {
      std::vector<std::string> entries;
      for (const auto& entry : memory->get_array()) {
        if (!entry.is_object()) continue;
        auto content = first_text(entry, {"content", "body"});
        if (!content) continue;
        const std::string trimmed(service::trim_unicode(*content));
        if (auto title = first_plain_text(entry, {"title"}))
          entries.push_back("## " + *title + "\n\n" + trimmed);
        else
          entries.push_back(trimmed);
      }
      if (!entries.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < entries.size(); ++i) joined += (i ? "\n\n" : "") + entries[i];
        project->memory = service::cut_chars(joined, 262'144);
      }
    }
    if (const auto* threads = member(*snapshot, "threads"); threads && threads->is_array()) {
      std::size_t seen = 0;
      for (const auto& t : threads->get_array()) {
        if (seen++ >= kListCap) break;
        auto thread = parse_delivered_thread(t);
        if (!thread) continue;
        if (!thread->project_id) thread->project_id = project->id;
        delivery.threads.push_back(std::move(*thread));
      }
    }
    if (scope == "thread" && delivery.threads.empty()) {
      skipped();
      continue;
    }
    delivery.project = std::move(project);
    out.push_back(std::move(delivery));
  }
  return out;
}

}  // namespace larkspan::workspace::protocol
