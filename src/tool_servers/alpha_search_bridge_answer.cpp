/*
 * Reads the finished event stream of a search model and builds the answer text with its list of
 * results. parse_sse_events yields the JSON payloads; read_search_answer refuses a stream with an
 * error event, gathers text and citations from the output items, then works over the trimmed lines
 * of that text. Results come from three passes in a fixed order: header blocks keep the ids the
 * model wrote, while citations and then loose URL lines get new ids numbered above those. The
 * passes share a set of URLs, which keeps the two later ones from listing a page again.
 */
#include "tool_servers/alpha_search_bridge_answer.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_set>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "proxy/core/sse.hpp"
#include "tool_servers/search_texts.hpp"

namespace larkspan::tool_servers::alpha_search_bridge {

namespace json = boost::json;
using proxy::ProxyError;

namespace {

constexpr std::string_view kOpenLenticular = "\xE3\x80\x90";   // 【
constexpr std::string_view kCloseLenticular = "\xE3\x80\x91";  // 】
constexpr std::string_view kDagger = "\xE2\x80\xA0";           // †

bool has_white_space(std::string_view s) {
  // A text with white space inside trims differently in parts: check every split point cheaply
  // by looking for ASCII white space and the Unicode spaces trim knows.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    if (c >= 0x80) {
      // Any multi-byte white space character is trimmed away when it stands alone.
      const std::size_t len = text::utf8_sequence_length(c);
      auto piece = s.substr(i, len);
      if (text::trim(piece).empty()) return true;
      // The loop's own ++i takes the last step, so a three-byte character moves the index by 3 in
      // all and its continuation bytes are not examined on their own.
      i += len - 1;
    }
  }
  return false;
}

/// A URL the answer may carry: longer than 6 bytes, http or https.
std::optional<std::string_view> url_value(std::string_view candidate) {
  if (candidate.size() <= 6) return std::nullopt;
  // The comparison is case-sensitive: a scheme written in capitals yields no URL.
  if (!candidate.starts_with("http://") && !candidate.starts_with("https://")) return std::nullopt;
  return candidate;
}

/// The URL of a "URL:" line, or none.
std::optional<std::string_view> url_line_value(std::string_view line) {
  if (!line.starts_with("URL:")) return std::nullopt;
  return url_value(text::trim(line.substr(4)));
}

// Counts characters, not bytes, by leaving out UTF-8 continuation bytes (those of the form
// 10xxxxxx): "é" takes two bytes and counts as 1.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One header block. The URL stays unset until the header line itself or a "URL:" line shortly
// after it supplies one.
struct RawResult {
  std::string ref_id;
  std::string title;
  std::optional<std::string> url;
};

struct Citation {
  std::optional<std::string> title;
  std::string url;
};

/// A header line's ref id, title and URL when it is one.
std::optional<RawResult> header_of(std::string_view line) {
  if (line.starts_with("[")) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto id = text::trim(line.substr(1, close - 1));
    // The "turn" prefix keeps ordinary bracketed text out: "[1] Title" is no header, while
    // "[turn3search0] Title" gives the id "turn3search0" and the title "Title".
    if (id.size() < 4 || !id.starts_with("turn") || has_white_space(id)) return std::nullopt;
    const auto rest = text::trim(line.substr(close + 1));
    RawResult raw{std::string(id), {}, std::nullopt};
    if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')') {
      // Only a real URL in the parentheses ends here, leaving the title empty. Other text in
      // parentheses, such as "(PDF)", falls through and becomes the title as it stands.
      if (auto url = url_value(rest.substr(1, rest.size() - 2))) {
        raw.url = std::string(*url);
        return raw;
      }
    }
    raw.title = std::string(rest);
    return raw;
  }
  // The second header form is 【id†title】 filling the whole line. Here the id needs no "turn"
  // prefix, so 【0†Title】 gives the id "0". The size test keeps the length subtraction below from
  // wrapping.
  if (line.starts_with(kOpenLenticular) && line.ends_with(kCloseLenticular) &&
      line.size() >= kOpenLenticular.size() + kCloseLenticular.size()) {
    const auto inside =
        line.substr(kOpenLenticular.size(), line.size() - kOpenLenticular.size() - kCloseLenticular.size());
    const auto dagger = inside.find(kDagger);
    if (dagger == std::string_view::npos) return std::nullopt;
    const auto id = text::trim(inside.substr(0, dagger));
    if (id.empty() || has_white_space(id)) return std::nullopt;
    return RawResult{std::string(id), std::string(text::trim(inside.substr(dagger + kDagger.size()))),
                     std::nullopt};
  }
  return std::nullopt;
}

