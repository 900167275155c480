/*
 * Reads JSON thread objects whose shape is not guaranteed. The lookup helpers give the same empty
 * answer for a missing key, a wrong type and a value that is no object, so the readers above them
 * skip bad parts instead of failing. turn_items_to_messages walks turns and their items and leaves
 * the choice of agent messages to item_text, so both agree on what counts as visible text.
 * projection_token stands apart and reads no JSON.
 */
#include "codex/app_server/thread_readers.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::codex_app_server {

namespace json = boost::json;

namespace {

// The view points into the JSON value, so it must not outlive that value or a change to it.
std::optional<std::string_view> string_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto& s = member->get_string();
  return std::string_view(s.data(), s.size());
}

const json::array* array_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(key);
  return member == nullptr ? nullptr : member->if_array();
}

json::value id_of(const json::value& item) {
  const auto* object = item.if_object();
  if (object == nullptr) return nullptr;
  const auto* id = object->if_contains("id");
  return id == nullptr ? json::value(nullptr) : *id;
}

}  // namespace

std::optional<std::string> item_text(const json::value& item) {
  // Both sides are optionals: a missing type differs from the wanted one and is refused here,
  // while a missing phase passes the next check.
  if (string_member(item, "type") != std::optional<std::string_view>("agentMessage")) return std::nullopt;
  if (string_member(item, "phase") == std::optional<std::string_view>("commentary")) return std::nullopt;
  if (auto text = string_member(item, "text"); text && !text->empty()) return std::string(*text);
  return std::nullopt;
}

std::string thread_preview(const json::value& thread) {
  std::string_view chosen;
  auto name = string_member(thread, "name");
  if (name && !text::trim(*name).empty()) {
    chosen = text::trim(*name);
  } else if (auto preview = string_member(thread, "preview"); preview && !text::trim(*preview).empty()) {
    chosen = *preview;
  } else {
    chosen = "未命名会话";
  }
  // Trimming comes before the search for a line feed, so leading blank lines cannot leave an empty
  // first line.
  chosen = text::trim(chosen);
  // Only the first line is kept; dropping the others is marked like a cut.
  const std::size_t feed = chosen.find('\n');
  const bool dropped = feed != std::string_view::npos;
  chosen = chosen.substr(0, feed);
  if (chosen.ends_with('\r')) chosen.remove_suffix(1);
  const std::string_view mark = dropped ? "…" : "";
  // Count UTF-16 code units: four-byte sequences take two.
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < chosen.size()) {
    const std::size_t len = text::utf8_sequence_length(static_cast<unsigned char>(chosen[i]));
    const std::size_t width = len == 4 ? 2 : 1;
    // With 159 units counted, a four-byte character would make 161, so the cut falls before it and
    // never splits a surrogate pair. This return leaves out the mark, so a text that is both cut
    // and shortened to one line ends in a single "…".
    if (units + width > 160) return std::string(chosen.substr(0, i)) + "…";
    units += width;
    i += len;
  }
  return std::string(chosen) + std::string(mark);
}

std::vector<ThreadMessage> turn_items_to_messages(const json::value& thread) {
  std::vector<ThreadMessage> messages;
  const auto* turns = array_member(thread, "turns");
  if (turns == nullptr) return messages;
  for (const auto& turn : *turns) {
    const auto* items = array_member(turn, "items");
    if (items == nullptr) continue;
    for (const auto& item : *items) {
      const auto type = string_member(item, "type");
      if (type == std::optional<std::string_view>("agentMessage")) {
        if (auto text = item_text(item)) messages.push_back({"assistant", std::move(*text), id_of(item)});
      } else if (type == std::optional<std::string_view>("userMessage")) {
        std::string joined;
        bool first = true;
        if (const auto* content = array_member(item, "content")) {
          for (const auto& entry : *content) {
            if (string_member(entry, "type") != std::optional<std::string_view>("text")) continue;
            const auto text = string_member(entry, "text");
            if (!text) continue;
            // The flag, not the emptiness of the joined text, decides on the separator: entries ""
            // and "b" give "\nb".
            if (!first) joined += '\n';
            first = false;
            joined += *text;
          }
        }
        if (!joined.empty()) messages.push_back({"user", std::move(joined), id_of(item)});
      }
    }
  }
  return messages;
}

std::string projection_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  boost::uuids::random_generator generate;
  std::string token;
  token.reserve(64);
  for (int n = 0; n < 2; ++n) {
    const boost::uuids::uuid id = generate();
    // 16 bytes give 32 digits, high half first: 0xA7 becomes "a7".
    for (const auto byte : id) {
      token += kHex[byte >> 4];
      token += kHex[byte & 0x0F];
    }
  }
  return token;
}

}  // namespace larkspan::codex_app_server
