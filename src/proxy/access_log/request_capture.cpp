#include "proxy/access_log/request_capture.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/access_log/identity.hpp"

namespace larkspan::proxy::access_log {

namespace json = boost::json;

namespace {

constexpr std::size_t kLongString = 8'192;
constexpr std::size_t kLongStringKeep = 2'048;

/// Moves a cut point back to the first byte of a character.
std::size_t char_floor(std::string_view bytes, std::size_t at) {
  while (at > 0 && at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) --at;
  return at;
}

json::object omission_note(std::size_t items) {
  json::object note;
  note["type"] = "larkspan_omitted";
  note["items"] = items;
  note["note"] =
      fmt::format("仅保留末条用户消息和输入末尾 {} KB。\n已省略 {} 项。", kInputTailLimit / 1024, items);
  return note;
}

bool type_is_message_or_absent(const json::object& o, std::string_view accepted_a,
                               std::string_view accepted_b = {}) {
  const auto* type = o.if_contains("type");
  if (type == nullptr || !type->is_string()) return true;
  const auto t = std::string_view(type->get_string());
  return t == accepted_a || (!accepted_b.empty() && t == accepted_b);
}

std::string size_note(const json::value& replaced) {
  const auto bytes = serialized_len(replaced);
  if (const auto* a = replaced.if_array()) {
    return fmt::format("已省略 {} 项，共 {} 字节。\n内容超过 {} KB 保存上限。", a->size(), bytes,
                       kStoredBodyLimit / 1024);
  }
  return fmt::format("内容超过 {} KB 保存上限。\n已省略 {} 字节。", kStoredBodyLimit / 1024, bytes);
}

/// The body with its summarised input, members too large for the limit replaced by notes.
std::string summarised_body_text(const json::object& body, const json::array& input) {
  json::object copy;
  copy.reserve(body.size());
  for (const auto& member : body) {
    if (member.key() == "input") {
      copy.emplace(member.key(), input);
    } else {
      copy.emplace(member.key(), member.value());
    }
  }
  auto text = json_text::compact(copy);
  for (std::string_view name : {"tools", "instructions"}) {
    if (text.size() <= kStoredBodyLimit) break;
    auto* member = copy.if_contains(name);
    if (member == nullptr) continue;
    if (member->is_string() && std::string_view(member->get_string()).starts_with("[Larkspan")) continue;
    *member = size_note(*member);
    text = json_text::compact(copy);
  }
  if (text.size() > kStoredBodyLimit) {
    json::value whole(std::move(copy));
    shorten_long_strings(whole);
    text = json_text::compact(whole);
  }
  return cap_text(text, kStoredBodyLimit);
}

/// The stored text of a body whose "input" is an array.
std::string input_body_text(const json::object& body, const json::array& items, std::string_view raw) {
  // Anchor: the last real user request, else the last user message of any kind.
  std::optional<std::size_t> anchor;
  for (std::size_t i = items.size(); i-- > 0;) {
    if (!is_user_message(items[i])) continue;
    bool real = false;
    for (auto t : user_message_texts(items[i])) {
      if (!text::trim(t).empty() && !is_agents_md_prompt(t)) real = true;
    }
    if (real) {
      anchor = i;
      break;
    }
  }
  if (!anchor) {
    for (std::size_t i = items.size(); i-- > 0;) {
      if (is_user_message(items[i])) {
        anchor = i;
        break;
      }
    }
  }
  // Tail: the last items within the tail budget, the very last always.
  std::size_t t = items.size();
  std::uint64_t sum = 0;
  while (t > 0) {
    const auto len = serialized_len(items[t - 1]);
    if (t != items.size() && sum + len > kInputTailLimit) break;
    sum += len;
    --t;
  }
  json::array input;
  std::size_t omitted = 0;
  std::uint64_t redacted = 0;
  auto add_note = [&](std::size_t n) {
    if (n == 0) return;
    input.push_back(omission_note(n));
    omitted += n;
  };
  auto add_item = [&](const json::value& item) {
    json::value copy(item, json::storage_ptr());  // not in the request's arena: it goes into `input`
    redact_request_body(copy, redacted);
    input.push_back(std::move(copy));
  };
  if (anchor && *anchor < t) {
    add_note(*anchor);
    add_item(items[*anchor]);
    add_note(t - *anchor - 1);
  } else {
    add_note(t);
  }
  for (std::size_t i = t; i < items.size(); ++i) add_item(items[i]);
  if (omitted == 0 && redacted == 0 &&
      serialized_len(json::value(body, json::storage_ptr())) <= kStoredBodyLimit) {
    return cap_text(raw, kStoredBodyLimit);
  }
  return summarised_body_text(body, input);
}

}  // namespace

std::atomic<bool>& capture_bodies_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool body_capture_allowed(std::string_view path) {
  return !(path.ends_with("/models") || path.starts_with("/backend-api/ps/plugins/list") ||
           path.starts_with("/backend-api/wham/remote/control/"));
}

std::string cap_text(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return text::lossy_utf8(bytes);
  const auto cut = char_floor(bytes, limit);
  auto out = text::lossy_utf8(bytes.substr(0, cut));
  out += fmt::format("\n…原内容 {} 字节，仅保留前 {} KB。", bytes.size(), limit / 1024);
  return out;
}

std::uint64_t serialized_len(const json::value& value) {
  // Counted without building the text: a serializer writes into a fixed buffer.
  json::serializer sr;
  sr.reset(&value);
  char buffer[4096];
  std::uint64_t total = 0;
  while (!sr.done()) total += sr.read(buffer, sizeof(buffer)).size();
  return total;
}

void redact_request_body(json::value& value, std::uint64_t& counter) {
  if (auto* a = value.if_array()) {
    for (auto& element : *a) redact_request_body(element, counter);
    return;
  }
  auto* o = value.if_object();
  if (o == nullptr) return;
  if (auto* enc = o->if_contains("encrypted_content");
      enc && enc->is_string() && !enc->get_string().empty()) {
    const auto n = enc->get_string().size();
    counter += n;
    *enc = fmt::format("已省略 {} 字节加密内容（encrypted_content）。", n);
  }
  if (auto* url = o->if_contains("image_url"); url && url->is_string() && url->get_string().size() > 4 &&
                                               std::string_view(url->get_string()).starts_with("data:")) {
    const auto n = url->get_string().size();
    counter += n;
    *url = fmt::format("已省略 {} 字节图片数据（data URL）。", n);
  }
  for (auto& member : *o) redact_request_body(member.value(), counter);
}

void shorten_long_strings(json::value& value) {
  if (auto* a = value.if_array()) {
    for (auto& element : *a) shorten_long_strings(element);
  } else if (auto* o = value.if_object()) {
    for (auto& member : *o) shorten_long_strings(member.value());
  } else if (auto* s = value.if_string(); s && s->size() > kLongString) {
    const std::string_view whole(*s);
    const auto cut = char_floor(whole, kLongStringKeep);
    auto shortened =
        std::string(whole.substr(0, cut)) + fmt::format("已省略 {} 字节内容。", whole.size() - cut);
    *s = shortened;
  }
}

std::string compact_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, i - start));
    }
  }
  return truncate_chars(out, 160);
}