// Blank lines are kept, because read_search_answer looks for neighbours by index; "a\n" gives "a"
// and an empty line. The views point into `answer`, which must outlive them unchanged.
std::vector<std::string_view> trimmed_lines(std::string_view answer) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= answer.size()) {
    auto end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    lines.push_back(text::trim(answer.substr(start, end - start)));
    if (end == answer.size()) break;
    start = end + 1;
  }
  return lines;
}

// A missing member and one that is not a string both give an empty view, so a comparison with a
// type name simply fails. The view borrows from `o`.
std::string_view string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

/// The output items: the last completed response's, else every finished item.
std::vector<const json::value*> output_items(const std::vector<json::value>& events) {
  const json::value* completed = nullptr;
  for (const auto& e : events) {
    const auto* o = e.if_object();
    // There is no early exit, so a later completed event replaces an earlier one.
    if (o && string_member(*o, "type") == "response.completed") completed = &e;
  }
  std::vector<const json::value*> items;
  if (completed) {
    boost::system::error_code ec;
    // A completed response whose output is missing or empty does not end the search: the items are
    // then collected from the single "done" events below. The returned pointers lead into
    // `events`, which must stay alive and unchanged.
    if (const auto* output = completed->find_pointer("/response/output", ec);
        output && output->is_array() && !output->get_array().empty()) {
      for (const auto& item : output->get_array()) items.push_back(&item);
      return items;
    }
  }
  for (const auto& e : events) {
    const auto* o = e.if_object();
    if (!o || string_member(*o, "type") != "response.output_item.done") continue;
    if (const auto* item = o->if_contains("item")) items.push_back(item);
  }
  return items;
}

ProxyError failure(const search_texts::Texts& t, std::string_view tail = {}) {
  return ProxyError::forward_failed(std::string(search_texts::pick(t)) + std::string(tail));
}

}  // namespace

