#include "proxy/core/request_facts.hpp"

#include <simdjson.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/core/body_parser.hpp"
#include "proxy/core/request_part_memo.hpp"

namespace larkspan::proxy {

namespace od = simdjson::ondemand;
using simdjson::error_code;

static_assert(kRequestTextPadding >= simdjson::SIMDJSON_PADDING);

namespace {

/// Deeper than this the tree parser decides.
constexpr int kMaxDepth = 200;
static_assert(kMaxDepth < static_cast<int>(json_read::kMaxDepth));

bool is_schema_map(std::string_view name) {
  return name == "$defs" || name == "properties" || name == "definitions" || name == "patternProperties";
}

/// Members the private-parameter filter keeps as they are, by name and JSON type.
bool kept_verbatim(std::string_view name, od::json_type type) {
  const bool structured = type == od::json_type::object || type == od::json_type::array;
  if (name == "input") return type == od::json_type::object;
  if (name == "args" || name == "enum" || name == "const" || name == "default" || name == "example" ||
      name == "examples" || name == "arguments" || name == "output")
    return structured;
  return false;
}

bool is_private_name(std::string_view key) { return !key.empty() && key.front() == '_'; }

/// The keys of the objects being read, innermost last; each object checks its own for repeats
/// (by a scan while it is small, by a hash set once it is not, so a huge object stays linear).
class KeyStack {
 public:
  std::size_t open() const { return keys_.size(); }
  /// Adds a key of the object opened at `base`; true when that object had it already.
  bool add(std::size_t base, std::string_view key) {
    const std::size_t held = keys_.size() - base;
    if (held < kScanLimit) {
      const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(base);
      const bool repeated = std::find(begin, keys_.end(), key) != keys_.end();
      keys_.push_back(key);
      return repeated;
    }
    auto& set = large_[base];
    if (set.empty()) set.insert(keys_.begin() + static_cast<std::ptrdiff_t>(base), keys_.end());
    keys_.push_back(key);
    return !set.insert(key).second;
  }
  void close(std::size_t base) {
    if (keys_.size() - base >= kScanLimit) large_.erase(base);
    keys_.resize(base);
  }

 private:
  static constexpr std::size_t kScanLimit = 32;
  std::vector<std::string_view> keys_;
  std::unordered_map<std::size_t, std::unordered_set<std::string_view>> large_;  // by object base
};

/// Where a value sits, for the facts that depend on it.
struct Place {
  std::string_view name;  // the member name it sits under (arrays pass theirs on)
  bool verbatim = false;  // inside a member the private filter keeps as it is
  bool in_input = false;  // inside the top-level "input"
};

/// Parts read on their own up to this size are read by a parser the thread keeps for them (a
/// larger one gets its own, so no thread holds buffers sized for it afterwards).
constexpr std::size_t kKeptPartParserLimit = 1024 * 1024;

class Reader {
 public:
  /// `room_end`: the end of the readable buffer the text lies in (its padding included); parts of
  /// the text are read where they lie. `memo`: where the parts sent again are looked up (a reader
  /// of one part on its own has none, and never comes to a part it would look up).
  Reader(RequestFacts& facts, const char* room_end, RequestPartMemo* memo)
      : f_(facts), room_end_(room_end), memo_(memo) {}

  /// Reads `bytes` (a part of the text) as a part of this kind on its own: the facts it adds.
  error_code part(RequestPartKind kind, std::string_view bytes, RequestPartFacts& out) {
    const std::size_t room = static_cast<std::size_t>(room_end_ - bytes.data());
    thread_local od::parser kept;
    std::optional<od::parser> own;
    od::parser& parser = bytes.size() <= kKeptPartParserLimit ? kept : own.emplace();
    od::document doc;
    if (auto e = parser.iterate(simdjson::padded_string_view(bytes.data(), bytes.size(), room)).get(doc))
      return e;
    RequestFacts scratch;
    scratch.stateless = true;
    Reader inner(scratch, room_end_, nullptr);
    if (kind == RequestPartKind::Tools) {
      od::array a;
      if (auto e = doc.get_array().get(a)) return e;
      if (auto e = inner.tools(a, out.plain_tools, 1)) return e;
    } else {
      od::object o;
      if (auto e = doc.get_object().get(o)) return e;
      if (auto e = inner.input_item(o, out)) return e;
    }
    // The part is one value and nothing else.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) return simdjson::TRAILING_CONTENT;
    out.repeated_keys = scratch.repeated_keys;
    out.private_params = scratch.private_params;
    out.stateful = !scratch.stateless;
    out.compaction_content = scratch.compaction_content;
    out.tool_output_without_call_id = scratch.tool_output_without_call_id;
    return simdjson::SUCCESS;
  }

