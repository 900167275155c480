// The tool-call history of Chat Completions replies: remembers the tool-call
// items of every response the proxy made from a Chat provider, so that a later
// request continuing by "previous_response_id" gets its calls put back before
// their outputs. In memory only, one store per proxy server, scoped by a salted
// fingerprint of credentials and routing; bounded to 512 responses and
// 16 MiB accounted bytes, entries expire after an hour. Each store operation
// holds the store's lock for in-memory work only; never logs item contents.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client/http_client.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::chat::history {

using Clock = std::chrono::steady_clock;
using CallItem = std::pair<std::string, boost::json::value>;

inline constexpr std::size_t kMaxKeyBytes = 4096;
inline constexpr std::uint64_t kMaxEntryBytes = 1'048'576;
inline constexpr std::size_t kMaxCallsPerEntry = 1024;
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::uint64_t kMaxTotalBytes = 16'777'216;
inline constexpr std::chrono::seconds kEntryLifetime{3600};

bool is_tool_call_type(std::string_view type);
bool is_tool_output_type(std::string_view type);
/// 4 x call-id bytes + compact JSON bytes, for a tool-call item with a call id.
std::optional<std::uint64_t> tool_call_size(const boost::json::value& item);
/// (call id, item) for a storable tool-call item.
std::optional<CallItem> history_entry_of(const boost::json::value& item);

struct ChatHistoryEntry {
  std::deque<std::string> call_ids;
  std::optional<Clock::time_point> stored_at;
  std::map<std::string, boost::json::value, std::less<>> items;
  std::uint64_t size = 0;
};

/// The calls a request may get back: the previous response's entry and the
/// unambiguous calls found by search.
struct ChatHistoryRecall {
  std::optional<ChatHistoryEntry> previous;
  ChatHistoryEntry searched;
};

class ChatHistoryStore {
 public:
  /// Stores items under one response key; returns how many were stored.
  std::size_t insert_items(std::string_view key, std::vector<CallItem> items,
                           Clock::time_point now = Clock::now());
  void remove_response(std::string_view key);
  /// Prunes, then recalls for `prefix`: the entry of `previous_id` and the calls of `wanted`.
  ChatHistoryRecall load(std::string_view prefix, const std::optional<std::string>& previous_id,
                         const std::set<std::string>& wanted, Clock::time_point now = Clock::now());

  std::size_t entry_count() const;
  std::uint64_t total_bytes() const;

 private:
  void prune_locked(Clock::time_point now);
  void remove_locked(std::string_view key);

  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::map<std::string, ChatHistoryEntry, std::less<>> entries_;
  std::map<std::string, std::deque<std::string>, std::less<>> call_index_;
  std::uint64_t total_bytes_ = 0;
};

/// The per-attempt handle on the history.
struct ChatHistoryContext {
  std::optional<std::string> key_prefix;
  std::shared_ptr<ChatHistoryStore> store;
};

/// The key prefix of one attempt: 64 hex digits and ":" of a salted SHA-256
/// over provider, scope, model, URL, settings and credential headers; none
/// without a scope text.
std::optional<std::string> header_fingerprint(
    const app_config::Provider& provider, const std::optional<std::string>& scope, std::string_view model,
    std::string_view url, const ::larkspan::http_client::Headers& client_headers,
    const std::vector<std::pair<std::string, std::string>>& auth_headers);

/// The provider's settings as the fingerprint takes them: the canonical JSON of its settings
/// and of its request overrides ("null" without any).
struct ProviderSettingsTexts {
  std::string settings;
  std::string overrides;
};
ProviderSettingsTexts provider_settings_texts(const app_config::Provider& provider);
/// The same fingerprint with the provider's settings texts made already (once per provider).
std::optional<std::string> header_fingerprint(
    const app_config::Provider& provider, std::string_view settings_text, std::string_view overrides_text,
    const std::optional<std::string>& scope, std::string_view model, std::string_view url,
    const ::larkspan::http_client::Headers& client_headers,
    const std::vector<std::pair<std::string, std::string>>& auth_headers);

std::optional<boost::json::value> lookup_call(const ChatHistoryRecall& recall, std::string_view call_id);
std::vector<CallItem> collect_missing_calls(const ChatHistoryRecall& recall,
                                            const std::set<std::string>& needed,
                                            const std::set<std::string>& present);
bool fill_blank_item_fields(boost::json::value& target, const boost::json::value& stored);

/// Stores the tool-call items of a final Responses object.
void store_turn(const ChatHistoryContext& context, const boost::json::value& response);
/// Stores one completed tool-call item of the response being streamed.
void store_streamed_item(const ChatHistoryContext& context, std::string_view response_id,
                         const boost::json::value& item);

}  // namespace larkspan::proxy::chat::history
