// Naming and placing syntax errors. The parser proper only says that a text is
// not JSON; this scanner walks the text the same way the reader does, token by
// token, and reports the first fault with the reader's own text and position.
// It also finds the byte offsets of a value in a text the parser accepted, so
// record errors can name where they happened.
#include <charconv>
#include <optional>

#include "base/support/record_node.hpp"

namespace larkspan::record::detail {
namespace {

constexpr int kDepthLimit = 128;

struct Fault {
  std::size_t offset;
  const char* message;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  /// The first fault of the whole text, if any.
  std::optional<Fault> run() {
    if (!value()) return fault_;
    skip_white();
    if (at_end()) return std::nullopt;
    peek_fault("trailing characters");
    return fault_;
  }

 private:
  // Peeks past white space; 0 at the end of the text.
  int skip_white() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return 0;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }

  // A fault at the character looked at (the position one past it).
  void peek_fault(const char* message) { fault_ = Fault{std::min(text_.size(), pos_ + 1), message}; }
  bool fail_peek(const char* message) {
    peek_fault(message);
    return false;
  }
  // A fault after the characters consumed so far.
  bool fail_here(const char* message) {
    fault_ = Fault{pos_, message};
    return false;
  }

  bool value() {
    const int c = skip_white();
    if (at_end()) return fail_peek("EOF while parsing a value");
    switch (c) {
      case 'n':
        ++pos_;
        return ident("ull");
      case 't':
        ++pos_;
        return ident("rue");
      case 'f':
        ++pos_;
        return ident("alse");
      case '-':
        ++pos_;
        return number();
      case '"':
        ++pos_;
        return string();
      case '[':
        return nested(&Scanner::array_body);
      case '{':
        return nested(&Scanner::object_body);
      default:
        if (c >= '0' && c <= '9') return number();
        return fail_peek("expected value");
    }
  }

  bool nested(bool (Scanner::*body)()) {
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++pos_;
    const bool ok = (this->*body)();
    ++depth_;
    return ok;
  }

  bool ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail_here("EOF while parsing a value");
      const char got = text_[pos_++];
      if (got != expected) return fail_here("expected ident");
    }
    return true;
  }

  static bool digit(int c) { return c >= '0' && c <= '9'; }

  bool number() {
    const std::size_t start = pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    const int first = static_cast<unsigned char>(text_[pos_++]);
    if (first == '0') {
      if (digit(peek())) return fail_peek("invalid number");
    } else if (digit(first)) {
      while (digit(peek())) ++pos_;
    } else {
      return fail_here("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (!digit(peek())) return fail_peek(at_end() ? "EOF while parsing a value" : "invalid number");
      while (digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!digit(text_[pos_++])) return fail_here("invalid number");
      while (digit(peek())) ++pos_;
    }
    if (out_of_range(start)) return fail_here("number out of range");
    return true;
  }

  // Whether the unsigned number text from `start` to here overflows a double.
  bool out_of_range(std::size_t start) const { return number_overflows(text_.substr(start, pos_ - start)); }

  static bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::size_t len = 0;
      std::uint32_t cp = 0;
      if (c < 0x80) {
        ++i;
        continue;
      } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
      } else {
        return false;
      }
      if (i + len > s.size()) return false;
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
      }
      i += len;
    }
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u".
  bool hex_escape(unsigned& out) {
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return fail_here("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(text_[pos_++]);
      if (v < 0) return fail_here("invalid escape");
      out = (out << 4) | static_cast<unsigned>(v);
    }
    return true;
  }

  bool unicode_escape() {
    unsigned n = 0;
    if (!hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) return true;
    if (at_end()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != '\\') return fail_here("unexpected end of hex escape");
    if (at_end()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != 'u') return fail_here("unexpected end of hex escape");
    unsigned n2 = 0;
    if (!hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    return true;
  }

  // The body of a string after its opening quote.
  bool string() {
    const std::size_t start = pos_;
    while (true) {
      if (at_end()) return fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        if (!valid_utf8(text_.substr(start, pos_ - 1 - start)))
          return fail_here("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail_here("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u':
            if (!unicode_escape()) return false;
            break;
          default:
            return fail_here("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        ++pos_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++pos_;
    }
  }

  bool array_body() {
    bool first = true;
    while (true) {
      const int c = skip_white();
      if (at_end()) return fail_peek("EOF while parsing a list");
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `]`");
        ++pos_;
        const int next = skip_white();
        if (next == ']') return fail_peek("trailing comma");
        if (at_end()) return fail_peek("EOF while parsing a value");
      }
      first = false;
      if (!value()) return false;
    }
  }

  bool object_body() {
    bool first = true;
    while (true) {
      int c = skip_white();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `}`");
        ++pos_;
        c = skip_white();
        if (c == '}') return fail_peek("trailing comma");
        if (at_end()) return fail_peek("EOF while parsing a value");
      }
      if (c != '"') return fail_peek("key must be a string");
      first = false;
      ++pos_;
      if (!string()) return false;
      skip_white();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++pos_;
      if (!value()) return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kDepthLimit;
  Fault fault_{0, ""};
};

/// Walks a text the parser accepted to the value a path names.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  Span find(const std::vector<Step>& path) {
    Span span;
    white();
    for (const Step& step : path) {
      ++pos_;  // '[' or '{'
      for (std::size_t i = 0;; ++i) {
        white();
        if (text_[pos_] == ',') {
          ++pos_;
          white();
        }
        if (step.member) {
          skip_string();
          span.key_end = pos_;
          white();
          ++pos_;  // ':'
          white();
        }
        if (i == step.index) break;
        skip_value();
      }
    }
    span.begin = pos_;
    skip_value();
    span.end = pos_;
    return span;
  }

 private:
  void white() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  void skip_string() {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }
  void skip_value() {
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (c == '"') {
      skip_string();
      return;
    }
    if (c == '[' || c == '{') {
      int depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (d == '"') {
          skip_string();
          continue;
        }
        ++pos_;
        if (d == '[' || d == '{') ++depth;
        if ((d == ']' || d == '}') && --depth == 0) return;
      }
      return;
    }
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (d == ',' || d == ']' || d == '}' || d == ' ' || d == '\n' || d == '\t' || d == '\r') return;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool number_overflows(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  double d = 0;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: too large, or so small that it rounds to zero (which is fine).
  long magnitude = 0;  // digits before the point, leading zeros left out, plus the exponent
  std::size_t i = 0;
  while (i < literal.size() && literal[i] == '0') ++i;
  while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') {
    ++magnitude;
    ++i;
  }
  const std::size_t e = literal.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exponent = literal.substr(e + 1);
    const bool negative = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
    long value = 0;
    for (const char c : exponent) value = std::min(value * 10 + (c - '0'), 1L << 40);
    magnitude += negative ? -value : value;
  }
  return magnitude > 0;
}

ReadError syntax_error(std::string_view text, std::string fallback) {
  Scanner scanner(text);
  if (auto fault = scanner.run()) return error_at(text, fault->offset, fault->message);
  return ReadError{std::move(fallback), 0, 0};
}

Span locate(std::string_view text, const std::vector<Step>& path) { return Walker(text).find(path); }

}  // namespace larkspan::record::detail