  error_code top(od::document& doc) {
    od::json_type type;
    if (auto e = doc.type().get(type)) return e;
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (auto e = doc.get_object().get(o)) return e;
        f_.object = true;
        return top_object(o);
      }
      case od::json_type::array: {
        od::array a;
        if (auto e = doc.get_array().get(a)) return e;
        for (auto element : a) {
          od::value v;
          if (auto e = std::move(element).get(v)) return e;
          if (auto e = any(v, {}, 1)) return e;
        }
        return simdjson::SUCCESS;
      }
      default:
        return scalar(doc, type);
    }
  }

 private:
  /// A string, number, boolean or null, read whole (the top-level document and a nested value
  /// are different types with the same getters).
  template <typename Json>
  static error_code scalar(Json& json, od::json_type type) {
    switch (type) {
      case od::json_type::string: {
        std::string_view s;
        return json.get_string().get(s);
      }
      case od::json_type::number: {
        double d;
        return json.get_double().get(d);
      }
      case od::json_type::boolean: {
        bool b;
        return json.get_bool().get(b);
      }
      case od::json_type::null: {
        bool null = false;
        if (auto e = json.is_null().get(null)) return e;
        return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
      }
      default:
        return simdjson::TAPE_ERROR;
    }
  }

  /// A member name, checked against its object's other names and the private filter.
  error_code key_of(od::field& field, std::size_t base, bool private_checked, std::string_view& key) {
    if (auto e = field.unescaped_key().get(key)) return e;
    if (keys_.add(base, key)) f_.repeated_keys = true;
    if (private_checked && is_private_name(key)) f_.private_params = true;
    return simdjson::SUCCESS;
  }

  /// Reads each member of `o`: its name checked against the object's other names (and the
  /// private filter when `private_checked`), then `read(key, value, type)`.
  template <typename Read>
  error_code members(od::object& o, bool private_checked, Read&& read) {
    const auto base = keys_.open();
    for (auto member : o) {
      od::field field;
      if (auto e = std::move(member).get(field)) return e;
      std::string_view key;
      if (auto e = key_of(field, base, private_checked, key)) return e;
      od::value v = field.value();
      od::json_type type;
      if (auto e = v.type().get(type)) return e;
      if (auto e = read(key, v, type)) return e;
    }
    keys_.close(base);
    return simdjson::SUCCESS;
  }

