/*
 * Keeps tool-call items under response keys and finds them again for follow-up requests. Finished
 * replies enter through store_turn and streamed items through store_streamed_item; both end in
 * insert_items, which also enforces the limits. A follow-up request calls load, which returns
 * copies, so lookup_call and collect_missing_calls read the recall without the lock. A key is a
 * prefix, as header_fingerprint makes it, followed by the response id, so a search by prefix stays
 * within one scope. entries_, order_, call_index_ and total_bytes_ describe the same set of
 * entries and have to change together under mutex_.
 */
#include "proxy/convert/chat/chat_history.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <limits>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "proxy/convert/codex_chat_common.hpp"
#include "proxy/core/json_canonical.hpp"

namespace larkspan::proxy::chat::history {
namespace {

namespace json = boost::json;

// Stops at the maximum instead of wrapping, so an oversized sum still compares as too large
// against the limits: the maximum minus 1, plus 5, gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
// Stops at zero; a wrapped total_bytes_ would look huge and make prune_locked empty the store.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The view points into the item and is valid only while the item lives unchanged. A non-object or
// a non-string type gives an empty view, which matches no tool-call type.
std::string_view type_of(const json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return {};
  const auto* t = o->if_contains("type");
  return t && t->is_string() ? std::string_view(t->get_string()) : std::string_view{};
}

// Accounted bytes, not real memory use: a 75-byte key with two items of 200 and 300 gives 2 * 75 +
// 500 = 650. store_turn estimates with the same formula, so a change here belongs there too.
std::uint64_t entry_size(std::string_view key, const ChatHistoryEntry& entry) {
  std::uint64_t size = 2 * static_cast<std::uint64_t>(key.size());
  for (const auto& [id, item] : entry.items) size = saturating_add(size, tool_call_size(item).value_or(0));
  return size;
}

// The process-wide salt: 16 random bytes made once.
const std::array<unsigned char, 16>& salt() {
  // A function-local static is initialised once even when several threads arrive together. Since
  // the salt lives only in this process, fingerprints from another run do not match.
  static const std::array<unsigned char, 16> bytes = [] {
    std::array<unsigned char, 16> b{};
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return b;
  }();
  return bytes;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Adds bytes without a length, which suits the fixed-size salt; texts of varying length go
  // through field.
  void raw(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  // Length-prefixed: 8-byte little-endian length, then the bytes.
  void field(std::string_view text) {
    // The length keeps neighbouring fields apart: without it, "ab" then "c" would hash the same as
    // "a" then "bc". Shifting out the bytes makes the order independent of the machine.
    std::uint64_t n = text.size();
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    raw(len, sizeof len);
    raw(text.data(), text.size());
  }
  // Finishes the digest, so call it once, after the last field. The reserve covers 64 digits plus
  // the ":" that header_fingerprint appends.
  std::string hex() {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(65);
    for (unsigned int i = 0; i < size; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 0xF];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

bool is_tool_call_type(std::string_view type) {
  return type == "function_call" || type == "custom_tool_call" || type == "tool_search_call";
}
bool is_tool_output_type(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output" || type == "tool_search_output";
}

// For a call id of 6 bytes and 120 bytes of compact JSON the size is 4 * 6 + 120 = 144. No value
// means the item is no tool call or has no call id, which callers must keep apart from a size that
// is too large.
std::optional<std::uint64_t> tool_call_size(const json::value& item) {
  if (!is_tool_call_type(type_of(item))) return std::nullopt;
  auto id = codex_chat_common::call_id_of(item);
  if (!id) return std::nullopt;
  return saturating_add(4 * static_cast<std::uint64_t>(id->size()), json_text::compact(item).size());
}

std::optional<CallItem> history_entry_of(const json::value& item) {
  auto size = tool_call_size(item);
  if (!size || *size > kMaxEntryBytes) return std::nullopt;
  // The explicit default storage makes a deep copy that does not depend on the memory resource of
  // the reply, which may be gone long before the entry expires.
  return CallItem{*codex_chat_common::call_id_of(item), json::value(item, json::storage_ptr())};
}

// Merges the items into the entry of the key, so streamed items of one response add up over
// several calls. Returns 0 if the key is too long, no item is left to store, or the merged entry
// grows beyond its limit.
std::size_t ChatHistoryStore::insert_items(std::string_view key, std::vector<CallItem> items,
                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune_locked(now);
  if (key.size() > kMaxKeyBytes) return 0;
  std::erase_if(items,
                [](const CallItem& i) { return tool_call_size(i.second).value_or(0) > kMaxEntryBytes; });
  if (items.empty()) return 0;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // order_ gets a key once, when its entry is created. Later inserts renew stored_at but not
    // this place, so eviction goes by first insertion while expiry goes by the last.
    order_.emplace_back(key);
    it = entries_.emplace(std::string(key), ChatHistoryEntry{}).first;
  }
  auto& entry = it->second;
  const std::uint64_t old_size = entry.size;
  std::vector<std::string> stored;
  for (auto& [id, item] : items) {
    // A repeated call id keeps its first place in call_ids and takes the newer item, so call_ids
    // and items hold the same ids without duplicates.
    if (!entry.items.contains(id)) entry.call_ids.push_back(id);
    entry.items[id] = std::move(item);
    stored.push_back(id);
  }
  // The index maps a call id to the response keys that hold it, which lets load search without a
  // response id. The check keeps a key from being listed twice for the same call.
  for (const auto& id : stored) {
    auto& queue = call_index_[id];
    if (std::find(queue.begin(), queue.end(), key) == queue.end()) queue.emplace_back(key);
  }
  // Drops the oldest calls first: with 1025 ids the front one goes. It has to leave call_ids,
  // items and the index alike, and an index queue left empty is removed with it.
  while (entry.call_ids.size() > kMaxCallsPerEntry) {
    const std::string dropped = std::move(entry.call_ids.front());
    entry.call_ids.pop_front();
    entry.items.erase(dropped);
    if (auto q = call_index_.find(dropped); q != call_index_.end()) {
      std::erase(q->second, std::string(key));
      if (q->second.empty()) call_index_.erase(q);
    }
  }
  // The size is computed afresh because items may have been replaced or dropped. The total swaps
  // old for new: a total of 1000 with an entry going from 300 to 450 becomes 1150.
  entry.size = entry_size(key, entry);
  entry.stored_at = now;
  total_bytes_ = saturating_add(saturating_sub(total_bytes_, old_size), entry.size);
  // An entry that has grown too large goes as a whole, earlier calls included. This comes after
  // the total was updated, because remove_locked subtracts entry.size from it.
  if (entry.size > kMaxEntryBytes) {
    remove_locked(key);
    return 0;
  }
  // The first prune ran before this insert, so the count and byte limits have to be enforced again
  // for the new state.
  prune_locked(now);
  return stored.size();
}

void ChatHistoryStore::remove_response(std::string_view key) {
  std::lock_guard lock(mutex_);
  remove_locked(key);
}

// The caller must hold mutex_, which is not recursive; that is why remove_response is a separate
// wrapper. An unknown key leaves the store unchanged. The whole call index is walked, so the cost
// grows with the calls stored.
void ChatHistoryStore::remove_locked(std::string_view key) {
  const std::string k(key);  // `key` may point into a queue changed below
  if (auto it = entries_.find(k); it != entries_.end()) {
    total_bytes_ = saturating_sub(total_bytes_, it->second.size);
    entries_.erase(it);
  }
  std::erase(order_, k);
  for (auto it = call_index_.begin(); it != call_index_.end();) {
    std::erase(it->second, k);
    it = it->second.empty() ? call_index_.erase(it) : std::next(it);
  }
}

void ChatHistoryStore::prune_locked(Clock::time_point now) {
  // Expired keys are collected first, since remove_locked erases from entries_ and would
  // invalidate the iterator of this loop.
  std::vector<std::string> expired;
  for (const auto& [key, entry] : entries_) {
    if (entry.stored_at && now - *entry.stored_at >= kEntryLifetime) expired.push_back(key);
  }
  for (const auto& key : expired) remove_locked(key);
  // Evicts from the oldest key on until both limits hold; the test for an empty order_ ends the
  // loop in any case.
  while ((entries_.size() > kMaxEntries || total_bytes_ > kMaxTotalBytes) && !order_.empty()) {
    remove_locked(std::string(order_.front()));
  }
}

// Looks up the previous response by its exact key, then searches the other responses under the
// prefix for wanted calls it lacks.
ChatHistoryRecall ChatHistoryStore::load(std::string_view prefix,
                                         const std::optional<std::string>& previous_id,
                                         const std::set<std::string>& wanted, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune_locked(now);
  ChatHistoryRecall recall;
  if (previous_id) {
    if (auto it = entries_.find(std::string(prefix) + *previous_id); it != entries_.end())
      recall.previous = it->second;
  }
  std::map<std::string, const json::value*> taken;
  for (const auto& id : wanted) {
    if (recall.previous && recall.previous->items.contains(id)) continue;
    auto q = call_index_.find(id);
    if (q == call_index_.end()) continue;
    // The pointer into the entry stays valid up to the copy below, because the lock is held and
    // nothing is inserted or erased in between.
    const json::value* found = nullptr;
    int matches = 0;
    for (const auto& key : q->second) {
      if (!key.starts_with(prefix)) continue;
      auto e = entries_.find(key);
      if (e == entries_.end()) continue;
      auto item = e->second.items.find(id);
      if (item == e->second.items.end()) continue;
      found = &item->second;
      ++matches;
    }
    // A call id found in two responses of the same prefix is left out, since nothing here tells
    // which one is meant.
    if (matches == 1) taken.emplace(id, found);
  }
  if (taken.empty()) return recall;
  // Walking order_ and call_ids returns the found calls in stored order, oldest response first,
  // rather than in the alphabetical order of the wanted set. Erasing from taken adds each call
  // once.
  for (const auto& key : order_) {
    if (!key.starts_with(prefix)) continue;
    auto e = entries_.find(key);
    if (e == entries_.end()) continue;
    for (const auto& id : e->second.call_ids) {
      auto t = taken.find(id);
      if (t == taken.end()) continue;
      recall.searched.call_ids.push_back(id);
      recall.searched.items.emplace(id, *t->second);
      taken.erase(t);
    }
  }
  return recall;
}

// Does not prune, so expired entries still count until the next insert or load.
std::size_t ChatHistoryStore::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t ChatHistoryStore::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

ProviderSettingsTexts provider_settings_texts(const app_config::Provider& provider) {
  ProviderSettingsTexts texts;
  texts.settings = json_canonical::write_canonical(provider.settings_config);
  json::value overrides = nullptr;
  if (provider.meta && provider.meta->local_proxy_request_overrides) {
    // The overrides are taken from the serialised meta rather than from its fields. Without that
    // member the value is null, which gives the text "null".
    overrides = json_read::parse(app_config::meta_to_text(*provider.meta));
    if (const auto* o = overrides.if_object(); o && o->contains("localProxyRequestOverrides")) {
      overrides = o->at("localProxyRequestOverrides");
    } else {
      overrides = nullptr;
    }
  }
  texts.overrides = json_canonical::write_canonical(overrides);
  return texts;
}

std::optional<std::string> header_fingerprint(
    const app_config::Provider& provider, const std::optional<std::string>& scope, std::string_view model,
    std::string_view url, const ::larkspan::http_client::Headers& client_headers,
    const std::vector<std::pair<std::string, std::string>>& auth_headers) {
  // Tested here as well, so that no settings are serialised for an attempt without a scope.
  if (!scope || codex_chat_common::is_blank(*scope)) return std::nullopt;
  const auto texts = provider_settings_texts(provider);
  return header_fingerprint(provider, texts.settings, texts.overrides, scope, model, url, client_headers,
                            auth_headers);
}

std::optional<std::string> header_fingerprint(
    const app_config::Provider& provider, std::string_view settings_text, std::string_view overrides_text,
    const std::optional<std::string>& scope, std::string_view model, std::string_view url,
    const ::larkspan::http_client::Headers& client_headers,
    const std::vector<std::pair<std::string, std::string>>& auth_headers) {
  if (!scope || codex_chat_common::is_blank(*scope)) return std::nullopt;
  Sha256 hash;
  hash.raw(salt().data(), salt().size());
  hash.field(provider.id);
  hash.field(*scope);
  hash.field(model);
  hash.field(url);
  hash.field(settings_text);
  hash.field(overrides_text);
  for (std::string_view name :
       {"authorization", "x-api-key", "api-key", "cookie", "chatgpt-account-id", "openai-organization",
        "openai-project", "x-openai-organization", "x-openai-project"}) {
    // The name is hashed even if the client sent no such header, so a value cannot pass for that
    // of another header. Repeated headers add their values one by one.
    hash.field(name);
    for (auto value : client_headers.get_all(name)) hash.field(value);
  }
  for (const auto& [name, value] : auth_headers) {
    hash.field(name);
    hash.field(value);
  }
  return hash.hex() + ":";
}

std::optional<json::value> lookup_call(const ChatHistoryRecall& recall, std::string_view call_id) {
  if (recall.previous) {
    if (auto it = recall.previous->items.find(call_id); it != recall.previous->items.end()) return it->second;
  }
  if (auto it = recall.searched.items.find(call_id); it != recall.searched.items.end()) return it->second;
  return std::nullopt;
}

// Returns the calls that are needed but not present in the request, those of the previous response
// first, each group in its stored order. The set of taken ids keeps a call from coming back twice.
std::vector<CallItem> collect_missing_calls(const ChatHistoryRecall& recall,
                                            const std::set<std::string>& needed,
                                            const std::set<std::string>& present) {
  std::vector<CallItem> out;
  std::set<std::string> taken;
  auto walk = [&](const ChatHistoryEntry& entry) {
    for (const auto& id : entry.call_ids) {
      if (!needed.contains(id) || present.contains(id) || taken.contains(id)) continue;
      auto it = entry.items.find(id);
      if (it == entry.items.end()) continue;
      taken.insert(id);
      out.emplace_back(id, it->second);
    }
  };
  if (recall.previous) walk(*recall.previous);
  walk(recall.searched);
  return out;
}

// Copies a field only if the stored one has content and the target's is missing or blank: a blank
// "name" is filled, while "arguments" already holding text stay as they are.
bool fill_blank_item_fields(json::value& target, const json::value& stored) {
  auto* t = target.if_object();
  const auto* s = stored.if_object();
  if (t == nullptr || s == nullptr) return false;
  bool changed = false;
  for (std::string_view key :
       {"name", "namespace", "arguments", "input", "status", "execution", "reasoning_content", "reasoning"}) {
    const auto* from = s->if_contains(key);
    if (from == nullptr || codex_chat_common::is_blank_value(*from)) continue;
    auto* current = t->if_contains(key);
    if (current != nullptr && !codex_chat_common::is_blank_value(*current)) continue;
    (*t)[key] = *from;
    changed = true;
  }
  return changed;
}

void store_turn(const ChatHistoryContext& context, const json::value& response) {
  if (!context.key_prefix || !context.store) return;
  const auto* o = response.if_object();
  if (o == nullptr) return;
  const auto* id = o->if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) return;
  const std::string key = *context.key_prefix + std::string(id->get_string());
  const auto* output = o->if_contains("output");
  std::uint64_t estimate = 2 * static_cast<std::uint64_t>(key.size());
  if (output && output->is_array()) {
    for (const auto& item : output->get_array())
      estimate = saturating_add(estimate, tool_call_size(item).value_or(0));
  }
  // Checked before any item is copied. An oversized response also loses what was stored under its
  // key earlier, so a later request does not recall a part of it.
  if (estimate > kMaxEntryBytes || key.size() > kMaxKeyBytes) {
    context.store->remove_response(key);
    return;
  }
  if (output == nullptr || !output->is_array()) return;
  std::vector<CallItem> items;
  for (const auto& item : output->get_array()) {
    if (auto entry = history_entry_of(item)) items.push_back(std::move(*entry));
  }
  if (items.empty()) return;
  context.store->insert_items(key, std::move(items));
}

void store_streamed_item(const ChatHistoryContext& context, std::string_view response_id,
                         const json::value& item) {
  if (!context.key_prefix || !context.store || response_id.empty()) return;
  const std::string key = *context.key_prefix + std::string(response_id);
  // One oversized item removes the items already streamed for this response, as store_turn does
  // for a whole reply. An item that is no tool call has no size and is passed over.
  if (auto size = tool_call_size(item); size && *size > kMaxEntryBytes) {
    context.store->remove_response(key);
    return;
  }
  if (auto entry = history_entry_of(item)) {
    std::vector<CallItem> items;
    items.push_back(std::move(*entry));
    context.store->insert_items(key, std::move(items));
  }
}

}  // namespace larkspan::proxy::chat::history
