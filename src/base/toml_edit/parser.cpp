// The lossless parser: turns a TOML text (already accepted by the validity judge) into
// sections, lines and value nodes that keep every byte of the source.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/support/text.hpp"
#include "base/toml_edit/model.hpp"
#include "base/toml_edit/string_scan.hpp"

namespace larkspan::toml_edit::detail {
namespace {

// Reads a text with one position that moves through it; each stored piece is the source between a
// remembered start and that position. The document loop tells trivia, headers and key/value lines
// apart by the first character after the blanks, and values recurse through arrays and inline
// tables. The first error message doubles as the failure flag: helpers return false up the calls,
// and the loop stops. Lines gather in one buffer that moves to the last section when a header or
// the end comes. Whole documents become views into the source, while a value parsed alone gets
// text of its own.
constexpr int kMaxDepth = 512;

// Serves one read of one text: the position and the error are never reset, so each entry point
// below builds a new parser.
class Parser {
 public:
  /// With `own_text`, the model's text is its own; otherwise it is views into `text`.
  Parser(std::string_view text, bool own_text) : s_(text), own_text_(own_text) {}

  std::size_t pos() const { return p_; }
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

  // Fills `sections` anew, with the root section first even for an empty text. After a failure the
  // sections read before it stay in place, and `offset` is where the position stopped.
  ParseOutcome document(std::vector<Section>& sections) {
    sections.clear();
    sections.emplace_back();
    while (p_ < s_.size() && !failed()) {
      std::size_t ws_start = p_;
      skip_ws();
      // Taken before the kind of line is known: a header or key/value line stores it as its
      // leading blanks, while trivia is cut again from `ws_start` so that blanks and text form one
      // piece.
      const Text ws = piece(ws_start);
      char c = peek();
      // Tested by position, since `peek` gives the same '\0' at the end as for a NUL byte. Blanks
      // after the last line break are kept as trivia.
      if (p_ >= s_.size()) {
        if (!ws.empty()) add_trivia(sections, piece(ws_start));
        break;
      }
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
        take_newline();
        add_trivia(sections, piece(ws_start));
      } else if (c == '#') {
        take_comment();
        take_newline_or_eof();
        add_trivia(sections, piece(ws_start));
      } else if (c == '[') {
        Section sec;
        sec.header = true;
        sec.hpre = ws;
        ++p_;
        if (peek() == '[') {
          sec.aot = true;
          ++p_;
        }
        sec.hin_pre = take_ws();
        if (!key(sec.hkey)) break;
        sec.hin_post = take_ws();
        if (!expect(']')) break;
        // The two closing brackets must touch: `[[a]]` passes, `[[a] ]` does not.
        if (sec.aot && !expect(']')) break;
        sec.hpost = line_end();
        // The buffered lines belong to the section before this header, so they must be handed over
        // before the push changes which section is last. In `a = 1`, `[t]`, `b = 2`, the root gets
        // `a` here and `t` gets `b` at the end.
        end_section(sections);
        sections.push_back(std::move(sec));
      } else {
        Line line;
        line.pre = ws;
        if (!key(line.key)) break;
        std::size_t eq_start = p_;
        skip_ws();
        if (!expect('=')) break;
        skip_ws();
        // Holds the sign with the blanks on both sides: `a = 1` splits into key `a`, this text ` =
        // ` and value `1`.
        line.eq = piece(eq_start);
        if (!value(line.value, 0)) break;
        line.post = line_end();
        lines_.push_back(std::move(line));
      }
    }
    // Also reached by the breaks above, so that the lines read before an error still land in their
    // section.
    end_section(sections);
    // Sized to what the text has: a large text's sections are most of its document.
    sections.shrink_to_fit();
    ParseOutcome out;
    out.ok = !failed();
    out.offset = p_;
    out.message = error_;
    return out;
  }