std::vector<json::value> parse_sse_events(std::string_view body) {
  // A valid body (the usual case) is read in place; only a broken one is copied to mend it.
  std::string mended;
  std::string_view rest = body;
  if (!text::is_valid_utf8(body)) {
    // `rest` becomes a view of `mended`, so the string is declared outside this block and must
    // live until the last line is parsed.
    mended = text::lossy_utf8(body);
    rest = mended;
  }
  std::vector<json::value> events;
  proxy::sse::Lines lines(rest);
  for (std::string_view line; lines.next(line);) {
    if (!line.starts_with("data:")) continue;
    const auto payload = text::trim(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    boost::system::error_code ec;
    // Each "data:" line has to hold a whole JSON value, since it is parsed by itself.
    auto value = json_read::parse(payload, ec);
    if (!ec) events.push_back(std::move(value));
  }
  return events;
}

proxy::ProxyResult<SearchAnswer> read_search_answer(const std::vector<json::value>& events,
                                                    std::uint64_t turn) {
  // All events are checked before any text is read, so an error at the very end still rejects an
  // answer whose text had already arrived. The message carries the whole event as compact JSON.
  for (const auto& e : events) {
    const auto* o = e.if_object();
    if (!o) continue;
    const auto type = string_member(*o, "type");
    if (type == "error" || type == "response.failed")
      return std::unexpected(failure(search_texts::kStreamError, json_text::compact(e)));
  }

  SearchAnswer out;
  std::size_t search_calls = 0;
  std::vector<Citation> citations;
  for (const auto* item_value : output_items(events)) {
    const auto* item = item_value->if_object();
    if (!item) continue;
    const auto type = string_member(*item, "type");
    if (type == "web_search_call") {
      ++search_calls;
      continue;
    }
    if (type != "message") continue;
    const auto* content = item->if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& part_value : content->get_array()) {
      const auto* part = part_value.if_object();
      if (!part || string_member(*part, "type") != "output_text") continue;
      const auto* text_value = part->if_contains("text");
      if (!text_value || !text_value->is_string()) continue;
      // The line break between parts lets a header at the start of a part begin its own line,
      // which header_of needs to recognise it.
      if (!out.text.empty()) out.text += '\n';
      out.text += text_value->get_string();
      const auto* annotations = part->if_contains("annotations");
      if (!annotations || !annotations->is_array()) continue;
      for (const auto& a : annotations->get_array()) {
        const auto* ao = a.if_object();
        if (!ao || string_member(*ao, "type") != "url_citation") continue;
        const auto* url = ao->if_contains("url");
        if (!url || !url->is_string()) continue;
        Citation c{std::nullopt, std::string(url->get_string())};
        if (const auto* title = ao->if_contains("title"); title && title->is_string())
          c.title = std::string(title->get_string());
        citations.push_back(std::move(c));
      }
    }
  }
  // Text alone is not enough: an answer without a single web_search_call item is refused, as it
  // did not come from a search.
  if (search_calls == 0) return std::unexpected(failure(search_texts::kNoSearchCall));
  if (text::trim(out.text).empty()) return std::unexpected(failure(search_texts::kNoText));

  // Header blocks.
  const auto lines = trimmed_lines(out.text);
  std::vector<RawResult> raw;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto header = header_of(lines[i]);
    if (!header) continue;
    if (!header->url) {
      for (std::size_t j = i + 1; j <= i + 3 && j < lines.size(); ++j) {
        if (!lines[j].starts_with("URL:")) continue;
        if (auto url = url_line_value(lines[j])) header->url = std::string(*url);
        break;
      }
    }
    raw.push_back(std::move(*header));
  }

  // The next free index of this turn's ids.
  const std::string prefix = fmt::format("turn{}search", turn);
  // Ids of other turns and ids with a non-numeric tail do not count. In turn 3, "turn3search0",
  // "turn3search4" and "turn3searchx" make `next` 5, so new ids cannot repeat a number the model
  // used.
  std::uint64_t next = 0;
  for (const auto& r : raw) {
    if (!r.ref_id.starts_with(prefix) || r.ref_id.size() <= prefix.size()) continue;
    std::string_view number = std::string_view(r.ref_id).substr(prefix.size());
    // from_chars accepts no leading plus sign, so one is removed first and "+7" counts as 7.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) continue;
    // Staying at the maximum avoids a wrap to 0, which would hand out low numbers again.
    const auto after = value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
    next = std::max(next, after);
  }

  std::unordered_set<std::string> seen;
  // Each header block becomes a result, even without a URL, with a repeated URL or beyond
  // kMaxResults. Only those with a URL enter `new_refs`.
  for (auto& r : raw) {
    json::object result;
    result["type"] = "text_result";
    result["ref_id"] = r.ref_id;
    result["title"] = r.title;
    if (r.url) {
      result["url"] = *r.url;
      seen.insert(*r.url);
      out.new_refs.emplace_back(r.ref_id, *r.url);
    }
    out.results.push_back(std::move(result));
  }
  // Adds one result under the next free id. The caller checks the limit and `seen` first. Without
  // a title the key is left out, whereas header results carry a title that may be empty.
  auto add_found = [&](const std::string& url, const std::optional<std::string_view>& title) {
    json::object result;
    const std::string ref_id = prefix + std::to_string(next++);
    result["type"] = "text_result";
    result["ref_id"] = ref_id;
    result["url"] = url;
    if (title) result["title"] = *title;
    seen.insert(url);
    out.new_refs.emplace_back(ref_id, url);
    out.results.push_back(std::move(result));
  };
  for (const auto& c : citations) {
    // Header results count towards the limit, so 200 of them leave no room for citations.
    if (out.results.size() >= kMaxResults) break;
    if (seen.contains(c.url)) continue;
    add_found(c.url, c.title ? std::optional<std::string_view>(*c.title) : std::nullopt);
  }
  for (std::size_t i = 0; i < lines.size() && out.results.size() < kMaxResults; ++i) {
    auto url = url_line_value(lines[i]);
    if (!url) continue;
    const std::string url_text(*url);
    // URL lines already claimed by a header block are in `seen`, so only the stray ones get
    // through.
    if (seen.contains(url_text)) continue;
    std::optional<std::string_view> title;
    // The line directly above serves as the title if it is neither blank nor another URL line and
    // has at most 159 characters; otherwise the result has no title.
    if (i > 0) {
      const auto before = lines[i - 1];
      if (!before.empty() && !before.starts_with("URL:") && char_count(before) <= 159) title = before;
    }
    add_found(url_text, title);
  }
  return out;
}

}  // namespace larkspan::tool_servers::alpha_search_bridge
