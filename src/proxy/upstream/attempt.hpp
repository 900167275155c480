// One upstream attempt: takes a Codex request to one chosen provider (URL,
// headers, body in the provider's dialect), sends it through the right outbound
// client within the request's limits, and classifies what came back until it is
// clear whether the reply can be relayed. Called once per try by the provider
// loop. Never writes to the client, never records usage, never retries; never
// lets the placeholder credential or a foreign provider's key leave the proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/support/stage_trace.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/convert/chat/chat_history.hpp"
#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/header_cases.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/request_bytes.hpp"
#include "proxy/upstream/prepared_provider.hpp"
#include "proxy/upstream/shaped_body.hpp"
#include "proxy/upstream/tool_call_restore.hpp"
#include "proxy/upstream/upstream_body.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

enum class UpstreamDialect : std::uint8_t { Responses = 0, ChatCompletions = 1, AnthropicMessages = 2 };

/// The compaction routing of a request (model routing's answer).
struct CompactionRoute {
  std::optional<std::uint64_t> max_output_tokens;
  std::string model;
  bool skip_media_pass = false;
};

/// The stream-start classifier's answer for one event.
struct StreamVerdict {
  enum class Kind { Undecided, Pass, Fail } kind = Kind::Undecided;
  std::optional<ProxyError> error;  // Fail
};

/// The Chat conversion's inputs besides the body.
struct ChatConversion {
  const PreparedProvider* provider = nullptr;
  bool supports_json_schema = false;
  /// Filled by the converter with the request's tool table; the reply
  /// conversion reads it back from `UpstreamReply::chat_tools`.
  std::shared_ptr<convert::ChatToolTable> tools;
};

/// The Anthropic conversion's inputs besides the body.
struct AnthropicConversion {
  /// Stands in for a request without a usable `max_output_tokens`.
  std::uint64_t default_max_tokens = 8192;
  /// Filled by the converter with the request's tool table; the reply
  /// conversion reads it back from `UpstreamReply::chat_tools`.
  std::shared_ptr<convert::ChatToolTable> tools;
};

/// Steps of neighbouring subsystems that an attempt calls, the same for every
/// request of a server (built once, borrowed by each attempt). Every member is
/// optional: an empty one skips its step (the conversions default to the named
/// boundary functions below, the clients to the process-wide ones). A step that
/// shapes the body reads `ShapedBody::view` and calls `edit` only to change it.
struct AttemptServices {
  // Request conversions (Chat Completions and Anthropic Messages converters).
  std::function<ProxyResult<boost::json::value>(boost::json::value body, const ChatConversion&)> to_chat;
  std::function<ProxyResult<boost::json::value>(boost::json::value body, const AnthropicConversion&)>
      to_anthropic;

  // Auto-delegation's planner model (before the model mapping, which the attempt runs itself).
  std::function<void(ShapedBody& body, const app_config::Provider&, std::string_view path)>
      resolve_picker_model;
  std::function<bool(const app_config::Provider&, std::string_view path, const ShapedBody& body)>
      pool_wants_anthropic;
  std::function<bool(const app_config::Provider&, std::string_view path, const ShapedBody& body)>
      pool_wants_chat;
  std::function<std::optional<CompactionRoute>(const app_config::Provider&, std::string_view path,
                                               ShapedBody& body, bool anthropic)>
      route_compaction;
  std::function<std::size_t(ShapedBody& body)> expand_compaction_items;

  // Payload shaping.
  std::function<boost::asio::awaitable<ProxyResult<void>>(ShapedBody& body)> repair_tool_outputs;

  // Chat tool-call history: the server's store (calls of earlier Chat replies
  // put back into continued turns), or a stand-in loader for the stored calls
  // of (scope key, previous response id).
  std::shared_ptr<chat::history::ChatHistoryStore> chat_history;
  std::optional<std::string> history_scope_key;
  std::function<boost::asio::awaitable<StoredCalls>(const std::string& scope_key,
                                                    const std::optional<std::string>& previous_id,
                                                    std::set<std::string> answered)>
      load_history;

  // Official account and service signing.
  std::function<std::optional<std::string>(const ::larkspan::http_client::Headers&)> load_official_auth;
  std::function<void(std::string_view method, std::string_view url, ::larkspan::http_client::Headers&,
                     std::string_view body)>
      sign_request;

  // Error replies: a replacement status and text (device-key rejections of the
  // service, the official account's rejection), then the diagnostics capture,
  // awaited before the error is returned.
  std::function<std::optional<std::pair<std::uint16_t, std::string>>(
      std::uint16_t status, const ::larkspan::http_client::Headers& headers,
      const std::optional<std::string>& text)>
      replace_error;
  std::function<boost::asio::awaitable<void>(std::uint16_t status, const std::optional<std::string>& text,
                                             const boost::json::value& final_body)>
      capture_upstream_error;