  bool value(Value& v, int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 513 nested
    // brackets pass (the innermost at depth 512) and a 514th fails.
    if (depth > kMaxDepth) return fail("nesting too deep");
    std::size_t start = p_;
    char c = peek();
    if (c == '"' || c == '\'') {
      v.kind = ItemKind::String;
      if (!decode_string()) return false;  // read as its raw text (`Value::string`)
      v.raw = piece(start);
      return true;
    }
    if (c == '[') return array(v, depth);
    if (c == '{') return inline_table(v, depth);
    return scalar(v);
  }

  bool at_end() const { return p_ >= s_.size(); }

  /// The string at the current position, decoded; none when there is none.
  std::optional<std::string> string() {
    if ((peek() != '"' && peek() != '\'') || !decode_string()) return std::nullopt;
    return std::move(decoded_);
  }

 private:
  std::string_view s_;
  bool own_text_ = false;
  std::size_t p_ = 0;
  std::string error_;
  std::string decoded_;      // a string's characters as decoded, reused from string to string
  std::vector<Line> lines_;  // the lines of the section being read
  // Offsets into `s_`, set only when a string was read to its end; quotes and a line break dropped
  // after an opening triple quote lie outside them.
  std::size_t content_begin_ = 0, content_end_ = 0;  // the last string's characters in the source

  /// Decodes the basic or literal string at the current position into `decoded_`.
  bool decode_string() {
    // Must be emptied first, as the readers only append. The caller has checked that a quote
    // stands here: whatever is not a double quote is read as a literal string.
    decoded_.clear();
    return peek() == '"' ? basic_string(decoded_) : literal_string(decoded_);
  }
  /// The source from `start` to here.
  Text piece(std::size_t start) const { return text_of(s_.substr(start, p_ - start)); }
  Text text_of(std::string_view source) const { return own_text_ ? Text(source) : Text::in_source(source); }
  /// A string at the current position, decoded: a view of its characters in the source when it
  /// has no escape (decoding then gives them back unchanged; an escape always shortens them).
  bool string_text(Text& out) {
    if (!decode_string()) return false;
    const std::string_view content = s_.substr(content_begin_, content_end_ - content_begin_);
    out = content == decoded_ ? text_of(content) : Text(decoded_);
    return true;
  }

  // Gives '\0' past the end, so callers may look ahead without a range check; where a real NUL
  // byte matters they ask `at_end` as well.
  char peek(std::size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  bool fail(std::string message) {
    // Keeps the first message, which is the one closest to the cause. It must not be empty, since
    // `failed` tests for just that.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool expect(char c) {
    if (peek() != c || at_end()) return fail(std::string("expected '") + c + "'");
    ++p_;
    return true;
  }
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  Text take_ws() {
    std::size_t start = p_;
    skip_ws();
    return piece(start);
  }
  /// Takes a line break; false when there is none here.
  bool take_newline() {
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    return false;
  }
  void take_newline_or_eof() {
    if (!at_end() && !take_newline()) fail("expected a line break");
  }
  // A comment runs to the line break (a CR directly before LF belongs to the line break).
  void take_comment() {
    while (p_ < s_.size() && s_[p_] != '\n') {
      if (s_[p_] == '\r' && peek(1) == '\n') break;
      ++p_;
    }
  }
  // After a value or header: blanks, an optional comment and the line break.
  Text line_end() {
    std::size_t start = p_;
    skip_ws();
    if (peek() == '#') take_comment();
    // The last line of a text may end without a line break.
    if (!at_end()) {
      if (!take_newline()) {
        fail("expected the end of the line");
        return {};
      }
    }
    return piece(start);
  }
  // Inside arrays: blanks, line breaks and comments.
  Text take_ws_comments() {
    std::size_t start = p_;
    for (;;) {
      // Each round takes at most one comment and one line break; a round that moves nothing ends
      // the loop. A comment line followed by a blank line thus takes two rounds and a third that
      // stops.
      std::size_t before = p_;
      skip_ws();
      if (peek() == '#') take_comment();
      if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) take_newline();
      if (p_ == before) break;
    }
    return piece(start);
  }