bool is_agents_md_prompt(std::string_view raw) { return is_instructions_preamble(raw); }

bool is_user_message(const json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return false;
  const auto* role = o->if_contains("role");
  if (role == nullptr || !role->is_string() || role->get_string() != "user") return false;
  return type_is_message_or_absent(*o, "message");
}

std::vector<std::string_view> user_message_texts(const json::value& item) {
  std::vector<std::string_view> texts;
  const auto* o = item.if_object();
  if (o == nullptr) return texts;
  const auto* role = o->if_contains("role");
  if (role == nullptr || !role->is_string() || role->get_string() != "user") return texts;
  const auto* content = o->if_contains("content");
  if (content == nullptr) return texts;
  if (content->is_string()) {
    texts.emplace_back(content->get_string());
  } else if (const auto* parts = content->if_array()) {
    for (const auto& part : *parts) {
      const auto* p = part.if_object();
      if (p == nullptr || !type_is_message_or_absent(*p, "input_text", "text")) continue;
      if (const auto* t = p->if_contains("text"); t && t->is_string()) texts.emplace_back(t->get_string());
    }
  }
  return texts;
}

namespace {

/// The thread id of the prompt facts: the text trimmed, cut to 80 characters, when not blank.
void set_thread_id(PromptInfo& info, std::optional<std::string_view> thread) {
  if (!thread) return;
  const auto t = text::trim(*thread);
  if (!t.empty()) info.thread_id = truncate_chars(t, 80);
}

}  // namespace

PromptInfo prompt_info(const RequestFacts& facts) {
  PromptInfo info;
  if (!facts.object) return info;
  info.project_dir = facts.prompt_cwd;
  if (facts.first_user_prompt) info.thread_opener = compact_text(*facts.first_user_prompt);
  if (facts.last_user_prompt) info.prompt_excerpt = compact_text(*facts.last_user_prompt);
  std::optional<std::string_view> thread;
  if (facts.prompt_cache_key) {
    thread = *facts.prompt_cache_key;
  } else if (const auto& meta = facts.metadata) {
    for (const auto* v : {&meta->thread_id, &meta->session_id, &meta->conversation_id}) {
      if (*v) {
        thread = **v;
        break;
      }
    }
  }
  set_thread_id(info, thread);
  return info;
}

