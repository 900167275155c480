#include "base/support/json_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/support/json_text_append.hpp"
#include "base/support/json_text_sink.hpp"
#include "base/support/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace larkspan::json_text {
namespace {

// One writer for every form and every sink: the text's size is counted by the same code that
// writes it.
template <typename Sink>
void write(Sink& out, const boost::json::value& v, int indent, bool pretty_form);

template <typename Sink>
void newline(Sink& out, int indent) {
  out.put('\n');
  out.fill(static_cast<std::size_t>(indent) * 2, ' ');
}

template <typename Sink>
void write_object(Sink& out, const boost::json::object& o, int indent, bool pretty_form) {
  if (o.empty()) {
    out.put("{}");
    return;
  }
  out.put('{');
  bool first = true;
  for (const auto& member : o) {
    if (!first) out.put(',');
    first = false;
    if (pretty_form) newline(out, indent + 1);
    out.string(member.key());
    out.put(pretty_form ? ": " : ":");
    write(out, member.value(), indent + 1, pretty_form);
  }
  if (pretty_form) newline(out, indent);
  out.put('}');
}

template <typename Sink>
void write_array(Sink& out, const boost::json::array& a, int indent, bool pretty_form) {
  if (a.empty()) {
    out.put("[]");
    return;
  }
  out.put('[');
  bool first = true;
  for (const auto& element : a) {
    if (!first) out.put(',');
    first = false;
    if (pretty_form) newline(out, indent + 1);
    write(out, element, indent + 1, pretty_form);
  }
  if (pretty_form) newline(out, indent);
  out.put(']');
}

template <typename Sink>
void write(Sink& out, const boost::json::value& v, int indent, bool pretty_form) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.put("null");
      break;
    case boost::json::kind::bool_:
      out.put(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      put_integer(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      put_integer(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      put_double(out, v.get_double());
      break;
    case boost::json::kind::string:
      out.string(v.get_string());
      break;
    case boost::json::kind::array:
      write_array(out, v.get_array(), indent, pretty_form);
      break;
    case boost::json::kind::object:
      write_object(out, v.get_object(), indent, pretty_form);
      break;
  }
}

}  // namespace

std::string_view double_text(double value, char (&buffer)[64]) {
  if (!std::isfinite(value)) return "null";
  // Room is kept for the ".0" below: the shortest form of a double is at most 24 characters.
  auto r = std::to_chars(buffer, buffer + sizeof buffer - 2, value);
  std::size_t size = static_cast<std::size_t>(r.ptr - buffer);
  // Keep a written double recognisable as a floating point value.
  if (std::string_view(buffer, size).find_first_of(".eE") == std::string_view::npos) {
    buffer[size++] = '.';
    buffer[size++] = '0';
  }
  return {buffer, size};
}

void append_double(std::string& out, double value) {
  TextAppend sink(out);
  put_double(sink, value);
}

void SizeCount::value(const boost::json::value& v) { write(*this, v, 0, false); }
void SizeCount::value(const boost::json::object& o) { write_object(*this, o, 0, false); }
void SizeCount::value(const boost::json::array& a) { write_array(*this, a, 0, false); }
void TextAppend::value(const boost::json::value& v) { write(*this, v, 0, false); }
void TextAppend::value(const boost::json::object& o) { write_object(*this, o, 0, false); }
void TextAppend::value(const boost::json::array& a) { write_array(*this, a, 0, false); }

namespace {

// The bytes of an eight-byte word that need an escape in a JSON string (a
// control character, a quote or a backslash), as the high bit of each. Borrows
// only run upwards from a flagged byte, so the lowest flagged byte is exact.
std::uint64_t escape_mask(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  const std::uint64_t q = word ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q & highs;
  const std::uint64_t b = word ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b & highs;
  return control | quote | backslash;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  if (const auto escape = text::backslash_escape(c); !escape.empty()) {
    out += escape;
    return;
  }
  const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
  out.append(u, sizeof u);
}

/// The index of the first character at or after `i` that needs an escape, or `size`.
std::size_t next_to_escape(const char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a quote, a backslash, or a byte of at most 0x1f (unsigned).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (size - i >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i flagged =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(block, control), block));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(flagged)); mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (size - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if (const std::uint64_t mask = escape_mask(word); mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
    i += 8;
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return size;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of characters that need no escape are appended whole.
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  for (std::size_t at = next_to_escape(data, 0, size); at < size; at = next_to_escape(data, at + 1, size)) {
    out.append(data + run, at - run);
    append_escape(out, static_cast<unsigned char>(data[at]));
    run = at + 1;
  }
  out.append(data + run, size - run);
  out += '"';
}

std::size_t string_literal_size(std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t literal = size + 2;
  for (std::size_t at = next_to_escape(data, 0, size); at < size; at = next_to_escape(data, at + 1, size)) {
    const auto escape = text::backslash_escape(static_cast<unsigned char>(data[at]));
    // The escape replaces the character: a two-character escape or a six-character \u00XX.
    literal += (escape.empty() ? 6 : escape.size()) - 1;
  }
  return literal;
}

void append_compact(std::string& out, const boost::json::value& value) {
  TextAppend sink(out);
  sink.value(value);
}

std::string compact(const boost::json::value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string pretty(const boost::json::value& value) {
  std::string out;
  TextAppend sink(out);
  write(sink, value, 0, true);
  return out;
}

}  // namespace larkspan::json_text
