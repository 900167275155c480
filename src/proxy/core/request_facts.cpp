#include "proxy/core/request_facts.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/support/text.hpp"

namespace larkspan::proxy {

namespace od = simdjson::ondemand;
using simdjson::error_code;

static_assert(kRequestTextPadding >= simdjson::SIMDJSON_PADDING);

namespace {

/// Deeper than this the tree parser (256 levels) decides.
constexpr int kMaxDepth = 200;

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

class Reader {
 public:
  explicit Reader(RequestFacts& facts) : f_(facts) {}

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
          e = tools(a, tools_plain, 1);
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
    std::optional<std::string> tool_type;
    bool inner_plain = true, has_tools = false;
    const auto read = members(o, true, [&](std::string_view key, od::value& v, od::json_type type) {
      if (key == "type") return string_or_any(v, key, tool_type, depth + 1);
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
      if (auto e = input_item(o, last_is_trigger)) return e;
    }
    f_.compaction_trigger = last_is_trigger;
    return simdjson::SUCCESS;
  }

  error_code input_item(od::object& o, bool& is_trigger) {
    std::optional<std::string> item_type, role, call_id;
    bool has_encrypted = false;
    std::vector<std::string> texts;
    const auto read = members(o, true, [&](std::string_view key, od::value& v, od::json_type type) {
      error_code e = simdjson::SUCCESS;
      if (key == "type") {
        e = string_or_any(v, key, item_type, 2, true);
      } else if (key == "role") {
        e = string_or_any(v, key, role, 2, true);
      } else if (key == "call_id") {
        e = string_or_any(v, key, call_id, 2, true);
      } else if (key == "content" && type == od::json_type::string) {
        std::string_view s;
        e = v.get_string().get(s);
        texts.assign(1, std::string(s));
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
    is_trigger = item_type == "compaction_trigger";
    if ((item_type == "function_call_output" || item_type == "custom_tool_call_output") &&
        !(call_id && !text::trim(*call_id).empty())) {
      f_.tool_output_without_call_id = true;
    }
    // Any item with the user's role counts, whatever its type (as the access log reads them).
    if (role == "user") {
      for (auto& t : texts) user_text(std::move(t));
    }
    return simdjson::SUCCESS;
  }

  /// The parts of a message's content; the texts of text parts go to `texts`.
  error_code content_parts(od::array& parts, std::vector<std::string>& texts) {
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
      std::optional<std::string> part_type, part_text;
      const auto read = members(o, true, [&](std::string_view key, od::value& pv, od::json_type ptype) {
        if (key == "type") return string_or_any(pv, key, part_type, 4, true);
        if (key == "text") return string_or_any(pv, key, part_text, 4, true);
        if (key == "file_id" || key == "encrypted_content") f_.stateless = false;
        return any(pv, Place{key, kept_verbatim(key, ptype), true}, 4);
      });
      if (read) return read;
      if (part_type == "item_reference" || part_type == "compaction") f_.stateless = false;
      const bool text_part = !part_type || *part_type == "input_text" || *part_type == "text";
      if (text_part && part_text) texts.push_back(std::move(*part_text));
    }
    return simdjson::SUCCESS;
  }

  /// One text of a user message, as the access log's prompt facts read it.
  void user_text(std::string text) {
    const std::string_view t = text;
    if (!f_.prompt_cwd) {
      if (const auto open = t.find("<cwd>"); open != std::string_view::npos) {
        if (const auto close = t.find("</cwd>", open + 5); close != std::string_view::npos) {
          const auto dir = text::trim(t.substr(open + 5, close - open - 5));
          if (!dir.empty()) f_.prompt_cwd = std::string(dir);
        }
      }
    }
    if (text::trim(t).empty() || is_instructions_preamble(t)) return;
    if (!f_.first_user_prompt) {
      f_.first_user_prompt = text;
    }
    f_.last_user_prompt = std::move(text);
  }

  RequestFacts& f_;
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
  return t.ends_with(fmt::format("</{}>", name));
}

std::optional<RequestFacts> read_request_facts(const char* text, std::size_t size, std::size_t capacity) {
  // One parser per thread keeps its buffers from one request to the next; a large body gets one
  // of its own, so no thread holds buffers sized for it afterwards.
  constexpr std::size_t kKeptParserLimit = 4 * 1024 * 1024;
  thread_local od::parser kept;
  std::optional<od::parser> own;
  od::parser& parser = size <= kKeptParserLimit ? kept : own.emplace();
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
  Reader reader(facts);
  if (reader.top(doc)) return std::nullopt;
  // Anything after the one value: not JSON (the tree parser says what).
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return facts;
}

}  // namespace larkspan::proxy
