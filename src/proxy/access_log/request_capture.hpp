// The request side of an access-log entry: the body-capture switch, the model,
// size and prompt facts of a request, and (capture on) a bounded, redacted
// text of its body. Called by the handlers after they parsed a body, before
// forwarding. Never fails a request, never parses a body a second time, never
// stores encrypted content or inline image data.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/core/client_body.hpp"
#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::access_log {

/// The process-wide body-capture switch (off until start-up reads the setting).
std::atomic<bool>& capture_bodies_flag();
inline bool capture_on() { return capture_bodies_flag().load(std::memory_order_relaxed); }

/// Most bytes stored of one request or response body.
inline constexpr std::size_t kStoredBodyLimit = 131'072;
/// Most bytes of the end of a request's input kept verbatim.
inline constexpr std::size_t kInputTailLimit = 65'536;

/// Records model, prompt facts, (capture on) body text, and size of a parsed request.
void capture_request(const core::Extensions& extensions, const boost::json::value& body,
                     std::string_view raw);
/// The same from a client body: from its facts while they stand for it and capture is off
/// (no tree is built), else from its tree.
void capture_request(const core::Extensions& extensions, const ClientBody& body);
/// Capture on: the raw body as text capped at kStoredBodyLimit.
void capture_request_text(const core::Extensions& extensions, std::string_view raw);

/// False for paths whose bodies are never kept (model lists, plugin lists, remote control).
bool body_capture_allowed(std::string_view path);

/// The bytes as UTF-8 (invalid sequences replaced), cut at `limit` with a note of the full size.
std::string cap_text(std::string_view bytes, std::size_t limit);

PromptInfo prompt_info(const boost::json::value& body);
/// The same from a body's facts.
PromptInfo prompt_info(const RequestFacts& facts);

/// The turn facts of a Responses request, in the request log's order. `session_id` is
/// left for the caller, which has its own.
struct TurnRequestInfo {
  std::optional<std::string> session_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> project_dir;
  std::optional<std::string> request_kind;
  std::optional<std::string> agent_name;
  std::optional<std::string> thread_source;
  std::optional<std::string> turn_trigger;
};
/// thread_id from the body (prompt_cache_key, metadata), else the request head, else the turn
/// metadata; turn_id from x-codex-turn-id, else the metadata's "turn_id", else "root_turn_id";
/// project_dir from the prompt's <cwd>; the other four from the turn metadata.
TurnRequestInfo log_turn_request(const core::Headers& headers, const boost::json::value& body);
/// The same from the body's prompt facts.
TurnRequestInfo log_turn_request(const core::Headers& headers, const PromptInfo& prompt);
/// An instructions preamble Codex sends as a user message (AGENTS.md, a whole tagged block).
bool is_agents_md_prompt(std::string_view text);
bool is_user_message(const boost::json::value& item);
std::vector<std::string_view> user_message_texts(const boost::json::value& item);

/// Replaces encrypted content and inline image data by notes, adding the removed bytes to `counter`.
void redact_request_body(boost::json::value& value, std::uint64_t& counter);
/// Every text above 8,192 bytes keeps its first 2,048 bytes and a note.
void shorten_long_strings(boost::json::value& value);
/// Bytes of the compact JSON text of the value.
std::uint64_t serialized_len(const boost::json::value& value);
/// Words joined by single spaces, cut to 160 characters.
std::string compact_text(std::string_view text);

}  // namespace larkspan::proxy::access_log
