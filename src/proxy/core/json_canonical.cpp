#include "proxy/core/json_canonical.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"

namespace larkspan::proxy::json_canonical {

namespace json = boost::json;

namespace {

void write_double(std::string& out, double d) {
  if (d == 0.0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  if (negative) out.push_back('-');
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      std::string int_part = digits.substr(0, std::min<std::size_t>(digits.size(), exponent + 1));
      int_part.append(static_cast<std::size_t>(exponent + 1) - int_part.size(), '0');
      std::string frac =
          digits.size() > static_cast<std::size_t>(exponent + 1) ? digits.substr(exponent + 1) : "";
      out += int_part;
      out += '.';
      out += frac.empty() ? "0" : frac;
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
}

void write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      write_double(out, v.get_double());
      break;
    case json::kind::string:
      json_text::append_string(out, v.get_string());
      break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        json_text::append_string(out, m->key());
        out.push_back(':');
        write(out, m->value());
      }
      out.push_back('}');
      break;
    }
  }
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view type_of(const json::value& v) {
  if (const auto* o = v.if_object())
    if (const auto* t = o->if_contains("type"); t && t->is_string()) return t->get_string();
  return {};
}

std::string first_model(usage::Events events) {
  for (const auto& e : events)
    if (const auto* o = e.if_object())
      if (const auto* m = o->if_contains("model"); m && m->is_string() && !m->get_string().empty())
        return std::string(m->get_string());
  return {};
}

}  // namespace

std::string write_canonical(const json::value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string canonical_hash(const json::value* value) {
  if (!value) return "absent";
  return sha256_hex(write_canonical(*value));
}

std::string canonical_json_text(std::string_view text) {
  if (is_blank(text)) return std::string(text);
  boost::system::error_code ec;
  auto parsed = json_read::parse(text, ec);
  if (ec) return std::string(text);
  return write_canonical(parsed);
}

std::string canonical_or_empty_object(std::string_view text) {
  if (is_blank(text)) return "{}";
  return canonical_json_text(text);
}

std::string arguments_text(const json::value* arguments) {
  if (!arguments) return "{}";
  if (arguments->is_string()) return canonical_or_empty_object(arguments->get_string());
  return write_canonical(*arguments);
}

std::string value_preview(const json::value& value) {
  std::string text = json_text::compact(value);
  if (char_count(text) <= 40) return text;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == 40) break;
      ++count;
    }
  }
  return text.substr(0, i) + "…";
}

void check_shape(std::vector<ShapeError>& errors, const std::string& path, const json::value& value,
                 const ShapeNode& node) {
  const ShapeNode* n = &node;
  while (n->kind == ShapeNode::Kind::Nullable) {
    if (value.is_null()) return;
    n = n->inner;
  }
  auto add = [&](std::string message) { errors.push_back({path, std::move(message)}); };
  auto preview = [&] { return value_preview(value); };
  switch (n->kind) {
    case ShapeNode::Kind::String:
      if (!value.is_string()) add(preview() + " is not a string");
      break;
    case ShapeNode::Kind::NonEmptyString:
      if (!value.is_string())
        add(preview() + " is not a string");
      else if (value.get_string().empty())
        add("\"\" is shorter than 1 character");
      break;
    case ShapeNode::Kind::Boolean:
      if (!value.is_bool()) add(preview() + " is not a boolean");
      break;
    case ShapeNode::Kind::Integer:
      if (!value.is_int64() && !value.is_uint64()) add(preview() + " is not an integer");
      break;
    case ShapeNode::Kind::Int32: {
      bool fits64 = value.is_int64() || (value.is_uint64() && value.get_uint64() <= 9223372036854775807ULL);
      if (!fits64) {
        add(preview() + " is not an integer");
      } else {
        std::int64_t v = value.is_int64() ? value.get_int64() : static_cast<std::int64_t>(value.get_uint64());
        if (v < -2147483648LL || v > 2147483647LL) add(preview() + " is outside the i32 range");
      }
      break;
    }
    case ShapeNode::Kind::OneOf: {
      bool ok = value.is_string() && std::find(n->allowed.begin(), n->allowed.end(),
                                               std::string_view(value.get_string())) != n->allowed.end();
      if (!ok) {
        std::string list = "[";
        for (std::size_t i = 0; i < n->allowed.size(); ++i) {
          if (i) list += ", ";
          list.push_back('"');
          for (char c : n->allowed[i]) {
            if (c == '"' || c == '\\') list.push_back('\\');
            list.push_back(c);
          }
          list.push_back('"');
        }
        list += "]";
        add(preview() + " is not one of " + list);
      }
      break;
    }
    case ShapeNode::Kind::Array:
      if (!value.is_array()) {
        add(preview() + " is not an array");
      } else {
        std::size_t i = 0;
        for (const auto& e : value.get_array())
          check_shape(errors, path + "/" + std::to_string(i++), e, *n->inner);
      }
      break;
    case ShapeNode::Kind::Object:
      if (!value.is_object())
        add(preview() + " is not an object");
      else
        check_object_shape(errors, path, value.get_object(), *n->object);
      break;
    case ShapeNode::Kind::Nullable:
      break;
  }
}