  /// Any value: read whole (so the text is checked as the tree parser would), with the facts
  /// that hold anywhere (private members, stored items in "input").
  error_code any(od::value v, Place place, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (auto e = v.get_object().get(o)) return e;
        return any_object(o, place, depth);
      }
      case od::json_type::array: {
        od::array a;
        if (auto e = v.get_array().get(a)) return e;
        for (auto element : a) {
          od::value item;
          if (auto e = std::move(element).get(item)) return e;
          if (auto e = any(item, place, depth + 1)) return e;
        }
        return simdjson::SUCCESS;
      }
      default:
        return scalar(v, type);
    }
  }

  error_code any_object(od::object& o, Place place, int depth) {
    const bool schema_map = is_schema_map(place.name);
    return members(
        o, !place.verbatim && !schema_map, [&](std::string_view key, od::value& v, od::json_type type) {
          if (place.in_input && (key == "file_id" || key == "encrypted_content")) f_.stateless = false;
          if (place.in_input && key == "type" && type == od::json_type::string) {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return e;
            if (s == "item_reference" || s == "compaction") f_.stateless = false;
            return simdjson::SUCCESS;
          }
          Place inner{key, place.verbatim || (!schema_map && kept_verbatim(key, type)), place.in_input};
          return any(v, inner, depth + 1);
        });
  }

  /// A string member's value (copied), or the value read as any other.
  error_code string_or_any(od::value v, std::string_view key, std::optional<std::string>& out, int depth,
                           bool in_input = false) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    if (type != od::json_type::string) return any(v, Place{key, false, in_input}, depth);
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out = std::string(s);
    return simdjson::SUCCESS;
  }

  /// The same, the text left where the parser put it (valid while this document is read).
  error_code string_view_or_any(od::value v, std::string_view key, std::optional<std::string_view>& out,
                                int depth, bool in_input = false) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    if (type != od::json_type::string) return any(v, Place{key, false, in_input}, depth);
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out = s;
    return simdjson::SUCCESS;
  }

  /// A part the memo may know: its bytes skipped over here, its facts taken from the memo or read
  /// from the bytes on their own, and added to the body's.
  template <typename Value>
  error_code known_part(RequestPartKind kind, Value& v, RequestPartFacts& facts) {
    std::string_view bytes;
    if (auto e = v.raw_json().get(bytes)) return e;
    if (const auto* known = memo_->find(kind, bytes)) {
      add(*known, facts);
      return simdjson::SUCCESS;
    }
    RequestPartFacts read;
    if (auto e = part(kind, bytes, read)) return e;
    add(memo_->keep(kind, bytes, read), facts);
    return simdjson::SUCCESS;
  }

  /// Adds a part's facts to the body's; what only its place reads goes to `place`.
  void add(const RequestPartFacts& part, RequestPartFacts& place) {
    if (part.repeated_keys) f_.repeated_keys = true;
    if (part.private_params) f_.private_params = true;
    if (part.stateful) f_.stateless = false;
    if (part.compaction_content) f_.compaction_content = true;
    if (part.tool_output_without_call_id) f_.tool_output_without_call_id = true;
    place.compaction_trigger = part.compaction_trigger;
    place.plain_tools = part.plain_tools;
    for (const auto& t : part.user_texts) user_text(t);
  }

  error_code top_object(od::object& o) {
    bool store_false = false, background_ok = true, tools_plain = true, stored_state = false;
    f_.stateless = true;  // cleared by what "input" holds
    const auto read = members(o, true, [&](std::string_view key, od::value& v, od::json_type type) {
      error_code e = simdjson::SUCCESS;
      if (key == "model") {
        e = string_or_any(v, key, f_.model, 1);
      } else if (key == "prompt_cache_key") {
        e = string_or_any(v, key, f_.prompt_cache_key, 1);
      } else if (key == "stream" || key == "store" || key == "background") {
        bool flag = false;
        const bool is_bool = type == od::json_type::boolean;
        e = is_bool ? v.get_bool().get(flag) : any(v, Place{key}, 1);
        if (key == "stream") {
          f_.stream = is_bool ? std::optional<bool>(flag) : std::nullopt;
        } else if (key == "store") {
          store_false = is_bool && !flag;
        } else {
          background_ok = is_bool && !flag;
        }
      } else if (key == "previous_response_id" || key == "conversation") {
        stored_state = true;
        e = any(v, Place{key}, 1);
      } else if (key == "metadata" && type == od::json_type::object) {
        od::object m;
        if (auto got = v.get_object().get(m)) return got;
        e = metadata(m);
      } else if (key == "input" && type == od::json_type::array) {
        od::array a;
        if (auto got = v.get_array().get(a)) return got;
        e = input(a);
      } else if (key == "input") {
        f_.compaction_trigger = false;
        e = any(v, Place{key, kept_verbatim(key, type), true}, 1);
      } else if (key == "tools") {
        if (type == od::json_type::array) {
          od::array a;
          if (auto got = v.get_array().get(a)) return got;
          RequestPartFacts read;
          e = known_part(RequestPartKind::Tools, a, read);
          if (!read.plain_tools) tools_plain = false;
        } else {
          tools_plain = false;
          e = any(v, Place{key}, 1);
        }
      } else {
        e = any(v, Place{key, kept_verbatim(key, type)}, 1);
      }
      return e;
    });
    if (read) return read;
    f_.stateless = f_.stateless && store_false && background_ok && tools_plain && !stored_state;
    return simdjson::SUCCESS;
  }

  error_code metadata(od::object& o) {
    auto& m = f_.metadata.emplace();
    return members(o, true, [&](std::string_view key, od::value& v, od::json_type type) {
      std::optional<std::string> scratch;
      auto& slot = key == "user_id"           ? m.user_id
                   : key == "session_id"      ? m.session_id
                   : key == "thread_id"       ? m.thread_id
                   : key == "conversation_id" ? m.conversation_id
                                              : scratch;
      if (&slot == &scratch) return any(v, Place{key, kept_verbatim(key, type)}, 2);
      return string_or_any(v, key, slot, 2);
    });
  }

  error_code tools(od::array& a, bool& plain, int depth) {
    for (auto element : a) {
      od::value v;
      if (auto e = std::move(element).get(v)) return e;
      od::json_type type;
      if (auto e = v.type().get(type)) return e;
      if (type != od::json_type::object) {
        plain = false;
        if (auto e = any(v, Place{"tools"}, depth + 1)) return e;
        continue;
      }
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      if (auto e = tool(o, plain, depth + 1)) return e;
    }
    return simdjson::SUCCESS;
  }

  /// One tool: plain when of type "function" or "custom", or a "namespace" of plain tools.
  error_code tool(od::object& o, bool& plain, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    std::optional<std::string_view> tool_type;
    bool inner_plain = true, has_tools = false;
    const auto read = members(o, true, [&](std::string_view key, od::value& v, od::json_type type) {
      if (key == "type") return string_view_or_any(v, key, tool_type, depth + 1);
      if (key == "tools" && type == od::json_type::array) {
        has_tools = true;
        od::array a;
        if (auto got = v.get_array().get(a)) return got;
        return tools(a, inner_plain, depth + 1);
      }
      return any(v, Place{key, kept_verbatim(key, type)}, depth + 1);
    });
    if (read) return read;
    const bool this_plain = tool_type == "function" || tool_type == "custom" ||
                            (tool_type == "namespace" && has_tools && inner_plain);
    if (!this_plain) plain = false;
    return simdjson::SUCCESS;
  }

  error_code input(od::array& a) {
    bool last_is_trigger = false;
    for (auto element : a) {
      od::value v;
      if (auto e = std::move(element).get(v)) return e;
      od::json_type type;
      if (auto e = v.type().get(type)) return e;
      last_is_trigger = false;
      if (type != od::json_type::object) {
        if (auto e = any(v, Place{"input", false, true}, 2)) return e;
        continue;
      }
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      RequestPartFacts item;
      if (auto e = known_part(RequestPartKind::InputItem, o, item)) return e;
      last_is_trigger = item.compaction_trigger;
    }
    f_.compaction_trigger = last_is_trigger;
    return simdjson::SUCCESS;
  }

  /// One object of "input": what it adds to the facts, its user texts and whether it is the
  /// compaction trigger in `part`.
  error_code input_item(od::object& o, RequestPartFacts& part) {
    std::optional<std::string_view> item_type, role, call_id;
    bool has_encrypted = false;
    std::vector<std::string_view> texts;
    const auto read = members(o, true, [&](std::string_view key, od::value& v, od::json_type type) {
      error_code e = simdjson::SUCCESS;
      if (key == "type") {
        e = string_view_or_any(v, key, item_type, 2, true);
      } else if (key == "role") {
        e = string_view_or_any(v, key, role, 2, true);
      } else if (key == "call_id") {
        e = string_view_or_any(v, key, call_id, 2, true);
      } else if (key == "content" && type == od::json_type::string) {
        std::string_view s;
        e = v.get_string().get(s);
        texts.assign(1, s);
      } else if (key == "content" && type == od::json_type::array) {
        od::array parts;
        if (auto got = v.get_array().get(parts)) return got;
        texts.clear();
        e = content_parts(parts, texts);
      } else {
        if (key == "file_id") f_.stateless = false;
        if (key == "encrypted_content") {
          f_.stateless = false;
          has_encrypted = type == od::json_type::string;
        }
        if (key == "content") texts.clear();
        e = any(v, Place{key, kept_verbatim(key, type), true}, 2);
      }
      return e;
    });
    if (read) return read;
    if (item_type == "item_reference" || item_type == "compaction") f_.stateless = false;
    if (item_type == "compaction" && has_encrypted) f_.compaction_content = true;
    part.compaction_trigger = item_type == "compaction_trigger";
    if ((item_type == "function_call_output" || item_type == "custom_tool_call_output") &&
        !(call_id && !text::trim(*call_id).empty())) {
      f_.tool_output_without_call_id = true;
    }
    // Any item with the user's role counts, whatever its type (as the access log reads them).
    if (role == "user") part.user_texts.assign(texts.begin(), texts.end());
    return simdjson::SUCCESS;
  }

  /// The parts of a message's content; the texts of text parts go to `texts`.
  error_code content_parts(od::array& parts, std::vector<std::string_view>& texts) {
    for (auto element : parts) {
      od::value v;
      if (auto e = std::move(element).get(v)) return e;
      od::json_type type;
      if (auto e = v.type().get(type)) return e;
      if (type != od::json_type::object) {
        if (auto e = any(v, Place{"content", false, true}, 3)) return e;
        continue;
      }
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      std::optional<std::string_view> part_type, part_text;
      const auto read = members(o, true, [&](std::string_view key, od::value& pv, od::json_type ptype) {
        if (key == "type") return string_view_or_any(pv, key, part_type, 4, true);
        if (key == "text") return string_view_or_any(pv, key, part_text, 4, true);
        if (key == "file_id" || key == "encrypted_content") f_.stateless = false;
        return any(pv, Place{key, kept_verbatim(key, ptype), true}, 4);
      });
      if (read) return read;
      if (part_type == "item_reference" || part_type == "compaction") f_.stateless = false;
      const bool text_part = !part_type || *part_type == "input_text" || *part_type == "text";
      if (text_part && part_text) texts.push_back(*part_text);
    }
    return simdjson::SUCCESS;
  }

  /// One text of a user message, as the access log's prompt facts read it.
  void user_text(std::string_view t) {
    if (!f_.prompt_cwd) {
      if (const auto open = t.find("<cwd>"); open != std::string_view::npos) {
        if (const auto close = t.find("</cwd>", open + 5); close != std::string_view::npos) {
          const auto dir = text::trim(t.substr(open + 5, close - open - 5));
          if (!dir.empty()) f_.prompt_cwd = std::string(dir);
        }
      }
    }
    if (text::trim(t).empty() || is_instructions_preamble(t)) return;
    if (!f_.first_user_prompt) f_.first_user_prompt = std::string(t);
    f_.last_user_prompt = std::string(t);
  }

  RequestFacts& f_;
  const char* room_end_;
  RequestPartMemo* memo_;
  KeyStack keys_;
};

}  // namespace