  void add_trivia(std::vector<Section>& sections, Text text) {
    Line line;
    // The key stays empty, which is how `Line::kv` tells trivia from a key/value line.
    line.pre = std::move(text);
    lines_.push_back(std::move(line));
  }
  /// Gives the last section the lines read since its header, in storage of just their size.
  void end_section(std::vector<Section>& sections) {
    sections.back().lines.assign(std::make_move_iterator(lines_.begin()),
                                 std::make_move_iterator(lines_.end()));
    // Drops the moved-from lines, so that the next section starts with none.
    lines_.clear();
  }

  bool key(Key& k) {
    std::size_t start = p_;
    k.parts.clear();
    for (;;) {
      Text part;
      char c = peek();
      if (c == '"') {
        // Two quotes alone are an empty quoted part, which is allowed; a third would open a
        // multi-line string.
        if (peek(1) == '"' && peek(2) == '"') return fail("multi-line string used as a key");
        if (!string_text(part)) return false;
      } else if (c == '\'') {
        if (peek(1) == '\'' && peek(2) == '\'') return fail("multi-line string used as a key");
        if (!string_text(part)) return false;
      } else if (is_bare_key_char(c) && !at_end()) {
        std::size_t b = p_;
        while (p_ < s_.size() && is_bare_key_char(s_[p_])) ++p_;
        part = piece(b);
      } else {
        return fail("expected a key");
      }
      k.parts.push_back(std::move(part));
      // Blanks after a part belong to the key only when a dot follows. Otherwise the position goes
      // back, and the caller stores them: `a .b  = 1` has the raw key `a .b` and the sign text `
      // = `.
      std::size_t after = p_;
      skip_ws();
      if (peek() == '.' && !at_end()) {
        ++p_;
        skip_ws();
        continue;
      }
      p_ = after;
      break;
    }
    // Never empty here, since even an empty quoted part has its two quotes; `Line::kv` relies on
    // it.
    k.raw = piece(start);
    return true;
  }

  // Reads exactly `digits` hex digits; eight fill the 32 bits of `cp` without overflow. For `00E9`
  // the value goes 0, 0, 14, 233.
  bool hex_escape(std::string& out, int digits) {
    std::uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail("invalid unicode escape");
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    // Surrogates and numbers above 0x10FFFF are not Unicode scalar values and have no valid UTF-8
    // form.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid unicode scalar");
    text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  bool escape(std::string& out, bool multiline) {
    ++p_;  // backslash
    char c = peek();
    if (at_end()) return fail("unterminated escape");
    switch (c) {
      case 'b':
        out += '\b';
        ++p_;
        return true;
      case 't':
        out += '\t';
        ++p_;
        return true;
      case 'n':
        out += '\n';
        ++p_;
        return true;
      case 'f':
        out += '\f';
        ++p_;
        return true;
      case 'r':
        out += '\r';
        ++p_;
        return true;
      case 'e':
        out += '\x1B';
        ++p_;
        return true;
      case '"':
        out += '"';
        ++p_;
        return true;
      case '\\':
        out += '\\';
        ++p_;
        return true;
      case 'u':
        ++p_;
        return hex_escape(out, 4);
      case 'U':
        ++p_;
        return hex_escape(out, 8);
      default:
        break;
    }
    if (multiline && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      // Line-ending backslash: trim every blank and line break that follows.
      while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
      return true;
    }
    return fail("invalid escape");
  }

  bool basic_string(std::string& out) {
    if (peek(1) == '"' && peek(2) == '"') {
      p_ += 3;
      // A line break right after the opening quotes is not part of the string, so the content
      // starts behind it.
      if (peek() == '\n')
        ++p_;
      else if (peek() == '\r' && peek(1) == '\n')
        p_ += 2;
      content_begin_ = p_;
      for (;;) {
        if (at_end()) return fail("unterminated string");
        char c = s_[p_];
        // Escapes go first, so that an escaped quote is never counted towards the closing three.
        if (c == '\\') {
          if (!escape(out, true)) return false;
          continue;
        }
        if (c == '"' && peek(1) == '"' && peek(2) == '"') {
          // Up to two quotes may stand directly before the closing three. With four in a row `q`
          // is 4: one quote joins the content, the position moves by four, and the content ends
          // three before it.
          std::size_t q = 3;
          while (q < 5 && peek(q) == '"') ++q;
          out.append(q - 3, '"');
          p_ += q;
          content_end_ = p_ - 3;
          return true;
        }
        out += c;
        ++p_;
      }
    }
    ++p_;
    content_begin_ = p_;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      char c = s_[p_];
      if (c == '\n') return fail("unterminated string");
      if (c == '"') {
        content_end_ = p_++;
        return true;
      }
      if (c == '\\') {
        if (!escape(out, false)) return false;
        continue;
      }
      out += c;
      ++p_;
    }
  }