void check_object_shape(std::vector<ShapeError>& errors, const std::string& path, const json::object& object,
                        const ObjectShape& shape) {
  for (const auto& name : shape.required)
    if (!object.contains(name)) errors.push_back({path, "\"" + name + "\" is a required property"});
  for (const auto& [name, node] : shape.properties)
    if (const auto* v = object.if_contains(name)) check_shape(errors, path + "/" + name, *v, *node);
}

std::string responses_stream_model(usage::Events events, std::string_view fallback) {
  if (auto u = usage::parse_stream_usage(events); u && u->model && !u->model->empty()) return *u->model;
  for (const auto& e : events) {
    auto type = type_of(e);
    if (type != "response.completed" && type != "response.incomplete") continue;
    if (const auto* r = e.get_object().if_contains("response"); r && r->is_object())
      if (const auto* m = r->get_object().if_contains("model");
          m && m->is_string() && !m->get_string().empty())
        return std::string(m->get_string());
  }
  if (auto m = first_model(events); !m.empty()) return m;
  return std::string(fallback);
}

std::string chat_stream_model(usage::Events events, std::string_view fallback) {
  if (auto u = usage::parse_openai_stream_usage(events); u && u->model && !u->model->empty())
    return *u->model;
  if (auto m = first_model(events); !m.empty()) return m;
  return std::string(fallback);
}

namespace {

bool has_word(std::string_view text, std::string_view word) {
  return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

constexpr std::array<std::string_view, 4> kResponsesUsageWords = {
    "\"response.completed\"", "\"response.incomplete\"", "\"response.failed\"", "\"usage\""};

bool responses_word_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  return std::any_of(kResponsesUsageWords.begin(), kResponsesUsageWords.end(),
                     [rest](std::string_view word) { return rest.starts_with(word); });
}

}  // namespace

// Every event of a stream passes here. One pass over the text stops only where a quote is
// followed by 'r' or 'u' (the words' second letters): in an output delta that is its type
// alone, where a search per word would read the text four times.
bool is_responses_usage_event(std::string_view data) {
  const char* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i r = _mm_set1_epi8('r');
  const __m128i u = _mm_set1_epi8('u');
  for (; i + 17 <= n; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(here, quote),
                                       _mm_or_si128(_mm_cmpeq_epi8(next, r), _mm_cmpeq_epi8(next, u)));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      if (responses_word_at(data, i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    const void* q = std::memchr(p + i, '"', n - i - 1);
    if (q == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    if ((p[i + 1] == 'r' || p[i + 1] == 'u') && responses_word_at(data, i)) return true;
  }
  return false;
}

bool is_chat_usage_event(std::string_view data) { return has_word(data, "\"usage\""); }

const UsageDescriptor& responses_descriptor() {
  static const UsageDescriptor d{&usage::parse_stream_usage, &usage::parse_usage_body,
                                 &responses_stream_model,    "Codex",
                                 &is_responses_usage_event,  &usage::stream_end_reason};
  return d;
}

const UsageDescriptor& chat_descriptor() {
  static const UsageDescriptor d{&usage::parse_openai_stream_usage,
                                 &usage::parse_openai_usage,
                                 &chat_stream_model,
                                 "Codex",
                                 &is_chat_usage_event,
                                 nullptr,
                                 EventFormat::ChatCompletions};
  return d;
}

}  // namespace larkspan::proxy::json_canonical