PromptInfo prompt_info(const json::value& body) {
  PromptInfo info;
  const auto* o = body.if_object();
  if (o == nullptr) return info;
  if (const auto* input = o->if_contains("input"); input && input->is_array()) {
    std::optional<std::string_view> first;
    std::optional<std::string_view> last;
    for (const auto& item : input->get_array()) {
      for (auto t : user_message_texts(item)) {
        if (!info.project_dir) {
          if (const auto open = t.find("<cwd>"); open != std::string_view::npos) {
            if (const auto close = t.find("</cwd>", open + 5); close != std::string_view::npos) {
              const auto dir = text::trim(t.substr(open + 5, close - open - 5));
              if (!dir.empty()) info.project_dir = std::string(dir);
            }
          }
        }
        if (text::trim(t).empty() || is_agents_md_prompt(t)) continue;
        if (!first) first = t;
        last = t;
      }
    }
    if (first) info.thread_opener = compact_text(*first);
    if (last) info.prompt_excerpt = compact_text(*last);
  }
  std::optional<std::string_view> thread;
  if (const auto* key = o->if_contains("prompt_cache_key"); key && key->is_string()) {
    thread = key->get_string();
  } else if (const auto* meta = o->if_contains("metadata"); meta && meta->is_object()) {
    for (std::string_view name : {"thread_id", "session_id", "conversation_id"}) {
      if (const auto* v = meta->get_object().if_contains(name); v && v->is_string()) {
        thread = v->get_string();
        break;
      }
    }
  }
  set_thread_id(info, thread);
  return info;
}

namespace {

std::optional<std::string> metadata_text(const json::object* metadata, std::string_view key) {
  if (metadata == nullptr) return std::nullopt;
  const auto* v = metadata->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto t = text::trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

TurnRequestInfo log_turn_request(const core::Headers& headers, const json::value& body) {
  return log_turn_request(headers, prompt_info(body));
}

TurnRequestInfo log_turn_request(const core::Headers& headers, const PromptInfo& prompt) {
  const auto client = client_turn_ids(headers);
  json::value metadata_value;
  if (auto raw = headers.get("x-codex-turn-metadata")) {
    if (auto usable = usable_header_value(*raw)) {
      boost::system::error_code ec;
      metadata_value = json_read::parse(*usable, ec);
      if (ec) metadata_value = nullptr;
    }
  }
  const json::object* metadata = metadata_value.if_object();
  TurnRequestInfo turn;
  turn.thread_id = prompt.thread_id ? prompt.thread_id : client.thread_id;
  if (!turn.thread_id) turn.thread_id = metadata_text(metadata, "thread_id");
  turn.turn_id = client.turn_id;
  if (!turn.turn_id) turn.turn_id = metadata_text(metadata, "turn_id");
  if (!turn.turn_id) turn.turn_id = metadata_text(metadata, "root_turn_id");
  turn.project_dir = prompt.project_dir;
  turn.request_kind = metadata_text(metadata, "request_kind");
  turn.agent_name = metadata_text(metadata, "agent_name");
  turn.thread_source = metadata_text(metadata, "thread_source");
  turn.turn_trigger = metadata_text(metadata, "turn_trigger");
  return turn;
}

void capture_request(const core::Extensions& extensions, const json::value& body, std::string_view raw) {
  if (extensions.get<AccessOutcomeSlot>() == nullptr) return;
  const auto* o = body.if_object();
  if (o != nullptr) {
    if (const auto* model = o->if_contains("model"); model && model->is_string()) {
      record_request_model(extensions, std::string(model->get_string()));
    }
  }
  const bool capture = capture_on();
  auto prompt = prompt_info(body);
  if (!capture) {
    prompt.thread_opener.reset();
    prompt.prompt_excerpt.reset();
  }
  if (prompt.project_dir || prompt.thread_id || prompt.thread_opener || prompt.prompt_excerpt) {
    record_prompt_info(extensions, std::move(prompt));
  }
  if (capture) {
    const json::value* input = o != nullptr ? o->if_contains("input") : nullptr;
    if (input == nullptr || !input->is_array()) {
      record_request_body(extensions, cap_text(raw, kStoredBodyLimit));
    } else {
      record_request_body(extensions, input_body_text(*o, input->get_array(), raw));
    }
  }
  record_request_bytes(extensions, raw.size());
}

void capture_request(const core::Extensions& extensions, const ClientBody& body) {
  if (extensions.get<AccessOutcomeSlot>() == nullptr) return;
  const auto* facts = body.facts();
  const std::string_view raw = body.bytes() ? std::string_view(body.bytes()->text) : std::string_view();
  // A captured body is summarised from its tree, as is one whose facts do not stand for it.
  if (facts == nullptr || capture_on()) {
    capture_request(extensions, body.tree(), raw);
    return;
  }
  if (facts->model) record_request_model(extensions, *facts->model);
  auto prompt = prompt_info(*facts);
  prompt.thread_opener.reset();
  prompt.prompt_excerpt.reset();
  if (prompt.project_dir || prompt.thread_id) record_prompt_info(extensions, std::move(prompt));
  record_request_bytes(extensions, raw.size());
}

void capture_request_text(const core::Extensions& extensions, std::string_view raw) {
  if (!capture_on()) return;
  record_request_body(extensions, cap_text(raw, kStoredBodyLimit));
}

}  // namespace larkspan::proxy::access_log