  bool literal_string(std::string& out) {
    if (peek(1) == '\'' && peek(2) == '\'') {
      p_ += 3;
      if (peek() == '\n')
        ++p_;
      else if (peek() == '\r' && peek(1) == '\n')
        p_ += 2;
      content_begin_ = p_;
      for (;;) {
        if (at_end()) return fail("unterminated string");
        // A backslash has no meaning in a literal string, so only the quotes are looked for; a run
        // of up to five is split as in `basic_string`.
        if (s_[p_] == '\'' && peek(1) == '\'' && peek(2) == '\'') {
          std::size_t q = 3;
          while (q < 5 && peek(q) == '\'') ++q;
          out.append(q - 3, '\'');
          p_ += q;
          content_end_ = p_ - 3;
          return true;
        }
        out += s_[p_++];
      }
    }
    ++p_;
    content_begin_ = p_;
    for (;;) {
      if (at_end() || s_[p_] == '\n') return fail("unterminated string");
      if (s_[p_] == '\'') {
        content_end_ = p_++;
        return true;
      }
      out += s_[p_++];
    }
  }

  static bool token_char(char c) {
    // Wider than any one kind of scalar: it only finds where the token ends, and `scalar` then
    // decides what it is.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '-' || c == '.' || c == ':';
  }