bool is_instructions_preamble(std::string_view raw) {
  const auto t = text::trim(raw);
  if (t.size() > 10 && t.starts_with("# AGENTS.md")) return true;
  if (!t.starts_with('<')) return false;
  std::size_t end = 1;
  while (end < t.size()) {
    const char c = t[end];
    const bool name_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!name_char) break;
    ++end;
  }
  const auto name = t.substr(1, end - 1);
  if (name.empty() || name == "image") return false;
  // Ends with "</name>".
  if (t.size() < name.size() + 3 || !t.ends_with('>')) return false;
  const auto close = t.substr(t.size() - name.size() - 3);
  return close.starts_with("</") && close.substr(2, name.size()) == name;
}

od::parser& body_parser_for(std::size_t size, std::optional<od::parser>& own) {
  constexpr std::size_t kKeptBodyParserLimit = 4 * 1024 * 1024;
  if (size > kKeptBodyParserLimit) return own.emplace();
  thread_local od::parser kept;
  return kept;
}

std::optional<RequestFacts> read_request_facts(const char* text, std::size_t size, std::size_t capacity) {
  std::optional<od::parser> own;
  od::parser& parser = body_parser_for(size, own);
  simdjson::padded_string copy;
  simdjson::padded_string_view view;
  if (capacity >= size + simdjson::SIMDJSON_PADDING) {
    view = simdjson::padded_string_view(text, size, capacity);
  } else {
    copy = simdjson::padded_string(text, size);
    view = copy;
  }
  od::document doc;
  if (parser.iterate(view).get(doc)) return std::nullopt;
  RequestFacts facts;
  auto& memo = RequestPartMemo::of_this_thread();
  memo.begin_body();
  Reader reader(facts, view.data() + view.capacity(), &memo);
  if (reader.top(doc)) return std::nullopt;
  // Anything after the one value: not JSON (the tree parser says what).
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return facts;
}

}  // namespace larkspan::proxy