  // Side record: the prompt cache trace line (called only while debug lines are written).
  std::function<void(std::optional<std::string_view> api_format, const app_config::Provider&,
                     std::string_view endpoint_path, const boost::json::value& body,
                     bool session_client_provided)>
      log_cache_trace;

  // Stream-start check of Responses streams.
  std::function<bool(const boost::json::value& body)> preflight_check_request;
  std::function<StreamVerdict(std::string_view event_bytes)> classify_stream_start;

  // Clients (defaults: global_client_or_fallback and managed_client_for).
  std::function<ProxyResult<::larkspan::http_client::Client>(std::string_view url)> general_client;
  std::function<boost::asio::awaitable<ProxyResult<::larkspan::http_client::Client>>(const std::string& url,
                                                                                     bool allowance)>
      managed_client;
};

/// The steps bound to one attempt of one request; an empty one skips its step.
struct AttemptHooks {
  /// Request budget: one send taken before anything goes upstream.
  std::function<ProxyResult<void>()> take_send;
  /// Payload shaping by the request's media rule.
  std::function<void(ShapedBody& body, const app_config::Provider&)> sanitize_media;
  /// The outbound target in the request's access-log row.
  std::function<void(std::string_view target, const std::optional<std::string>& model)>
      record_outbound_target;
};

/// The input of one attempt (the attempt copies what it changes).
/// How far an upstream's reply came: what a deadline that ends the attempt names as missing.
enum class ReplyProgress {
  NoHeaders,
  /// The reply's head, and no byte of its body yet.
  Headers,
  /// The head and the first events of a stream held back until content comes.
  HeldStart,
};

struct AttemptRequest {
  std::string method = "POST";
  /// Shared read-only with the request's other attempts; never null.
  ProviderRef provider;
  /// The client's body: its facts, and its tree parsed once when a step asks for it; shared
  /// read-only by every attempt. When set, `body` and `body_bytes` are not read.
  ClientBodyPtr client_body;
  /// A body given as a tree, shared read-only by every attempt (none: empty).
  std::shared_ptr<const boost::json::value> body;
  /// The bytes `body` was parsed from, when it is their parse unchanged: sent as they came
  /// when the attempt's shaping changes nothing (none: the shaped body is written).
  RequestBytesPtr body_bytes;
  /// The request's stage trace (tracing on), handed to the transfer.
  std::shared_ptr<stage_trace::Trace> trace;
  ::larkspan::http_client::Headers headers;  // the client's headers, names lower case
  /// How the client spelled its header names (none: the names go as the attempt wrote them).
  std::shared_ptr<const core::OriginalHeaderCases> header_cases;
  std::string path;                               // the client's path, query included
  std::chrono::nanoseconds whole_reply_limit{0};  // zero: not set (600 s)
  std::chrono::nanoseconds first_byte_limit{0};   // zero: not set
  std::optional<std::string> conversation_key;
  /// Prompt-cache breakpoints on a converted Anthropic body.
  bool cache_breakpoints = false;
  /// The thinking optimizer on a converted Anthropic body (Bedrock providers).
  bool thinking_optimizer = false;
  AttemptHooks hooks;
  /// Where the attempt records how far the reply came (none: not recorded).
  ReplyProgress* progress = nullptr;
};

/// The success outcome.
struct UpstreamReply {
  UpstreamResponse response;
  UpstreamDialect dialect = UpstreamDialect::Responses;
  std::optional<std::string> request_model;
  /// Chat Completions and Anthropic replies: the tool table of the converted
  /// request; Chat replies also the history their tool calls are recorded in.
  std::shared_ptr<const convert::ChatToolTable> chat_tools;
  chat::history::ChatHistoryContext chat_history;
};

/// Runs one attempt. `request` and `services` are borrowed: they must outlive
/// the awaited call (the provider loop keeps them for the whole request).
boost::asio::awaitable<ProxyResult<UpstreamReply>> forward_attempt(const AttemptRequest& request,
                                                                   const AttemptServices& services = {});

/// The Responses-to-Chat request conversion: the provider's reasoning style,
/// then the Chat request builder (which fills `conversion.tools`).
ProxyResult<boost::json::value> convert_to_chat_request(boost::json::value body,
                                                        const ChatConversion& conversion);
/// The Responses-to-Anthropic request conversion (fills `conversion.tools`).
ProxyResult<boost::json::value> convert_to_anthropic_request(boost::json::value body,
                                                             const AnthropicConversion& conversion);

}  // namespace larkspan::proxy::upstream