  bool scalar(Value& v) {
    std::size_t start = p_;
    while (p_ < s_.size() && token_char(s_[p_])) ++p_;
    // A date followed by a blank and a time is one date-time.
    std::size_t len = p_ - start;
    // The length is tested first, which keeps offsets 4 and 7 inside the token. The digit after
    // the blank keeps `1979-05-27 # note` a plain date, while `1979-05-27 07:32:00` is read on as
    // one token.
    if (len == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && peek() == ' ' && peek(1) >= '0' &&
        peek(1) <= '9') {
      ++p_;
      while (p_ < s_.size() && token_char(s_[p_])) ++p_;
    }
    std::string_view t = s_.substr(start, p_ - start);
    if (t.empty()) return fail("expected a value");
    v.raw = text_of(t);
    if (t == "true" || t == "false") {
      v.kind = ItemKind::Boolean;
      v.boolean = t == "true";
      return true;
    }
    // Comes before the numbers, as dates and times start with a digit too. `07:32:00` matches by
    // its colon at offset 2, `1979-05-27` by its two dashes. Nothing is converted: such a value is
    // its raw text.
    bool date_like = t.size() >= 8 && t[0] >= '0' && t[0] <= '9' &&
                     ((t.size() >= 10 && t[4] == '-' && t[7] == '-') || (t[2] == ':'));
    if (date_like) {
      v.kind = ItemKind::DateTime;
      return true;
    }
    // The number functions know no underscores: `1_000` is read as `1000`, while `raw` keeps the
    // spelling.
    std::string digits;
    for (char c : t)
      if (c != '_') digits += c;
    std::string_view body = digits;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      v.kind = ItemKind::Float;
      v.floating = body == "inf" ? (neg ? -HUGE_VAL : HUGE_VAL) : std::nan("");
      return true;
    }
    // Must precede the float test, which would take the hex digit E for an exponent: `0x1E` is 30,
    // not a float.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::uint64_t u = 0;
      auto r = std::from_chars(body.data() + 2, body.data() + body.size(), u, base);
      // The whole token has to be used up: `0b12` stops at the 2 and fails.
      if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return fail("invalid integer");
      v.kind = ItemKind::Integer;
      v.integer = static_cast<std::int64_t>(u);
      return true;
    }
    if (body.find_first_of(".eE") != std::string_view::npos) {
      v.kind = ItemKind::Float;
      v.floating = std::strtod(digits.c_str(), nullptr);
      return true;
    }
    std::int64_t i = 0;
    std::string_view num = digits;
    // `std::from_chars` takes a minus sign but no plus, so `+17` is read as `17`. It also reports
    // a number outside 64 bits, which then fails below.
    if (!num.empty() && num[0] == '+') num.remove_prefix(1);
    auto r = std::from_chars(num.data(), num.data() + num.size(), i);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return fail("invalid value");
    v.kind = ItemKind::Integer;
    v.integer = i;
    return true;
  }

  bool array(Value& v, int depth) {
    v.kind = ItemKind::Array;
    ++p_;
    for (;;) {
      Text pre = take_ws_comments();
      if (at_end()) return fail("unterminated array");
      if (peek() == ']') {
        ++p_;
        // Filled only when the bracket follows a comma or the array is empty. In `[1, ]` the blank
        // goes here; in `[1 ]` it is the `post` of the element.
        v.tail() = std::move(pre);
        return true;
      }
      ArrayElem e;
      e.pre = std::move(pre);
      if (!value(e.value, depth + 1)) return false;
      e.post = take_ws_comments();
      if (peek() == ',' && !at_end()) {
        ++p_;
        e.comma = true;
        v.array().push_back(std::move(e));
        continue;
      }
      v.array().push_back(std::move(e));
      if (peek() == ']' && !at_end()) {
        ++p_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool inline_table(Value& v, int depth) {
    v.kind = ItemKind::InlineTable;
    ++p_;
    for (;;) {
      Text pre = take_ws_comments();
      if (at_end()) return fail("unterminated inline table");
      if (peek() == '}') {
        ++p_;
        v.tail() = std::move(pre);
        return true;
      }
      InlineEntry e;
      e.pre = std::move(pre);
      if (!key(e.key)) return false;
      // Around the sign only blanks are taken, unlike between entries, where line breaks and
      // comments may stand too.
      std::size_t eq_start = p_;
      skip_ws();
      if (!expect('=')) return false;
      skip_ws();
      e.eq = piece(eq_start);
      if (!value(e.value, depth + 1)) return false;
      e.post = take_ws_comments();
      if (peek() == ',' && !at_end()) {
        ++p_;
        e.comma = true;
        v.table().push_back(std::move(e));
        continue;
      }
      v.table().push_back(std::move(e));
      if (peek() == '}' && !at_end()) {
        ++p_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }
};

}  // namespace

// The pieces point into `text`, not into the parser, so they outlive this call as long as `text`
// does.
ParseOutcome parse_sections(std::string_view text, std::vector<Section>& sections) {
  Parser parser(text, /*own_text=*/false);
  return parser.document(sections);
}

// Decodes the raw text anew at every call. A value whose raw text does not start with a quote,
// such as a number or a container, gives an empty string.
std::string Value::string() const {
  Parser parser(raw, /*own_text=*/true);
  return parser.string().value_or(std::string());
}

bool parse_value_text(std::string_view text, Value& out) {
  Parser parser(text, /*own_text=*/true);
  out = Value{};
  // The value must span the whole text: `1` passes, but a blank before or after it makes the
  // result false. After a failure `out` may hold the part that was read.
  return parser.value(out, 0) && parser.at_end();
}

}  // namespace larkspan::toml_edit::detail
