/*
 * Turns raw reply text into distinct citations in two passes. The first cuts out each closed
 * citation block, undoes its escapes and drops repeated blocks; the second splits the entry
 * section of each block into lines and parses them one by one. Unescaping has to come before the
 * line split, because in a JSON body the line breaks are still written as backslash and "n". Text
 * that does not parse is skipped and never reported, so a damaged entry costs only itself. No
 * state is kept between calls.
 */
#include "memory/citations.hpp"

#include <algorithm>
#include <charconv>

#include "base/support/text.hpp"

namespace larkspan::memory::citations {

namespace {

// The two block markers are searched in the raw body, before unescaping; the entry markers are
// searched in the unescaped block.
constexpr std::string_view kBlockStart = "<oai-mem-citation>";
constexpr std::string_view kBlockEnd = "</oai-mem-citation>";
constexpr std::string_view kEntriesStart = "<citation_entries>";
constexpr std::string_view kEntriesEnd = "</citation_entries>";
constexpr std::string_view kNoteSeparator = "|note=";

/// Four characters read as a hexadecimal number (one leading "+" accepted).
std::optional<std::uint32_t> hex4(std::string_view four) {
  if (four.size() != 4) return std::nullopt;
  // `from_chars` takes no plus sign, so it is removed here: "+041" reads as 0x41.
  if (four.front() == '+') four.remove_prefix(1);
  if (four.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(four.data(), four.data() + four.size(), value, 16);
  if (error != std::errc() || end != four.data() + four.size()) return std::nullopt;
  return value;
}

/// A decimal with one optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> line_number(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // A number too large for 64 bits ends here as nothing, the same as text that is not a number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string unescape_block(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  for (std::size_t i = 0; i < block.size();) {
    const char c = block[i];
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= block.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = block[i + 1];
    if (next == 'r') {
      // The carriage return is dropped, so an escaped CR LF pair leaves a single line feed.
      i += 2;
    } else if (next == 'n') {
      out += '\n';
      i += 2;
    } else if (next == 't') {
      out += '\t';
      i += 2;
    } else if (next == 'u') {
      const auto code = hex4(block.substr(i + 2, 4));
      if (!code) {
        out += "\\u";
        i += 2;
        continue;
      }
      i += 6;
      char32_t cp = *code;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::optional<std::uint32_t> low;
        if (i + 6 <= block.size() && block[i] == '\\' && block[i + 1] == 'u')
          low = hex4(block.substr(i + 2, 4));
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = 0xFFFD;
      }
      text::append_utf8(out, cp);
    } else {
      out += next;
      i += 2;
    }
  }
  return out;
}

std::optional<MemoryCitation> parse_entry_line(std::string_view line) {
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  MemoryCitation citation;
  std::string_view locator = line;
  // The first separator splits the line, so a later "|note=" belongs to the note.
  if (const auto sep = line.find(kNoteSeparator); sep != std::string_view::npos) {
    std::string_view note = text::trim(line.substr(sep + kNoteSeparator.size()));
    while (note.starts_with('[')) note.remove_prefix(1);
    while (note.ends_with(']')) note.remove_suffix(1);
    citation.note = std::string(note);
    locator = line.substr(0, sep);
  }
  locator = text::trim(locator);
  // The last colon splits path from range, so a path with a colon of its own stays whole:
  // "C:/m/MEMORY.md:12-15" gives "C:/m/MEMORY.md", 12 and 15.
  const auto colon = locator.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  citation.path = std::string(text::trim(locator.substr(0, colon)));
  const std::string_view range = locator.substr(colon + 1);
  const auto dash = range.find('-');
  const auto start = line_number(range.substr(0, dash));
  if (!start) return std::nullopt;
  citation.start = *start;
  const auto end = dash == std::string_view::npos ? std::nullopt : line_number(range.substr(dash + 1));
  // A missing, unreadable or smaller end becomes the start, which keeps `end` >= `start`: "7"
  // gives 7 to 7 and "9-4" gives 9 to 9.
  citation.end = std::max(end.value_or(*start), *start);
  if (citation.path.empty()) return std::nullopt;
  return citation;
}

std::vector<MemoryCitation> parse_citations(std::string_view body) {
  std::vector<std::string> blocks;
  for (std::size_t at = 0;;) {
    const auto open = body.find(kBlockStart, at);
    if (open == std::string_view::npos) break;
    const auto close = body.find(kBlockEnd, open);
    // A block still open at the end of the body is ignored, and the scan stops there.
    if (close == std::string_view::npos) break;
    auto block = unescape_block(body.substr(open, close + kBlockEnd.size() - open));
    // Compared after unescaping, so a block present once with escaped and once with real line
    // breaks is kept once.
    if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(std::move(block));
    at = close + kBlockEnd.size();
  }
  std::vector<MemoryCitation> out;
  for (const auto& block : blocks) {
    const auto open = block.find(kEntriesStart);
    if (open == std::string::npos) continue;
    const auto close = block.find(kEntriesEnd, open + kEntriesStart.size());
    if (close == std::string::npos) continue;
    const std::string_view entries =
        std::string_view(block).substr(open + kEntriesStart.size(), close - open - kEntriesStart.size());
    for (std::size_t start = 0; start <= entries.size();) {
      const auto end = entries.find('\n', start);
      std::string_view line =
          entries.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Moving past the size ends the loop after a last line without a line break.
      start = end == std::string_view::npos ? entries.size() + 1 : end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto citation = parse_entry_line(line);
      // Equality covers path, note and both line numbers, so the same lines cited with another
      // note stay a separate citation.
      if (citation && std::find(out.begin(), out.end(), *citation) == out.end())
        out.push_back(std::move(*citation));
    }
  }
  return out;
}

}  // namespace larkspan::memory::citations
